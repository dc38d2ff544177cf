# Methods for fitted log-concave densities (class "logconcave").

print.logconcave <- function(x, ...) {
  cat(sprintf("Log-concave density fit: n = %d points in D = %d dimension%s\n",
              x$n, x$D, if (x$D == 1L) "" else "s"))
  cat(sprintf("%d hyperplanes (gamma = %g); normalised on %d simplices\n",
              nrow(x$planes), x$gamma, nrow(x$triangulation$simplices)))
  cat(sprintf("mean log-likelihood %.4f; fitted in %.2f s\n", x$mean_loglik, x$runtime))
  invisible(x)
}

summary.logconcave <- function(object, ...) {
  ll <- logLik(object)
  structure(list(call = object$call, n = object$n, distinct = nrow(object$x), D = object$D,
                 hyperplanes = nrow(object$planes), simplices = nrow(object$triangulation$simplices),
                 gamma = object$gamma, loglik = as.numeric(ll), mean_loglik = object$mean_loglik,
                 integral_before = object$integral_before,
                 integral_after = exp(logsumexp(log_masses(object))),
                 iterations = object$iterations, runtime = object$runtime),
            class = "summary.logconcave")
}

print.summary.logconcave <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n")
  print(x$call)
  fmt <- function(v) format(v, digits = digits)
  rows <- c("points (distinct)" = sprintf("%d (%d)", x$n, x$distinct),
            "dimension" = as.character(x$D),
            "hyperplanes" = sprintf("%d (gamma = %s)", x$hyperplanes, fmt(x$gamma)),
            "simplices" = as.character(x$simplices),
            "log-likelihood" = fmt(x$loglik),
            "mean log-likelihood" = fmt(x$mean_loglik),
            "integral before normalisation" = fmt(x$integral_before),
            "integral after normalisation" = fmt(x$integral_after),
            "iterations" = as.character(x$iterations),
            "run time" = sprintf("%.2f s", x$runtime))
  cat("\n")
  cat(sprintf("%-*s %s\n", max(nchar(names(rows))) + 1L, paste0(names(rows), ":"), rows), sep = "")
  invisible(x)
}

logLik.logconcave <- function(object, ...) {
  structure(object$n * object$mean_loglik, df = NA_integer_, nobs = object$n,
            class = "logLik")
}

predict.logconcave <- function(object, newdata, log = FALSE, ...) {
  if (missing(newdata)) stop_arg("newdata", "is missing: give the points to evaluate at")
  # A plain vector is one point when the fit has several dimensions.
  if (object$D > 1L && is.null(dim(newdata)) && is.numeric(newdata) &&
      length(newdata) == object$D) {
    newdata <- matrix(newdata, nrow = 1L)
  }
  z <- as_sample_matrix(newdata, "newdata")
  if (ncol(z) != object$D) {
    stop_arg("newdata", sprintf("must have %d column%s like the fitted sample, not %d",
                                object$D, if (object$D == 1L) "" else "s", ncol(z)))
  }
  if (!is.logical(log) || length(log) != 1L || is.na(log)) {
    stop_arg("log", "must be TRUE or FALSE")
  }
  out <- log_density_at(object, z)
  if (log) out else exp(out)
}

plot.logconcave <- function(x, log = FALSE, ngrid = 200L, points = TRUE, ...) {
  if (x$D > 2L) {
    stop(sprintf("plot() draws fits in 1 or 2 dimensions; this fit has %d. ", x$D),
         "Evaluate it with predict() on a slice instead", call. = FALSE)
  }
  ngrid <- as.integer(check_scalar(ngrid, "ngrid", "a single whole number of at least 2",
                                   function(v) v >= 2 && v == round(v)))
  label <- if (log) "log-density" else "density"
  names <- colnames(x$x)
  if (is.null(names)) names <- paste0("x", seq_len(x$D))
  lo <- apply(x$x, 2L, min)
  hi <- apply(x$x, 2L, max)
  if (x$D == 1L) {
    grid <- seq(lo, hi, length.out = ngrid)
    value <- predict(x, grid, log = log)
    graphics::plot(grid, value, type = "l", xlab = names[1L], ylab = label, ...)
    if (points) graphics::rug(x$x[, 1L])
  } else {
    g1 <- seq(lo[1L], hi[1L], length.out = ngrid)
    g2 <- seq(lo[2L], hi[2L], length.out = ngrid)
    value <- matrix(predict(x, as.matrix(expand.grid(g1, g2)), log = log), ngrid, ngrid)
    value[!is.finite(value) | value == 0] <- NA
    graphics::image(g1, g2, value, col = grDevices::hcl.colors(64L, "YlOrRd", rev = TRUE),
                    xlab = names[1L], ylab = names[2L], main = label, ...)
    graphics::contour(g1, g2, value, add = TRUE, nlevels = 8L, drawlabels = FALSE,
                      col = "grey30")
    if (points) graphics::points(x$x, pch = 20L, cex = 0.4)
  }
  invisible(x)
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
