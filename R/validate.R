# Argument checks shared by the exported functions. Each stops with a message
# that names the argument and says what is wrong with it.

stop_arg <- function(arg, ...) {
  stop(sprintf("`%s` %s", arg, paste0(...)), call. = FALSE)
}

# Turns a numeric matrix, data frame or vector (one column) into a double
# matrix with one row per point.
as_sample_matrix <- function(x, arg = "x") {
  if (is.data.frame(x)) {
    numeric_cols <- vapply(x, is.numeric, logical(1))
    if (!all(numeric_cols)) {
      stop_arg(arg, "has non-numeric columns: ",
               paste(names(x)[!numeric_cols], collapse = ", "))
    }
    x <- as.matrix(x)
  } else if (is.null(dim(x))) {
    if (!is.numeric(x)) stop_arg(arg, "must be a numeric matrix, data frame or vector")
    x <- matrix(x, ncol = 1L)
  }
  if (!is.matrix(x) || !is.numeric(x)) {
    stop_arg(arg, "must be a numeric matrix, data frame or vector")
  }
  if (ncol(x) == 0L) stop_arg(arg, "has no columns: points need at least one coordinate")
  if (anyNA(x)) stop_arg(arg, "contains NA or NaN values")
  if (any(is.infinite(x))) stop_arg(arg, "contains infinite values")
  storage.mode(x) <- "double"
  x
}

# Weights for n points: NULL gives equal weights summing to 1. Weights
# whose sum would overflow (each below the largest double, many near it)
# come back divided by a power of two, exactly, so that their sum is finite
# and the proportions are kept; with finite_sum = FALSE (for a caller that
# uses the weights as given and undoes the scaling itself) they come back
# as given.
check_weights <- function(weights, n, arg = "weights", finite_sum = TRUE) {
  if (is.null(weights)) return(rep(1 / n, n))
  if (!is.numeric(weights) || !is.null(dim(weights))) stop_arg(arg, "must be a numeric vector")
  if (length(weights) != n) {
    stop_arg(arg, sprintf("must have one value per point (length %d), not length %d",
                          n, length(weights)))
  }
  if (anyNA(weights) || any(is.infinite(weights))) {
    stop_arg(arg, "must be finite (no NA, NaN or Inf)")
  }
  if (any(weights < 0)) stop_arg(arg, "must be non-negative")
  # Not all zero, decided without summing: a sum can overflow.
  if (n > 0L && !any(weights > 0)) stop_arg(arg, "must not all be zero")
  weights <- as.double(weights)
  if (finite_sum) weights / 2^weight_sum_exponent(weights) else weights
}

# Power of two to divide non-negative weights by so that their sum is
# finite: 0 when it already is, otherwise the exponent that brings the
# largest weight into [1, 2) (the sum is then below 2n). The power itself,
# at most 2^1023, is a finite double.
weight_sum_exponent <- function(weights) {
  if (length(weights) == 0L || is.finite(sum(weights))) return(0)
  floor(log2(max(weights)))
}

# A vector of length D of strictly positive, finite numbers.
check_positive_vector <- function(value, D, arg) {
  if (!is.numeric(value) || !is.null(dim(value))) stop_arg(arg, "must be a numeric vector")
  if (length(value) != D) {
    stop_arg(arg, sprintf("must have one value per column of the data (length %d), not length %d",
                          D, length(value)))
  }
  if (anyNA(value) || any(is.infinite(value))) stop_arg(arg, "must be finite (no NA, NaN or Inf)")
  if (any(value <= 0)) stop_arg(arg, "must be strictly positive")
  as.double(value)
}

# Signals a user interrupt that a native routine noticed and returned from
# (it polls between its steps instead of letting R jump out of it):
# `interrupt` handlers run as for Ctrl-C in R code, and without one R
# returns to the top level.
signal_interrupt <- function() {
  signalCondition(structure(class = c("interrupt", "condition"),
                            list(message = "interrupted by the user", call = NULL)))
  invokeRestart("abort")
}
