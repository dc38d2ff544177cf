# Internal: turns a sample into the inputs of the native fit routines, and
# runs them. The user-facing fit function is built on these.

# Support polytope of the sample: the facets {z : A z <= b} of its convex
# hull, from Qhull through the geometry package. Qhull reports outward unit
# normals n with offsets o such that n.z + o <= 0 inside, so b = -o. Facets
# that Qhull splits into several simplices repeat their hyperplane; the
# repeats are dropped.
hull_facets <- function(x) {
  D <- ncol(x)
  if (D == 1L) {
    return(list(normals = matrix(c(-1, 1), ncol = 1L), offsets = c(-min(x), max(x))))
  }
  hull <- geometry::convhulln(x, options = "Tv", output.options = "n")
  planes <- unique(round(hull$normals, 12))
  list(normals = planes[, seq_len(D), drop = FALSE], offsets = -planes[, D + 1L])
}

# Packed parameter vector (K rows (a_k, b_k), stored column by column) of
# the tangent planes of a fitted Gaussian's negative log-density
#   phi(z) = 0.5 (z - mu)' S^-1 (z - mu) + 0.5 log det(2 pi S)
# at the mean and at up to `n_planes - 1` sample points spread over the
# sample. Their maximum is convex, lies below phi and touches it at those
# points, so exp(-max) is a log-concave density close to the Gaussian.
gaussian_start <- function(x, w, n_planes = 200L) {
  n <- nrow(x)
  D <- ncol(x)
  mu <- colSums(x * w)
  centred <- sweep(x, 2L, mu)
  sigma <- crossprod(centred * sqrt(w))
  precision <- solve(sigma)
  log_norm <- 0.5 * as.numeric(determinant(2 * pi * sigma, logarithm = TRUE)$modulus)
  # Touching points: the mean, then sample points in an order that reaches
  # far from the mean early (sorted by Mahalanobis distance, taken evenly).
  mahal <- rowSums((centred %*% precision) * centred)
  chosen <- order(mahal)[unique(round(seq(1, n, length.out = min(n, n_planes - 1L))))]
  points <- rbind(mu, x[chosen, , drop = FALSE])
  normals <- sweep(points, 2L, mu) %*% precision
  phi <- 0.5 * rowSums(normals * sweep(points, 2L, mu)) + log_norm
  offsets <- phi - rowSums(normals * points)
  c(normals, offsets)
}

# Everything the native routines take for a sample x (n x D) and weights;
# the Gaussian start only where `start` (the exact 1-D fit needs none).
fit_inputs <- function(x, weights = NULL, n_planes = 200L, start = TRUE) {
  x <- as_sample_matrix(x, "x")
  weights <- check_weights(weights, nrow(x), "weights")
  weights <- weights / sum(weights)
  facets <- hull_facets(x)
  list(x = x, weights = weights,
       bounds = c(col_min(x), col_max(x)),
       facet_normals = facets$normals, facet_offsets = facets$offsets,
       start = if (start) gaussian_start(x, weights, n_planes))
}

# Ctrl-C during a native fit: the routine notices it between two iterations,
# releases everything, writes its best point so far and prints
# "Interrupted by the user after <i> iterations" as its last line. The R
# side then passes the interrupt on as R does for its own code: an
# "interrupt" condition (tryCatch(..., interrupt = ) sees it), and without a
# handler the return to the top level. The partial fit is not returned: a
# fit stopped early is not the estimate, and returning it with a warning
# would let scripts carry on with it unnoticed.
# `relabel` (a named character vector: new text by old line) rewrites lines
# before they are shown; the output is then passed on when the routine
# returns instead of as it comes.
run_interruptible <- function(expr, relabel = NULL) {
  lines <- character()
  con <- textConnection("lines", "w", local = TRUE)
  # split: whatever the routine prints still reaches the console (or an
  # enclosing sink) as it comes.
  sink(con, split = is.null(relabel))
  result <- tryCatch(expr, finally = {
    sink()
    close(con)
    if (!is.null(relabel)) {
      shown <- ifelse(lines %in% names(relabel), relabel[lines], lines)
      cat(paste0(shown, "\n"), sep = "")
    }
  })
  if (any(startsWith(lines, "Interrupted by the user after "))) signal_interrupt()
  result
}

# Runs the initialization fit (gamma = 1, sparse grid) from `params`.
run_init_fit <- function(inputs, params, integral_tol = 1e-3, decrease_tol = 1e-6) {
  D <- ncol(inputs$x)
  res <- run_interruptible(.C(C_newtonBFGSLInitC, inputs$x, inputs$weights, inputs$bounds,
            params = as.double(params), as.integer(D), as.integer(length(params)),
            as.integer(nrow(inputs$x)), inputs$facet_normals, inputs$facet_offsets,
            as.integer(length(inputs$facet_offsets)), as.double(integral_tol),
            as.double(decrease_tol), objective = double(1)))
  list(params = res$params, objective = res$objective)
}

# Runs the main fit from one or two starts; returns the fitted packed vector
# as a K x (D + 1) matrix of hyperplanes (a_k, b_k).
run_fit <- function(inputs, params, params_kernel = NULL, gamma = 1000, integral_tol = 1e-3,
                    decrease_tol = 1e-6, prune_tol = 1e-7, max_iter = 10000L, verbose = 0L) {
  D <- ncol(inputs$x)
  if (is.null(params_kernel)) params_kernel <- double(0)
  # The routine calls its first start "the log-concave density with gamma =
  # 1", the initialization fit's result; when the caller hands it the
  # Gaussian start unchanged instead, the log names that one.
  relabel <- if (verbose > 1L && length(params_kernel) && identical(params, inputs$start)) {
    c("Choose log-concave density with gamma = 1 for initialization" =
        "Choose Gaussian start for initialization")
  }
  res <- run_interruptible(relabel = relabel, .C(C_newtonBFGSLC, inputs$x, inputs$weights, inputs$bounds,
            params = as.double(c(params, double(max(0, length(params_kernel) - length(params))))),
            as.double(params_kernel), n_params = as.integer(length(params)),
            as.integer(length(params_kernel)), as.integer(D), as.integer(nrow(inputs$x)),
            inputs$facet_normals, inputs$facet_offsets,
            as.integer(length(inputs$facet_offsets)), as.double(integral_tol),
            as.double(decrease_tol), as.double(prune_tol), as.integer(verbose),
            as.double(gamma), as.integer(max_iter)))
  K <- res$n_params %/% (D + 1L)
  matrix(res$params[seq_len(res$n_params)], nrow = K, ncol = D + 1L)
}
