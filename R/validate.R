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

# Column names that predict() and marginal() can match: no name NA, no
# name twice (empty names, as cbind(t, 2 * t) gives, make the columns
# match by position). Returns x.
check_column_names <- function(x, arg = "x") {
  names <- colnames(x)
  if (is.null(names)) return(x)
  unnamed <- which(is.na(names))
  if (length(unnamed)) {
    stop_arg(arg, sprintf(ngettext(length(unnamed), "has an NA column name (column %s); ",
                                   "has NA column names (columns %s); "),
                          paste(unnamed, collapse = ", ")),
             "name every column or none (unname() removes the names)")
  }
  twice <- unique(names[duplicated(names) & names != ""])
  if (length(twice)) {
    stop_arg(arg, sprintf(ngettext(length(twice), "has the column name %s more than once; ",
                                   "has the column names %s more than once; "),
                          paste0("\"", twice, "\"", collapse = ", ")),
             "columns are matched by name, so give them distinct names ",
             "(or none: unname() removes them)")
  }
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
  top <- max(weights)
  exponent <- floor(log2(top))
  # log2 rounds up near the largest double (to 1024, whose power overflows).
  if (2^exponent > top) exponent - 1 else exponent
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

# The range of gamma in which fits stay close to the exact estimate, and
# outside which they lose up to 0.03 in mean log-likelihood or more (gamma
# 1 and 1e7; 14.6 at 1e-3): bench/RESULTS.md, "Settings far from the
# defaults".
gamma_accurate_range <- c(10, 1e6)

# One warning when the settings lie outside the range measured to keep the
# fit accurate, unless the exact estimate replaces the grid fit's result
# (in 1-D and for the small samples of tent_mle_applies(), with rounds).
warn_far_settings <- function(settings, n, D) {
  exact <- settings$rounds > 0L && (D == 1L || tent_mle_applies(n, D))
  gamma <- settings$gamma
  if (exact || (gamma >= gamma_accurate_range[1L] && gamma <= gamma_accurate_range[2L])) {
    return(invisible(FALSE))
  }
  warning(sprintf(paste0("`gamma` = %s is outside %s to %s, the range in which fits were ",
                         "measured to stay close to the exact estimate: expect a lower ",
                         "likelihood (0.01 to 0.03 in mean log-likelihood at gamma = 1 or 1e7, ",
                         "more further out); the default is 1000"),
                  format(gamma), format(gamma_accurate_range[1L]),
                  format(gamma_accurate_range[2L])), call. = FALSE)
  invisible(TRUE)
}

# A seed for set.seed(): NULL or one finite number; the message says which
# of the three it is not.
check_seed <- function(seed, arg = "seed") {
  if (is.null(seed) || (is.numeric(seed) && length(seed) == 1L && is.finite(seed))) {
    return(invisible(seed))
  }
  given <- if (!is.numeric(seed)) {
    class(seed)[1L]
  } else if (length(seed) != 1L) {
    sprintf("%d numbers", length(seed))
  } else {
    format(seed)
  }
  stop_arg(arg, "must be NULL or a single number for set.seed(), not ", given)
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
