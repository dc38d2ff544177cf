# The complete fit on standard normal samples: n = 1,000 and 10,000 in D = 2
# and D = 3. Prints wall time, iterations, final number of hyperplanes, the
# fit's integral error |1 - integral|, the mean log-likelihood of the
# normalised density, and the speed-up from 1 thread to all cores. Each fit
# runs in its own R process so that OMP_NUM_THREADS takes effect.
#   Rscript bench/fit.R
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "common.R"))

bench_header("quimbrel fit, standard normal samples (seed 1)")
rows <- list()
for (D in 2:3) {
  for (n in c(1000L, 10000L)) {
    all <- time_normal_fit(n, D, cores)
    one <- time_normal_fit(n, D, 1L, loglik = FALSE)
    rows[[length(rows) + 1L]] <- data.frame(
      D = D, n = format(n, big.mark = ","),
      `time all cores (s)` = sprintf("%.3f", all$seconds),
      `time 1 thread (s)` = sprintf("%.3f", one$seconds),
      `speed-up` = sprintf("%.1f", one$seconds / all$seconds),
      iterations = sprintf("%d (%d)", as.integer(all$iterations), as.integer(one$iterations)),
      `speed-up per iteration` = sprintf("%.1f", (one$seconds / one$iterations) /
                                           (all$seconds / all$iterations)),
      `final K` = as.character(all$K),
      `|1 - integral|` = sprintf("%.1e", all$integral_error),
      `mean log-lik` = sprintf("%.4f", all$mean_loglik),
      check.names = FALSE)
  }
}
print_markdown(do.call(rbind, rows))
cat(sprintf(paste("Iterations: all cores (1 thread). Times are medians of three fits where a fit",
                  "takes under 10 s; %d cores. Load average after the runs: %s\n"),
            cores, load_average()))
