# The approximative mode on a large, sharp fit: n = 5,000 standard normal
# points in D = 2 (seed 1) from a Gaussian start of 3,000 hyperplanes, with
# the mode within reach (gamma = 100) and out of reach (gamma = 99.99: the
# mode needs gamma >= 100, and 99.99 changes the model's smoothing by 0.01 %,
# so the two fits solve the same problem up to a negligible difference and
# compare like with like). Prints, for each: whether the mode was entered,
# time per iteration before and after the switch, iterations, total time,
# final objective and hyperplanes; the mean active-list length against K; and
# the peak resident memory of the gamma = 100 fit with 1, 2 and all threads.
# The mode is a property of the library's optimizer that fit_logconcave()
# does not expose (it takes no start of a chosen size), so this study calls
# the internal fit directly. Writes bench/approx_mode.md.
#   Rscript bench/approx_mode.R [n] [start hyperplanes]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "common.R"))
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.integer(args[[1]]) else 5000L
n_planes <- if (length(args) >= 2) as.integer(args[[2]]) else 3000L

# Child code: the fit at verbose = 2 with its progress records (the
# conditions' fields), the objective of the fitted planes (likelihood term +
# integral, by the fine midpoint rule of common.R) and the mean active-list
# length at the fitted planes. `analyse = FALSE` leaves out the objective
# and the lists (memory runs).
fit_code <- function(gamma, max_iter = 10000L, analyse = TRUE) {
  c(normal_sample_code(n, 2L),
    sprintf("inputs <- quimbrel:::fit_inputs(x, n_planes = %d)", n_planes),
    "log <- list()",
    "keep <- function(m) {",
    "  log[[length(log) + 1L]] <<- unclass(m)[setdiff(names(m), c('message', 'call'))]",
    "  invokeRestart('muffleMessage')",
    "}",
    sprintf(paste("seconds <- system.time(fit <- withCallingHandlers(quimbrel:::run_fit(",
                  "inputs, inputs$start, gamma = %s, verbose = 2L, max_iter = %dL),",
                  "quimbrel_progress = keep))[['elapsed']]"),
            format(gamma, nsmall = 2), max_iter),
    "planes <- fit$planes",
    paste("result <- list(seconds = seconds, log = log, K = nrow(planes),",
          "iterations = fit$iterations, n_grid = fit$grid_points)"),
    if (analyse) c(
      sprintf("terms <- model_terms(x, planes, %s, inputs)", format(gamma, nsmall = 2)),
      "result$objective <- terms$lik + terms$integral",
      sprintf("result$lists <- active_list_lengths(x, planes, %s, inputs)", format(gamma, nsmall = 2))))
}

# Iteration times from the progress records (iterations 1-10 and every
# tenth), split at the switch to the approximative mode.
iteration_times <- function(r) {
  event <- vapply(r$log, `[[`, "", "event")
  its <- r$log[event == "iteration"]
  at <- vapply(its, `[[`, 0, "iteration")
  seconds <- vapply(its, `[[`, 0, "seconds")
  switch_at <- if (any(event == "approximative")) r$log[[which(event == "approximative")[1]]]$iteration
  approx <- if (is.null(switch_at)) rep(FALSE, length(at)) else at >= switch_at
  list(exact = seconds[!approx], approx = seconds[approx], n_grid = r$n_grid,
       entered = !is.null(switch_at),
       entry = if (is.null(switch_at)) "no" else
         sprintf("yes, in iterations %d-%d", max(at[!approx]), min(at[approx])))
}

report_to(file.path(bench_dir, "approx_mode.md"))
bench_header(sprintf("Approximative mode: n = %s, D = 2, start of %s hyperplanes",
                     format(n, big.mark = ","), format(n_planes, big.mark = ",")))

runs <- list(`100` = run_child(fit_code(100)), `99.99` = run_child(fit_code(99.99)))
table <- do.call(rbind, lapply(names(runs), function(g) {
  r <- runs[[g]]
  it <- iteration_times(r)
  final <- list(iterations = r$iterations)
  data.frame(gamma = g, `mode entered` = it$entry,
             `ms/iteration exact` = sprintf("%.1f", 1e3 * mean(it$exact)),
             `ms/iteration approximative` = if (length(it$approx)) sprintf("%.1f", 1e3 * mean(it$approx)) else "-",
             iterations = as.character(final$iterations),
             `total (s)` = sprintf("%.2f", r$seconds),
             `ms/iteration overall` = sprintf("%.1f", 1e3 * r$seconds / final$iterations),
             `final objective` = sprintf("%.6f", r$objective),
             `final K` = as.character(r$K), check.names = FALSE)
}))
print_markdown(table)
cat(sprintf(paste("Relative difference of the final objectives: %.1e. Time per iteration in each",
                  "mode is the mean over the iterations with a progress record (1-10 and every",
                  "tenth); the library's grid has %d points.\n\n"),
            abs(runs[["100"]]$objective - runs[["99.99"]]$objective) / abs(runs[["99.99"]]$objective),
            runs[["100"]]$n_grid))

# Active lists at the start, shortly after the switch and at the end.
list_rows <- list()
for (it in c(0L, 40L)) {
  r <- if (it == 0L) run_child(fit_code(100, 0L)) else run_child(fit_code(100, it))
  list_rows[[length(list_rows) + 1L]] <- c(it, r$K, r$lists)
}
list_rows[[length(list_rows) + 1L]] <- c(NA, runs[["100"]]$K, runs[["100"]]$lists)
lists <- do.call(rbind, list_rows)
cat("Active lists (gamma = 100; hyperplanes within 250 of the point's maximum after scaling,\n",
    "counted in R at the sample points and at the midpoints of a 100 x 100 grid in the hull):\n\n",
    sep = "")
print_markdown(data.frame(
  `after iteration` = ifelse(is.na(lists[, 1]), "end", as.character(lists[, 1])),
  K = as.character(lists[, 2]),
  `mean list length, samples` = sprintf("%.1f", lists[, 3]),
  `mean list length, grid` = sprintf("%.1f", lists[, 4]),
  `mean / K` = sprintf("%.3f", lists[, 3] / lists[, 2]), check.names = FALSE))

# Peak memory of the fit that enters the mode, by thread count, against the
# fit that stays exact and the same process without a fit.
threads <- unique(c(1L, 2L, cores))
mem <- c(lapply(threads, function(t) run_child(fit_code(100, analyse = FALSE), threads = t)),
         list(run_child(fit_code(99.99, analyse = FALSE))))
base <- run_child(c(normal_sample_code(n, 2L), "library(quimbrel); result <- list()"))
cat("Peak resident memory (/usr/bin/time -v) of the fitting R process:\n\n")
print_markdown(data.frame(
  gamma = c(rep("100", length(threads)), "99.99"),
  threads = as.character(c(threads, cores)),
  `mode entered` = vapply(mem, function(r) iteration_times(r)$entry, ""),
  `peak RSS (MB)` = vapply(mem, function(r) sprintf("%.0f", r$peak_rss_mb), ""),
  `above baseline (MB)` = vapply(mem, function(r) sprintf("%.0f", r$peak_rss_mb - base$peak_rss_mb), ""),
  `time (s)` = vapply(mem, function(r) sprintf("%.2f", r$seconds), ""), check.names = FALSE))
cat(sprintf("Baseline (R with the package loaded and the sample drawn): %.0f MB.\n", base$peak_rss_mb))
cat(sprintf("Load average at the end: %s\n", load_average()))
