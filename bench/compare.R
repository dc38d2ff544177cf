# quimbrel against the exact log-concave maximum-likelihood solver of the
# CRAN package LogConcDEAD. Run it through bench/compare (see there for the
# options).
#
# 1. Side by side: standard normal samples (seed 1), n = 250, 500, 1,000,
#    2,000 in D = 2 and n = 250, 500, 1,000 in D = 3, and R's `faithful` data
#    (272 x 2): quimbrel's fit_logconcave() with all cores and with 1 thread
#    (total wall time of the call), the peer's wall and CPU time, their
#    ratios, both mean log-likelihoods of the normalised densities and their
#    difference; then quimbrel's fits in detail (the phases of fit$timings,
#    iterations, hyperplanes, simplices, memory, the load before each fit).
# 2. bench/compare.png: time against n on log-log axes for both packages,
#    with quimbrel's larger fits from bench/pipeline.csv (written by
#    `Rscript bench/pipeline.R`) where that file exists.
# 3. bench/performance.md: the README's short Performance section, with the
#    side-by-side table, the scaling table from bench/pipeline.csv and the
#    plot, ready to be pasted.
#
# Every fit runs in its own R process (OMP_NUM_THREADS set, peak memory from
# /usr/bin/time -v). The peer is single-threaded; its fits run first, several
# at a time on separate cores, and quimbrel's fits run afterwards one at a
# time with the machine to themselves.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "common.R"))

flags <- command_flags(c("quick", "no-peer", "reuse-peer"))
quick <- flags$quick
with_peer <- !flags[["no-peer"]]
reuse_peer <- flags[["reuse-peer"]]
peer_timeout <- 1800
suffix <- if (quick) "-quick" else ""

# --- the peer ---------------------------------------------------------------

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

compare_cases <- if (quick) {
  list(normal_case(250L, 2L), normal_case(1000L, 2L))
} else {
  c(lapply(c(250L, 500L, 1000L, 2000L), normal_case, D = 2L),
    lapply(c(250L, 500L, 1000L), normal_case, D = 3L))
}
compare_cases[[length(compare_cases) + 1L]] <- faithful_case

report_to(file.path(bench_dir, sprintf("compare%s.md", suffix)))
bench_header(sprintf("bench/compare%s", if (quick) " --quick" else ""))

# --- 1. side by side ------------------------------------------------------------

peer <- with_peer && ensure_peers("LogConcDEAD")
if (with_peer && !peer) message("The LogConcDEAD columns are skipped.")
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
cat("Fitting the same samples with quimbrel through fit_logconcave(), all cores and 1 thread,\n",
    "one process at a time ...\n\n", sep = "")
ours <- lapply(compare_cases, run_case)

side <- do.call(rbind, lapply(seq_along(compare_cases), function(i) {
  case <- compare_cases[[i]]
  q <- ours[[i]]$all
  q1 <- ours[[i]]$one
  p <- if (peer) peer_runs[[i]] else list(timed_out = NA)
  peer_ok <- isFALSE(p$timed_out)
  data.frame(sample = case$sample, D = case$D, n = format(case$n, big.mark = ","),
             `quimbrel all cores (s)` = format_seconds(total_seconds(q)),
             `quimbrel 1 thread (s)` = format_seconds(total_seconds(q1)),
             `LogConcDEAD (s)` = if (peer_ok) sprintf("%.2f", p$seconds) else
               if (isTRUE(p$timed_out)) sprintf("> %d", peer_timeout) else "-",
             `LogConcDEAD CPU (s)` = if (peer_ok) sprintf("%.2f", p$cpu) else "-",
             `ratio all cores` = if (peer_ok) format_ratio(p$seconds / total_seconds(q)) else "-",
             `ratio 1 thread` = if (peer_ok) format_ratio(p$seconds / total_seconds(q1)) else "-",
             `quimbrel mean log-lik` = sprintf("%.4f", q$mean_loglik),
             `LogConcDEAD mean log-lik` = if (peer_ok) sprintf("%.4f", p$mean_loglik) else "-",
             difference = if (peer_ok) sprintf("%+.4f", q$mean_loglik - p$mean_loglik) else "-",
             check.names = FALSE,
             peer_seconds = if (peer_ok) p$seconds else NA_real_, seconds = total_seconds(q),
             seconds_one = total_seconds(q1))
}))
cat(paste("Side by side (wall times of the whole fit_logconcave() call and of mlelcd(); ratio =",
          "LogConcDEAD time / quimbrel time; difference = quimbrel - LogConcDEAD, mean",
          "log-likelihoods of the normalised densities at the sample points, quimbrel's from",
          "its all-core fit; the peer's CPU time shows how much the machine's load stretched",
          "its wall time):\n\n"))
