# Shared pieces of the benchmarks: fits through the user-facing
# fit_logconcave() with their figures (total time and its phases), child R
# processes with a chosen thread count and their peak resident memory, a
# controlled load of busy loops, the machine's description and Markdown
# tables written to the console and to a file in bench/.
#
# Source it from a benchmark script. The package comes from the repository's
# .lib/ when `make build` has installed it there, from R_LIBS otherwise.

bench_dir <- local({
  file <- sys.frames()[[1]]$ofile
  if (is.null(file)) {
    arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
    file <- if (length(arg)) sub("^--file=", "", arg[[1]]) else "bench/common.R"
  }
  normalizePath(dirname(file))
})

local({
  lib <- file.path(dirname(bench_dir), ".lib")
  if (dir.exists(file.path(lib, "quimbrel"))) .libPaths(c(lib, .libPaths()))
})

# "All cores": the machine's, unless BENCH_CORES says otherwise (for trying
# the scripts out on a shared machine). The controlled load runs one busy
# loop per core of this count.
cores <- as.integer(Sys.getenv("BENCH_CORES", parallel::detectCores()))

# `a %||% b`: b where a is NULL (base R has it from 4.4.0 on).
`%||%` <- function(a, b) if (is.null(a)) b else a

# The script's command-line flags: for each name in `switches` (a flag
# "--name") whether it was given, for each name in `values` (a flag
# "--name=VALUE") the last value given, or NULL. A flag the script does not
# know stops it, naming the flags it knows, so that a mistyped flag cannot
# silently run the whole benchmark with the defaults.
command_flags <- function(switches = character(), values = character(),
                          args = commandArgs(trailingOnly = TRUE)) {
  prefixes <- if (length(values)) paste0("--", values, "=") else character()
  known <- c(sprintf("--%s", switches), sprintf("%s...", prefixes))
  given_as <- function(a) a %in% paste0("--", switches) || any(startsWith(a, prefixes))
  unknown <- args[!vapply(args, given_as, TRUE)]
  if (length(unknown)) {
    stop("unknown flag ", paste(unknown, collapse = " "), "; known: ", paste(known, collapse = " "),
         call. = FALSE)
  }
  flags <- lapply(setNames(switches, switches), function(name) paste0("--", name) %in% args)
  for (name in values) {
    prefix <- paste0("--", name, "=")
    given <- args[startsWith(args, prefix)]
    flags[name] <- list(if (length(given)) substring(given[[length(given)]], nchar(prefix) + 1L))
  }
  flags
}

# --- the peers -----------------------------------------------------------------

# The exact solvers the benchmarks compare with (LogConcDEAD, logcondens) are
# installed from CRAN into bench/lib, apart from the user's library, and
# used for comparison only.
peer_lib <- file.path(bench_dir, "lib")

# Installs those of `pkgs` that are missing into bench/lib; whether all of
# them can be loaded afterwards (with a message naming those that cannot).
ensure_peers <- function(pkgs) {
  have <- function(pkg) requireNamespace(pkg, lib.loc = c(peer_lib, .libPaths()), quietly = TRUE)
  missing <- Filter(Negate(have), pkgs)
  if (!length(missing)) return(TRUE)
  dir.create(peer_lib, showWarnings = FALSE)
  repos <- getOption("repos")
  if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@")) repos <- "https://cloud.r-project.org"
  message("Installing ", paste(missing, collapse = ", "), " from CRAN into ", peer_lib, " ...")
  # Warnings (a missing display for Tk, say) must not stop the installation
  # half-way, as a warning handler of tryCatch() would.
  suppressWarnings(tryCatch(utils::install.packages(missing, lib = peer_lib, repos = repos, quiet = TRUE),
                            error = function(e) NULL))
  still <- Filter(Negate(have), missing)
  if (length(still)) {
    message(paste(still, collapse = ", "), " could not be installed from CRAN (is CRAN reachable?)")
  }
  !length(still)
}

