# One-dimensional fits: distribution function, quantiles and mode, exact.
#
# The normalised log-density of a 1-D fit is linear between consecutive
# sample points v_i < v_{i+1}, from y_i to y_{i+1}, so the mass of
# [v_i, v_i + t] is exp(y_i) t E(s t) with s the slope and
# E(u) = (exp(u) - 1) / u (E(0) = 1), computed with expm1 so that nearly
# flat pieces lose nothing; the inverse is t = log1p(r s exp(-y_i)) / s.

plogconcave <- function(q, fit) {
  pieces <- univariate_pieces(fit, "plogconcave")
  if (!is.numeric(q)) stop_arg("q", "must be a numeric vector")
  out <- rep(NA_real_, length(q))
  ok <- !is.na(q)
  v <- pieces$v
  i <- findInterval(q[ok], v, rightmost.closed = TRUE, all.inside = TRUE)
  t <- pmin(pmax(q[ok] - v[i], 0), pieces$width[i])
  out[ok] <- pmin(1, (pieces$cum[i] + exp(pieces$y[i]) * t * exprel(pieces$slope[i] * t)) /
                    pieces$total)
  out[ok][q[ok] <= v[1L]] <- 0
  out[ok][q[ok] >= v[length(v)]] <- 1
  out
}

qlogconcave <- function(p, fit) {
  pieces <- univariate_pieces(fit, "qlogconcave")
  if (!is.numeric(p)) stop_arg("p", "must be a numeric vector of probabilities")
  if (any(p < 0 | p > 1, na.rm = TRUE)) stop_arg("p", "must lie in [0, 1]")
  out <- rep(NA_real_, length(p))
  ok <- !is.na(p)
  mass <- p[ok] * pieces$total
  # The piece holding the quantile: the last one whose cumulative mass at
  # its left end is at most the wanted mass.
  i <- pmax(1L, findInterval(mass, pieces$cum, left.open = TRUE))
  r <- mass - pieces$cum[i]
  s <- pieces$slope[i]
  u <- r * s * exp(-pieces$y[i])
  t <- ifelse(s == 0, r * exp(-pieces$y[i]), log1p(pmax(u, -1)) / s)
  out[ok] <- pieces$v[i] + pmin(pmax(t, 0), pieces$width[i])
  out
}

quantile.logconcave <- function(x, probs = seq(0, 1, 0.25), names = TRUE, ...) {
  out <- qlogconcave(probs, x)
  if (names) names(out) <- paste0(format(100 * probs, trim = TRUE), "%")
  out
}

# The mode is a vertex: a concave piecewise-affine function attains its
# maximum at a vertex of its pieces. Works in any dimension.
mode_logconcave <- function(fit) {
  check_fit(fit, "fit")
  at <- which.max(fit$triangulation$heights)
  structure(fit$x[at, ], names = column_names(fit))
}

check_fit <- function(fit, arg) {
  if (!inherits(fit, "logconcave")) stop_arg(arg, "must be a fit from fit_logconcave()")
  invisible(fit)
}

# The sorted vertices of a 1-D fit with their heights, slopes, widths and
# the cumulative masses at their left ends.
univariate_pieces <- function(fit, what) {
  check_fit(fit, "fit")
  if (fit$D != 1L) {
    stop(sprintf("%s() needs a 1-D fit; this fit has %d dimensions (see marginal())",
                 what, fit$D), call. = FALSE)
  }
  o <- order(fit$x[, 1L])
  v <- fit$x[o, 1L]
  y <- fit$triangulation$heights[o]
  width <- diff(v)
  slope <- diff(y) / width
  mass <- exp(y[-length(y)]) * width * exprel(diff(y))
  list(v = v, y = y, width = c(width, 0), slope = c(slope, 0),
       cum = c(0, cumsum(mass)), total = sum(mass))
}

# (exp(u) - 1) / u, 1 at u = 0.
exprel <- function(u) ifelse(u == 0, 1, expm1(u) / u)
