# Kernel density at the sample points, in front of the native calcKernelDens.
kernel_density <- function(x, weights = NULL, bandwidth = NULL) {
  x <- as_sample_matrix(x, "x")
  n <- nrow(x)
  D <- ncol(x)
  weights <- check_weights(weights, n, "weights")
  if (is.null(bandwidth)) {
    if (n == 0L) return(numeric(0))
    bandwidth <- kernel_bandwidth(x, weights)
  } else {
    bandwidth <- check_positive_vector(bandwidth, D, "bandwidth")
  }
  if (n == 0L) return(numeric(0))
  # The routine wants the coordinates of each point contiguous.
  .C(C_calcKernelDens, t(x), weights, density = double(n), bandwidth,
     as.integer(n), as.integer(D))$density
}

kernel_bandwidth <- function(x, weights = NULL) {
  x <- as_sample_matrix(x, "x")
  n <- nrow(x)
  D <- ncol(x)
  weights <- check_weights(weights, n, "weights")
  w <- weights / sum(weights)
  n_eff <- 1 / sum(w^2)
  if (n < 2L || n_eff <= 1 + 1e-12) {
    stop_arg("x", "needs at least two points with positive weight to choose a bandwidth; ",
             "supply `bandwidth`")
  }
  centre <- colSums(x * w)
  variance <- colSums(w * sweep(x, 2L, centre)^2) / (1 - sum(w^2))
  sigma <- sqrt(variance)
  flat <- which(!(sigma > 0))
  if (length(flat) > 0L) {
    stop_arg("x", "has no spread in column ", paste(flat, collapse = ", "),
             ", so no bandwidth can be chosen; supply `bandwidth`")
  }
  sigma * (4 / ((D + 2) * n_eff))^(1 / (D + 4))
}