# --- fits through fit_logconcave() -------------------------------------------

# The figures of one fit: wall time of the fit_logconcave() call, the phases
# it reports in fit$timings (whatever entries it has), iterations, final
# hyperplanes, simplices of the normalised triangulation and the mean
# log-likelihood of the normalised density.
fit_figures <- function(fit, seconds) {
  list(seconds = seconds, timings = fit$timings, iterations = fit$iterations,
       K = nrow(fit$planes), simplices = nrow(fit$triangulation$simplices),
       mean_loglik = fit$mean_loglik, planes = fit$planes)
}

# Fits x with fit_logconcave(x, ...) as a user calls it (no console output
# asked for). Fits shorter than `repeat_below` seconds run three times; the
# figures are those of the run with the median time, and `identical_runs`
# tells whether the repeated fits gave the same hyperplanes to the bit (NA
# for a single run).
timed_api_fit <- function(x, repeat_below = 5, ...) {
  one <- function() {
    fit <- NULL
    seconds <- system.time(fit <- quimbrel::fit_logconcave(x, ...))[["elapsed"]]
    list(fit = fit, figures = fit_figures(fit, seconds))
  }
  first <- one()
  runs <- list(first$figures)
  if (first$figures$seconds < repeat_below) runs <- c(runs, replicate(2, one()$figures, FALSE))
  seconds <- vapply(runs, `[[`, 0, "seconds")
  chosen <- runs[[order(seconds)[(length(runs) + 1L) %/% 2L]]]
  chosen$all_seconds <- seconds
  chosen$identical_runs <- if (length(runs) > 1L) {
    all(vapply(runs, function(r) identical(r$planes, first$figures$planes), TRUE))
  } else {
    NA
  }
  list(fit = first$fit, figures = chosen)
}

# Wall times of the methods on a fit: predict() at `points` fresh standard
# normal points, simulate() of `draws` points and logLik().
time_methods <- function(fit, points = 1e5, draws = 1e5) {
  set.seed(2)
  z <- matrix(rnorm(points * fit$D), ncol = fit$D)
  elapsed <- function(expr) system.time(expr)[["elapsed"]]
  list(points = points, draws = draws,
       predict = elapsed(predict(fit, z)),
       simulate = elapsed(simulate(fit, draws, seed = 3)),
       logLik = elapsed(logLik(fit)))
}

# Source lines for a child: draw the sample (`sample_code` assigns x), note
# the memory of the process before the fit, fit through fit_logconcave()
# (with `fit_args`, a string of further arguments), note the peak memory of
# the fit, then time the methods where asked (`methods` = number of points).
# A run stopped by its timeout during the methods keeps the fit's figures.
api_fit_code <- function(sample_code, fit_args = "", methods = 0, repeat_below = 5) {
  c(sample_code,
    "suppressMessages(library(quimbrel))",
    "baseline_mb <- vm_hwm_mb()",
    sprintf("run <- timed_api_fit(x, repeat_below = %g%s)", repeat_below,
            if (nzchar(fit_args)) paste(",", fit_args) else ""),
    "result <- run$figures",
    "result$peak_fit_mb <- vm_hwm_mb(); result$baseline_mb <- baseline_mb",
    # The fit's figures survive a timeout in the methods.
    "checkpoint()",
    if (methods > 0) sprintf("result$methods <- time_methods(run$fit, %g, %g)", methods, methods))
}

# Runs one fit row in a child with `threads` threads and returns its figures
# with the load average taken just before the child started.
time_api_fit <- function(sample_code, threads = cores, fit_args = "", methods = 0,
                         repeat_below = 5, timeout = 900) {
  load <- load_average(1L)
  r <- run_child(api_fit_code(sample_code, fit_args, methods, repeat_below), threads,
                 timeout = timeout)
  r$load_before <- load
  r$threads <- threads
  r$timeout <- timeout
  r
}

