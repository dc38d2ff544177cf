# Accuracy of fit_logconcave() against the exact log-concave maximum
# likelihood estimate: LogConcDEAD's mlelcd() in D >= 2, logcondens'
# logConDens() in D = 1 (both from CRAN, installed into bench/lib; used for
# comparison only). Rows: real data sets shipped with R in D = 1 ... 4 and
# standard normal samples (seed 1) as in bench/compare.R, plus n = 200 in
# D = 5 and 6.
#
# Per row: the exact estimate's mean log-likelihood and time (single thread,
# the peers have no threads), and fit_logconcave() with the default settings
# (all cores and 1 thread) and the single quick fit (rounds = 0, all cores):
# mean log-likelihood of the normalised density, gap = exact - fit, both
# times, both ratios exact time / fit time, and the load as the row ended.
# The goals: gap within 0.001 in D <= 4 and 0.002 in D = 5-6; 1 thread at
# least 10 times faster than the exact solver on rows with n >= 150 in
# D = 2-4 and never slower; all cores at least 30 times faster on rows
# with n >= 250.
#
# The exact values are slow to compute (minutes to hours for the larger
# rows), so they are stored in bench/exact-values.csv and reused; rows
# missing from it are computed, at most two at a time. Options:
#   --recompute      recompute every exact value (and its time)
#   --retake-exact   measure the exact values of the rows again (quickest
#                    first), rewrite bench/exact-values.csv and stop; rows
#                    whose retake does not finish keep their stored value
#                    and say so in the note column
#   --until=HH:MM    stop every exact fit by then (UTC)
#   --no-one-thread  skip the 1-thread fits
#   --only=REGEX     rows whose name matches REGEX
#   --exact-only     compute the missing exact values and stop
#   --stored-only    compute no exact value: rows without one show "-"
#   --write-results  replace the "## Accuracy" section of bench/RESULTS.md
# Run after `make build`:  R_LIBS=.lib Rscript bench/accuracy.R
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "common.R"))

flags <- command_flags(c("recompute", "retake-exact", "no-one-thread", "exact-only", "stored-only",
                         "write-results"), c("only", "until"))
recompute <- flags$recompute
retake <- flags[["retake-exact"]]
one_thread <- !flags[["no-one-thread"]]
exact_only <- flags[["exact-only"]] || retake
stored_only <- flags[["stored-only"]]
write_results <- flags[["write-results"]]
only <- flags$only %||% character()
exact_file <- file.path(bench_dir, "exact-values.csv")
peer_timeout <- as.integer(Sys.getenv("BENCH_EXACT_TIMEOUT", 3600))
# Exact fits at once: each is single-threaded, and two leave a quiet machine
# quiet enough for their times to stand.
exact_jobs <- 2L
# --until=HH:MM (UTC, today): every exact fit is stopped by then.
until <- if (is.null(flags$until)) NA else {
  as.POSIXct(paste(format(Sys.time(), "%Y-%m-%d", tz = "UTC"), flags$until), tz = "UTC")
}

# --- rows ---------------------------------------------------------------------

row_case <- function(name, code) list(name = name, code = code)
normal_row <- function(n, D) {
  row_case(sprintf("normal %d x %d", n, D), normal_sample_code(n, D))
}
cases <- list(
  row_case("faithful", "x <- as.matrix(datasets::faithful)"),
  row_case("iris[, 1:4]", "x <- as.matrix(datasets::iris[, 1:4])"),
  row_case("trees", "x <- as.matrix(datasets::trees)"),
  row_case("airquality Ozone, Temp",
           "x <- as.matrix(na.omit(datasets::airquality)[, c('Ozone', 'Temp')])"),
  row_case("quakes lat, long, depth", "x <- as.matrix(datasets::quakes[, c('lat', 'long', 'depth')])"),
  row_case("log(rivers)", "x <- log(datasets::rivers)"),
  row_case("faithful$eruptions", "x <- datasets::faithful$eruptions"),
  row_case("faithful$waiting", "x <- datasets::faithful$waiting"),
  row_case("precip", "x <- as.vector(datasets::precip)"),
  row_case("cars", "x <- as.matrix(datasets::cars)"),
  row_case("mtcars mpg, hp, wt", "x <- as.matrix(datasets::mtcars[, c('mpg', 'hp', 'wt')])"),
  row_case("rock area, peri, shape", "x <- as.matrix(datasets::rock[, c('area', 'peri', 'shape')])"),
  row_case("USArrests", "x <- as.matrix(datasets::USArrests)"),
  normal_row(250L, 2L), normal_row(500L, 2L), normal_row(1000L, 2L), normal_row(2000L, 2L),
  normal_row(250L, 3L), normal_row(500L, 3L), normal_row(1000L, 3L),
  normal_row(200L, 5L), normal_row(200L, 6L))
