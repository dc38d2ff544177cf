# The fit: from a raw sample to a normalised log-concave density.

# Largest dimension a fit is feasible in. The integration grid's cells per
# dimension shrink with D (9 in 7 dimensions, 6 in 8, 4 in 9), and the
# sample's hull fills an ever smaller part of its bounding box: in 9
# dimensions 200 normal points leave 87 grid points inside the hull and 10
# points none, so the grid integral is meaningless (with none the fit runs
# its 10,000 iterations while the log-likelihood grows without bound). The
# exact normalisation triangulates the sample, and the Delaunay simplices
# grow steeply with D and n (about 277,000 for 200 points in 7 dimensions;
# 200 points in 9 dimensions did not finish in 10 minutes).
max_fit_dimension <- 8L

fit_logconcave <- function(x, weights = NULL, gamma = 1000, integral_tol = 1e-3,
                           decrease_tol = 1e-6, prune_tol = 1e-7, max_iter = 10000L,
                           verbose = 0, start = c("gaussian", "both", "init", "kernel")) {
  call <- match.call()
  started <- proc.time()[["elapsed"]]
  settings <- check_fit_settings(gamma, integral_tol, decrease_tol, prune_tol, max_iter, verbose)
  start <- match.arg(start)
  sample <- prepare_sample(x, weights)
  inputs <- fit_inputs(sample$x, sample$weights)

  timings <- c(starts = 0, optimize = 0, normalize = 0)
  t0 <- proc.time()[["elapsed"]]
  first <- if (start %in% c("both", "init")) {
    run_init_fit(inputs, inputs$start)$params
  } else {
    inputs$start
  }
  kernel <- if (start %in% c("both", "kernel")) kernel_start(inputs$x, inputs$weights)
  timings[["starts"]] <- proc.time()[["elapsed"]] - t0

  t0 <- proc.time()[["elapsed"]]
  fit <- run_logged_fit(inputs, first, kernel, settings)
  timings[["optimize"]] <- proc.time()[["elapsed"]] - t0

  t0 <- proc.time()[["elapsed"]]
  raw_heights <- -smooth_max(inputs$x, fit$planes, settings$gamma)
  tri <- normalized_triangulation(inputs$x, raw_heights)
  timings[["normalize"]] <- proc.time()[["elapsed"]] - t0

  colnames(fit$planes) <- c(paste0("a", seq_len(ncol(inputs$x))), "b")
  structure(list(
    planes = fit$planes, gamma = settings$gamma,
    hull = list(normals = inputs$facet_normals, offsets = inputs$facet_offsets),
    triangulation = tri,
    x = inputs$x, weights = inputs$weights, n = sample$n, D = ncol(inputs$x),
    settings = c(settings, list(start = start)),
    mean_loglik = sum(inputs$weights * tri$heights),
    integral_before = exp(-tri$shift),
    iterations = fit$iterations, runtime = proc.time()[["elapsed"]] - started,
    timings = timings, call = call), class = "logconcave")
}

check_fit_settings <- function(gamma, integral_tol, decrease_tol, prune_tol, max_iter, verbose) {
  positive <- function(x) x > 0
  whole <- function(x) x >= 0 && x == round(x)
  list(gamma = check_scalar(gamma, "gamma", "a single positive, finite number", positive),
       integral_tol = check_scalar(integral_tol, "integral_tol",
                                   "a single positive, finite number", positive),
       decrease_tol = check_scalar(decrease_tol, "decrease_tol",
                                   "a single positive, finite number", positive),
       prune_tol = check_scalar(prune_tol, "prune_tol",
                                "a single non-negative, finite number", function(x) x >= 0),
       max_iter = as.integer(check_scalar(max_iter, "max_iter",
                                          "a single non-negative whole number below 2^31",
                                          function(x) whole(x) && x < 2^31)),
       verbose = as.integer(check_scalar(verbose, "verbose", "one of 0, 1, 2 or 3",
                                         function(x) x %in% 0:3)))
}