# Source lines for a child that draws a standard normal sample.
normal_sample_code <- function(n, D, seed = 1L) {
  sprintf("set.seed(%d); x <- matrix(rnorm(%d * %d), ncol = %d)", seed, n, D, D)
}

faithful_code <- "x <- as.matrix(datasets::faithful)"

# --- cases and their table rows -------------------------------------------------

normal_case <- function(n, D, timeout = 900) {
  list(sample = "normal", n = n, D = D, code = normal_sample_code(n, D), timeout = timeout)
}
faithful_case <- list(sample = "faithful", n = nrow(datasets::faithful), D = 2L, code = faithful_code, timeout = 900)

case_label <- function(case) {
  sprintf("%s, D = %d, n = %s", case$sample, case$D, format(case$n, big.mark = ","))
}

# Fits a case with all cores and then with 1 thread; list(all, one).
run_case <- function(case, fit_args = "", methods = 0, repeat_below = 5) {
  message(sprintf("%s UTC  %s ...", format(Sys.time(), "%H:%M:%S", tz = "UTC"), case_label(case)))
  lapply(c(all = cores, one = 1L), function(threads) {
    time_api_fit(case$code, threads, fit_args, methods, repeat_below, case$timeout)
  })
}

# Names of the phases in fit$timings across the fits of a list of cases, in
# the order the fit reports them.
timing_names <- function(runs) {
  unique(unlist(lapply(runs, function(r) lapply(r, function(x) names(x$timings)))))
}

# The optimizer's phases: the main optimisation and the refinement rounds
# where the fit reports them (each round runs the optimizer again).
optimizer_phase_names <- c("optimize", "refine")

phase <- function(r, name) {
  if (isTRUE(r$timed_out) || is.null(r$timings[[name]])) NA_real_ else r$timings[[name]]
}
optimizer_seconds <- function(r) {
  if (isTRUE(r$timed_out)) return(NA_real_)
  sum(unlist(r$timings[intersect(optimizer_phase_names, names(r$timings))]))
}
total_seconds <- function(r) if (isTRUE(r$timed_out)) NA_real_ else r$seconds

# One table row of a fit: total, its phases (columns `phase_names`), the rest
# of the call, total over the optimizer's phases, the fit's size and memory.
fit_row <- function(case, r, phase_names) {
  done <- !isTRUE(r$timed_out)
  phases <- vapply(phase_names, function(p) format_seconds(phase(r, p)), "")
  names(phases) <- paste(phase_names, "(s)")
  other <- if (done) r$seconds - sum(unlist(r$timings)) else NA_real_
  cbind(
    data.frame(sample = case$sample, D = case$D, n = format(case$n, big.mark = ","),
               threads = r$threads, `load before` = sprintf("%.1f", r$load_before),
               `total (s)` = if (done) format_seconds(r$seconds) else sprintf("> %d", r$timeout),
               check.names = FALSE),
    as.data.frame(as.list(phases), check.names = FALSE),
    data.frame(`other (s)` = format_seconds(other),
               `total / optimizer` = if (done) sprintf("%.2f", r$seconds / optimizer_seconds(r)) else "-",
               iterations = if (done) as.character(r$iterations) else "-",
               hyperplanes = if (done) as.character(r$K) else "-",
               simplices = if (done) format(r$simplices, big.mark = ",") else "-",
               `peak RSS (MB)` = if (done) sprintf("%.0f", r$peak_fit_mb) else "-",
               `fit's own (MB)` = if (done) sprintf("%.0f", r$peak_fit_mb - r$baseline_mb) else "-",
               `mean log-lik` = if (done) sprintf("%.4f", r$mean_loglik) else "-",
               check.names = FALSE))
}

# Whether two fits gave bit-identical hyperplanes (NA where one did not end).
same_fit <- function(a, b) {
  if (isTRUE(a$timed_out) || isTRUE(b$timed_out)) return(NA)
  identical(a$planes, b$planes)
}

yes_no <- function(v) ifelse(is.na(v), "-", ifelse(v, "yes", "no"))

