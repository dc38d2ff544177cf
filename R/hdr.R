# Highest-density regions: the density level whose superlevel set
# {z : f(z) >= level} holds a given probability. In 1-D and 2-D the mass
# above a log-level is exact: each simplex that the level cuts loses or
# keeps a corner, itself a simplex whose mass has a closed form; the mass
# is monotone in the level, so root finding gives it to near rounding. In
# more dimensions the level is a quantile of the density at exact draws.

# Relative tolerance of the root finding on the log-level.
level_tol <- 1e-12

hdr_levels <- function(fit, probs = c(0.25, 0.5, 0.75, 0.95), nsim = 1e5, seed = NULL, prob) {
  check_fit(fit, "fit")
  if (!missing(prob)) probs <- renamed_probs(prob)
  probs <- check_probs(probs)
  nsim <- check_scalar(nsim, "nsim", "a single whole number of at least 100",
                       function(v) v >= 100 && v == round(v) && v < 2^31)
  levels <- if (fit$D <= 2L) {
    exp(vapply(probs, function(p) exact_log_level(fit, p), 0))
  } else {
    draws <- unclass_draws(simulate(fit, nsim, seed = seed))
    unname(stats::quantile(predict(fit, draws), 1 - probs, type = 1L))
  }
  structure(levels, names = hdr_labels(probs))
}

exact_log_level <- function(fit, p) {
  heights <- fit$triangulation$heights
  full <- exp(log_masses(fit))
  total <- sum(full)
  lo <- min(heights)
  hi <- max(heights)
  if (hi - lo < level_tol * max(1, abs(hi))) return(hi)
  # At the ends the mass is known (all of it at the lowest height, none
  # above the highest), and the corner formulas would divide by a zero
  # height difference there.
  excess <- function(c) {
    if (c <= lo) return(1 - p)
    if (c >= hi) return(-p)
    superlevel_mass(fit, c, full) / total - p
  }
  stats::uniroot(excess, c(lo, hi), f.lower = 1 - p, f.upper = -p,
                 tol = level_tol * max(1, abs(hi), hi - lo))$root
}

# Mass of {log f >= c} under the normalised density of a 1-D or 2-D fit;
# `full` holds the mass of every simplex.
superlevel_mass <- function(fit, c, full) {
  tri <- fit$triangulation
  D <- fit$D
  y <- matrix(tri$heights[tri$simplices], ncol = D + 1L)
  above <- rowSums(y >= c)
  total <- sum(full[above == D + 1L])
  one <- which(above == 1L)
  if (length(one)) total <- total + sum(corner_masses(fit, one, y, c, top = TRUE))
  if (D == 2L) {
    two <- which(above == 2L)
    if (length(two)) total <- total + sum(full[two] - corner_masses(fit, two, y, c, top = FALSE))
  }
  total
}

# Mass of the corner of each simplex `rows` at its top (or bottom) vertex,
# cut off where the log-density crosses c on the edges from that vertex.
corner_masses <- function(fit, rows, y, c, top) {
  D <- fit$D
  simplices <- fit$triangulation$simplices[rows, , drop = FALSE]
  y <- y[rows, , drop = FALSE]
  apex <- if (top) max.col(y, ties.method = "first") else max.col(-y, ties.method = "first")
  m <- length(rows)
  apex_point <- fit$x[simplices[cbind(seq_len(m), apex)], , drop = FALSE]
  apex_height <- y[cbind(seq_len(m), apex)]
  points <- vector("list", D + 1L)
  points[[1L]] <- apex_point
  others <- t(vapply(seq_len(m), function(i) setdiff(seq_len(D + 1L), apex[i]), integer(D)))
  if (D == 1L) others <- matrix(others, ncol = 1L)
  for (o in seq_len(D)) {
    col <- others[, o]
    far <- fit$x[simplices[cbind(seq_len(m), col)], , drop = FALSE]
    far_height <- y[cbind(seq_len(m), col)]
    frac <- (c - apex_height) / (far_height - apex_height)
    points[[o + 1L]] <- apex_point + frac * (far - apex_point)
  }
  coords <- do.call(rbind, points)
  heights <- c(apex_height, rep(c, m * D))
  index <- matrix(seq_len(m * (D + 1L)), nrow = m)
  exp(log_simplex_masses(coords, heights, index))
}
