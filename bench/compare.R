# quimbrel against the exact log-concave maximum-likelihood solver of the
# CRAN package LogConcDEAD, and the scaling of quimbrel alone. Run it through
# bench/compare (see there for the options).
#
# 1. Side by side: standard normal samples (seed 1), n = 250, 500, 1,000,
#    2,000 in D = 2 and n = 250, 500, 1,000 in D = 3, and R's `faithful` data
#    (272 x 2): both wall times, their ratio, both mean log-likelihoods of
#    the normalised densities and their difference.
# 2. Scaling of quimbrel: n = 1,000 to 100,000 in D = 2, to 20,000 in D = 3,
#    to 10,000 in D = 4 with all cores and with 1 thread: time, iterations,
#    final hyperplanes, peak resident memory of the fitting process, and the
#    speed-up for the largest case of each D. quimbrel's side-by-side fits
#    run with 1 thread too: a single thread's wall time holds up on a busy
#    machine, where the all-core figures depend on what else runs.
# 3. bench/compare.png: time against n on log-log axes for both packages.
#
# Every fit runs in its own R process (OMP_NUM_THREADS set, peak memory from
# /usr/bin/time -v). The peer is single-threaded; its fits run first, several
# at a time on separate cores, and quimbrel's fits run afterwards one at a
# time with the machine to themselves.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "common.R"))

args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
with_peer <- !"--no-peer" %in% args
with_scaling <- !"--no-scaling" %in% args
reuse_peer <- "--reuse-peer" %in% args
peer_timeout <- 1800
suffix <- if (quick) "-quick" else ""
peer_lib <- file.path(bench_dir, "lib")

# --- the peer ---------------------------------------------------------------

# Installs LogConcDEAD from CRAN into bench/lib unless it is there already.
# Returns FALSE, with a message, where it cannot be installed.
ensure_peer <- function() {
  has_peer <- function() requireNamespace("LogConcDEAD", lib.loc = c(peer_lib, .libPaths()),
                                          quietly = TRUE)
  if (has_peer()) return(TRUE)
  dir.create(peer_lib, showWarnings = FALSE)
  repos <- getOption("repos")
  if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@")) repos <- "https://cloud.r-project.org"
  message("Installing LogConcDEAD from CRAN into ", peer_lib, " ...")
  tryCatch(utils::install.packages("LogConcDEAD", lib = peer_lib, repos = repos, quiet = TRUE),
           error = function(e) NULL, warning = function(w) NULL)
  if (has_peer()) return(TRUE)
  message("LogConcDEAD could not be installed from CRAN (is CRAN reachable?): ",
          "the LogConcDEAD columns are skipped.")
  FALSE
}

# The peer's fit in a single-threaded child: wall time of mlelcd() and the
# mean log-likelihood of its density at the sample points (logMLE, with the
# weights it returns alongside, since it may reorder the sample).
time_peer <- function(sample_code) {
  code <- c(sample_code,
            "times <- system.time(fit <- LogConcDEAD::mlelcd(x))",
            "result <- list(seconds = times[['elapsed']], cpu = times[['user.self']] + times[['sys.self']],",
            "               mean_loglik = sum(fit$w * fit$logMLE) / sum(fit$w))")
  run_child(code, threads = 1L, libs = c(peer_lib, .libPaths()), timeout = peer_timeout)
}

format_ratio <- function(r) if (r >= 10) sprintf("%.0f", r) else sprintf("%.2g", r)

# --- cases ------------------------------------------------------------------

normal_case <- function(n, D) list(name = "normal", n = n, D = D, code = normal_sample_code(n, D))
compare_cases <- if (quick) {
  list(normal_case(250L, 2L), normal_case(1000L, 2L))
} else {
  c(lapply(c(250L, 500L, 1000L, 2000L), normal_case, D = 2L),
    lapply(c(250L, 500L, 1000L), normal_case, D = 3L))
}
compare_cases[[length(compare_cases) + 1L]] <-
  list(name = "faithful", n = nrow(faithful), D = 2L, code = "x <- as.matrix(datasets::faithful)")

scaling_n <- if (quick) {
  list(`2` = c(1000L, 10000L), `3` = c(1000L, 5000L), `4` = 1000L)
} else {
  list(`2` = c(1000L, 2000L, 5000L, 10000L, 20000L, 50000L, 100000L),
       `3` = c(1000L, 2000L, 5000L, 10000L, 20000L),
       `4` = c(1000L, 2000L, 5000L, 10000L))
}

bench_header(sprintf("bench/compare%s", if (quick) " --quick" else ""))

# --- 1. side by side ------------------------------------------------------------

