# Methods for log-concave mixtures ("lc_mixture") and classifiers
# ("lc_classifier"). Both hold their components as ordinary "logconcave"
# fits and a weight per component (the mixing proportions or the class
# priors); the methods work from those.

model_weights <- function(object) {
  if (inherits(object, "lc_mixture")) object$proportions else object$prior
}

# Labels of the points the model was fitted to: the EM classification or
# the given classes.
model_labels <- function(object) {
  if (inherits(object, "lc_mixture")) object$classification else as.integer(object$class)
}

model_title <- function(object) {
  if (inherits(object, "lc_mixture")) {
    sprintf("Log-concave mixture: %d component%s", object$k, if (object$k == 1L) "" else "s")
  } else {
    sprintf("Log-concave classifier: %d classes (%s)", object$k,
            paste(object$levels, collapse = ", "))
  }
}

print_model <- function(x, ...) {
  cat(model_title(x), "\n", sep = "")
  cat(sprintf("n = %d points in D = %d dimension%s\n", x$n, x$D, if (x$D == 1L) "" else "s"))
  w <- model_weights(x)
  cat(if (inherits(x, "lc_mixture")) "proportions: " else "priors: ",
      paste(sprintf("%s %.4f", names(w), w), collapse = ", "), "\n", sep = "")
  cat(sprintf("log-likelihood %.4f", x$loglik))
  if (inherits(x, "lc_mixture")) {
    cat(sprintf(" after %d EM iteration%s (%s)", x$iterations, if (x$iterations == 1L) "" else "s",
                if (x$converged) "converged" else "NOT converged: stopped at max_iter"))
  }
  cat(sprintf("; fitted in %.2f s\n", x$runtime))
  invisible(x)
}

print.lc_mixture <- function(x, ...) print_model(x, ...)
print.lc_classifier <- function(x, ...) print_model(x, ...)

summarize_model <- function(object) {
  ll <- logLik(object)
  labels <- model_labels(object)
  table <- data.frame(weight = as.numeric(model_weights(object)),
                      points = tabulate(labels, object$k),
                      pieces = vapply(object$components, function(f) nrow(affine_pieces(f)), 0L),
                      mean_loglik = vapply(seq_len(object$k), function(j) {
                        inside <- labels == j
                        if (!any(inside)) return(NA_real_)
                        mean(predict(object$components[[j]], object$x[inside, , drop = FALSE],
                                     log = TRUE))
                      }, 0),
                      row.names = names(object$components))
  structure(list(call = object$call, title = model_title(object), n = object$n, D = object$D,
                 k = object$k, loglik = as.numeric(ll), df = attr(ll, "df"),
                 iterations = object$iterations, converged = object$converged,
                 trace = object$trace, components = table, runtime = object$runtime),
            class = "summary.lc_model")
}

summary.lc_mixture <- function(object, ...) summarize_model(object)
summary.lc_classifier <- function(object, ...) summarize_model(object)

print.summary.lc_model <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n")
  print(x$call)
  cat("\n", x$title, "; n = ", x$n, " points in D = ", x$D, "\n", sep = "")
  cat("log-likelihood: ", format(x$loglik, digits = digits), " (df ", format(x$df), ")\n", sep = "")
  if (!is.null(x$iterations)) {
    cat(sprintf("EM iterations: %d (%s)\n", x$iterations,
                if (x$converged) "converged" else "NOT converged: stopped at max_iter"))
  }
  cat(sprintf("run time: %.2f s\n\n", x$runtime))
  table <- x$components
  names(table) <- c(if (is.null(x$iterations)) "prior" else "proportion",
                    if (is.null(x$iterations)) "points" else "points classified",
                    "affine pieces", "mean log-density of its points")
  print(table, digits = digits)
  invisible(x)
}

# The degrees of freedom add up those of the components (as logLik() of a
# single fit counts them) and the free weights.
model_loglik <- function(object, free_weights) {
  df <- sum(vapply(object$components, function(f) as.numeric(attr(logLik(f), "df")), 0))
  structure(object$loglik, df = df + free_weights, nobs = object$n, class = "logLik")
}

