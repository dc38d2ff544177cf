# The fit's post-processing at scale: fit_logconcave() on standard normal
# samples with its timings (starts / optimizer / normalisation), the steps
# of the normalisation, predict() and simulate() on the fit, and the child's
# peak resident memory. Each row runs in its own R process (OMP_NUM_THREADS
# set there). A second table times Qhull's lifted hull under the options
# tried for it.
#   Rscript bench/normalize.R [rows] [threads]
# rows: "all" (default), "small" (all but n = 1,000,000), "big" (that one
# only) or "hull";
# threads: a number or "both" (1 and all cores, the default).
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "common.R"))

args <- commandArgs(TRUE)
which_rows <- if (length(args) >= 1L) args[[1]] else "all"
threads <- if (length(args) >= 2L && args[[2]] != "both") as.integer(args[[2]]) else c(1L, cores)

# Child code: the fit, then each normalisation step again on the fit's
# planes (so the steps' times add up to about the fit's normalise phase),
# then predict at 100,000 normal points and simulate 100,000 draws.
fit_row_code <- function(n, D) {
  c(normal_sample_code(n, D),
    "ns <- asNamespace('quimbrel')",
    "tm <- function(e) system.time(e)[['elapsed']]",
    "fit <- quimbrel::fit_logconcave(x)",
    "z <- fit$x",
    "steps <- c(smooth_max = tm(h <- -ns$smooth_max(z, fit$planes, fit$gamma)))",
    "frame <- ns$unit_frame(z); u <- ns$to_unit(z, frame)",
    "steps['lifted_hull'] <- tm(up <- ns$upper_simplices(u, h))",
    "steps['integral'] <- tm(norm <- ns$normalize_in_frame(u, h, up, frame))",
    "used <- tabulate(up, nrow(z)) > 0L",
    "steps['locate'] <- tm(ns$interpolate_heights(u[!used, , drop = FALSE], u, norm$heights, up,",
    "  z[!used, , drop = FALSE], norm$normals, norm$offsets))",
    "steps['support'] <- tm(ns$support_polytope(u, frame))",
    "set.seed(2); q <- matrix(rnorm(1e5 * ncol(z)), ncol = ncol(z))",
    "t_predict <- tm(predict(fit, q))",
    "t_simulate <- tm(simulate(fit, 1e5, seed = 3))",
    "result <- list(timings = fit$timings, runtime = fit$runtime, K = nrow(fit$planes),",
    "  S = nrow(fit$triangulation$simplices), below = sum(!used), steps = steps,",
    "  predict = t_predict, simulate = t_simulate, load = load_average())")
}

fit_rows <- function(configs) {
  rows <- list()
  for (cfg in configs) {
    for (th in threads) {
      r <- run_child(fit_row_code(cfg$n, cfg$D), threads = th)
      rows[[length(rows) + 1L]] <- data.frame(
        n = format(as.integer(cfg$n), big.mark = ","), D = cfg$D, threads = th,
        `total (s)` = sprintf("%.1f", r$runtime),
        `starts` = sprintf("%.1f", r$timings[["starts"]]),
        `optimize` = sprintf("%.1f", r$timings[["optimize"]]),
        `normalize` = sprintf("%.1f", r$timings[["normalize"]]),
        `total / optimize` = sprintf("%.2f", r$runtime / r$timings[["optimize"]]),
        `K / S / below` = sprintf("%d / %d / %d", r$K, r$S, r$below),
        `smooth_max / hull / integral / locate / support (s)` =
          paste(sprintf("%.2f", r$steps), collapse = " / "),
        `predict 1e5 (s)` = sprintf("%.2f", r$predict),
        `simulate 1e5 (s)` = sprintf("%.2f", r$simulate),
        `peak RSS (MB)` = sprintf("%.0f", r$peak_rss_mb),
        `load at end` = r$load, check.names = FALSE)
      print_markdown(rows[[length(rows)]])
    }
  }
  do.call(rbind, rows)
}

# Qhull on the lifted points of a fit (unit frame, centred heights of unit
# range, as upper_simplices gives them), per option set: time and the
# number of upper facets (equal counts where the facets are the same).
hull_rows <- function(configs, options = c("Qt", "Qt Q5", "Qt Qx", "Qt Q12", "Qt Qbb",
                                           "Qt Q3 Q5", "QJ")) {
  rows <- list()
  for (cfg in configs) {
    code <- c(normal_sample_code(cfg$n, cfg$D),
              "ns <- asNamespace('quimbrel')",
              "fit <- quimbrel::fit_logconcave(x)",
              "h <- -ns$smooth_max(fit$x, fit$planes, fit$gamma)",
              "u <- ns$to_unit(fit$x, ns$unit_frame(fit$x))",
              "c0 <- h - mean(h); lifted <- cbind(u, c0 / max(abs(c0)))",
              sprintf("options <- %s", paste(deparse(options), collapse = "")),
              "result <- lapply(options, function(o) {",
              "  t <- system.time(r <- tryCatch(geometry::convhulln(lifted, options = o,",
              "    output.options = 'n'), error = function(e) NULL))[['elapsed']]",
              "  c(seconds = t, upper = if (is.null(r)) NA else sum(r$normals[, ncol(lifted)] > 0))",
              "})",
              "result <- list(t = result, load = load_average())")
    r <- run_child(code, threads = 1L)
    rows[[length(rows) + 1L]] <- data.frame(
      n = format(as.integer(cfg$n), big.mark = ","), D = cfg$D,
      t(vapply(r$t, function(v) sprintf("%.2f s (%s)", v[["seconds"]], v[["upper"]]), "")),
      load = r$load, check.names = FALSE)
    names(rows[[length(rows)]])[2L + seq_along(options)] <- options
  }
  do.call(rbind, rows)
}

bench_header("quimbrel normalisation, predict and simulate at scale (standard normal, seed 1)")
small <- list(list(n = 1e5, D = 2L), list(n = 2e4, D = 3L), list(n = 1e4, D = 4L))
big <- list(list(n = 1e6, D = 2L))
configs <- switch(which_rows, all = c(small, big), small = small, big = big, list())
if (length(configs)) print_markdown(fit_rows(configs))
if (which_rows %in% c("all", "hull")) {
  cat("\nLifted hull (Qhull in D + 1 dimensions), 1 thread: seconds (upper facets)\n\n")
  print_markdown(hull_rows(list(list(n = 1e5, D = 2L), list(n = 2e4, D = 3L),
                                list(n = 1e4, D = 4L), list(n = 3000L, D = 5L),
                                list(n = 1000L, D = 6L))))
}