peer <- with_peer && ensure_peer()
# The peer's results of the last run are kept in bench/lib, keyed by the
# sample's code; --reuse-peer takes them from there instead of refitting.
peer_runs <- NULL
peer_cache <- file.path(peer_lib, "peer-results.rds")
if (peer) {
  cached <- if (file.exists(peer_cache)) readRDS(peer_cache) else list()
  todo <- if (reuse_peer) Filter(function(case) is.null(cached[[case$code]]), compare_cases) else
    compare_cases
  if (length(todo)) {
    cat(sprintf("Fitting %d samples with LogConcDEAD (single-threaded, up to %d at a time) ...\n",
                length(todo), max(1L, cores %/% 2L)))
    fresh <- parallel::mclapply(todo, function(case) time_peer(case$code),
                                mc.cores = max(1L, min(length(todo), cores %/% 2L)),
                                mc.preschedule = FALSE)
    for (i in seq_along(todo)) {
      fresh[[i]]$when <- format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")
      cached[[todo[[i]]$code]] <- fresh[[i]]
    }
    cat(sprintf("Load average after the peer's fits: %s\n", load_average()))
    saveRDS(cached, peer_cache)
  } else {
    cat("LogConcDEAD results reused from", peer_cache, "\n")
  }
  peer_runs <- lapply(compare_cases, function(case) cached[[case$code]])
}
cat("Fitting the same samples with quimbrel (all cores, one at a time) ...\n\n")
ours <- lapply(compare_cases, function(case) time_fit(case$code))
cat("... and with 1 thread (its wall time does not suffer from other processes' threads).\n\n")
ours_one <- lapply(compare_cases, function(case) time_fit(case$code, threads = 1L, loglik = FALSE))

side <- do.call(rbind, lapply(seq_along(compare_cases), function(i) {
  case <- compare_cases[[i]]
  q <- ours[[i]]
  q1 <- ours_one[[i]]
  p <- if (peer) peer_runs[[i]] else list(timed_out = NA)
  peer_ok <- isFALSE(p$timed_out)
  data.frame(sample = case$name, D = case$D, n = format(case$n, big.mark = ","),
             `quimbrel (s)` = sprintf("%.3f", q$seconds),
             `quimbrel 1 thread (s)` = sprintf("%.3f", q1$seconds),
             `LogConcDEAD (s)` = if (peer_ok) sprintf("%.2f", p$seconds) else
               if (isTRUE(p$timed_out)) sprintf("> %d", peer_timeout) else "-",
             `LogConcDEAD CPU (s)` = if (peer_ok) sprintf("%.2f", p$cpu) else "-",
             ratio = if (peer_ok) format_ratio(p$seconds / q$seconds) else "-",
             `ratio 1 thread` = if (peer_ok) format_ratio(p$seconds / q1$seconds) else "-",
             `quimbrel mean log-lik` = sprintf("%.4f", q$mean_loglik),
             `LogConcDEAD mean log-lik` = if (peer_ok) sprintf("%.4f", p$mean_loglik) else "-",
             difference = if (peer_ok) sprintf("%+.4f", q$mean_loglik - p$mean_loglik) else "-",
             `iterations / final K` = sprintf("%d / %d", as.integer(q$iterations), as.integer(q$K)),
             check.names = FALSE,
             peer_seconds = if (peer_ok) p$seconds else NA_real_, seconds = q$seconds,
             seconds_one = q1$seconds)
}))
cat(paste("Side by side (wall times; ratio = LogConcDEAD time / quimbrel time; difference =",
          "quimbrel - LogConcDEAD; the peer's CPU time shows how much the machine's load",
          "stretched its wall time):\n\n"))
print_markdown(side[, setdiff(names(side), c("peer_seconds", "seconds", "seconds_one"))])
if (!peer) cat("LogConcDEAD columns skipped.\n\n")

# --- 2. scaling ---------------------------------------------------------------