print_markdown(side[, setdiff(names(side), c("peer_seconds", "seconds", "seconds_one"))])
if (!peer) cat("LogConcDEAD columns skipped.\n\n")

phase_names <- timing_names(ours)
cat(sprintf(paste("quimbrel's fits in detail (%s: the phases of fit$timings; other: the rest of",
                  "the call; load before: the 1-minute load average before the fit's process;",
                  "fits under 5 s are the median of three in one process):\n\n"),
            paste(phase_names, collapse = ", ")))
print_markdown(do.call(rbind, unlist(lapply(seq_along(compare_cases), function(i) {
  lapply(ours[[i]], function(r) fit_row(compare_cases[[i]], r, phase_names))
}), recursive = FALSE)))

# --- 2. plot ------------------------------------------------------------------

# quimbrel's larger fits come from the pipeline benchmark's quiet-machine rows.
pipeline_csv <- file.path(bench_dir, sprintf("pipeline%s.csv", suffix))
scaling <- if (file.exists(pipeline_csv)) {
  rows <- utils::read.csv(pipeline_csv)
  rows <- rows[rows$sample == "normal" & !is.na(rows$seconds), ]
  cat(sprintf("The plot adds quimbrel's fits from %s (run %s).\n", pipeline_csv,
              paste(unique(rows$when), collapse = ", ")))
  rows
} else {
  cat(sprintf("%s is missing (run Rscript bench/pipeline.R%s first): the plot shows the side-by-side fits only.\n",
              pipeline_csv, if (quick) " --quick" else ""))
  NULL
}
plot_file <- file.path(bench_dir, sprintf("compare%s.png", suffix))
series <- list()
for (D in 2:4) {
  pts <- side[side$sample == "normal" & side$D == D, ]
  for (one in c(FALSE, TRUE)) {
    q <- data.frame(n = as.integer(gsub(",", "", pts$n)),
                    seconds = if (one) pts$seconds_one else pts$seconds)
    if (!is.null(scaling)) {
      s <- scaling[scaling$D == D & (scaling$threads == 1L) == one, c("n", "seconds")]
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
     ylim = range(all_pts$seconds, na.rm = TRUE) * c(1, 20), xaxt = "n", yaxt = "n",
     xlab = "sample size n", ylab = "wall time (s)", cex.main = 0.95,
     main = sprintf("fit_logconcave() against LogConcDEAD, standard normal samples\n(%d cores, %s)",
                    cores, format(Sys.Date())))
# Plain numbers on both log axes: powers of ten and the halfway 3s.
decades <- 10^(-3:7)
ticks <- sort(c(decades, 3 * decades))
axis(1, at = ticks, labels = format(ticks, big.mark = ",", scientific = FALSE, trim = TRUE,
                                    drop0trailing = TRUE))
axis(2, at = ticks, labels = format(ticks, big.mark = ",", scientific = FALSE, trim = TRUE,
                                    drop0trailing = TRUE), las = 1, cex.axis = 0.8)
abline(h = ticks, v = ticks, col = "grey90", lty = 3)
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

# --- 3. the README's section --------------------------------------------------

load_range <- function(v) {
  v <- v[!is.na(v)]
  if (!length(v)) return("-")
  if (diff(range(v)) < 0.5) sprintf("%.1f", v[[1]]) else sprintf("%.1f-%.1f", min(v), max(v))
}
readme_section <- function() {
  loads <- unlist(lapply(ours, function(r) c(r$all$load_before, r$one$load_before)))
  lines <- c(
    "## Performance", "",
    paste0(sprintf("Measured %s on %s: the whole `fit_logconcave()` call as a user makes it ",
                   format(Sys.time(), "%Y-%m-%d", tz = "UTC"), machine_short()),
           "(its time includes the normalisation), each fit in its own R process, ",
           sprintf("with 1 thread and with all %d cores (`OMP_NUM_THREADS`); ", cores),
           sprintf("load average %s before quimbrel's side-by-side fits. ", load_range(loads)),
           "Standard normal samples (`set.seed(1)`) and R's `faithful` data; mean log-likelihood of ",
           "each normalised density at the sample points. LogConcDEAD (CRAN) computes the exact ",
           "maximum-likelihood estimate, single-threaded."), "")
  cat_table <- function(df) {
    out <- capture.output(print_markdown(df))
    paste(out[nzchar(out)], collapse = "\n")
  }
  lines <- c(lines, cat_table(data.frame(
    sample = side$sample, D = side$D, n = side$n,
    `quimbrel, 1 thread (s)` = side$`quimbrel 1 thread (s)`,
    `quimbrel, all cores (s)` = side$`quimbrel all cores (s)`,
    `LogConcDEAD (s)` = side$`LogConcDEAD (s)`,
    `quimbrel mean log-lik` = side$`quimbrel mean log-lik`,
    `LogConcDEAD mean log-lik` = side$`LogConcDEAD mean log-lik`, check.names = FALSE)),
    "", "![fit time against n](bench/compare.png)", "")
  if (!is.null(scaling)) {
    key <- unique(scaling[, c("D", "n")])
    key <- key[order(key$D, key$n), ]
    pick <- function(D, n, one) {
      r <- scaling[scaling$D == D & scaling$n == n & (scaling$threads == 1L) == one, ]
      if (nrow(r)) r[1, ] else NULL
    }
    rows <- lapply(seq_len(nrow(key)), function(i) {
      one <- pick(key$D[i], key$n[i], TRUE)
      all <- pick(key$D[i], key$n[i], FALSE)
      data.frame(D = key$D[i], n = format(key$n[i], big.mark = ","),
                 `1 thread (s)` = format_seconds(one$seconds %||% NA),
                 `of which optimizer (s)` = format_seconds(one$optimizer_seconds %||% NA),
                 `all cores (s)` = format_seconds(all$seconds %||% NA),
                 `speed-up` = sprintf("%.1f", (one$seconds %||% NA) / (all$seconds %||% NA)),
                 `peak memory (MB)` = sprintf("%.0f", all$peak_mb %||% NA),
                 check.names = FALSE)
    })
    lines <- c(lines, paste0(
      "Scaling (standard normal samples; total time of the call with its optimizer share, ",
      "peak resident memory of the all-core process; ",
      sprintf("run %s, load average %s before the fits):",
              paste(unique(sub(" .*", "", scaling$when)), collapse = ", "),
              load_range(scaling$load_before))), "",
      cat_table(do.call(rbind, rows)), "")
  }
  c(lines, headline(), "", paste0(
    "The all-core figures are for a quiet machine. On a shared machine whose cores are busy, ",
    "see the loaded-machine rows, the phases of every fit (`fit$timings`), the methods ",
    "(`predict`, `simulate`, `logLik`) and how to rerun all of this in ",
    "[bench/RESULTS.md](bench/RESULTS.md)."), "")
}
# The figures a reader looks for first: n = 1,000 in D = 2 against the peer
# and the largest D = 2 fit of the scaling.
headline <- function() {
  out <- character()
  i <- which(side$sample == "normal" & side$D == 2L & side$n == "1,000")
  if (length(i) && !is.na(side$peer_seconds[i])) {
    out <- c(out, sprintf(paste("At n = 1,000 in D = 2 quimbrel takes %s s with 1 thread and %s s with",
                                "all cores against LogConcDEAD's %s s, with a mean log-likelihood",
                                "%s below the exact maximum."),
                          side$`quimbrel 1 thread (s)`[i], side$`quimbrel all cores (s)`[i],
                          side$`LogConcDEAD (s)`[i], sub("^-", "", side$difference[i])))
  }
  if (!is.null(scaling) && any(scaling$D == 2L)) {
    largest <- max(scaling$n[scaling$D == 2L])
    one <- scaling[scaling$D == 2L & scaling$n == largest & scaling$threads == 1L, ]
    all <- scaling[scaling$D == 2L & scaling$n == largest & scaling$threads != 1L, ]
    if (nrow(one) && nrow(all)) {
      out <- c(out, sprintf("n = %s in D = 2 takes %s s with 1 thread and %s s with all %d cores.",
                            format(largest, big.mark = ","), format_seconds(one$seconds[[1]]),
                            format_seconds(all$seconds[[1]]), cores))
    }
  }
  paste(out, collapse = " ")
}
performance_file <- file.path(bench_dir, sprintf("performance%s.md", suffix))
writeLines(readme_section(), performance_file)
cat(sprintf("README section written to %s\n", performance_file))
cat(sprintf("Load average at the end: %s\n", load_average()))
