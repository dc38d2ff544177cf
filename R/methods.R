# Methods for fitted log-concave densities (class "logconcave"): printing,
# the model methods (logLik, nobs, coef) and evaluation at new points.

print.logconcave <- function(x, ...) {
  cat(sprintf("Log-concave density fit: n = %d points in D = %d dimension%s\n",
              x$n, x$D, if (x$D == 1L) "" else "s"))
  cat(sprintf("%d hyperplanes (gamma = %g); normalised on %d simplices, %d affine pieces\n",
              nrow(x$planes), x$gamma, nrow(x$triangulation$simplices),
              nrow(affine_pieces(x))))
  cat(sprintf("mean log-likelihood %.4f; fitted in %.2f s\n", x$mean_loglik, x$runtime))
  cat(convergence_text(x), "\n", sep = "")
  invisible(x)
}

# The optimizer's ending in words, with its stop reason (`status`) where
# the fit records one. Fits made before convergence was recorded have no
# `converged` field: then only the count is known.
convergence_text <- function(object) {
  converged <- if (is.null(object$converged)) NA else object$converged
  its <- object$iterations
  if (isTRUE(converged)) {
    sprintf("optimizer converged after %d iteration%s", its, if (identical(its, 1L)) "" else "s")
  } else if (identical(converged, FALSE)) {
    paste("optimizer did NOT converge:", stop_reason_text(object))
  } else {
    sprintf("optimizer ran %s iterations (convergence not recorded)", format(its))
  }
}

stop_reason_text <- function(object) {
  if (identical(object$status, "stalled")) {
    return(sprintf("it stalled after %d iterations (its line search could not lower the objective)",
                   object$iterations))
  }
  sprintf("stopped at max_iter = %d iterations", object$settings$max_iter)
}

summary.logconcave <- function(object, ...) {
  ll <- logLik(object)
  structure(list(call = object$call, n = object$n, distinct = nrow(object$x), D = object$D,
                 hyperplanes = nrow(object$planes), simplices = nrow(object$triangulation$simplices),
                 pieces = nrow(affine_pieces(object)),
                 gamma = object$gamma, loglik = as.numeric(ll), mean_loglik = object$mean_loglik,
                 integral_before = object$integral_before,
                 integral_after = exp(logsumexp(log_masses(object))),
                 iterations = object$iterations,
                 converged = if (is.null(object$converged)) NA else object$converged,
                 convergence = convergence_text(object),
                 status = object$status, start_used = object$start_used,
                 runtime = object$runtime),
            class = "summary.logconcave")
}

print.summary.logconcave <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n")
  print(x$call)
  fmt <- function(v) format(v, digits = digits)
  converged <- if (isTRUE(x$converged)) "yes" else if (identical(x$converged, FALSE)) {
    sprintf("NO (%s)", if (identical(x$status, "stalled")) "stalled" else "stopped at max_iter")
  } else {
    "not recorded"
  }
  rows <- c("points (distinct)" = sprintf("%d (%d)", x$n, x$distinct),
            "dimension" = as.character(x$D),
            "hyperplanes" = sprintf("%d (gamma = %s)", x$hyperplanes, fmt(x$gamma)),
            "simplices (affine pieces)" = sprintf("%d (%d)", x$simplices, x$pieces),
            "log-likelihood" = fmt(x$loglik),
            "mean log-likelihood" = fmt(x$mean_loglik),
            "integral before normalisation" = fmt(x$integral_before),
            "integral after normalisation" = fmt(x$integral_after),
            "iterations" = as.character(x$iterations),
            "converged" = converged,
            "stop reason" = if (!is.null(x$status)) x$status,
            "start used" = if (!is.null(x$start_used)) x$start_used,
            "run time" = sprintf("%.2f s", x$runtime))
  cat("\n")
  cat(sprintf("%-*s %s\n", max(nchar(names(rows))) + 1L, paste0(names(rows), ":"), rows), sep = "")
  invisible(x)
}

# No count of parameters fits a nonparametric estimate: the number of
# affine pieces grows with the sample and exceeds it (366 pieces for
# faithful's 272 points), so AIC() and BIC() from it would mislead. The
# df is NA, and AIC() and BIC() give NA.
logLik.logconcave <- function(object, ...) {
  structure(object$n * object$mean_loglik, df = NA_integer_, nobs = object$n, class = "logLik")
}

nobs.logconcave <- function(object, ...) object$n

coef.logconcave <- function(object, ...) affine_pieces(object)

# Pieces whose values at the corners of the bounding box agree to this
# fraction of the log-density's spread are one piece: far above the
# rounding of hyperplanes solved per simplex, far below any real kink.
piece_match_tol <- 1e-7

# Distinct affine pieces -(a.z + b) of the normalised log-density, one row
# (a, b) per piece. Simplices of one upper facet of the lifted hull carry
# the same hyperplane up to rounding; they are merged by comparing the
# pieces' values at the vertices of the sample's bounding box, relative to
# the spread of the log-density, which does not depend on the units of the
# coordinates.
affine_pieces <- function(object) {
  tri <- object$triangulation
  pieces <- cbind(tri$normals, tri$offsets)
  colnames(pieces) <- c(paste0("a_", column_names(object)), "b")
  lo <- col_min(object$x)
  hi <- col_max(object$x)
  corners <- as.matrix(expand.grid(lapply(seq_len(object$D), function(j) c(lo[j], hi[j]))))
  values <- corners %*% t(tri$normals) + rep(tri$offsets, each = nrow(corners))
  spread <- max(1, diff(range(tri$heights)))
  key <- round(t(values) / (piece_match_tol * spread))
  pieces[!duplicated(key), , drop = FALSE]
}

