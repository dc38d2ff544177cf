# The lifted hulls a fit builds: every hull fit_logconcave() asks for is
# recorded (its points and heights) and then built again, one at a time,
# through the same native entry point, so the hulls' share of the fit and
# their cost per call can be read apart from the rest of the fit.

#   Rscript bench/hull_calls.R DATA [THREADS] [REPEATS]
#
# DATA: iris (iris[, 1:4]), faithful, normal250x3 or normal1e5x2 (the
# quick fit, rounds = 0); THREADS (default 1) caps the fit; each replay
# pass is timed REPEATS times (default 3) and the fastest is shown.
args <- commandArgs(trailingOnly = TRUE)
if (!length(args)) stop("usage: Rscript bench/hull_calls.R DATA [THREADS] [REPEATS]", call. = FALSE)
threads <- if (length(args) > 1L) as.integer(args[[2]]) else 1L
repeats <- if (length(args) > 2L) as.integer(args[[3]]) else 3L
data <- args[[1]]
rounds <- NULL
x <- switch(data,
  iris = as.matrix(iris[, 1:4]),
  faithful = as.matrix(faithful),
  normal250x3 = { set.seed(1); matrix(rnorm(750), 250, 3) },
  normal1e5x2 = { rounds <- 0L; set.seed(1); matrix(rnorm(2e5), 1e5, 2) },
  stop("DATA must be iris, faithful, normal250x3 or normal1e5x2", call. = FALSE))

library(quimbrel)
ns <- asNamespace("quimbrel")
recorded <- list()
record <- function(x, heights, joggle, hull_volume) {
  recorded[[length(recorded) + 1L]] <<- list(x = x, heights = as.matrix(heights),
                                             settings = ns$hull_settings(joggle, hull_volume))
}
single <- ns$upper_simplices
batch <- ns$upper_simplices_batch
wrapped_single <- function(x, heights, joggle = FALSE, hull_volume = NULL, volumes = FALSE) {
  record(x, heights, joggle, hull_volume)
  single(x, heights, joggle, hull_volume, volumes)
}
wrapped_batch <- function(x, heights, hull_volume = NULL) {
  record(x, heights, FALSE, hull_volume)
  batch(x, heights, hull_volume)
}
for (f in c("upper_simplices", "upper_simplices_batch")) unlockBinding(f, ns)
assign("upper_simplices", wrapped_single, ns)
assign("upper_simplices_batch", wrapped_batch, ns)

load <- function() strsplit(readLines("/proc/loadavg"), " ")[[1]][[1]]
fit_args <- list(x, threads = threads)
if (!is.null(rounds)) fit_args$rounds <- rounds
fit_seconds <- system.time(fit <- do.call(fit_logconcave, fit_args))[["elapsed"]]
assign("upper_simplices", single, ns)
assign("upper_simplices_batch", batch, ns)

hulls <- sum(vapply(recorded, function(r) ncol(r$heights), 1L))
replay <- function() {
  for (r in recorded) for (k in seq_len(ncol(r$heights)))
    .Call(ns$C_quimbrel_upper_hull, ns$as_double_matrix(r$x), r$heights[, k], r$settings)
}
replay_seconds <- min(replicate(repeats, system.time(replay())[["elapsed"]]))
first <- lapply(recorded, function(r) .Call(ns$C_quimbrel_upper_hull, ns$as_double_matrix(r$x),
                                            r$heights[, 1L], r$settings))
points <- vapply(recorded, function(r) nrow(r$x), 1L)
cat(sprintf(paste0("%s, %d thread(s): fit %.3f s (mean log-likelihood %.10f); %d hulls of %s points, ",
                   "%.0f simplices on average, %d joggled; replayed with 1 thread %.3f s ",
                   "(%.3f ms a hull, %.0f%% of the fit); load %s\n"),
            data, threads, fit_seconds, fit$mean_loglik, hulls,
            paste(unique(range(points)), collapse = "-"),
            mean(vapply(first, function(h) nrow(h$simplices), 1)),
            sum(vapply(first, function(h) isTRUE(h$joggled), TRUE)),
            replay_seconds, 1000 * replay_seconds / hulls, 100 * replay_seconds / fit_seconds, load()))
