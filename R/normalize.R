# Exact normalisation of a fitted log-density and the masses of its pieces.
#
# Heights h_i (log-density values) at the sample points define the least
# concave function above them: its graph is the upper part of the convex
# hull of the lifted points (x_i, h_i), and its pieces are the projections
# of those upper facets, a regular triangulation of the sample's hull. On
# every simplex the function is affine, so the density integrates exactly,
# and a common shift of the heights makes the integral 1.

normalized_triangulation <- function(x, heights) {
  simplices <- upper_simplices(x, heights)
  used <- sort(unique(as.vector(simplices)))
  norm <- normalize_triangulation(x, heights, simplices)
  # Heights at every sample point from the normalised pieces: equal to the
  # shifted heights at the vertices, and the interpolated (larger) value at
  # points below the upper hull.
  list(simplices = simplices, normals = norm$normals, offsets = norm$offsets,
       heights = min_affine(x, norm$normals, norm$offsets),
       vertex_heights = norm$heights[used], vertices = used,
       shift = norm$shift)
}

# Simplices (rows of 1-based point numbers) of the upper hull of the lifted
# points. Facets whose outward normal points up (positive last component)
# form the upper hull. Their projections must have volume: vertical facets
# and the slivers a triangulated flat facet can leave are dropped, as they
# carry no mass and have no well-defined hyperplane.
upper_simplices <- function(x, heights) {
  D <- ncol(x)
  if (is_affine(x, heights)) {
    # The lifted points lie in one hyperplane (one fitted piece, or only
    # D + 1 points): the hull of the lifted points is flat and any
    # triangulation of the sample carries the same affine log-density.
    up <- triangulate_points(x)
  } else {
    lifted <- cbind(x, heights)
    # Nearly flat lifted hulls can defeat Qhull's exact-arithmetic checks;
    # joggling the input then gives the hull of points within rounding.
    hull <- tryCatch(geometry::convhulln(lifted, options = "Qt", output.options = "n"),
                     error = function(e) {
                       geometry::convhulln(lifted, options = "QJ", output.options = "n")
                     })
    up <- hull$hull[hull$normals[, D + 1L] > 0, , drop = FALSE]
  }
  vol <- simplex_volumes(x, up)
  up[vol > 1e-12 * sum(vol), , drop = FALSE]
}

# Whether the heights are an affine function of the points, to rounding.
is_affine <- function(x, heights) {
  if (nrow(x) <= ncol(x) + 1L) return(TRUE)
  design <- cbind(1, x)
  residual <- stats::lm.fit(design, heights)$residuals
  max(abs(residual)) <= 1e-10 * (1 + max(abs(heights)))
}

# A triangulation of the points' hull: consecutive intervals in one
# dimension, Delaunay simplices otherwise.
triangulate_points <- function(x) {
  if (ncol(x) == 1L) {
    o <- order(x[, 1L])
    return(cbind(o[-length(o)], o[-1L]))
  }
  if (nrow(x) == ncol(x) + 1L) return(matrix(seq_len(nrow(x)), nrow = 1L))
  geometry::delaunayn(x, options = "Qt Qbb Qc Qz")
}

# |det E_s| / D! for every simplex (rows of `simplices`), E_s the matrix of
# its edge vectors from its first vertex.
simplex_volumes <- function(x, simplices) {
  D <- ncol(x)
  if (D == 1L) return(abs(x[simplices[, 2L], 1L] - x[simplices[, 1L], 1L]))
  if (D == 2L) {
    e1 <- x[simplices[, 2L], , drop = FALSE] - x[simplices[, 1L], , drop = FALSE]
    e2 <- x[simplices[, 3L], , drop = FALSE] - x[simplices[, 1L], , drop = FALSE]
    return(abs(e1[, 1L] * e2[, 2L] - e1[, 2L] * e2[, 1L]) / 2)
  }
  base <- x[simplices[, 1L], , drop = FALSE]
  dets <- vapply(seq_len(nrow(simplices)), function(s) {
    E <- t(x[simplices[s, -1L], , drop = FALSE]) - base[s, ]
    det(E)
  }, 0)
  abs(dets) / factorial(D)
}

# min_s -(a_s.z + b_s): the concave piecewise-affine log-density at the rows
# of z, in blocks of rows so the n x S matrix of pieces stays small.
min_affine <- function(z, normals, offsets) {
  out <- numeric(nrow(z))
  block <- max(1L, floor(4e6 / length(offsets)))
  for (start in seq(1L, nrow(z), by = block)) {
    rows <- start:min(nrow(z), start + block - 1L)
    pieces <- z[rows, , drop = FALSE] %*% t(normals) +
      rep(offsets, each = length(rows))
    out[rows] <- -pieces[cbind(seq_along(rows), max.col(pieces, ties.method = "first"))]
  }
  out
}

# Log of the mass of every simplex of a triangulated log-density:
# log(|det E_s| * exp[y_0, ..., y_D]), the divided difference of the
# exponential at the vertex heights. Computed from heights shifted by their
# maximum on each simplex, so nothing overflows or underflows.
log_simplex_masses <- function(x, heights, simplices) {
  D <- ncol(x)
  y <- matrix(heights[simplices], ncol = D + 1L)
  top <- apply(y, 1L, max)
  dd <- exp_divided_differences(y - top)
  log(simplex_volumes(x, simplices) * factorial(D)) + log(dd) + top
}

# Divided differences of order D of exp at the D + 1 values of every row of
# y, all rows at once. Newton's table over the sorted values, where every
# entry whose values spread less than 1 comes from the power series
#   exp[t_0, ..., t_m] = exp(mu) sum_k h_k(t - mu) / (k + m)!
# (h_k the complete homogeneous symmetric polynomials, mu the mean) instead
# of a difference quotient, which would cancel. With all |t_i - mu| < 1 the
# k-th term is below 1 / (k! m!), so 25 terms reach rounding, and the terms
# cannot cancel by more than a factor e^2 (the sum is at least
# exp(-1) / m!). For spreads of 1 or more the quotient loses at most a few
# bits.
exp_divided_differences <- function(y) {
  y <- matrix(t(apply(y, 1L, sort)), nrow = nrow(y))
  m <- ncol(y) - 1L
  table <- exp(y)
  if (m == 0L) return(as.vector(table))
  for (order in seq_len(m)) {
    width <- ncol(y) - order
    nxt <- matrix(0, nrow(y), width)
    for (i in seq_len(width)) {
      lo <- y[, i]
      hi <- y[, i + order]
      spread <- hi - lo
      quotient <- (table[, i + 1L] - table[, i]) / spread
      close <- spread < 1
      if (any(close)) {
        quotient[close] <- exp_dd_series(y[close, i:(i + order), drop = FALSE])
      }
      nxt[, i] <- quotient
    }
    table <- nxt
  }
  as.vector(table)
}

exp_dd_series <- function(t, terms = 25L) {
  m <- ncol(t) - 1L
  mu <- rowMeans(t)
  d <- t - mu
  # h[, j] holds h_k of the first j values; h_k(t_1..t_j) =
  # h_k(t_1..t_{j-1}) + t_j h_{k-1}(t_1..t_j), starting from h_0 = 1.
  h <- matrix(1, nrow(t), m + 1L)
  total <- rep(1 / factorial(m), nrow(t))
  for (k in seq_len(terms)) {
    acc <- numeric(nrow(t))
    for (j in seq_len(m + 1L)) {
      acc <- acc + d[, j] * h[, j]
      h[, j] <- acc
    }
    total <- total + h[, m + 1L] / factorial(k + m)
  }
  exp(mu) * total
}