if (length(only)) cases <- Filter(function(case) grepl(only, case$name), cases)

# --- the exact estimate -----------------------------------------------------------

# The exact fit in a single-threaded child: its wall time and the mean
# log-likelihood of its density at the sample (with the weights the solver
# returns for its distinct points). The solver's package is loaded before
# the clock starts (loading logcondens takes about 1 s, far longer than its
# fits), and fits shorter than 5 s run three times and report the median
# time, as our_fit() does. `when` and `load` (1/5/15-minute load
# averages, as uptime shows them) are taken as the fit ends, so the 5- and
# 15-minute figures cover most of a long fit.
exact_fit <- function(case) {
  code <- c(case$code,
            "storage.mode(x) <- 'double'",
            "if (is.null(dim(x))) {",
            "  loadNamespace('logcondens')",
            "  fit_once <- function() system.time(fit <<- logcondens::logConDens(x, smoothed = FALSE, print = FALSE))[['elapsed']]",
            "  loglik <- function() sum(fit$w * fit$phi); solver <- 'logcondens'",
            "} else {",
            "  loadNamespace('LogConcDEAD')",
            "  fit_once <- function() system.time(fit <<- LogConcDEAD::mlelcd(x))[['elapsed']]",
            "  loglik <- function() sum(fit$w * fit$logMLE) / sum(fit$w); solver <- 'LogConcDEAD'",
            "}",
            "t <- fit_once()",
            "if (t < 5) t <- median(c(t, fit_once(), fit_once()))",
            "result <- list(seconds = round(t, 3), mean_loglik = loglik(), solver = solver)")
  timeout <- peer_timeout
  if (!is.na(until)) timeout <- min(timeout, floor(as.numeric(difftime(until, Sys.time(), units = "secs"))))
  r <- if (timeout > 0) {
    run_child(code, threads = 1L, libs = c(peer_lib, .libPaths()), timeout = timeout)
  } else {
    list(timed_out = TRUE)
  }
  timed_out <- isTRUE(r$timed_out)
  row <- data.frame(row = case$name, exact = if (timed_out) NA_real_ else r$mean_loglik,
                    exact_seconds = if (timed_out) NA_real_ else r$seconds,
                    solver = if (timed_out) NA_character_ else r$solver, timed_out = timed_out,
                    when = format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"), load = load_average(),
                    note = if (!timed_out) "" else if (timeout > 0) {
                      sprintf("was stopped at %s UTC after %d s", format(Sys.time(), "%H:%M", tz = "UTC"),
                              timeout)
                    } else {
                      sprintf("could not start before %s UTC", format(until, "%H:%M", tz = "UTC"))
                    })
  # A retake that does not finish keeps the stored value; otherwise each row
  # is appended as soon as it is known (one short write, so the parallel
  # fits do not interleave), so a long run that is stopped keeps what it
  # found.
  if (!(retake && timed_out)) {
    utils::write.table(row, exact_file, sep = ",", append = TRUE, col.names = FALSE,
                       row.names = FALSE, qmethod = "double")
  }
  row
}

# Old against new exact value and time of every retaken row. The values
# are deterministic: a change beyond 1e-6 is flagged.
report_retake <- function(before, after, names) {
  old <- before[match(names, before$row), ]
  new <- after[match(names, after$row), ]
  changed <- !is.na(old$exact) & abs(new$exact - old$exact) > 1e-6
  print_markdown(data.frame(
    row = names, `old (s)` = old$exact_seconds, `old load` = old$load,
    `new (s)` = new$exact_seconds, `new load` = new$load,
    `old exact` = sprintf("%.10f", old$exact), `new exact` = sprintf("%.10f", new$exact),
    change = ifelse(changed, sprintf("%+.2e CHANGED", new$exact - old$exact), "-"),
    note = new$note, check.names = FALSE))
}

exact_columns <- c("row", "exact", "exact_seconds", "solver", "timed_out", "when", "load", "note")
read_exact <- function() {
  if (!file.exists(exact_file)) return(NULL)
  stored <- utils::read.csv(exact_file, stringsAsFactors = FALSE)
  if (is.null(stored$note)) stored$note <- ""
  stored$note[is.na(stored$note)] <- ""
  # The last value of a row counts.
  stored[!duplicated(stored$row, fromLast = TRUE), exact_columns, drop = FALSE]
}
write_exact <- function(rows) utils::write.csv(rows, exact_file, row.names = FALSE)

