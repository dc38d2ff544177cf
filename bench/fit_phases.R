# The quick fit's steps one by one, as fit_logconcave(x, rounds = 0) runs
# them, each timed by system.time(), on a standard normal sample (seed 1):
# where the serial time lies before, in and after the optimizer.
#
#   Rscript bench/fit_phases.R N D THREADS     e.g. 1e5 2 15
#
# Internal functions of the installed package are called through its
# namespace; `threads` caps the package's regions as the fit's argument does.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 3L) stop("usage: Rscript bench/fit_phases.R N D THREADS", call. = FALSE)
n <- as.numeric(args[[1]])
D <- as.integer(args[[2]])
threads <- as.integer(args[[3]])
ns <- asNamespace("quimbrel")
old_cap <- ns$set_thread_cap(threads)
set.seed(1)
x <- matrix(rnorm(n * D), n, D)

timed <- function(label, expr) {
  seconds <- system.time(value <- expr)[["elapsed"]]
  cat(sprintf("%-34s %7.3f\n", label, seconds))
  invisible(value)
}
cat(sprintf("n = %g, D = %d, threads = %d, load %s\n", n, D, threads,
            strsplit(readLines("/proc/loadavg"), " ")[[1]][[1]]))
sample <- timed("prepare_sample", ns$prepare_sample(x, NULL))
frame <- timed("whitening", ns$whitening(sample$x))
z <- timed("whiten", ns$whiten(sample$x, frame))
canon <- timed("canonical_points", ns$canonical_points(z))
inputs <- timed("fit_inputs", ns$fit_inputs(canon$z, sample$weights[canon$perm], start = TRUE,
                                            grid_x = canon$rounded))
settings <- c(ns$check_fit_settings(1000, 1e-3, 1e-6, 1e-7, 10000L, 0),
              ns$check_round_settings(0L, NULL, 1e-4))
fit <- timed("driver_fit (the optimizer)", ns$driver_fit(inputs, inputs$start, NULL, settings))
terms <- timed("smooth_max_terms", ns$smooth_max_terms(inputs$x, fit$planes, settings$gamma))
heights <- -terms$phi
sole <- timed("sole_planes", ns$sole_planes(inputs$x, fit$planes, settings$gamma, heights, terms))
frame_u <- ns$unit_frame(inputs$x)
u <- ns$to_unit(inputs$x, frame_u)
candidate <- timed("hull_candidates", ns$hull_candidates(u, sole))
rows <- which(candidate)
up <- timed("upper_simplices (Qhull, volumes)",
            ns$upper_simplices(u[rows, , drop = FALSE], heights[rows], TRUE))
simplices <- matrix(rows[up], ncol = ncol(up))
norm <- timed("normalize_in_frame", ns$normalize_in_frame(u, heights, simplices, frame_u))
below <- which(tabulate(simplices, nrow(u)) == 0L)
timed("interpolate_heights (location)",
      ns$interpolate_heights(u[below, , drop = FALSE], u, norm$heights, simplices,
                             inputs$x[below, , drop = FALSE], norm$normals, norm$offsets))
best <- timed("normalized_fit (all of the above)", ns$normalized_fit(inputs, fit, settings$gamma))
timed("check_normalised", ns$check_normalised(inputs$x, best$tri))
best$tri <- ns$points_in_order(best$tri, canon$perm)
timed("map_back", ns$map_back(best, inputs, frame, sample$x))
timed("of which support_polytope", ns$support_polytope(ns$to_unit(sample$x, ns$unit_frame(sample$x)), NULL))
cat(sprintf("candidates %d of %d points, simplices %d, located %d\n", length(rows), nrow(u),
            nrow(simplices), length(below)))
invisible(ns$set_thread_cap(old_cap))
