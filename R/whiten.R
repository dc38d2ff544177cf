# Affine change of coordinates for the fit. The log-concave estimate is
# affine equivariant, but the native fit is not: its grid is an axis-aligned
# box over the sample and its tolerances are absolute. So the fit runs in
# whitened coordinates
#   z = (x - centre) W,
# where the sample's covariance becomes the identity, and everything is
# mapped back. A density g of z is the density f(x) = g(z) |det W| of x, so
# log-densities shift by log |det W| and a hyperplane a.z + b of -log g is
# the hyperplane (W a).x + b - centre.(W a) - log |det W| of -log f.

# The frame of a sample x (n x D, distinct points): its centre, W and
# log |det W|. The covariance is the distinct points' unweighted one, since
# the grid must cover the support whatever the weights (a point carrying
# almost all the weight would make a weighted one nearly singular). W is the
# inverse R factor of a QR of the centred points, each column first divided
# by its largest deviation: no squares are formed (scales 1e+-150 are safe),
# and the condition is the points', not its square as with a Cholesky.

# Smallest ratio of the R factor's diagonal entries that is still inverted:
# a few thousand times the double precision epsilon, so that W keeps at
# least three correct digits.
whitening_condition_limit <- 1e-13

whitening <- function(x) {
  n <- nrow(x)
  D <- ncol(x)
  centre <- colMeans(x)
  centred <- sweep(x, 2L, centre)
  spread <- apply(abs(centred), 2L, max)
  if (any(!is.finite(centre)) || any(!is.finite(spread))) {
    stop_arg("x", "has coordinates too large to be centred in double precision ",
             "(their mean or spread overflows)")
  }
  if (any(spread == 0)) {
    stop_arg("x", "has a column without spread, so it has no density in ", D, " dimensions")
  }
  scaled <- sweep(centred, 2L, spread, "/") / sqrt(n)
  R <- qr.R(qr(scaled))
  diag_R <- abs(diag(R))
  if (any(!is.finite(R)) || min(diag_R) <= max(diag_R) * whitening_condition_limit) {
    stop_arg("x", "is too close to an affine subspace of lower dimension for its ",
             "covariance to be inverted in double precision; drop or combine columns")
  }
  W <- sweep(backsolve(R, diag(D)), 1L, spread, "/")
  if (any(!is.finite(W))) {
    stop_arg("x", sprintf("has a spread (%s) too small to be whitened in double precision; ",
                          format(min(spread), digits = 3)), "rescale the columns")
  }
  W <- W %*% canonical_rotation(sweep(x, 2L, centre) %*% W)
  log_det <- -sum(log(spread)) - sum(log(diag_R))
  list(centre = centre, W = W, log_det = log_det, spread = spread)
}

# Whitening fixes the sample only up to a rotation (any orthogonal V keeps
# the covariance of z V the identity), and the grid is axis-aligned, so the
# rotation still matters. The principal axes of the fourth moments,
# E |z|^2 z z', are an affine-equivariant choice: the whitened samples of x
# and of x A + b differ by a rotation, which these axes undo up to the sign
# and order of the axes, and the grid over the bounding box is the same set
# of points under both. Where eigenvalues coincide (symmetric samples) the
# axes are arbitrary within their eigenspace and the invariance holds only as
# far as the grid resolves the density.
canonical_rotation <- function(z) {
  if (ncol(z) == 1L) return(matrix(1))
  fourth <- crossprod(z * sqrt(rowSums(z^2))) / nrow(z)
  axes <- eigen(fourth, symmetric = TRUE)$vectors
  # An eigenvector's sign is the solver's choice; each axis is turned so
  # that its third moment is positive, which is the same under x A + b.
  skew <- colSums((z %*% axes)^3)
  sweep(axes, 2L, ifelse(skew < 0, -1, 1), "*")
}

# The whitened sample of x and that of x A + b agree only to rounding,
# which the grid optimizer's path (line searches, pruning) amplifies to the
# fit's own accuracy. In lexicographic order of their coordinates rounded to
# a multiple of whitened_quantum (far below any sample's measurement error,
# far above the rounding of the whitening) they are in the same order, and
# the rounded points, which is all the optimizer and its starts see, are the
# same numbers. The normalisation and the exact steps, continuous in the
# points, use the points as they are. Where rounding would merge points the
# optimizer sees them as they are.
whitened_quantum <- 2^-26

canonical_points <- function(z) {
  # In one dimension the default fit is the exact estimate, whatever the
  # units, and the quick fit keeps the sorted sample as it is.
  if (ncol(z) == 1L) return(list(z = z, rounded = NULL, perm = seq_len(nrow(z))))
  rounded <- round(z / whitened_quantum) * whitened_quantum
  perm <- lexicographic_order(rounded)
  # Equal rows are neighbours in lexicographic order.
  if (any_equal_neighbours(rounded[perm, , drop = FALSE])) {
    rounded <- z
    perm <- lexicographic_order(z)
  }
  list(z = z[perm, , drop = FALSE], rounded = rounded[perm, , drop = FALSE], perm = perm)
}

lexicographic_order <- function(z) do.call(order, unname(as.data.frame(z)))

any_equal_neighbours <- function(sorted) {
  m <- nrow(sorted)
  m > 1L && any(rowSums(sorted[-1L, , drop = FALSE] != sorted[-m, , drop = FALSE]) == 0)
}

# A whitened fit's triangulation on the points in canonical order
# (canonical_points()) as one on the points in their first order.
points_in_order <- function(tri, perm) {
  tri$heights <- tri$heights[order(perm)]
  tri$simplices[] <- perm[tri$simplices]
  tri$vertices <- sort(perm[tri$vertices])
  tri$vertex_heights <- tri$heights[tri$vertices]
  tri
}

# z = (x - centre) W.
whiten <- function(x, frame) {
  z <- sweep(x, 2L, frame$centre) %*% frame$W
  colnames(z) <- colnames(x)
  z
}

# Hyperplanes (a, b) of -log g in whitened coordinates (one row each, the
# normal in the first D columns) as hyperplanes of -log f in x's units.
unwhiten_planes <- function(normals, offsets, frame) {
  normals_x <- normals %*% t(frame$W)
  offsets_x <- offsets - drop(normals_x %*% frame$centre) - frame$log_det
  list(normals = normals_x, offsets = offsets_x)
}

# The support polytope {z : N z <= o} in x's units, with unit normals again:
# N W'(x - centre) <= o.
unwhiten_hull <- function(normals, offsets, frame) {
  normals_x <- normals %*% t(frame$W)
  offsets_x <- offsets + drop(normals_x %*% frame$centre)
  # Lengths from rows divided by their largest entry: the normals of data
  # of scale 1e-160 are of size 1e160, whose squares overflow.
  top <- row_max(abs(normals_x))
  len <- top * sqrt(rowSums((normals_x / top)^2))
  list(normals = normals_x / len, offsets = offsets_x / len)
}