# --- child processes ----------------------------------------------------------

# Runs `code` (R source lines that assign `result`) in a fresh Rscript with
# OMP_NUM_THREADS = threads, common.R sourced first. Returns `result` with the
# child's peak resident memory in MB (`peak_rss_mb`, from /usr/bin/time -v
# where it exists, from VmHWM otherwise) and its wall time (`child_seconds`).
# A child stopped by `timeout` (seconds) returns `timed_out = TRUE`, or, where
# its code saved a part of `result` with checkpoint() before, that part with
# `incomplete = TRUE`.
run_child <- function(code, threads = cores, libs = .libPaths(), timeout = NA) {
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  on.exit(unlink(c(script, out)), add = TRUE)
  writeLines(c(sprintf("source(%s)", deparse(file.path(bench_dir, "common.R"))),
               sprintf("checkpoint <- function() saveRDS(result, %s)", deparse(out)),
               code,
               "result$vm_hwm_mb <- vm_hwm_mb()",
               sprintf("saveRDS(result, %s)", deparse(out))), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  has_time <- file.exists("/usr/bin/time")
  cmd <- c(if (!is.na(timeout)) c("timeout", timeout),
           if (has_time) c("/usr/bin/time", "-v"), rscript, shQuote(script))
  env <- c(sprintf("OMP_NUM_THREADS=%d", threads),
           sprintf("R_LIBS=%s", shQuote(paste(libs, collapse = .Platform$path.sep))))
  started <- Sys.time()
  log <- suppressWarnings(system2("env", c(env, cmd), stdout = TRUE, stderr = TRUE))
  elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  status <- attr(log, "status")
  stopped <- identical(status, 124L)
  if (!file.exists(out)) {
    if (stopped) return(list(timed_out = TRUE, child_seconds = elapsed))
    stop("child R process failed:\n", paste(log, collapse = "\n"))
  }
  result <- readRDS(out)
  result$incomplete <- stopped
  rss <- grep("Maximum resident set size", log, value = TRUE)
  result$peak_rss_mb <- if (length(rss)) {
    as.numeric(sub(".*: *", "", rss[[1]])) / 1024
  } else {
    result$vm_hwm_mb
  }
  result$child_seconds <- elapsed
  result$timed_out <- FALSE
  result
}

# Peak resident memory of this process so far, in MB.
vm_hwm_mb <- function() {
  status <- tryCatch(readLines("/proc/self/status"), error = function(e) character())
  line <- grep("^VmHWM:", status, value = TRUE)
  if (!length(line)) return(NA_real_)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

# --- controlled load ----------------------------------------------------------

# Runs `code` while `loops` busy loops (`sh -c 'while :; do :; done'`) hold
# the cores, and stops them however `code` ends. The loops are started
# detached, their process ids read back, and after the kill each id is
# checked until no such running process is left, so that no loop outlives
# the row it was started for.
with_busy_load <- function(loops, code) {
  pids <- start_busy_loops(loops)
  on.exit(stop_busy_loops(pids), add = TRUE)
  # Let the scheduler see the loops (and the 1-minute load start to rise)
  # before the first fit.
  Sys.sleep(2)
  force(code)
}

start_busy_loops <- function(loops) {
  script <- sprintf(
    "for i in $(seq %d); do sh -c 'while :; do :; done' >/dev/null 2>&1 </dev/null & echo $!; done",
    loops)
  pids <- as.integer(system2("sh", c("-c", shQuote(script)), stdout = TRUE))
  if (length(pids) != loops || anyNA(pids)) {
    stop_busy_loops(pids[!is.na(pids)])
    stop("could not start the busy loops")
  }
  pids
}

stop_busy_loops <- function(pids) {
  if (!length(pids)) return(invisible())
  tools::pskill(pids, tools::SIGTERM)
  for (attempt in 1:50) {
    left <- pids[vapply(pids, process_running, TRUE)]
    if (!length(left)) return(invisible())
    Sys.sleep(0.1)
  }
  tools::pskill(left, tools::SIGKILL)
  Sys.sleep(0.5)
  left <- pids[vapply(pids, process_running, TRUE)]
  if (length(left)) warning("busy loops still running: ", paste(left, collapse = " "))
  invisible()
}

# Whether a process with this id exists and has not ended (a zombie, ended
# but not yet reaped by its new parent, uses no processor).
process_running <- function(pid) {
  stat <- suppressWarnings(tryCatch(readLines(sprintf("/proc/%d/stat", pid)),
                                    error = function(e) character()))
  if (!length(stat)) return(FALSE)
  state <- sub("^.*\\) ([A-Za-z]).*$", "\\1", stat[[1]])
  state != "Z"
}

# --- the machine and the report -------------------------------------------------

# The machine's load averages (1, 5, 15 minutes), all three as a string or
# one of them as a number.
load_average <- function(which = NULL) {
  values <- strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3]
  if (is.null(which)) paste(values, collapse = " / ") else as.numeric(values[[which]])
}

machine_description <- function() {
  cpu <- tryCatch(grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1],
                  error = function(e) NA_character_)
  mem <- tryCatch(grep("^MemTotal", readLines("/proc/meminfo"), value = TRUE)[1],
                  error = function(e) NA_character_)
  commit <- tryCatch(suppressWarnings(system2("git", c("-C", shQuote(bench_dir), "rev-parse",
                                                       "--short", "HEAD"),
                                              stdout = TRUE, stderr = FALSE)),
                     error = function(e) character())
  version <- tryCatch(as.character(utils::packageVersion("quimbrel")),
                      error = function(e) "not installed")
  sprintf("%d cores used as \"all cores\" (%d on the machine, %s), %.0f GB memory; %s; quimbrel %s%s",
          cores, parallel::detectCores(), sub(".*: *", "", cpu),
          as.numeric(gsub("[^0-9]", "", mem)) / 1024^2, R.version.string, version,
          if (length(commit)) sprintf(" (commit %s)", commit[[1]]) else "")
}