# Validates the sample and its weights, drops points without weight and
# merges equal points (adding their weights). Refuses samples that carry no
# D-dimensional density.
prepare_sample <- function(x, weights) {
  x <- as_sample_matrix(x, "x")
  n <- nrow(x)
  D <- ncol(x)
  weights <- check_weights(weights, n, "weights")
  if (n == 0L) stop_arg("x", "has no rows")
  if (D > max_fit_dimension) {
    stop_arg("x", sprintf("has %d columns; the fit supports 1 to %d dimensions: ",
                          D, max_fit_dimension),
             "beyond that its integration grid has almost no points inside the sample's hull ",
             "and the exact normalisation does not finish. In 7 and 8 dimensions samples of ",
             "up to about 200 points are feasible (about 2 minutes; the time grows steeply ",
             "with the number of points); reduce the number of columns first")
  }
  keep <- weights > 0
  merged <- merge_equal_points(x[keep, , drop = FALSE], weights[keep])
  if (nrow(merged$x) < D + 1L) {
    stop_arg("x", sprintf("has %d distinct point%s with positive weight; ", nrow(merged$x),
                          if (nrow(merged$x) == 1L) "" else "s"),
             sprintf("a density in %d dimension%s needs at least %d", D,
                     if (D == 1L) "" else "s", D + 1L))
  }
  rank <- affine_rank(merged$x)
  if (rank < D) {
    stop_arg("x", sprintf("lies in an affine subspace of dimension %d of its %d dimensions, ",
                          rank, D),
             "so it has no density there; drop or combine columns")
  }
  colnames(merged$x) <- colnames(x)
  list(x = merged$x, weights = merged$weights / sum(merged$weights), n = n)
}

# Equal rows (exactly equal coordinates) become one row carrying the sum of
# their weights. Rows are compared after a lexicographic sort, so the test
# is exact and costs one sort.
merge_equal_points <- function(x, w) {
  if (nrow(x) < 2L) return(list(x = x, weights = w))
  ord <- do.call(order, unname(as.data.frame(x)))
  xs <- x[ord, , drop = FALSE]
  same <- c(FALSE, rowSums(xs[-1L, , drop = FALSE] != xs[-nrow(xs), , drop = FALSE]) == 0)
  group <- cumsum(!same)
  list(x = xs[!same, , drop = FALSE], weights = as.vector(rowsum(w[ord], group)))
}

# Dimension of the affine hull of the rows of x, from the singular values of
# the centred points relative to the largest.
affine_rank <- function(x) {
  if (nrow(x) < 2L) return(0L)
  centred <- sweep(x, 2L, colMeans(x))
  s <- svd(centred, nu = 0L, nv = 0L)$d
  if (s[1L] == 0) return(0L)
  sum(s > s[1L] * 1e-10)
}

# The kernel start: log of the kernel density at the sample points as
# heights on a Delaunay triangulation of the sample, one hyperplane per
# simplex. Flat simplices (no volume) have no hyperplane and are left out.
kernel_start <- function(x, w) {
  heights <- log(kernel_density(x, w))
  hp <- suppressWarnings(simplex_hyperplanes(x, heights, triangulate_points(x)))
  ok <- is.finite(hp$offsets) & rowSums(!is.finite(hp$normals)) == 0
  c(hp$normals[ok, , drop = FALSE], hp$offsets[ok])
}

# Runs the main fit, reading the iteration count from the routine's final
# line (which it prints at verbose >= 1). What the caller asked to see is
# passed through as it is printed.
run_logged_fit <- function(inputs, first, kernel, settings) {
  lines <- character()
  con <- textConnection("lines", "w", local = TRUE)
  sink(con, split = settings$verbose > 0L)
  planes <- tryCatch(
    run_fit(inputs, first, kernel, gamma = settings$gamma,
            integral_tol = settings$integral_tol, decrease_tol = settings$decrease_tol,
            prune_tol = settings$prune_tol, max_iter = settings$max_iter,
            verbose = max(1L, settings$verbose)),
    finally = {
      sink()
      close(con)
    })
  final <- grep("finished: [0-9]+ Iterations", lines, value = TRUE)
  iterations <- if (length(final)) {
    as.integer(sub(".*finished: ([0-9]+) Iterations.*", "\\1", final[length(final)]))
  } else {
    NA_integer_
  }
  list(planes = planes, iterations = iterations)
}
