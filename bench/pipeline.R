# The whole pipeline as a user runs it: fit_logconcave() and the methods on
# standard normal samples (seed 1) and on R's `faithful` data, each fit in its
# own R process with OMP_NUM_THREADS = 1 and = all cores.
#
# 1. Quiet machine: n = 1,000 to 1,000,000 in D = 2, to 20,000 in D = 3, to
#    10,000 in D = 4, and `faithful`: total wall time of the call with the
#    phases the fit reports (fit$timings), iterations, hyperplanes, simplices,
#    peak resident memory of the process; the speed-up from 1 thread to all
#    cores; predict() of 100,000 points, simulate() of 100,000 draws and
#    logLik() on the n = 100,000, D = 2 fit.
# 2. Loaded machine: the same fits of n = 500 and 10,000 in D = 2, n = 1,000
#    in D = 3 and `faithful` while one busy loop per core holds every core
#    (started before the row and stopped after it by this script).
# 3. The goals these figures are measured against, met or missed.
#
# The 1-minute load average is taken before every child process. Fits under
# 5 s (every loaded-machine fit) run three times in their process; the
# figures are those of the median run.
#
#   Rscript bench/pipeline.R                 full run (8-12 minutes on a quiet
#                                            15-core machine once the fit meets its
#                                            time goals; timeouts bound slow fits)
#   Rscript bench/pipeline.R --quick         small sizes, a minute or two
#   Rscript bench/pipeline.R --no-load       leave out the loaded-machine rows
#   Rscript bench/pipeline.R --fit-args='<R arguments for fit_logconcave()>'
#   Rscript bench/pipeline.R --round-cost    the default fit against its own quick
#                                            fit (rounds = 0) at 1e5 x 2, 2e4 x 3
#                                            and 1e4 x 4, 1 thread and all cores,
#                                            with the rounds' gain; about 5 minutes
#
# Needs `make build` (the package installed in .lib/). Writes the tables to
# bench/pipeline.md (bench/pipeline-quick.md with --quick) and the quiet-machine
# rows to bench/pipeline.csv, from which bench/compare draws its plot.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "common.R"))

args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
with_load <- !"--no-load" %in% args
fit_args <- sub("^--fit-args=", "", grep("^--fit-args=", args, value = TRUE))
fit_args <- if (length(fit_args)) fit_args[[length(fit_args)]] else ""
suffix <- if (quick) "-quick" else ""

# --- round cost --------------------------------------------------------------------

