# Shared pieces of the fit benchmarks: one quimbrel fit with its figures, the
# normalised mean log-likelihood, child processes with a chosen thread count
# and their peak resident memory, and table printing.
#
# Source it from a benchmark script; the package must be installed in a
# library on R_LIBS (`make build` installs it into .lib/, and `make bench`
# sets R_LIBS).

bench_dir <- local({
  file <- sys.frames()[[1]]$ofile
  if (is.null(file)) {
    arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
    file <- if (length(arg)) sub("^--file=", "", arg[[1]]) else "bench/common.R"
  }
  normalizePath(dirname(file))
})

# "All cores": the machine's, unless BENCH_CORES says otherwise (for trying
# the scripts out on a busy machine).
cores <- as.integer(Sys.getenv("BENCH_CORES", parallel::detectCores()))

# One quimbrel fit of the sample x (n x D). Returns the wall time of the whole
# fit (support polytope, start and optimisation), the iterations, the final
# number of hyperplanes, the mean log-likelihood of the normalised density and
# the grid integral the fit ended with (1 +/- the reported error).
# `loglik = FALSE` skips the normalised log-likelihood where it costs extra.
fit_quimbrel <- function(x, gamma = 1000, n_planes = 200L, verbose = 0L, loglik = TRUE, ...) {
  if (exists("fit_logconcave", envir = asNamespace("quimbrel"))) {
    return(fit_with_api(x, gamma, verbose, ...))
  }
  fit_with_internals(x, gamma, n_planes, verbose, loglik, ...)
}

fit_with_api <- function(x, gamma, verbose, ...) {
  fit_logconcave <- get("fit_logconcave", envir = asNamespace("quimbrel"))
  log <- NULL
  seconds <- system.time(
    log <- capture.output(fit <- fit_logconcave(x, gamma = gamma, verbose = max(1L, verbose), ...))
  )[["elapsed"]]
  final <- parse_final_line(log)
  list(seconds = seconds, iterations = fit$iterations, K = nrow(fit$planes),
       mean_loglik = fit$mean_loglik, integral_error = final$integral_error,
       planes = fit$planes, log = log)
}

fit_with_internals <- function(x, gamma, n_planes, verbose, loglik, ...) {
  x <- as.matrix(x)
  log <- NULL
  seconds <- system.time({
    inputs <- quimbrel:::fit_inputs(x, n_planes = n_planes)
    log <- capture.output(planes <- quimbrel:::run_fit(inputs, inputs$start, gamma = gamma,
                                                       verbose = max(1L, verbose), ...))
  })[["elapsed"]]
  final <- parse_final_line(log)
  list(seconds = seconds, iterations = final$iterations, K = nrow(planes),
       mean_loglik = if (loglik) normalised_mean_loglik(x, planes, gamma, inputs) else NA_real_,
       integral_error = final$integral_error, planes = planes, log = log)
}

# The fit's last console line (printed at verbose >= 1):
# "Optimization with L-BFGS (CPU) finished: <i> Iterations, <K> hyperplanes
#  remaining, LogLike: <n * mean log-lik>, Integral: <|1 - integral|>, Run time: <s>s"
parse_final_line <- function(log) {
  line <- grep("^Optimization with L-BFGS", log, value = TRUE)
  if (!length(line)) stop("the fit printed no final line:\n", paste(log, collapse = "\n"))
  num <- function(pattern) as.numeric(sub(pattern, "\\1", line[[length(line)]]))
  list(iterations = num(".*finished: ([0-9]+) Iterations.*"),
       K = num(".* ([0-9]+) hyperplanes remaining.*"),
       integral_error = num(".*Integral: ([-+.0-9eE]+),.*"),
       run_time = num(".*Run time: ([.0-9]+)s.*"))
}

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

# Mean log-likelihood of exp(-phi) / integral, with the integral over the
# support polytope {A z <= b} by a midpoint rule much finer than the fit's
# grid (`cells` per dimension over the bounding box, evaluated in chunks).
normalised_mean_loglik <- function(x, planes, gamma, inputs, ...) {
  terms <- model_terms(x, planes, gamma, inputs, ...)
  -terms$lik - log(terms$integral)
}

# The two terms of the fit's objective at `planes`: the likelihood term
# sum_i w_i phi(x_i) and the integral of exp(-phi) over the polytope.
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

# Runs `code` (R source lines that assign `result`) in a fresh Rscript with
# OMP_NUM_THREADS = threads, common.R sourced first. Returns `result` with the
# child's peak resident memory in MB (`peak_rss_mb`, from /usr/bin/time -v
# where it exists, from VmHWM otherwise) and its wall time (`child_seconds`).
run_child <- function(code, threads = cores, libs = .libPaths(), timeout = NA) {
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  on.exit(unlink(c(script, out)), add = TRUE)
  writeLines(c(sprintf("source(%s)", deparse(file.path(bench_dir, "common.R"))),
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
  if (!file.exists(out)) {
    status <- attr(log, "status")
    if (identical(status, 124L)) return(list(timed_out = TRUE, child_seconds = elapsed))
    stop("child R process failed:\n", paste(log, collapse = "\n"))
  }
  result <- readRDS(out)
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

# Source lines for a child that draws a standard normal sample and fits it.
normal_sample_code <- function(n, D, seed = 1L) {
  sprintf("set.seed(%d); x <- matrix(rnorm(%d * %d), ncol = %d)", seed, n, D, D)
}

# The machine's load averages (1, 5, 15 minutes) as a string.
load_average <- function() {
  paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " / ")
}

bench_header <- function(title) {
  cat(sprintf("%s\n%s UTC, %d cores, load average (1/5/15 min) %s\n\n", title,
              format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"), cores, load_average()))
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

# Fits the sample drawn by `sample_code` (source lines assigning x) in a child
# process with `threads` threads. Fits shorter than `repeat_below` seconds run
# three times and report the median time (the other figures are those of the
# first run).
time_fit <- function(sample_code, threads = cores, loglik = TRUE, repeat_below = 10,
                     timeout = NA) {
  code <- c(sample_code,
            sprintf("result <- fit_quimbrel(x, loglik = %s)", loglik),
            sprintf("if (result$seconds < %g) result$seconds <- median(c(result$seconds,", repeat_below),
            "  replicate(2, fit_quimbrel(x, loglik = FALSE)$seconds)))",
            "result$planes <- NULL; result$log <- NULL")
  run_child(code, threads, timeout = timeout)
}

time_normal_fit <- function(n, D, threads = cores, ...) {
  time_fit(normal_sample_code(n, D), threads, ...)
}
