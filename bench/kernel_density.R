# Kernel density for n = 20,000 points in D = 3: wall time with one thread and
# with all cores, and the speed-up. Each timing runs in its own R process so
# that OMP_NUM_THREADS takes effect. Writes bench/kernel_density.md.
#   Rscript bench/kernel_density.R [n] [D]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "common.R"))
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.integer(args[[1]]) else 20000L
D <- if (length(args) >= 2) as.integer(args[[2]]) else 3L

# One timed evaluation at every sample point, after a small one that loads
# the package and starts the thread team.
time_with_threads <- function(threads) {
  load <- load_average(1L)
  r <- run_child(c(normal_sample_code(n, D),
                   "h <- quimbrel::kernel_bandwidth(x)",
                   "invisible(quimbrel::kernel_density(x[1:100, , drop = FALSE], bandwidth = h))",
                   "t <- system.time(d <- quimbrel::kernel_density(x, bandwidth = h))[['elapsed']]",
                   "result <- list(seconds = t, sum = sum(d))"), threads)
  r$load_before <- load
  r
}

report_to(file.path(bench_dir, "kernel_density.md"))
bench_header(sprintf("kernel_density, n = %s, D = %d (%s exponentials)", format(n, big.mark = ","),
                     D, format(as.numeric(n)^2, big.mark = ",", scientific = FALSE)))
one <- time_with_threads(1L)
all <- time_with_threads(cores)
print_markdown(data.frame(threads = c(1L, cores),
                          `load before` = sprintf("%.1f", c(one$load_before, all$load_before)),
                          `time (s)` = sprintf("%.3f", c(one$seconds, all$seconds)),
                          `speed-up` = c("", sprintf("%.2f (ideal %d)", one$seconds / all$seconds, cores)),
                          check.names = FALSE))
if (!isTRUE(all.equal(one$sum, all$sum, tolerance = 0))) {
  cat("Warning: the densities differ between thread counts.\n")
}
cat(sprintf("Load average at the end: %s\n", load_average()))
