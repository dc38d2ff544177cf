# Kernel density at the sample points, in front of the native calcKernelDens.
kernel_density <- function(x, weights = NULL, bandwidth = NULL) {
  x <- as_sample_matrix(x, "x")
  n <- nrow(x)
  D <- ncol(x)
  weights <- check_weights(weights, n, "weights", finite_sum = FALSE)
  if (is.null(bandwidth)) {
    if (n == 0L) return(numeric(0))
    bandwidth <- kernel_bandwidth(x, weights)
  } else {
    bandwidth <- check_positive_vector(bandwidth, D, "bandwidth")
  }
  if (n == 0L) return(numeric(0))

  # The routine works in units of a power of two near each bandwidth, and
  # with weights scaled by a power of two to a sum below the largest
  # double: its factors 1 / (h sqrt(2 pi)) and -1 / (2 h^2) then stay in
  # range for any bandwidth, and scaling by powers of two is exact, so for
  # inputs whose arithmetic never leaves the range of doubles the result is
  # bit for bit the one of the unscaled computation.
  column_exponent <- floor(log2(bandwidth))
  unit <- 2^column_exponent
  # Differences of scaled coordinates must stay finite: |x| / unit below
  # 2^1021 keeps every difference below 2^1022.
  span <- col_max(abs(x)) / unit
  too_narrow <- which(span >= 2^1021)
  if (length(too_narrow) > 0L) {
    stop_arg("bandwidth", "is too small for the scale of `x` in column ",
             paste(too_narrow, collapse = ", "),
             " (below 1e-307 times the largest absolute coordinate)")
  }
  weight_exponent <- weight_sum_exponent(weights)
  scaled_x <- sweep(x, 2L, unit, "/")
  scaled_w <- weights / 2^weight_exponent

  # The routine wants the coordinates of each point contiguous. Densities
  # of non-negative weights are never negative: an entry still at -1 was
  # not reached because the routine stopped early for a user interrupt.
  density <- .C(C_calcKernelDens, t(scaled_x), scaled_w, density = rep(-1, n),
                bandwidth / unit, as.integer(n), as.integer(D))$density
  if (density[n] < 0) signal_interrupt()

  density <- times_power_of_two(density, weight_exponent - sum(column_exponent))
  if (any(is.infinite(density))) {
    stop_arg("bandwidth", "is so small (for the size of the weights) that the density at ",
             "the sample points exceeds the largest double (about 1.8e308)")
  }
  density
}

# An effective sample size this close to 1 means one point carries all the
# weight (up to rounding of the sum of squares), and it has no spread.
single_point_n_eff <- 1 + 1e-12

kernel_bandwidth <- function(x, weights = NULL) {
  x <- as_sample_matrix(x, "x")
  n <- nrow(x)
  D <- ncol(x)
  weights <- check_weights(weights, n, "weights")
  w <- weights / sum(weights)
  n_eff <- 1 / sum(w^2)
  if (n < 2L || n_eff <= single_point_n_eff) {
    stop_arg("x", "needs at least two points with positive weight to choose a bandwidth; ",
             "supply `bandwidth`")
  }
  # Spread in units of a power of two near each column's largest absolute
  # value, so that squares neither overflow (data of scale 1e200) nor
  # underflow (scale 1e-200); the scaling is exact.
  largest <- col_max(abs(x))
  unit <- ifelse(largest > 0, 2^floor(log2(largest)), 1)
  scaled <- sweep(x, 2L, unit, "/")
  centre <- colSums(scaled * w)
  variance <- colSums(w * sweep(scaled, 2L, centre)^2) / (1 - sum(w^2))
  sigma <- sqrt(variance)
  flat <- which(!(sigma > 0))
  if (length(flat) > 0L) {
    stop_arg("x", "has no spread in column ", paste(flat, collapse = ", "),
             ", so no bandwidth can be chosen; supply `bandwidth`")
  }
  unit * sigma * (4 / ((D + 2) * n_eff))^(1 / (D + 4))
}

# x * 2^exponent for a whole exponent, in two exact steps so that a factor
# beyond the range of doubles (2^-1100, say) still gives the representable
# products.
times_power_of_two <- function(x, exponent) {
  half <- exponent %/% 2
  x * 2^half * 2^(exponent - half)
}
