# Threads under load: wall seconds of fit_logconcave() with its default team
# sizes beside fixed settings, on the machine as it is ("quiet": nothing
# added) and with one other program (a busy loop) plus 0, 2 or 7 busy
# loops that this script starts and stops itself. Every fit runs in a child
# R process of its own.

#   Rscript bench/threads.R            all rows and data sets
#   Rscript bench/threads.R --quick    quiet and 7 + 1 loops; faithful and 10^5 x 2
#   Rscript bench/threads.R --speedup  quiet row only: the two quick fits with the
#                                      default, 1 thread and all cores (own section)
#   Rscript bench/threads.R --steps    quiet row only: the fits the exact steps
#                                      dominate, default and 1 thread (own section)

#   --timeout=SECONDS                  per fit (default 600)
#   --repeats=N                        fits per cell, the median shown (default 1)
#   --short=SECONDS, --short-repeats=N rows whose fits mostly take under SECONDS
#                                      (default 2) get N fits a cell (default 5):
#                                      one run of a sub-second fit is mostly noise
#   --out=FILE                         where the section goes (bench/RESULTS.md)

# Columns: default (nothing set), 1 thread (OMP_NUM_THREADS=1), 4, 8 and
# all cores' threads (fixed team sizes for every step the policy would time, through
# the internal test setting set_team_cycle(-k); `threads = k` is only a
# cap), OMP_WAIT_POLICY=passive and OMP_DYNAMIC=true (each set by itself in
# the child's environment), then the default's CPU seconds (its threads' work
# and spinning). Every run ends with the speed-up goals' ratios:
# 1 thread over the default and over all cores, quick fits, quiet row.
source(file.path(local({
  arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(arg)) dirname(sub("^--file=", "", arg[[1]])) else "bench"
}), "common.R"))

flags <- command_flags(switches = c("quick", "speedup", "steps"),
                       values = c("timeout", "out", "repeats", "short", "short-repeats"))
timeout <- as.numeric(flags$timeout %||% "600")
repeats <- as.integer(flags$repeats %||% "1")
short_seconds <- as.numeric(flags$short %||% "2")
short_repeats <- max(repeats, as.integer(flags$`short-repeats` %||% "5"))
out_file <- flags$out %||% file.path(bench_dir, "RESULTS.md")

data_sets <- list(
  faithful = list(code = "x <- faithful", args = ""),
  `normal 250 x 3` = list(code = normal_sample_code(250, 3), args = ""),
  `normal 10^5 x 2, rounds = 0` = list(code = normal_sample_code(1e5, 2), args = ", rounds = 0"),
  `normal 2e4 x 3, rounds = 0` = list(code = normal_sample_code(2e4, 3), args = ", rounds = 0"))
rows <- list(quiet = NA, `0 + 1` = 0L, `2 + 1` = 2L, `7 + 1` = 7L)
if (flags$quick) {
  data_sets <- data_sets[c(1L, 3L)]
  rows <- rows[c(1L, 4L)]
}
if (flags$speedup) {
  data_sets <- data_sets[c(3L, 4L)]
  rows <- rows[1L]
}
# The default fits that the exact steps dominate, against the exact
# solver's 1-thread times (bench/exact-values.csv): all cores should be 30
# times faster on a quiet machine.
step_rows <- c("normal 250 x 2", "normal 500 x 2", "normal 250 x 3", "normal 500 x 3",
               "normal 1000 x 3", "quakes lat, long, depth")