logLik.lc_mixture <- function(object, ...) model_loglik(object, object$k - 1L)
logLik.lc_classifier <- function(object, ...) {
  model_loglik(object, if (is.null(object$call$prior)) object$k - 1L else 0L)
}
nobs.lc_mixture <- function(object, ...) object$n
nobs.lc_classifier <- function(object, ...) object$n

# Each component's log-density at the rows of newdata (n x k), columns
# matched by name as in predict() of a single fit.
component_log_densities <- function(object, newdata) {
  out <- vapply(object$components, function(f) predict(f, newdata, log = TRUE),
                numeric(nrow(prediction_points(object$components[[1L]], newdata))))
  if (!is.matrix(out)) out <- matrix(out, nrow = 1L, dimnames = list(NULL, names(object$components)))
  out
}

predict_model <- function(object, newdata, type, log) {
  log <- check_flag(log, "log")
  logf <- component_log_densities(object, newdata)
  w <- model_weights(object)
  if (type == "density") {
    out <- mixture_log_density(logf, w)
    return(if (log) out else exp(out))
  }
  outside <- which(rowSums(is.finite(logf)) == 0L & rowSums(is.na(logf)) == 0L)
  p <- posteriors(logf, w)
  if (length(outside)) {
    z <- prediction_points(object$components[[1L]], newdata)[outside, , drop = FALSE]
    finite <- rowSums(!is.finite(z)) == 0L
    p[outside[finite], ] <- nearest_sample_posteriors(object, z[finite, , drop = FALSE], w)
  }
  colnames(p) <- names(object$components)
  if (type == "posterior") return(p)
  labels <- rep(NA_integer_, nrow(p))
  known <- !is.na(p[, 1L])
  labels[known] <- max.col(p[known, , drop = FALSE], ties.method = "first")
  if (inherits(object, "lc_classifier")) factor(object$levels[labels], levels = object$levels) else labels
}

# Posterior probabilities at the rows of z (finite points where every
# component's density is zero): those of the nearest sample point, nearest
# in the sample's whitened coordinates, so the rule is affine invariant as
# the fits are. The components' affine pieces extended beyond their hulls
# erred more there (bench/RESULTS.md, "Mixtures and classifiers").
nearest_sample_posteriors <- function(object, z, w) {
  frame <- whitening(object$x)
  nearest <- nearest_rows(whiten(z, frame), whiten(object$x, frame))
  posteriors(component_log_densities(object, object$x[nearest, , drop = FALSE]), w)
}

# For each row of q, the row of x nearest to it (Euclidean), in blocks of
# rows so the block x n matrix of distances stays within `block_cells`.
nearest_rows <- function(q, x) {
  out <- integer(nrow(q))
  block <- max(1L, floor(block_cells / nrow(x)))
  squares <- rowSums(x^2)
  for (start in block_starts(nrow(q), block)) {
    rows <- start:min(nrow(q), start + block - 1L)
    closeness <- 2 * q[rows, , drop = FALSE] %*% t(x) - rep(squares, each = length(rows))
    out[rows] <- max.col(closeness, ties.method = "first")
  }
  out
}

predict.lc_mixture <- function(object, newdata = object$x, type = c("class", "posterior", "density"),
                               log = FALSE, ...) {
  predict_model(object, newdata, match.arg(type), log)
}

predict.lc_classifier <- function(object, newdata = object$x,
                                  type = c("class", "posterior", "density"), log = FALSE, ...) {
  predict_model(object, newdata, match.arg(type), log)
}

