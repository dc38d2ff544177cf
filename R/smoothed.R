# The smoothed estimate: the fit convolved with N(0, A), A the sample
# covariance minus the fit's, so it keeps the sample's mean and covariance
# and is positive, smooth and log-concave. One dimension: closed form; more:
# the native quadrature over cells of the simplices of at most `cell_edge`
# standard deviations and `cell_rise` in log-density (accuracy measured in
# bench/smoothed.R).

# Eigenvalues of A below this fraction of the sample covariance's largest
# count as 0: rounding, and the fit's small distance from the exact
# estimate (for which A is positive semi-definite).
smooth_rank_tolerance <- 1e-6

smooth_settings <- list(cell_edge = 1, cell_rise = 1, order = 3L, cutoff = 36, max_points = 2e7)

smooth_logconcave <- function(fit) {
  check_fit(fit, "fit")
  moments <- fit_moments(fit)
  sample_cov <- sample_covariance(fit)
  A <- sample_cov - moments$cov
  A <- (A + t(A)) / 2
  eig <- eigen(A, symmetric = TRUE)
  scale <- max(eigen(sample_cov, symmetric = TRUE, only.values = TRUE)$values)
  small <- eig$values <= smooth_rank_tolerance * scale
  if (any(eig$values < -smooth_rank_tolerance * scale)) {
    warning(sprintf(paste0("the fitted covariance exceeds the sample covariance (the smallest ",
                           "eigenvalue of their difference is %s, relative %s); those directions ",
                           "are not smoothed"), format(min(eig$values), digits = 3),
                    format(min(eig$values) / scale, digits = 3)), call. = FALSE)
  }
  if (any(small) && !all(small)) {
    stop(sprintf(paste0("cannot smooth this fit: the difference of the sample and fitted ",
                        "covariances has rank %d of %d (a normal on a subspace has no density)"),
                 sum(!small), fit$D), call. = FALSE)
  }
  values <- ifelse(small, 0, eig$values)
  A <- eig$vectors %*% (values * t(eig$vectors))
  dimnames(A) <- dimnames(moments$cov)
  whiten <- if (all(small)) NULL else t(eig$vectors) / sqrt(values)
  structure(list(fit = fit, A = A, whiten = whiten, centre = moments$mean,
                 mean = moments$mean, D = fit$D, settings = smooth_settings),
            class = "smoothed_logconcave")
}

print.smoothed_logconcave <- function(x, ...) {
  cat(sprintf("Smoothed log-concave density in D = %d dimension%s: the fit convolved with N(0, A)\n",
              x$D, if (x$D == 1L) "" else "s"))
  cat("A (sample covariance minus fitted covariance):\n")
  print(x$A, ...)
  invisible(x)
}

predict.smoothed_logconcave <- function(object, newdata = object$fit$x, log = FALSE, ...) {
  log <- check_flag(log, "log")
  z <- prediction_points(object$fit, newdata)
  out <- rep(NA_real_, nrow(z))
  missing_rows <- rowSums(is.na(z)) > 0L
  infinite_rows <- !missing_rows & rowSums(is.infinite(z)) > 0L
  out[infinite_rows] <- -Inf
  finite_rows <- !missing_rows & !infinite_rows
  if (any(finite_rows)) out[finite_rows] <- smoothed_log_density(object, z[finite_rows, , drop = FALSE])
  if (log) out else exp(out)
}

smoothed_log_density <- function(object, z) {
  fit <- object$fit
  if (is.null(object$whiten)) return(predict(fit, z, log = TRUE))
  if (fit$D == 1L) {
    pieces <- univariate_pieces(fit, "predict")
    return(.Call(C_quimbrel_smoothed_log_density_1d, pieces$v, pieces$y,
                 sqrt(object$A[1L, 1L]), as.double(z[, 1L])))
  }
  s <- object$settings
  nat <- native_triangulation(fit)
  out <- .Call(C_quimbrel_smoothed_log_density, nat$vertices, nat$heights, nat$simplices,
               as.double(object$centre), as.double(t(object$whiten)),
               c(s$cell_edge, s$cell_rise, s$order, s$cutoff, s$max_points), t(z))
  if (is.null(out$log_density)) {
    stop(sprintf(paste0("cannot evaluate the smoothed density: its quadrature would need more ",
                        "than %s points (the normal is narrow against the fit's support)"),
                 format(s$max_points, big.mark = ",")), call. = FALSE)
  }
  out$log_density
}

simulate.smoothed_logconcave <- function(object, nsim = 1, seed = NULL, ...) {
  nsim <- check_nsim(nsim)
  # A draw of the fit plus an independent normal draw: exact draws of the
  # convolution.
  drawn <- with_simulate_seed(seed, function() {
    draws <- unclass_draws(simulate(object$fit, nsim))
    if (is.null(object$whiten)) return(draws)
    root <- solve(object$whiten)
    draws + matrix(stats::rnorm(nsim * object$D), nsim, object$D) %*% t(root)
  })
  structure(drawn$draws, seed = drawn$state, class = c("logconcave_draws", "matrix", "array"))
}

# 1-D: the curve over the fit's range widened by 3 standard deviations of
# the normal; 2-D: contours on a grid over the same widened box.
plot.smoothed_logconcave <- function(x, ngrid = NULL, ...) {
  dots <- list(...)
  fit <- x$fit
  if (fit$D > 2L) stop("plot() of a smoothed density needs 1 or 2 dimensions; use predict()", call. = FALSE)
  pad <- 3 * sqrt(diag(x$A))
  lo <- col_min(fit$x) - pad
  hi <- col_max(fit$x) + pad
  names <- column_names(fit)
  if (fit$D == 1L) {
    if (is.null(ngrid)) ngrid <- 512L
    g <- seq(lo, hi, length.out = ngrid)
    args <- with_defaults(list(x = g, y = predict(x, g), type = "l", xlab = names,
                               ylab = "smoothed density"), dots)
    return(invisible(do.call(graphics::plot, args)))
  }
  if (is.null(ngrid)) ngrid <- 120L
  g1 <- seq(lo[1L], hi[1L], length.out = ngrid)
  g2 <- seq(lo[2L], hi[2L], length.out = ngrid)
  z <- matrix(predict(x, unname(as.matrix(expand.grid(g1, g2)))), ngrid, ngrid)
  args <- with_defaults(list(x = g1, y = g2, z = z, xlab = names[1L], ylab = names[2L]), dots)
  invisible(do.call(graphics::contour, args))
}