if (flags$steps) {
  sizes <- list(c(250, 2), c(500, 2), c(250, 3), c(500, 3), c(1000, 3))
  data_sets <- c(setNames(lapply(sizes, function(s) list(code = normal_sample_code(s[1], s[2]),
                                                         args = "")), step_rows[1:5]),
                 list(`quakes lat, long, depth` = list(
                   code = "x <- as.matrix(datasets::quakes[, c('lat', 'long', 'depth')])",
                   args = "")))
  rows <- rows[1L]
}
columns <- list(default = list(env = character(), args = ""),
                `1 thread` = list(env = "OMP_NUM_THREADS=1", args = ""),
                `4 threads` = list(env = character(), fixed = 4L),
                `8 threads` = list(env = character(), fixed = 8L),
                `all cores` = list(env = character(), fixed = parallel::detectCores()),
                `OMP_WAIT_POLICY=passive` = list(env = "OMP_WAIT_POLICY=passive", args = ""),
                `OMP_DYNAMIC=true` = list(env = "OMP_DYNAMIC=true", args = ""))
if (flags$speedup) columns <- columns[c("default", "1 thread", "all cores")]
if (flags$steps) columns <- columns[c("default", "1 thread")]
# Quiet-machine goals: all cores this many times faster than 1 thread.
speedup_goals <- c(`normal 10^5 x 2, rounds = 0` = 6, `normal 2e4 x 3, rounds = 0` = 4)

# Wall and CPU seconds of one fit in a fresh child process with `env` added
# (and no OMP_* variable of this process passed on); NA when it fails or
# times out.
fit_seconds <- function(data, column) {
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  on.exit(unlink(c(script, out)), add = TRUE)
  writeLines(c(data$code,
               if (!is.null(column$fixed)) sprintf("quimbrel:::set_team_cycle(%d)", -column$fixed),
               sprintf("s <- system.time(quimbrel::fit_logconcave(x%s%s))",
                       data$args, column$args %||% ""),
               "s <- c(s[['elapsed']], s[['user.self']] + s[['sys.self']])",
               sprintf("saveRDS(s, %s)", deparse(out))), script)
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  env <- c(sprintf("R_LIBS=%s", shQuote(libs)), column$env)
  unset <- c("-u", "OMP_NUM_THREADS", "-u", "OMP_WAIT_POLICY", "-u", "OMP_DYNAMIC")
  suppressWarnings(system2("env", c(unset, env, "timeout", timeout,
                                    file.path(R.home("bin"), "Rscript"), shQuote(script)),
                           stdout = FALSE, stderr = FALSE))
  if (file.exists(out)) readRDS(out) else c(NA_real_, NA_real_)
}

loads <- character()
results <- list()
for (row in names(rows)) {
  loops <- rows[[row]]
  pids <- if (is.na(loops)) integer() else start_busy_loops(loops + 1L)
  if (length(pids)) Sys.sleep(2)
  tryCatch({
    for (name in names(data_sets)) {
      message(sprintf("[%s] %s busy loops, %s ...", format(Sys.time(), "%H:%M:%S"), row, name))
      # Repeats go round the columns, so that the load's drift reaches
      # every column alike.
      # A row whose first round's median fit is short gets more rounds.
      runs <- array(NA_real_, c(short_repeats, length(columns), 2L))
      wanted <- repeats
      r <- 0L
      while (r < wanted) {
        r <- r + 1L
        for (k in seq_along(columns)) runs[r, k, ] <- fit_seconds(data_sets[[name]], columns[[k]])
        if (r == 1L && isTRUE(median(runs[1L, , 1L], na.rm = TRUE) < short_seconds)) {
          wanted <- short_repeats
        }
      }
      runs <- runs[seq_len(r), , , drop = FALSE]
      seconds <- setNames(apply(runs[, , 1L, drop = FALSE], 2L, median), names(columns))
      cpu <- median(runs[, 1L, 2L])
      loads[[length(loads) + 1L]] <- load_average(1)
      results[[length(results) + 1L]] <- c(list(`busy loops` = row, data = name), as.list(seconds),
                                            list(`default CPU s` = cpu, runs = r))
      message("  ", paste(sprintf("%s %.2f", names(seconds), seconds), collapse = ", "),
              sprintf(", default CPU %.2f", cpu))
    }
  }, finally = stop_busy_loops(pids))
}