scaling <- NULL
if (with_scaling) {
  cat("Scaling of quimbrel (all cores; peak RSS of the fitting R process; baseline = the same\n",
      "process with the package loaded and the sample drawn, without the fit):\n\n", sep = "")
  rows <- list()
  threads_rows <- list()
  for (D in as.integer(names(scaling_n))) {
    for (n in scaling_n[[as.character(D)]]) {
      r <- time_normal_fit(n, D, loglik = FALSE, timeout = 900)
      one <- time_normal_fit(n, D, 1L, loglik = FALSE, timeout = 1800)
      base <- run_child(c(normal_sample_code(n, D), "library(quimbrel); result <- list()"))
      rows[[length(rows) + 1L]] <- data.frame(
        D = D, n = n, seconds = r$seconds, iterations = r$iterations, K = r$K,
        rss = r$peak_rss_mb, baseline = base$peak_rss_mb, seconds_one = one$seconds,
        iterations_one = one$iterations, K_one = one$K, rss_one = one$peak_rss_mb)
    }
    largest <- max(scaling_n[[as.character(D)]])
    all <- rows[[length(rows)]]
    one <- list(seconds = all$seconds_one, iterations = all$iterations_one)
    threads_rows[[length(threads_rows) + 1L]] <- data.frame(
      D = D, n = format(largest, big.mark = ","),
      `1 thread (s)` = sprintf("%.2f", one$seconds),
      `all cores (s)` = sprintf("%.2f", all$seconds),
      `speed-up` = sprintf("%.1f", one$seconds / all$seconds),
      `iterations (1 / all)` = sprintf("%d / %d", as.integer(one$iterations), as.integer(all$iterations)),
      `speed-up per iteration` = sprintf("%.1f", (one$seconds / one$iterations) /
                                           (all$seconds / all$iterations)),
      check.names = FALSE)
  }
  scaling <- do.call(rbind, rows)
  print_markdown(data.frame(
    D = scaling$D, n = format(scaling$n, big.mark = ","),
    `time (s)` = sprintf("%.3f", scaling$seconds),
    iterations = as.character(scaling$iterations),
    `ms per iteration` = sprintf("%.2f", 1e3 * scaling$seconds / scaling$iterations),
    `final K` = as.character(scaling$K),
    `1 thread: time (s)` = sprintf("%.3f", scaling$seconds_one),
    `iterations` = as.character(scaling$iterations_one),
    `ms per iteration` = sprintf("%.2f", 1e3 * scaling$seconds_one / scaling$iterations_one),
    `final K` = as.character(scaling$K_one),
    `peak RSS (MB)` = sprintf("%.0f", scaling$rss),
    `baseline (MB)` = sprintf("%.0f", scaling$baseline),
    `fit's own (MB)` = sprintf("%.0f", scaling$rss - scaling$baseline),
    check.names = FALSE))
  cat(sprintf("Speed-up from 1 thread to all %d cores, largest case of each D:\n\n", cores))
  print_markdown(do.call(rbind, threads_rows))
}

# --- 3. plot ------------------------------------------------------------------

plot_file <- file.path(bench_dir, sprintf("compare%s.png", suffix))
series <- list()
for (D in 2:4) {
  pts <- side[side$sample == "normal" & side$D == D, ]
  for (one in c(FALSE, TRUE)) {
    q <- data.frame(n = as.integer(gsub(",", "", pts$n)),
                    seconds = if (one) pts$seconds_one else pts$seconds)
    if (!is.null(scaling)) {
      s <- data.frame(n = scaling$n, seconds = if (one) scaling$seconds_one else scaling$seconds)[
        scaling$D == D, ]
      q <- rbind(q[!q$n %in% s$n, ], s)
    }
    label <- sprintf("quimbrel%s, D = %d", if (one) " 1 thread" else "", D)
    if (nrow(q)) series[[label]] <- q[order(q$n), ]
  }
  if (peer && nrow(pts) && any(!is.na(pts$peer_seconds))) {
    series[[sprintf("LogConcDEAD, D = %d", D)]] <-
      data.frame(n = as.integer(gsub(",", "", pts$n)), seconds = pts$peer_seconds)
  }
}
png(plot_file, width = 900, height = 620, res = 110)
all_pts <- do.call(rbind, series)
colours <- c("quimbrel, D = 2" = "#1b6ca8", "quimbrel, D = 3" = "#2a9d8f", "quimbrel, D = 4" = "#8ab17d",
             "quimbrel 1 thread, D = 2" = "#1b6ca8", "quimbrel 1 thread, D = 3" = "#2a9d8f",
             "quimbrel 1 thread, D = 4" = "#8ab17d",
             "LogConcDEAD, D = 2" = "#c8553d", "LogConcDEAD, D = 3" = "#e9a03b")
dashed <- grepl("1 thread", names(series))
plot(NULL, log = "xy", xlim = range(all_pts$n),
     ylim = range(all_pts$seconds, na.rm = TRUE) * c(1, 20),
     xlab = "sample size n", ylab = "wall time (s)",
     main = sprintf("Fit time, standard normal samples (%d cores, %s)", cores,
                    format(Sys.Date())))
grid(equilogs = FALSE)
for (name in names(series)) {
  s <- series[[name]]
  lines(s$n, s$seconds, type = "b", pch = if (grepl("^quimbrel", name)) 19 else 17,
        col = colours[[name]], lwd = 2, lty = if (grepl("1 thread", name)) 2 else 1)
}
legend("topright", legend = names(series), col = colours[names(series)], lwd = 2,
       lty = ifelse(dashed, 2, 1), pch = ifelse(grepl("^quimbrel", names(series)), 19, 17),
       bty = "n", cex = 0.8)
invisible(dev.off())
cat(sprintf("Plot written to %s\n", plot_file))
cat(sprintf("Load average at the end: %s\n", load_average()))
