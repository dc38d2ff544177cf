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

# The optimizer's ending in words. Fits made before convergence was
# recorded have no `converged` field: then only the count is known.
convergence_text <- function(object) {
  converged <- if (is.null(object$converged)) NA else object$converged
  its <- object$iterations
  if (isTRUE(converged)) {
    sprintf("optimizer converged after %d iteration%s", its, if (identical(its, 1L)) "" else "s")
  } else if (identical(converged, FALSE)) {
    sprintf("optimizer did NOT converge: stopped at max_iter = %d iterations",
            object$settings$max_iter)
  } else {
    sprintf("optimizer ran %s iterations (convergence not recorded)", format(its))
  }
}

summary.logconcave <- function(object, ...) {
  ll <- logLik(object)
  structure(list(call = object$call, n = object$n, distinct = nrow(object$x), D = object$D,
                 hyperplanes = nrow(object$planes), simplices = nrow(object$triangulation$simplices),
                 pieces = attr(ll, "df"),
                 gamma = object$gamma, loglik = as.numeric(ll), mean_loglik = object$mean_loglik,
                 integral_before = object$integral_before,
                 integral_after = exp(logsumexp(log_masses(object))),
                 iterations = object$iterations,
                 converged = if (is.null(object$converged)) NA else object$converged,
                 convergence = convergence_text(object),
                 runtime = object$runtime),
            class = "summary.logconcave")
}

print.summary.logconcave <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n")
  print(x$call)
  fmt <- function(v) format(v, digits = digits)
  converged <- if (isTRUE(x$converged)) "yes" else if (identical(x$converged, FALSE)) {
    "NO (stopped at max_iter)"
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
            "run time" = sprintf("%.2f s", x$runtime))
  cat("\n")
  cat(sprintf("%-*s %s\n", max(nchar(names(rows))) + 1L, paste0(names(rows), ":"), rows), sep = "")
  invisible(x)
}

# The degrees of freedom are the number of distinct affine pieces of the
# normalised log-density: the pieces are what the data determine (a
# simplex of the triangulation that shares its hyperplane with a neighbour
# adds nothing), and their count grows with the sample as the model's
# complexity does.
logLik.logconcave <- function(object, ...) {
  structure(object$n * object$mean_loglik, df = nrow(affine_pieces(object)),
            nobs = object$n, class = "logLik")
}

nobs.logconcave <- function(object, ...) object$n

coef.logconcave <- function(object, ...) affine_pieces(object)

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
  key <- round(t(values) / (1e-7 * spread))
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

predict.logconcave <- function(object, newdata = object$x, log = FALSE, ...) {
  log <- check_flag(log, "log")
  z <- prediction_points(object, newdata)
  out <- rep(NA_real_, nrow(z))
  missing_rows <- rowSums(is.na(z)) > 0L
  # A point with an infinite coordinate lies outside the bounded support.
  infinite_rows <- !missing_rows & rowSums(is.infinite(z)) > 0L
  out[infinite_rows] <- -Inf
  finite_rows <- !missing_rows & !infinite_rows
  if (any(finite_rows)) out[finite_rows] <- log_density_at(object, z[finite_rows, , drop = FALSE])
  if (log) out else exp(out)
}

# The points of `newdata` as a double matrix with the fit's columns in the
# fit's order. Names are matched when both sides have them, so a data frame
# with its columns in another order (or extra columns) is read correctly;
# without names the columns are taken by position. NA entries are kept:
# their rows predict NA.
prediction_points <- function(object, newdata) {
  D <- object$D
  if (is.null(dim(newdata)) && !is.list(newdata)) {
    if (!is.numeric(newdata) && !all(is.na(newdata))) {
      stop_arg("newdata", "must be a numeric matrix, data frame or vector")
    }
    # A plain vector is one point when the fit has several dimensions.
    newdata <- if (D > 1L && length(newdata) == D) {
      matrix(newdata, nrow = 1L, dimnames = list(NULL, names(newdata)))
    } else {
      matrix(newdata, ncol = 1L)
    }
  }
  if (!is.data.frame(newdata) && !is.matrix(newdata)) {
    stop_arg("newdata", "must be a numeric matrix, data frame or vector")
  }
  wanted <- colnames(object$x)
  given <- colnames(newdata)
  if (!is.null(wanted) && !is.null(given)) {
    absent <- setdiff(wanted, given)
    if (length(absent)) {
      stop_arg("newdata", sprintf(ngettext(length(absent), "lacks the column %s of the fitted sample",
                                           "lacks the columns %s of the fitted sample"),
                                  paste0("\"", absent, "\"", collapse = ", ")))
    }
    newdata <- newdata[, wanted, drop = FALSE]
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
