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
  tri <- fit$triangulation
  centre <- colSums(fit$x * fit$weights)
  out <- .Call(C_quimbrel_density_moments, t(fit$x), as.double(tri$heights),
               t(tri$simplices) - 1L, as.double(centre))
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