# Time of the default fit over that of its quick fit, and the rounds' gain
# in mean log-likelihood, each fit in its own process; "same fit": the
# 1-thread and all-core planes are bit-identical.
if ("--round-cost" %in% args) {
  bench_header("bench/pipeline.R --round-cost")
  sizes <- list(c(100000L, 2L), c(20000L, 3L), c(10000L, 4L))
  fit_child <- function(size, threads, settings) {
    started <- load_average()
    r <- run_child(c(normal_sample_code(size[1], size[2]),
                     sprintf("t <- system.time(fit <- quimbrel::fit_logconcave(x%s))[['elapsed']]",
                             settings),
                     paste("result <- list(seconds = t, mean_loglik = fit$mean_loglik,",
                           "rounds = fit$rounds, planes = fit$planes)")),
                   threads = threads)
    c(r, load = started)
  }
  rows <- lapply(sizes, function(size) {
    fits <- lapply(list(c(1L, 0L), c(1L, 4L), c(cores, 0L), c(cores, 4L)), function(v) {
      fit_child(size, v[1], if (v[2] == 0L) ", rounds = 0" else "")
    })
    data.frame(`n x D` = sprintf("%d x %d", size[1], size[2]),
               `quick, 1 thread (s)` = sprintf("%.1f", fits[[1]]$seconds),
               `default, 1 thread (s)` = sprintf("%.1f", fits[[2]]$seconds),
               `ratio, 1 thread` = sprintf("%.2f", fits[[2]]$seconds / fits[[1]]$seconds),
               `quick, all cores (s)` = sprintf("%.1f", fits[[3]]$seconds),
               `default, all cores (s)` = sprintf("%.1f", fits[[4]]$seconds),
               `ratio, all cores` = sprintf("%.2f", fits[[4]]$seconds / fits[[3]]$seconds),
               gain = sprintf("%.5f", fits[[4]]$mean_loglik - fits[[3]]$mean_loglik),
               `rounds kept` = fits[[4]]$rounds,
               `same fit (quick / default)` = sprintf("%s / %s",
                 yes_no(identical(fits[[1]]$planes, fits[[3]]$planes)),
                 yes_no(identical(fits[[2]]$planes, fits[[4]]$planes))),
               `load (1 thread / all cores)` = paste(fits[[2]]$load, "-", fits[[4]]$load),
               check.names = FALSE)
  })
  cat(sprintf("%s UTC, %d cores\n\n", format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"), cores))
  print_markdown(do.call(rbind, rows))
  quit(save = "no")
}

# --- cases ----------------------------------------------------------------------

# The row whose fit the methods are timed on, and its number of points.
methods_n <- if (quick) 10000L else 100000L
quiet_cases <- if (quick) {
  list(normal_case(1000L, 2L), normal_case(10000L, 2L), normal_case(1000L, 3L), faithful_case)
} else {
  c(lapply(c(1000L, 10000L, 100000L), normal_case, D = 2L),
    list(normal_case(1000000L, 2L, timeout = 2400)),
    lapply(c(1000L, 5000L, 20000L), normal_case, D = 3L),
    lapply(c(1000L, 10000L), normal_case, D = 4L),
    list(faithful_case))
}
# Under load a fit that takes more than 300 s has missed the goal (at most
# 1.5 times the 1-thread time, a few seconds) by far: the shorter timeout
# keeps a run on a machine whose threads still hurt within the hour.
loaded_cases <- lapply(if (quick) {
  list(normal_case(500L, 2L), faithful_case)
} else {
  list(normal_case(500L, 2L), normal_case(10000L, 2L), normal_case(1000L, 3L), faithful_case)
}, function(case) modifyList(case, list(timeout = 300)))

# Both thread counts of a case; the methods are timed on one of the fits.
run_pipeline_case <- function(case, repeat_below = 5) {
  methods <- if (case$sample == "normal" && case$D == 2L && case$n == methods_n) methods_n else 0
  run_case(case, fit_args, methods, repeat_below)
}

report_to(file.path(bench_dir, sprintf("pipeline%s.md", suffix)))
bench_header(sprintf("bench/pipeline.R%s%s", if (quick) " --quick" else "",
                     if (nzchar(fit_args)) sprintf(" --fit-args='%s'", fit_args) else ""))
cat(sprintf("Fits: fit_logconcave(x%s), each in its own R process (OMP_NUM_THREADS = 1 or %d).\n\n",
            if (nzchar(fit_args)) paste(",", fit_args) else "", cores))

# --- 1. quiet machine -------------------------------------------------------------

quiet <- lapply(quiet_cases, run_pipeline_case)

phase_names <- timing_names(quiet)
optimizer_phases <- intersect(optimizer_phase_names, phase_names)

cat("## Quiet machine\n\n")
cat(sprintf(paste0(
  "Total: wall time of the fit_logconcave() call; %s: the phases of fit$timings; ",
  "other: the rest of the call (checks, support polytope, grid set-up); total / optimizer: total ",
  "over %s. Peak RSS: the process's VmHWM after the fit; fit's own: above the same ",
  "process before the fit (package loaded, sample drawn).\n\n"),
  paste(phase_names, collapse = ", "), paste(optimizer_phases, collapse = " + ")))
fits_table <- do.call(rbind, unlist(lapply(seq_along(quiet_cases), function(i) {
  lapply(quiet[[i]], function(r) fit_row(quiet_cases[[i]], r, phase_names))
}), recursive = FALSE))
print_markdown(fits_table)
busy <- vapply(unlist(quiet, recursive = FALSE), function(r) r$load_before, 0)
if (max(busy) > 2) {
  cat(sprintf(paste("The machine was not quiet: the load average before the fits was %.1f to %.1f",
                    "on %d cores, so the all-core times above are not a quiet machine's.\n\n"),
              min(busy), max(busy), parallel::detectCores()))
}

cat(sprintf(paste("Scaling: total and optimizer time (%s) with 1 thread and all %d cores,",
                  "speed-up of the total, peak RSS of the all-core process;",
                  "\"same fit\": the 1-thread and all-core hyperplanes are bit-identical;",
                  "\"same in repeats\": so were three fits in one process (fits over 5 s run once).\n\n"),
            paste(optimizer_phases, collapse = " + "), cores))
speed_table <- do.call(rbind, lapply(seq_along(quiet_cases), function(i) {
  case <- quiet_cases[[i]]
  r <- quiet[[i]]
  data.frame(sample = case$sample, D = case$D, n = format(case$n, big.mark = ","),
             `1 thread: total (s)` = format_seconds(total_seconds(r$one)),
             `optimizer (s)` = format_seconds(optimizer_seconds(r$one)),
             `all cores: total (s)` = format_seconds(total_seconds(r$all)),
             `optimizer (s) ` = format_seconds(optimizer_seconds(r$all)),
             `speed-up` = sprintf("%.1f", total_seconds(r$one) / total_seconds(r$all)),
             `iterations (1 / all)` = sprintf("%s / %s", r$one$iterations %||% "-", r$all$iterations %||% "-"),
             `peak RSS (MB)` = if (isTRUE(r$all$timed_out)) "-" else sprintf("%.0f", r$all$peak_fit_mb),
             `same fit` = yes_no(same_fit(r$one, r$all)),
             `same in repeats (1 / all)` = sprintf("%s / %s", yes_no(r$one$identical_runs %||% NA),
                                                   yes_no(r$all$identical_runs %||% NA)),
             check.names = FALSE)
}))
print_markdown(speed_table)

methods_index <- which(vapply(quiet_cases, function(case) {
  case$sample == "normal" && case$D == 2L && case$n == methods_n
}, TRUE))
# Runs whose fit ended: the methods may still have been stopped by the timeout.
methods_runs <- if (length(methods_index)) {
  Filter(function(r) !isTRUE(r$timed_out), quiet[[methods_index]])
}
method_seconds <- function(r, name) r$methods[[name]] %||% NA_real_
method_text <- function(r, name) {
  if (is.null(r$methods)) sprintf("> %.0f", r$timeout - r$seconds) else format_seconds(method_seconds(r, name))
}
if (length(methods_runs)) {
  cat(sprintf(paste("Methods on the n = %s, D = 2 fit (the same processes as its fits):",
                    "predict() at %s fresh standard normal points, simulate() of %s draws, logLik().\n\n"),
              format(methods_n, big.mark = ","), format(methods_n, big.mark = ","),
              format(methods_n, big.mark = ",")))
  print_markdown(do.call(rbind, lapply(methods_runs, function(r) {
    data.frame(threads = r$threads, `load before` = sprintf("%.1f", r$load_before),
               `fit (s)` = format_seconds(r$seconds),
               `predict (s)` = method_text(r, "predict"),
               `simulate (s)` = if (is.null(r$methods)) "-" else method_text(r, "simulate"),
               `logLik (s)` = if (is.null(r$methods)) "-" else sprintf("%.4f", r$methods$logLik),
               `simplices` = format(r$simplices, big.mark = ","),
               `peak RSS of the process (MB)` = sprintf("%.0f", r$peak_rss_mb %||% r$peak_fit_mb),
               check.names = FALSE)
  })))
}

csv <- do.call(rbind, unlist(lapply(seq_along(quiet_cases), function(i) {
  case <- quiet_cases[[i]]
  lapply(quiet[[i]], function(r) {
    data.frame(sample = case$sample, D = case$D, n = case$n, threads = r$threads,
               load_before = r$load_before, seconds = total_seconds(r),
               optimizer_seconds = if (isTRUE(r$timed_out)) NA_real_ else optimizer_seconds(r),
               iterations = r$iterations %||% NA_integer_, K = r$K %||% NA_integer_,
               peak_mb = r$peak_fit_mb %||% NA_real_,
               when = format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"))
  })
}), recursive = FALSE))
utils::write.csv(csv, file.path(bench_dir, sprintf("pipeline%s.csv", suffix)), row.names = FALSE)

# --- 2. loaded machine ------------------------------------------------------------

loaded <- NULL
if (with_load) {
  loaded <- lapply(loaded_cases, function(case) {
    with_busy_load(cores, {
      r <- run_pipeline_case(case, repeat_below = Inf)
      r$load_after <- load_average(1L)
      r
    })
  })
  cat(sprintf("## Loaded machine\n\n%d busy loops (`sh -c 'while :; do :; done'`, one per core) run for the duration of each row and are stopped after it. Times are medians of three fits in one process (range in brackets); load: the 1-minute load average before each process and after the row (it lags: the loops add about %d once it has caught up).\n\n",
              cores, cores))
  print_markdown(do.call(rbind, lapply(seq_along(loaded_cases), function(i) {
    case <- loaded_cases[[i]]
    r <- loaded[[i]]
    runs <- function(x) {
      if (isTRUE(x$timed_out)) return(sprintf("> %d", x$timeout))
      sprintf("%s [%s-%s]", format_seconds(x$seconds), format_seconds(min(x$all_seconds)),
              format_seconds(max(x$all_seconds)))
    }
    data.frame(sample = case$sample, D = case$D, n = format(case$n, big.mark = ","),
               `load: before all / before 1 / after` = sprintf("%.1f / %.1f / %.1f", r$all$load_before,
                                                              r$one$load_before, r$load_after),
               `1 thread (s)` = runs(r$one), `all cores (s)` = runs(r$all),
               `all cores / 1 thread` = if (isTRUE(r$all$timed_out)) sprintf("> %.0f", r$all$timeout / total_seconds(r$one)) else
                 sprintf("%.2f", total_seconds(r$all) / total_seconds(r$one)),
               `iterations (1 / all)` = sprintf("%s / %s", r$one$iterations %||% "-", r$all$iterations %||% "-"),
               `same fit` = yes_no(same_fit(r$one, r$all)),
               check.names = FALSE)
  })))
}

# --- 3. goals -----------------------------------------------------------------------

find_case <- function(cases, runs, sample, D, n) {
  i <- which(vapply(cases, function(case) case$sample == sample && case$D == D && case$n == n, TRUE))
  if (length(i)) runs[[i[[1]]]]
}
verdict <- function(ok) if (is.na(ok)) "not measured" else if (ok) "met" else "missed"
goals <- list()
goal <- function(what, figure, ok) {
  goals[[length(goals) + 1L]] <<- data.frame(goal = what, figure = figure, verdict = verdict(ok))
}
ratio_text <- function(r) {
  if (is.null(r) || isTRUE(r$timed_out)) return(NA_character_)
  sprintf("%.2f (%s s / %s s)", r$seconds / optimizer_seconds(r), format_seconds(r$seconds),
          format_seconds(optimizer_seconds(r)))
}
ratio_ok <- function(r, limit) {
  if (is.null(r) || isTRUE(r$timed_out)) NA else r$seconds / optimizer_seconds(r) <= limit
}

r <- find_case(quiet_cases, quiet, "normal", 2L, 100000L)
goal("n = 100,000, D = 2: total <= 1.5 x optimizer, 1 thread",
     if (is.null(r)) "-" else ratio_text(r$one), ratio_ok(r$one, 1.5))
goal("n = 100,000, D = 2: total <= 1.5 x optimizer, all cores",
     if (is.null(r)) "-" else ratio_text(r$all), ratio_ok(r$all, 1.5))
goal("n = 100,000, D = 2: under 10 s with 1 thread",
     if (is.null(r)) "-" else sprintf("%s s", format_seconds(total_seconds(r$one))),
     if (is.null(r)) NA else isTRUE(total_seconds(r$one) < 10))
goal("n = 100,000, D = 2: all cores >= 5 x faster than 1 thread (quiet)",
     if (is.null(r)) "-" else sprintf("%.1f x", total_seconds(r$one) / total_seconds(r$all)),
     if (is.null(r)) NA else isTRUE(total_seconds(r$one) / total_seconds(r$all) >= 5))
for (run in methods_runs) {
  goal(sprintf("predict of %s points on the n = %s, D = 2 fit: under 5 s, %d thread%s",
               format(methods_n, big.mark = ","), format(methods_n, big.mark = ","), run$threads,
               if (run$threads == 1L) "" else "s"),
       if (is.null(run$methods)) sprintf("%s s (stopped by the timeout)", method_text(run, "predict")) else
         sprintf("%s s (simulate %s s, logLik %.4f s)", method_text(run, "predict"),
                 method_text(run, "simulate"), run$methods$logLik),
       if (methods_n != 100000L) NA else if (is.null(run$methods)) FALSE else run$methods$predict < 5)
}
r <- find_case(quiet_cases, quiet, "normal", 4L, 10000L)
goal("n = 10,000, D = 4: total <= 2 x optimizer, 1 thread",
     if (is.null(r)) "-" else ratio_text(r$one), ratio_ok(r$one, 2))
goal("n = 10,000, D = 4: total <= 2 x optimizer, all cores",
     if (is.null(r)) "-" else ratio_text(r$all), ratio_ok(r$all, 2))
r <- find_case(quiet_cases, quiet, "normal", 2L, 1000000L)
for (x in if (is.null(r)) list(NULL) else r) {
  goal(sprintf("n = 1,000,000, D = 2 completes%s",
               if (is.null(x)) "" else sprintf(", %d thread%s", x$threads, if (x$threads == 1L) "" else "s")),
       if (is.null(x)) "-" else if (isTRUE(x$timed_out)) sprintf("not within %d s", x$timeout) else
         sprintf("%s s, peak %.1f GB", format_seconds(x$seconds), x$peak_fit_mb / 1024),
       if (is.null(x)) NA else !isTRUE(x$timed_out))
}
if (!is.null(loaded)) {
  for (i in seq_along(loaded_cases)) {
    case <- loaded_cases[[i]]
    all <- loaded[[i]]$all
    one <- loaded[[i]]$one
    # A fit stopped by its timeout took longer than the timeout: a ratio of
    # at least timeout / 1-thread time, and a miss.
    all_seconds <- if (isTRUE(all$timed_out)) all$timeout else total_seconds(all)
    q <- all_seconds / total_seconds(one)
    goal(sprintf("loaded, %s: all cores <= 1.5 x 1 thread", case_label(case)),
         sprintf("%s%.2f (%s%s s / %s s)", if (isTRUE(all$timed_out)) "> " else "", q,
                 if (isTRUE(all$timed_out)) "> " else "", format_seconds(all_seconds),
                 format_seconds(total_seconds(one))),
         !isTRUE(all$timed_out) && isTRUE(q <= 1.5))
  }
}
all_runs <- c(quiet, if (!is.null(loaded)) loaded)
same_threads <- unlist(lapply(all_runs, function(r) same_fit(r$one, r$all)))
same_repeats <- unlist(lapply(all_runs, function(r) c(r$one$identical_runs, r$all$identical_runs)))
goal(sprintf("bit-identical fits, 1 thread against %d cores", cores),
     sprintf("%d of %d cases", sum(same_threads, na.rm = TRUE), sum(!is.na(same_threads))),
     if (all(is.na(same_threads))) NA else all(same_threads, na.rm = TRUE))
goal("bit-identical fits, three runs in one process",
     sprintf("%d of %d cases", sum(same_repeats, na.rm = TRUE), sum(!is.na(same_repeats))),
     if (all(is.na(same_repeats))) NA else all(same_repeats, na.rm = TRUE))

cat("## Goals\n\n")
print_markdown(do.call(rbind, goals))
cat(sprintf("Load average at the end: %s\n", load_average()))
