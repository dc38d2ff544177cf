# Kernel density for n = 20,000 points in D = 3: wall time with one thread and
# with all cores, and the speed-up. Each timing runs in its own R process so
# that OMP_NUM_THREADS takes effect.
#   Rscript bench/kernel_density.R [n] [D]
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.integer(args[[1]]) else 20000L
D <- if (length(args) >= 2) as.integer(args[[2]]) else 3L
cores <- parallel::detectCores()

time_with_threads <- function(threads) {
  code <- sprintf(paste(
    "set.seed(1); x <- matrix(rnorm(%d * %d), ncol = %d)",
    "h <- quimbrel::kernel_bandwidth(x)",
    "invisible(quimbrel::kernel_density(x[1:100, , drop = FALSE], bandwidth = h))",
    "t <- system.time(d <- quimbrel::kernel_density(x, bandwidth = h))[['elapsed']]",
    "cat(t, sum(d), '\\n')", sep = "; "), n, D, D)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                 env = sprintf("OMP_NUM_THREADS=%d", threads), stdout = TRUE)
  as.numeric(strsplit(trimws(out[length(out)]), " ")[[1]])
}

one <- time_with_threads(1L)
all <- time_with_threads(cores)
cat(sprintf("kernel_density, n = %d, D = %d (%d exponentials)\n", n, D, n * n))
cat(sprintf("  1 thread:   %8.3f s\n", one[1]))
cat(sprintf("  %2d threads: %8.3f s\n", cores, all[1]))
cat(sprintf("  speed-up:   %8.2f (ideal %d)\n", one[1] / all[1], cores))
if (!isTRUE(all.equal(one[2], all[2], tolerance = 0))) {
  cat("  warning: results differ between thread counts\n")
}
