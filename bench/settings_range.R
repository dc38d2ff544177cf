# Accuracy of fits with settings far from the defaults: gamma from 1e-3 to
# 1e9, with the default rounds and with rounds = 0, on faithful (272 x 2)
# and trees (31 x 3), against the exact estimate's mean log-likelihood in
# bench/exact-values.csv (LogConcDEAD). The range in which the fit warns
# (settings_warning() in R/validate.R) comes from this table; see
# bench/RESULTS.md.
#
#   Rscript bench/settings_range.R [--data=faithful|trees] [--rounds=N] [--out=FILE]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                   value = TRUE)[1])), "common.R"))
flags <- command_flags(values = c("out", "data", "rounds"))
library(quimbrel)
exact <- utils::read.csv(file.path(bench_dir, "exact-values.csv"))
cases <- list(faithful = as.matrix(datasets::faithful), trees = as.matrix(datasets::trees))
if (!is.null(flags$data)) cases <- cases[flags$data]
round_counts <- if (is.null(flags$rounds)) c(4L, 0L) else as.integer(flags$rounds)
# From the default outwards: small gamma makes every iteration slow.
gammas <- c(1000, 1e4, 1e5, 1e6, 1e7, 1e9, 100, 10, 1, 0.1, 1e-2, 1e-3)
out <- flags$out %||% file.path(bench_dir, "settings_range.csv")
cat("data,gamma,rounds,gap,seconds,iterations,converged,hyperplanes,load\n", file = out)
for (name in names(cases)) {
  ref <- exact$exact[exact$row == name]
  for (rounds in round_counts) for (g in gammas) {
    t0 <- proc.time()[["elapsed"]]
    fit <- tryCatch(suppressWarnings(fit_logconcave(cases[[name]], gamma = g, rounds = rounds)),
                    error = function(e) NULL)
    secs <- proc.time()[["elapsed"]] - t0
    gap <- if (is.null(fit)) NA else fit$mean_loglik - ref
    line <- sprintf("%s,%g,%d,%.5f,%.2f,%s,%s,%s,%s\n", name, g, rounds, gap, secs,
                    if (is.null(fit)) NA else fit$iterations,
                    if (is.null(fit)) NA else fit$converged,
                    if (is.null(fit)) NA else nrow(fit$planes),
                    paste(readLines("/proc/loadavg", 1L), collapse = ""))
    cat(line, file = out, append = TRUE)
    cat(line)
  }
}
