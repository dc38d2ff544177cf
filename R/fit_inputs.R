# Internal: turns a sample into the inputs of the native fit routines, and
# runs them. The user-facing fit function is built on these.

# Support polytope of the sample: the facets {z : A z <= b} of its convex
# hull, from Qhull through the native hull. Qhull reports outward unit
# normals n with offsets o such that n.z + o <= 0 inside, so b = -o. Facets
# that Qhull splits into several simplices repeat their hyperplane; the
# repeats are dropped, compared to `facet_digits` decimals (unit normals
# and offsets of whitened data: rounding noise lies far below them).
facet_digits <- 12L

hull_facets <- function(x) {
  D <- ncol(x)
  if (D == 1L) {
    return(list(normals = matrix(c(-1, 1), ncol = 1L), offsets = c(-min(x), max(x))))
  }
  hull <- points_hull(hull_points(x), "the sample")
  planes <- unique(round(hull$planes, facet_digits))
  # In a fixed order: the facets Qhull lists depend on the order it met them.
  planes <- planes[do.call(order, unname(as.data.frame(planes))), , drop = FALSE]
  list(normals = planes[, seq_len(D), drop = FALSE], offsets = -planes[, D + 1L])
}

# The rows of x that may lie on its hull's facets: those not deeper than
# `inner_hull_slack` (of the box's size) inside the hull of the extreme points
# along the directions of {-1, 0, 1}^D (up to 4 dimensions; beyond, the
# axes and the pairs of axes). That inner hull is a few dozen points' and
# leaves few rows of a large sample to Qhull.
inner_hull_slack <- 1e-9
hull_points_above <- 2000L

hull_points <- function(x) {
  D <- ncol(x)
  if (nrow(x) < hull_points_above) return(x)
  directions <- if (D <= 4L) {
    grid <- as.matrix(expand.grid(rep(list(-1:1), D)))
    grid[rowSums(grid != 0) > 0, , drop = FALSE]
  } else {
    pairs <- t(utils::combn(D, 2L))
    both <- function(s) {
      m <- matrix(0, nrow(pairs), D)
      m[cbind(seq_len(nrow(pairs)), pairs[, 1L])] <- 1
      m[cbind(seq_len(nrow(pairs)), pairs[, 2L])] <- s
      m
    }
    base <- rbind(diag(D), both(1), both(-1))
    rbind(base, -base)
  }
  storage.mode(directions) <- "double"
  storage.mode(x) <- "double"
  extremes <- unique(.Call(C_quimbrel_directional_extremes, x, unname(directions)))
  inner <- points_hull(x[extremes, , drop = FALSE])$planes
  if (is.null(inner)) return(x)
  size <- max(vapply(seq_len(D), function(d) diff(range(x[, d])), 0))
  keep <- .Call(C_quimbrel_hull_may_hold, x, inner[, seq_len(D), drop = FALSE],
                inner[, D + 1L], inner_hull_slack * size)
  x[keep, , drop = FALSE]
}

# The Gaussian with the weighted mean and covariance of x (weights w summing
# to 1): mean, centred rows, precision and log sqrt(det(2 pi S)).
weighted_gaussian <- function(x, w) {
  mu <- colSums(x * w)
  centred <- sweep(x, 2L, mu)
  sigma <- crossprod(centred * sqrt(w))
  list(mu = mu, centred = centred, precision = solve(sigma),
       log_norm = 0.5 * as.numeric(determinant(2 * pi * sigma, logarithm = TRUE)$modulus))
}

# Packed parameter vector (K rows (a_k, b_k), stored column by column) of
# the tangent planes of a fitted Gaussian's negative log-density
#   phi(z) = 0.5 (z - mu)' S^-1 (z - mu) + 0.5 log det(2 pi S)
# at the mean and at up to `n_planes - 1` sample points spread over the
# sample. Their maximum is convex, lies below phi and touches it at those
# points, so exp(-max) is a log-concave density close to the Gaussian.
gaussian_start <- function(x, w, n_planes = 200L) {
  n <- nrow(x)
  g <- weighted_gaussian(x, w)
  mu <- g$mu
  centred <- g$centred
  precision <- g$precision
  log_norm <- g$log_norm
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
# `grid_x`, the same points as the optimizer is to see them (see
# canonical_points()), gives the optimizer's own inputs in `grid`.
fit_inputs <- function(x, weights = NULL, n_planes = 200L, start = TRUE, grid_x = NULL) {
  x <- check_column_names(as_sample_matrix(x, "x"), "x")
  weights <- check_weights(weights, nrow(x), "weights")
  weights <- weights / sum(weights)
  inputs <- c(list(x = x, weights = weights), sample_geometry(x))
  if (!is.null(grid_x)) inputs$grid <- c(list(x = grid_x, weights = weights), sample_geometry(grid_x))
  inputs$start <- if (start) gaussian_start(grid_points(inputs), weights, n_planes)
  inputs
}

sample_geometry <- function(x) {
  facets <- hull_facets(x)
  list(bounds = c(col_min(x), col_max(x)),
       facet_normals = facets$normals, facet_offsets = facets$offsets)
}

# The points and geometry the optimizer and its starts work on.
grid_inputs <- function(inputs) if (is.null(inputs$grid)) inputs else inputs$grid
grid_points <- function(inputs) grid_inputs(inputs)$x