df <- do.call(rbind, lapply(results, as.data.frame, check.names = FALSE))
secs <- as.matrix(df[, names(columns)])
best <- apply(secs, 1L, min, na.rm = TRUE)
df$`default / best` <- secs[, "default"] / best
df$`default / 1 thread` <- secs[, "default"] / secs[, "1 thread"]
df$`load (1 min)` <- as.numeric(loads)
shown <- df
for (col in setdiff(names(df), c("busy loops", "data", "runs"))) shown[[col]] <- sprintf("%.2f", df[[col]])

commit <- tryCatch(system2("git", c("-C", shQuote(bench_dir), "rev-parse", "--short", "HEAD"),
                           stdout = TRUE), error = function(e) "?")
quiet <- df[df$`busy loops` == "quiet" & df$data %in% names(speedup_goals), , drop = FALSE]
speedups <- vapply(seq_len(nrow(quiet)), function(r) {
  one <- quiet[r, "1 thread"]
  sprintf("%s: 1 thread / default %.2fx, 1 thread / all cores %.2fx (goal %gx, load %.2f)",
          quiet$data[r], one / quiet[r, "default"], one / quiet[r, "all cores"],
          speedup_goals[[quiet$data[r]]], quiet$`load (1 min)`[r])
}, "")

exact_goals <- if (flags$steps) {
  exact <- utils::read.csv(file.path(bench_dir, "exact-values.csv"))
  vapply(seq_len(nrow(df)), function(r) {
    t <- exact$exact_seconds[match(df$data[r], exact$row)]
    sprintf("%s: exact %.1f s, default %.2fx faster (goal 30x: %.3f s), 1 thread %.1fx (load %.2f)",
            df$data[r], t, t / df[r, "default"], t / 30, t / df[r, "1 thread"],
            df$`load (1 min)`[r])
  }, "")
}

header <- if (flags$speedup) {
  "## Quick-fit speed-up (bench/threads.R --speedup)"
} else if (flags$steps) {
  "## Exact steps on all cores (bench/threads.R --steps)"
} else {
  "## Threads under load (bench/threads.R)"
}
section <- c(header, "",
             sprintf(paste0("%s UTC, commit %s, %d cores; %s. Wall seconds of one fit (median of ",
                            "%d, or of %d in rows whose first round's median fit took under %g s: ",
                            "`runs`; the repeats taken round the columns), each in its ",
                            "own child R process; rows: busy loops started by the script beside one ",
                            "other program (a further busy loop), `quiet`: nothing added to the ",
                            "machine as it was. `default CPU s`: CPU seconds of the default's fit ",
                            "(all its threads; above the wall time where a team works or spins). ",
                            "Load: 1-minute load average after the row's fits."),
                     format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"), commit[[1]],
                     parallel::detectCores(),
                     if (flags$quick) "--quick" else if (flags$speedup) "--speedup"
                     else if (flags$steps) "--steps" else "all rows",
                     repeats, short_repeats, short_seconds),
             "", capture.output(print_markdown(shown)), "",
             if (length(speedups)) c("Speed-up goals, quiet row:", "", paste("-", speedups), ""),
             if (length(exact_goals)) c("Against the exact solver (1 thread, its stored time):", "",
                                        paste("-", exact_goals), ""))
lines <- if (file.exists(out_file)) readLines(out_file) else "# Benchmark results"
start <- match(header, lines)
if (is.na(start)) {
  lines <- c(lines, "", section)
} else {
  ends <- which(startsWith(lines, "## ") & seq_along(lines) > start)
  end <- if (length(ends)) ends[[1]] - 1L else length(lines)
  lines <- c(lines[seq_len(start - 1L)], section, lines[-seq_len(end)])
}
writeLines(lines, out_file)
message("written to ", out_file)
print_markdown(shown)
if (length(speedups)) message(paste(c("speed-up goals, quiet row:", speedups), collapse = "\n  "))
if (length(exact_goals)) message(paste(c("against the exact solver:", exact_goals), collapse = "\n  "))
