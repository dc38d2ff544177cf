# Threads: fit times through fit_logconcave() with 1 thread and with all
# cores, on the machine as it is and under a controlled load of one busy loop
# per core that this script starts and stops itself.
#
#   Rscript bench/threads.R                 all cases, idle and loaded
#   Rscript bench/threads.R quick           the small cases only
#   BENCH_CASES="500x2,10000x2" Rscript bench/threads.R
#   BENCH_LOAD=0 (idle only) / BENCH_LOAD=only (loaded only)
#   BENCH_ENV="OMP_DYNAMIC=true"            extra environment for the fits
#   BENCH_THREADS="1,4,15"                  thread counts (default 1 and all cores)
#   BENCH_FIT_ARGS="rounds = 0"             extra arguments of fit_logconcave()
#
# Each figure is the median of BENCH_REPEAT (default 3) child processes; the
# load average from /proc/loadavg is printed with every row (it includes the
# fit's own threads and the busy loops).
source(file.path(local({
  arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(arg)) dirname(sub("^--file=", "", arg[[1]])) else "bench"
}), "common.R"))

args <- commandArgs(TRUE)
cases <- Sys.getenv("BENCH_CASES",
                    if ("quick" %in% args) "500x2,1000x3" else "500x2,10000x2,1000x3,100000x2")
cases <- lapply(strsplit(strsplit(cases, ",")[[1]], "x"), as.integer)
repeats <- as.integer(Sys.getenv("BENCH_REPEAT", "3"))
load_mode <- Sys.getenv("BENCH_LOAD", "1")
thread_counts <- as.integer(strsplit(Sys.getenv("BENCH_THREADS", paste(1L, cores, sep = ",")), ",")[[1]])
extra_env <- Sys.getenv("BENCH_ENV", "")
fit_args <- Sys.getenv("BENCH_FIT_ARGS", "")

# One fit in a child process; returns the fit's wall time, iterations and a
# digest of the result so that thread counts can be compared bit for bit.
fit_child <- function(n, D, threads) {
  code <- c(normal_sample_code(n, D),
            # Set before the package (and its OpenMP runtime) is loaded.
            if (nzchar(extra_env)) sprintf("Sys.setenv(%s = '%s')", sub("=.*", "", extra_env),
                                           sub("^[^=]*=", "", extra_env)),
            sprintf("seconds <- system.time(fit <- quimbrel::fit_logconcave(x%s))[['elapsed']]",
                    if (nzchar(fit_args)) paste0(", ", fit_args) else ""),
            "result <- list(seconds = seconds, iterations = fit$iterations,",
            "               optimize = if (is.null(fit$timings)) NA else fit$timings[['optimize']],",
            "               timings = fit$timings, loglik = fit$mean_loglik, planes = fit$planes)")
  run_child(code, threads = threads)
}

# Busy loops, one per core, as child shells; returns their process ids.
start_load <- function(count = cores) {
  pids <- integer(count)
  for (i in seq_len(count)) {
    pids[i] <- as.integer(system("sh -c 'while :; do :; done' >/dev/null 2>&1 & echo $!",
                                 intern = TRUE))
  }
  pids
}

stop_load <- function(pids) {
  for (pid in pids) tools::pskill(pid)
}

measure <- function(n, D, threads) {
  runs <- lapply(seq_len(repeats), function(r) fit_child(n, D, threads))
  secs <- vapply(runs, `[[`, 0, "seconds")
  opt <- vapply(runs, function(r) as.numeric(r$optimize), 0)
  same <- all(vapply(runs, function(r) identical(r$planes, runs[[1]]$planes), TRUE))
  data.frame(n = n, D = D, threads = threads, seconds = median(secs),
             min = min(secs), max = max(secs), optimizer = median(opt),
             iterations = runs[[1]]$iterations,
             phases = paste(sprintf("%s %.2f", names(runs[[1]]$timings), runs[[1]]$timings),
                            collapse = ", "),
             loglik = sprintf("%.10f", runs[[1]]$loglik), repeatable = same,
             load = load_average(), stringsAsFactors = FALSE)
}

table_for <- function(label) {
  rows <- list()
  for (case in cases) {
    for (threads in thread_counts) {
      rows[[length(rows) + 1L]] <- measure(case[[1]], case[[2]], threads)
      cat(sprintf("  %s n = %d, D = %d, %d thread(s): %.3f s, optimizer %.3f s, %s (load %s)\n",
                  label, case[[1]], case[[2]], threads, rows[[length(rows)]]$seconds,
                  rows[[length(rows)]]$optimizer, rows[[length(rows)]]$phases, load_average()))
    }
  }
  out <- do.call(rbind, rows)
  one <- out[out$threads == 1L, c("n", "D", "seconds", "optimizer")]
  names(one)[3:4] <- c("one_seconds", "one_optimizer")
  out <- merge(out, one, by = c("n", "D"), all.x = TRUE, sort = FALSE)
  out$ratio_to_1 <- out$seconds / out$one_seconds
  out$optimizer_ratio_to_1 <- out$optimizer / out$one_optimizer
  out[, setdiff(names(out), c("one_seconds", "one_optimizer"))]
}

bench_header(sprintf("Thread benchmark (fit_logconcave, %d cores%s)", cores,
                     if (nzchar(extra_env)) paste0(", ", extra_env) else ""))
cat("uptime:", system("uptime", intern = TRUE), "\n\n")
if (load_mode != "only") {
  cat("Machine as it is:\n")
  print_markdown(table_for("idle"))
}
if (load_mode != "0") {
  pids <- start_load()
  on.exit(stop_load(pids), add = TRUE)
  Sys.sleep(2)
  cat(sprintf("Under %d busy loops (uptime: %s):\n", length(pids),
              system("uptime", intern = TRUE)))
  print_markdown(table_for("loaded"))
  stop_load(pids)
  cat("uptime after:", system("uptime", intern = TRUE), "\n")
}