# The machine in a few words, for the README.
machine_short <- function() {
  cpu <- tryCatch(sub(".*: *", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1]),
                  error = function(e) "")
  mem <- tryCatch(as.numeric(gsub("[^0-9]", "", grep("^MemTotal", readLines("/proc/meminfo"),
                                                       value = TRUE)[1])) / 1024^2,
                  error = function(e) NA_real_)
  sprintf("a %d-core %s machine (%.0f GB, R %s.%s)%s", parallel::detectCores(), cpu, mem,
          R.version$major, R.version$minor,
          if (cores != parallel::detectCores()) sprintf(", \"all cores\" = %d of them", cores) else "")
}

bench_header <- function(title) {
  cat(sprintf("%s\n\n%s UTC; %s; load average (1/5/15 min) %s\n\n", title,
              format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"), machine_description(),
              load_average()))
}

# Sends what the script prints to the console and to `path` as well; the
# file is complete when the script ends.
report_to <- function(path) {
  sink(path, split = TRUE)
  cat(sprintf("Also written to %s\n\n", path), file = stderr())
}

# Prints a data frame as a Markdown table.
print_markdown <- function(df) {
  cells <- vapply(df, function(col) if (is.numeric(col)) format_number(col) else as.character(col),
                  character(nrow(df)))
  if (is.null(dim(cells))) cells <- matrix(cells, nrow = nrow(df))
  cat("| ", paste(names(df), collapse = " | "), " |\n", sep = "")
  cat("|", paste(rep("---:", ncol(df)), collapse = "|"), "|\n", sep = "")
  for (i in seq_len(nrow(df))) cat("| ", paste(cells[i, ], collapse = " | "), " |\n", sep = "")
  cat("\n")
}