if (recompute || !file.exists(exact_file)) {
  write_exact(as.data.frame(setNames(replicate(length(exact_columns), logical(0), simplify = FALSE),
                                     exact_columns)))
}
stored <- read_exact()
# One row per data set again, with its notes, before anything is appended.
if (!is.null(stored)) write_exact(stored)
before <- stored
todo <- if (stored_only) list() else if (retake) cases else {
  Filter(function(case) !case$name %in% stored$row, cases)
}
bench_header("bench/accuracy")
if (length(todo)) {
  if (!ensure_peers(c("LogConcDEAD", "logcondens"))) {
    stop("LogConcDEAD and logcondens are needed for the exact values")
  }
  cat(sprintf("Computing %d exact values (single-threaded, up to %d at a time) ...\n",
              length(todo), exact_jobs))
  size <- vapply(todo, function(case) {
    env <- new.env()
    eval(parse(text = case$code), env)
    x <- as.matrix(env$x)
    nrow(x) * 4^ncol(x)
  }, 0)
  # A retake runs the quickest rows first (by their stored times), so that
  # a retake stopped by --until loses only the longest rows; new values run
  # the largest first (the cost grows with n and quickly with D), which ends
  # the whole set soonest.
  known <- stored$exact_seconds[match(vapply(todo, `[[`, "", "name"), stored$row)]
  todo <- if (retake) todo[order(is.na(known), known, size)] else todo[order(size, decreasing = TRUE)]
  fresh <- parallel::mclapply(todo, exact_fit, mc.cores = min(exact_jobs, length(todo)),
                              mc.preschedule = FALSE)
  failed <- vapply(fresh, inherits, TRUE, "try-error")
  if (any(failed)) stop("exact fits failed: ", paste(unlist(fresh[failed]), collapse = "\n"))
  stored <- read_exact()
  if (retake) {
    # Rows whose retake did not finish keep their stored value, with a note
    # that says so (their load column is that of the old measurement).
    stopped <- do.call(rbind, fresh)
    stopped <- stopped[stopped$timed_out, , drop = FALSE]
    keep <- stored$row %in% stopped$row
    stored$note[keep] <- paste("old value, time and load kept: the retake",
                               stopped$note[match(stored$row[keep], stopped$row)])
    write_exact(stored)
    report_retake(before, stored, vapply(todo, `[[`, "", "name"))
  }
  cat(sprintf("Stored in %s; load average %s\n\n", exact_file, load_average()))
}
if (exact_only) quit(save = "no")

# --- fit_logconcave ----------------------------------------------------------------

# One fit in a child with `threads` threads; fits shorter than 5 s run three
# times and report the median time.
our_fit <- function(case, threads, settings = "") {
  code <- c(case$code,
            sprintf("fit_once <- function() system.time(fit <<- quimbrel::fit_logconcave(x%s))[['elapsed']]",
                    settings),
            "t <- fit_once()",
            "if (t < 5) t <- median(c(t, fit_once(), fit_once()))",
            "result <- list(seconds = t, mean_loglik = fit$mean_loglik, K = nrow(fit$planes),",
            "               rounds = fit$rounds, iterations = fit$iterations)")
  run_child(code, threads = threads)
}

cat("Fitting with fit_logconcave (one fit at a time) ...\n\n")
run_started <- Sys.time()
rows <- lapply(cases, function(case) {
  exact <- stored[stored$row == case$name, ]
  if (!nrow(exact)) exact <- data.frame(exact = NA_real_, exact_seconds = NA_real_, timed_out = FALSE)
  default <- our_fit(case, cores)
  quick <- our_fit(case, cores, ", rounds = 0")
  single <- if (one_thread) our_fit(case, 1L) else list(seconds = NA_real_)
  n_d <- run_child(c(case$code, "x <- as.matrix(x); result <- list(n = nrow(x), D = ncol(x))"), 1L)
  cat(sprintf("  %s: gap %.4f, %.2f s (exact %.2f s), quick gap %.4f, %.2f s\n", case$name,
              exact$exact - default$mean_loglik, default$seconds, exact$exact_seconds,
              exact$exact - quick$mean_loglik, quick$seconds))
  data.frame(row = case$name, n = n_d$n, D = n_d$D, exact = exact$exact,
             exact_timed_out = isTRUE(as.logical(exact$timed_out)),
             exact_seconds = exact$exact_seconds, fit = default$mean_loglik,
             gap = exact$exact - default$mean_loglik, seconds = default$seconds,
             seconds_one = single$seconds, rounds = default$rounds, K = default$K,
             quick_gap = exact$exact - quick$mean_loglik, quick_seconds = quick$seconds,
             load = load_average())
})
run_minutes <- as.numeric(difftime(Sys.time(), run_started, units = "mins"))
table <- do.call(rbind, rows)