# Coordinate names for labels: the sample's column names; for a 1-D fit of
# a plain vector, the name it was given by in the call.
column_names <- function(object) {
  names <- colnames(object$x)
  if (!is.null(names)) return(names)
  given <- object$call$x
  if (object$D == 1L && is.name(given)) return(as.character(given))
  if (object$D == 1L) "x" else paste0("x", seq_len(object$D))
}

predict.logconcave <- function(object, newdata, log = FALSE, ...) {
  log <- check_flag(log, "log")
  out <- if (missing(newdata)) log_density_per_row(object) else log_density_rows(object, newdata)
  if (log) out else exp(out)
}

# The density's fitted values: predict() at the rows of the data.
fitted.logconcave <- function(object, log = FALSE, ...) predict(object, log = log)

log_density_rows <- function(object, newdata) {
  z <- prediction_points(object, newdata)
  out <- rep(NA_real_, nrow(z))
  names(out) <- rownames(z)
  missing_rows <- rowSums(is.na(z)) > 0L
  # A point with an infinite coordinate lies outside the bounded support.
  infinite_rows <- !missing_rows & rowSums(is.infinite(z)) > 0L
  out[infinite_rows] <- -Inf
  finite_rows <- !missing_rows & !infinite_rows
  if (any(finite_rows)) out[finite_rows] <- log_density_at(object, z[finite_rows, , drop = FALSE])
  out
}

# The log-density at every row of the data the fit was given, in row order:
# the fit keeps the distinct points only, and `rows` maps each row to its
# point (NA for rows of weight 0, which took no part in the fit). Fits made
# before the map was kept give one value per distinct point.
log_density_per_row <- function(object) {
  at_points <- log_density_rows(object, object$x)
  if (is.null(object$rows)) return(at_points)
  out <- unname(at_points)[object$rows]
  names(out) <- names(object$rows)
  out
}

# The points of `newdata` as a double matrix with the fit's columns in the
# fit's order. Names are matched when both sides have them, so a data frame
# with its columns in another order (or extra columns) is read correctly;
# without names the columns are taken by position. NA entries are kept:
# their rows predict NA.
prediction_points <- function(object, newdata) {
  D <- object$D
  if (is.null(dim(newdata)) && !is.list(newdata)) newdata <- vector_points(newdata, D)
  if (!is.data.frame(newdata) && !is.matrix(newdata)) {
    stop_arg("newdata", "must be a numeric matrix, data frame or vector")
  }
  wanted <- matchable_names(colnames(object$x))
  given <- colnames(newdata)
  if (!is.null(wanted) && !is.null(given)) {
    newdata <- newdata[, named_columns(wanted, given), drop = FALSE]
  } else if (ncol(newdata) != D) {
    stop_arg("newdata", sprintf("must have %d column%s like the fitted sample, not %d",
                                D, if (D == 1L) "" else "s", ncol(newdata)))
  }
  if (is.data.frame(newdata)) {
    numeric_cols <- vapply(newdata, function(v) is.numeric(v) || all(is.na(v)), logical(1))
    if (!all(numeric_cols)) {
      stop_arg("newdata", "has non-numeric columns: ", paste(names(newdata)[!numeric_cols],
                                                             collapse = ", "))
    }
    newdata <- as.matrix(newdata)
  }
  if (!is.numeric(newdata) && !all(is.na(newdata))) {
    stop_arg("newdata", "must be a numeric matrix, data frame or vector")
  }
  storage.mode(newdata) <- "double"
  newdata
}

# A plain vector as points: one point of a fit in several dimensions (of
# length D), points of a 1-D fit.
vector_points <- function(newdata, D) {
  if (!is.numeric(newdata) && !all(is.na(newdata))) {
    stop_arg("newdata", "must be a numeric matrix, data frame or vector")
  }
  if (D == 1L) return(matrix(newdata, ncol = 1L, dimnames = list(names(newdata), NULL)))
  if (length(newdata) != D) {
    stop_arg("newdata", sprintf(paste0("is a vector of length %d; a fit in %d dimensions takes ",
                                       "one point as a vector of length %d, or a matrix or ",
                                       "data frame with %d columns"),
                                length(newdata), D, D, D))
  }
  matrix(newdata, nrow = 1L, dimnames = list(NULL, names(newdata)))
}

# The fit's column names where they can identify columns: all present,
# none NA or empty, no two alike. Otherwise the columns are taken by
# position (fits refuse NA and repeated names, but fits saved before they
# did may carry them).
matchable_names <- function(names) {
  if (is.null(names) || anyNA(names) || any(names == "") || anyDuplicated(names)) return(NULL)
  names
}

# Positions in `given` (the column names of newdata) of the `wanted` names;
# a name missing or given twice is an error naming it.
named_columns <- function(wanted, given) {
  absent <- setdiff(wanted, given)
  if (length(absent)) {
    stop_arg("newdata", sprintf(ngettext(length(absent), "lacks the column %s of the fitted sample",
                                         "lacks the columns %s of the fitted sample"),
                                paste0("\"", absent, "\"", collapse = ", ")))
  }
  twice <- intersect(wanted, given[duplicated(given)])
  if (length(twice)) {
    stop_arg("newdata", sprintf(ngettext(length(twice), "has the column name %s more than once",
                                         "has the column names %s more than once"),
                                paste0("\"", twice, "\"", collapse = ", ")),
             ", so the column to use is ambiguous")
  }
  match(wanted, given)
}

check_flag <- function(value, arg) {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) {
    stop_arg(arg, "must be TRUE or FALSE")
  }
  value
}

# Log of each simplex's mass under the normalised density.
log_masses <- function(object) {
  tri <- object$triangulation
  log_simplex_masses(object$x, tri$heights, tri$simplices)
}

logsumexp <- function(v) {
  top <- max(v)
  top + log(sum(exp(v - top)))
}