format_number <- function(v) {
  ifelse(is.na(v), "-", ifelse(abs(v - round(v)) < 1e-9 & abs(v) >= 1,
                                format(round(v), big.mark = ",", trim = TRUE),
                                formatC(v, digits = 4, format = "g", flag = "#")))
}

# Seconds with three significant digits (at least two decimals below 10 s).
format_seconds <- function(s) {
  ifelse(is.na(s), "-", ifelse(s < 10, sprintf("%.2f", s), sprintf("%.3g", s)))
}

# --- the fit's own objective, for the studies of the library's internals --------

# Smoothed maximum phi(z) = (M + log sum_k exp(s_k - M)) / gamma with
# s_k = gamma (a_k.z + b_k), M = max_k s_k, terms 25 or more below M dropped:
# the model's -log density before normalisation.
phi_planes <- function(z, planes, gamma) {
  D <- ncol(z)
  s <- gamma * (z %*% t(planes[, seq_len(D), drop = FALSE]) +
                  rep(planes[, D + 1L], each = nrow(z)))
  M <- s[cbind(seq_len(nrow(s)), max.col(s, ties.method = "first"))]
  (M + log(rowSums(exp(s - M) * ((s - M) > -25)))) / gamma
}

# The two terms of the fit's objective at `planes`: the likelihood term
# sum_i w_i phi(x_i) and the integral of exp(-phi) over the polytope, by a
# midpoint rule much finer than the fit's grid (`cells` per dimension over
# the bounding box, evaluated in chunks).
model_terms <- function(x, planes, gamma, inputs, cells = c(600L, 600L, 100L, 30L)[ncol(x)]) {
  D <- ncol(x)
  total <- 0
  for_grid_chunks(inputs, cells, function(z) {
    total <<- total + sum(exp(-phi_planes(z, planes, gamma)))
  })
  h <- (inputs$bounds[D + seq_len(D)] - inputs$bounds[seq_len(D)]) / cells
  list(lik = sum(inputs$weights * phi_planes(x, planes, gamma)), integral = total * prod(h))
}

# Calls f on the midpoints inside the support polytope of a grid with `cells`
# cells per dimension over the bounding box, one slab of the last axis at a
# time so that the point x hyperplane matrices stay small.
for_grid_chunks <- function(inputs, cells, f) {
  D <- ncol(inputs$facet_normals)
  lo <- inputs$bounds[seq_len(D)]
  h <- (inputs$bounds[D + seq_len(D)] - lo) / cells
  axes <- lapply(seq_len(D), function(c) lo[c] + h[c] * (seq_len(cells) - 0.5))
  head_grid <- as.matrix(expand.grid(axes[-D]))
  for (last in axes[[D]]) {
    z <- cbind(head_grid, last)
    inside <- rowSums(z %*% t(inputs$facet_normals) >
                        rep(inputs$facet_offsets, each = nrow(z))) == 0
    if (any(inside)) f(z[inside, , drop = FALSE])
  }
}

# Mean length of the active hyperplane lists at `planes`: per point, the
# hyperplanes whose scaled value gamma (a_k.z + b_k) lies less than 250 below
# the largest one there; at the sample points and at the midpoints of a grid
# of `cells` cells per dimension inside the support polytope.
active_list_lengths <- function(x, planes, gamma, inputs, cells = 100L) {
  counts <- function(z) {
    D <- ncol(z)
    s <- gamma * (z %*% t(planes[, seq_len(D), drop = FALSE]) + rep(planes[, D + 1L], each = nrow(z)))
    rowSums(s > s[cbind(seq_len(nrow(s)), max.col(s, ties.method = "first"))] - 250)
  }
  chunks <- split(seq_len(nrow(x)), ceiling(seq_len(nrow(x)) / 1000))
  samples <- unlist(lapply(chunks, function(rows) counts(x[rows, , drop = FALSE])))
  grid <- numeric()
  for_grid_chunks(inputs, cells, function(z) grid <<- c(grid, counts(z)))
  c(samples = mean(samples), grid = mean(grid))
}