# Draws: a component for each by its weight, then exact draws from the
# components. The seed is handled as by simulate() of a single fit.
simulate_model <- function(object, nsim, seed, label) {
  nsim <- as.integer(check_scalar(nsim, "nsim", "a single non-negative whole number",
                                  function(v) v >= 0 && v == round(v) && v < 2^31))
  if (!is.null(seed) && (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed))) {
    stop_arg("seed", "must be NULL or a single number for set.seed()")
  }
  if (!exists(".Random.seed", envir = .GlobalEnv, inherits = FALSE)) stats::runif(1)
  state <- get(".Random.seed", envir = .GlobalEnv)
  if (!is.null(seed)) {
    saved <- state
    on.exit(assign(".Random.seed", saved, envir = .GlobalEnv))
    set.seed(seed)
    state <- structure(seed, kind = as.list(RNGkind()))
  }
  w <- model_weights(object)
  which <- sample.int(object$k, nsim, replace = TRUE, prob = w)
  draws <- matrix(NA_real_, nsim, object$D, dimnames = list(NULL, column_names(object$components[[1L]])))
  for (j in seq_len(object$k)) {
    rows <- which == j
    if (any(rows)) draws[rows, ] <- unclass_draws(simulate(object$components[[j]], sum(rows)))
  }
  out <- as.data.frame(draws)
  out[[label]] <- if (inherits(object, "lc_classifier")) {
    factor(object$levels[which], levels = object$levels)
  } else {
    which
  }
  attr(out, "seed") <- state
  out
}

simulate.lc_mixture <- function(object, nsim = 1, seed = NULL, ...) {
  simulate_model(object, nsim, seed, "component")
}
simulate.lc_classifier <- function(object, nsim = 1, seed = NULL, ...) {
  simulate_model(object, nsim, seed, "class")
}

# 1-D: the weighted component densities and their sum; 2-D: each
# component's highest-density contours over the points coloured by class;
# 3 or more dimensions: pairs of the points coloured by class.
plot_model <- function(x, prob, ngrid, col, ...) {
  if (!is.numeric(prob) || !length(prob) || anyNA(prob) || any(prob <= 0 | prob >= 1)) {
    stop_arg("prob", "must be probabilities strictly between 0 and 1")
  }
  ngrid <- as.integer(check_scalar(ngrid, "ngrid", "a single whole number of at least 2",
                                   function(v) v >= 2 && v == round(v)))
  if (is.null(col)) col <- grDevices::palette.colors(max(x$k, 2L), "Okabe-Ito")[seq_len(x$k)]
  if (length(col) != x$k) stop_arg("col", sprintf("must give one colour per component (%d)", x$k))
  labels <- model_labels(x)
  names <- column_names(x$components[[1L]])
  dots <- list(...)
  if (x$D == 1L) {
    v <- x$x[, 1L]
    grid <- seq(min(v), max(v), length.out = ngrid)
    w <- model_weights(x)
    parts <- vapply(seq_len(x$k), function(j) w[[j]] * predict(x$components[[j]], grid), numeric(ngrid))
    args <- with_defaults(list(xlab = names, ylab = "density", type = "l",
                               ylim = c(0, max(rowSums(parts)))), dots)
    do.call(graphics::plot, c(list(grid, rowSums(parts)), args))
    graphics::matlines(grid, parts, col = col, lty = 2L)
    graphics::rug(v, col = col[labels])
  } else if (x$D == 2L) {
    args <- with_defaults(list(xlab = names[1L], ylab = names[2L], col = col[labels], pch = 20L),
                          dots)
    do.call(graphics::plot, c(list(x$x[, 1L], x$x[, 2L]), args))
    gx <- seq(min(x$x[, 1L]), max(x$x[, 1L]), length.out = ngrid)
    gy <- seq(min(x$x[, 2L]), max(x$x[, 2L]), length.out = ngrid)
    grid <- as.matrix(expand.grid(gx, gy))
    colnames(grid) <- colnames(x$x)
    for (j in seq_len(x$k)) {
      fit <- x$components[[j]]
      z <- matrix(predict(fit, grid), ngrid, ngrid)
      graphics::contour(gx, gy, z, levels = hdr_levels(fit, prob), labels = paste0(100 * prob, "%"),
                        col = col[j], add = TRUE)
    }
  } else {
    args <- with_defaults(list(labels = names, col = col[labels], pch = 20L), dots)
    do.call(graphics::pairs, c(list(x$x), args))
  }
  invisible(x)
}

plot.lc_mixture <- function(x, prob = c(0.5, 0.95), ngrid = 100L, col = NULL, ...) {
  plot_model(x, prob, ngrid, col, ...)
}
plot.lc_classifier <- function(x, prob = c(0.5, 0.95), ngrid = 100L, col = NULL, ...) {
  plot_model(x, prob, ngrid, col, ...)
}
