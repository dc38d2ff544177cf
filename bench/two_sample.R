# The permutation two-sample test, logconcave_test(): which fit its
# permutations use, its level and power, and its cost.
#
#   Rscript bench/two_sample.R --choice     quick fit (rounds = 0) against the
#                                           default fit on the same permutations
#   Rscript bench/two_sample.R --level      rejection rates at alpha = 0.05 under
#                                           H0 and against a shift, D = 1-3
#   Rscript bench/two_sample.R --speed      199 permutations of two 500-point
#                                           2-D samples, multisession and sequential
#   --workers=K   local worker processes (default: all cores)
#   --reps=R      replications per row of --level (default 100)
#   --B=B         permutations per test of --level (default 19: the test is
#                 then exact at 0.05)
#   --dims=1,2,3  dimensions of --level
#
# Every row is printed with the load average (/proc/loadavg), which
# includes this script's own workers. Parallel rows run on a multisession
# plan with one native thread per worker.
source(file.path(local({
  arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(arg)) dirname(sub("^--file=", "", arg[[1]])) else "bench"
}), "common.R"))
suppressPackageStartupMessages(library(quimbrel))

flags <- command_flags(c("choice", "level", "speed"), c("workers", "reps", "B", "dims"))
workers <- as.integer(flags$workers %||% cores)
reps <- as.integer(flags$reps %||% 100L)
level_B <- as.integer(flags$B %||% 19L)
dims <- as.integer(strsplit(flags$dims %||% "1,2,3", ",")[[1]])

load_now <- function() paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")

# Sample sizes per dimension for --choice and --level: as large as a few
# thousand fits allow in minutes on a shared machine.
sizes <- c(`1` = 100L, `2` = 100L, `3` = 50L)
shift <- c(`1` = 0.5, `2` = 0.5, `3` = 0.7)
draw_pair <- function(D, delta) {
  n <- sizes[[as.character(D)]]
  list(x = matrix(rnorm(n * D), n), y = matrix(rnorm(n * D), n) + c(delta, rep(0, D - 1L)))
}

if (flags$choice) {
  # The same seed gives the same permutations whatever the fit settings, so
  # the two fits' statistics are paired.
  future::plan(future::multisession, workers = workers)
  cat("| D | n per sample | data | T quick | T default | permuted: mean (sd) default | ",
      "sd of quick - default | cor | min T quick | min T default | p quick | p default | ",
      "time quick, default (s) | load |\n|", strrep("---|", 14), "\n", sep = "")
  cases <- list(c(1, 100, 0), c(1, 100, 0.5), c(2, 100, 0), c(2, 100, 0.5), c(2, 500, 0),
                c(2, 500, 0.3), c(3, 50, 0), c(3, 50, 0.7), c(3, 200, 0), c(3, 200, 0.4))
  for (case in cases) {
    D <- case[[1]]
    n <- case[[2]]
    delta <- case[[3]]
    set.seed(D * 10 + (delta > 0))
    x <- matrix(rnorm(n * D), n)
    y <- matrix(rnorm(n * D), n) + c(delta, rep(0, D - 1L))
    t0 <- proc.time()[[3]]
    quick <- logconcave_test(x, y, B = 39, seed = 1, rounds = 0)
    t1 <- proc.time()[[3]]
    full <- logconcave_test(x, y, B = 39, seed = 1, rounds = 4)
    t2 <- proc.time()[[3]]
    d <- quick$permutations - full$permutations
    cat(sprintf("| %d | %d | %s | %.3f | %.3f | %.2f (%.2f) | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f | %.1f, %.1f | %s |\n",
                D, n, if (delta > 0) sprintf("shift %.1f", delta) else "H0",
                quick$statistic, full$statistic, mean(full$permutations), sd(full$permutations),
                sd(d), cor(quick$permutations, full$permutations),
                min(c(quick$statistic, quick$permutations)), min(c(full$statistic, full$permutations)),
                quick$p.value, full$p.value, t1 - t0, t2 - t1, load_now()))
  }
  future::plan(future::sequential)
}

if (flags$level) {
  # Replications in parallel; inside a worker future runs each test's
  # permutations sequentially.
  future::plan(future::multisession, workers = workers)
  cat(sprintf("\n%d replications per row, B = %d, alpha = 0.05, %d workers\n\n", reps, level_B, workers))
  cat("| D | n per sample | data | rejection rate | Monte Carlo s.e. | time (s) | load |\n",
      "|---|---|---|---|---|---|---|\n", sep = "")
  for (D in dims) for (delta in c(0, shift[[as.character(D)]])) {
    t0 <- proc.time()[[3]]
    p <- future.apply::future_sapply(seq_len(reps), function(r) {
      pair <- draw_pair(D, delta)
      suppressWarnings(logconcave_test(pair$x, pair$y, B = level_B)$p.value)
    }, future.seed = 1000L * D + (delta > 0), future.packages = "quimbrel")
    rate <- mean(p <= 0.05)
    # Under H0 the spread of the rate at its nominal value, else at the rate.
    se <- sqrt(if (delta > 0) rate * (1 - rate) / reps else 0.05 * 0.95 / reps)
    cat(sprintf("| %d | %d | %s | %.3f | %.3f | %.0f | %s |\n", D, sizes[[as.character(D)]],
                if (delta > 0) sprintf("shift %.1f", delta) else "H0", rate,
                se, proc.time()[[3]] - t0, load_now()))
  }
  future::plan(future::sequential)
}

if (flags$speed) {
  set.seed(2)
  x <- matrix(rnorm(1000), 500)
  y <- matrix(rnorm(1000), 500)
  cat("\n| plan | threads per fit | B | time (s) | p-value | load before, after |\n",
      "|---|---|---|---|---|---|\n", sep = "")
  row <- function(label, threads, B, ...) {
    before <- load_now()
    t <- system.time(r <- logconcave_test(x, y, B = B, seed = 7, threads = threads, ...))
    cat(sprintf("| %s | %s | %d | %.1f | %.3f | %s; %s |\n", label, threads %||% "default",
                B, t[["elapsed"]], r$p.value, before, load_now()))
  }
  # The workers start with the plan, before the timed calls.
  future::plan(future::multisession, workers = workers)
  row(sprintf("multisession, %d workers", workers), 1L, 199L)
  row(sprintf("multisession, %d workers, default fit (rounds = 4)", workers), 1L, 199L, rounds = 4)
  future::plan(future::sequential)
  row("sequential", 1L, 19L)
  row("sequential", cores, 19L)
}
