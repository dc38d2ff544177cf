# Evaluating a fitted, normalised density at arbitrary points: which piece
# of the triangulation holds each point, and the log-density there.

# Log-density of the fit at the rows of z (a double matrix with D columns):
# the normalised piecewise-affine log-density inside the support, -Inf
# outside it.
log_density_at <- function(object, z) {
  tri <- object$triangulation
  out <- rep(-Inf, nrow(z))
  inside <- in_hull(z, object$hull, object$x)
  if (any(inside)) {
    out[inside] <- min_affine(z[inside, , drop = FALSE], tri$normals, tri$offsets)
  }
  out
}

# Points of z inside the support polytope {A z <= b}, with a tolerance
# relative to the sample's scale so that the sample points themselves (on
# the boundary, up to rounding) count as inside.
in_hull <- function(z, hull, x) {
  scale <- max(1, max(abs(x)))
  slack <- z %*% t(hull$normals) - rep(hull$offsets, each = nrow(z))
  rowSums(slack > 1e-9 * scale) == 0
}
