# Exact mean vector and covariance matrix of a fitted density, from the
# closed forms per simplex of the native moments routine. The moments are
# taken about the sample's weighted mean, near the density's own, so that
# the covariance loses nothing to cancellation at large offsets.

mean_logconcave <- function(fit) {
  check_fit(fit, "fit")
  fit_moments(fit)$mean
}

cov_logconcave <- function(fit) {
  check_fit(fit, "fit")
  fit_moments(fit)$cov
}

fit_moments <- function(fit) {
  centre <- colSums(fit$x * fit$weights)
  nat <- native_triangulation(fit)
  out <- .Call(C_quimbrel_density_moments, nat$vertices, nat$heights, nat$simplices,
               as.double(centre))
  # Divided by the mass, 1 to the normalisation's tolerance, so that the
  # moments are those of a density.
  shift <- out$first / out$mass
  cov <- out$second / out$mass - tcrossprod(shift)
  cov <- (cov + t(cov)) / 2
  names <- column_names(fit)
  dimnames(cov) <- list(names, names)
  list(mean = structure(centre + shift, names = names), cov = cov)
}

# The weighted sample's covariance with divisor 1 (the weights sum to 1):
# the covariance of the empirical distribution the fit is made from.
sample_covariance <- function(fit) {
  centred <- sweep(fit$x, 2L, colSums(fit$x * fit$weights))
  crossprod(centred * sqrt(fit$weights))
}

# A fit's triangulation laid out for the .Call entry points: vertices as a
# D x m double matrix, heights, and zero-based simplices as a (D + 1) x S
# integer matrix.
native_triangulation <- function(fit) {
  vertices <- t(fit$x)
  storage.mode(vertices) <- "double"
  simplices <- t(fit$triangulation$simplices) - 1L
  storage.mode(simplices) <- "integer"
  list(vertices = vertices, heights = as.double(fit$triangulation$heights), simplices = simplices)
}