shown <- data.frame(
  data = table$row, `n x D` = sprintf("%d x %d", table$n, table$D),
  exact = sprintf("%.4f", table$exact),
  `exact (s)` = ifelse(table$exact_timed_out, sprintf("> %d", peer_timeout),
                       ifelse(is.na(table$exact_seconds), "-", sprintf("%.2f", table$exact_seconds))),
  `gap` = ifelse(is.na(table$gap), "-", sprintf("%+.4f", table$gap)),
  `1 thread (s)` = ifelse(is.na(table$seconds_one), "-", sprintf("%.2f", table$seconds_one)),
  `all cores (s)` = sprintf("%.2f", table$seconds),
  `exact / 1 thread` = ifelse(is.na(table$exact_seconds) | is.na(table$seconds_one), "-",
                              sprintf("%.1f", table$exact_seconds / table$seconds_one)),
  `exact / all cores` = ifelse(is.na(table$exact_seconds), "-",
                               sprintf("%.1f", table$exact_seconds / table$seconds)),
  `rounds kept / K` = sprintf("%d / %d", as.integer(table$rounds), as.integer(table$K)),
  `quick gap` = ifelse(is.na(table$quick_gap), "-", sprintf("%+.4f", table$quick_gap)),
  `quick (s)` = sprintf("%.2f", table$quick_seconds),
  load = table$load,
  check.names = FALSE)
report <- capture.output({
  cat(sprintf("%s UTC, %d cores, load average (1/5/15 min) %s\n\n",
              format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"), cores, load_average()))
  print_markdown(shown)
  limit <- ifelse(table$D <= 4, 0.001, 0.002)
  ratio_one <- table$exact_seconds / table$seconds_one
  ratio_all <- table$exact_seconds / table$seconds
  named <- function(what, hit) {
    hit <- !is.na(hit) & hit
    if (any(hit)) sprintf("%s: %s", what, paste(table$row[hit], collapse = ", "))
  }
  misses <- c(
    named("gap beyond 0.001 (D <= 4) or 0.002 (D = 5-6)", abs(table$gap) > limit),
    named("above the exact value", table$gap < -1e-4),
    named("1 thread slower than the exact solver", ratio_one < 1),
    named("n >= 150 in D = 2-4 and 1 thread less than 10x faster",
          table$n >= 150 & table$D >= 2 & table$D <= 4 & ratio_one < 10),
    named(sprintf("n >= 250 and %d cores less than 30x faster", cores),
          table$n >= 250 & ratio_all < 30))
  cat(sprintf("Within the gap goal: %d of %d rows with an exact value. The fits took %.1f minutes.\n",
              sum(abs(table$gap) <= limit, na.rm = TRUE), sum(!is.na(table$gap)), run_minutes))
  if (length(misses)) cat(paste0("- ", misses, "\n"), sep = "") else cat("Every goal met.\n")
})
cat(report, sep = "\n")
utils::write.csv(table, file.path(bench_dir, "accuracy-last.csv"), row.names = FALSE)

if (write_results) {
  results <- file.path(bench_dir, "RESULTS.md")
  lines <- readLines(results)
  section <- c("## Accuracy", "",
               paste("`Rscript bench/accuracy.R` (defaults of `fit_logconcave()`; exact = LogConcDEAD",
                     "in D >= 2, logcondens in D = 1, single-threaded, stored in",
                     "bench/exact-values.csv with the load when measured; gap = exact - fit in mean",
                     "log-likelihood; ratios = exact time / fit time; quick = `rounds = 0`,",
                     "all cores; load = 1/5/15-minute load average as the row ended)."), "", report)
  start <- grep("^## Accuracy", lines)
  if (length(start)) {
    after <- grep("^## ", lines)
    after <- after[after > start[1]]
    end <- if (length(after)) after[1] - 1L else length(lines)
    lines <- c(lines[seq_len(start[1] - 1L)], section, "", lines[-seq_len(end)])
  } else {
    lines <- c(lines, "", section)
  }
  writeLines(lines, results)
}
