# Exact sampling from a fitted, normalised log-concave density.
#
# The density is exp(l_s) on simplex s, l_s affine with values y_0..y_D at
# its vertices. A draw picks a simplex with probability equal to its mass,
# then a point of it with density proportional to exp(l_s): uniform points
# of the simplex (barycentric weights from a flat Dirichlet) are accepted
# with probability exp(l_s(point) - max_j y_j) <= 1. Accepted points have
# exactly the wanted law; the acceptance rate of simplex s is its mass over
# vol_s exp(max_j y_j), known beforehand, which sizes each round.

simulate.logconcave <- function(object, nsim = 1, seed = NULL, ...) {
  nsim <- as.integer(check_scalar(nsim, "nsim", "a single non-negative whole number",
                                  function(v) v >= 0 && v == round(v) && v < 2^31))
  # The seed handling of simulate() methods in stats: a given seed is used
  # and the caller's stream restored afterwards; the "seed" attribute lets
  # the draws be repeated.
  if (!exists(".Random.seed", envir = .GlobalEnv, inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    state <- get(".Random.seed", envir = .GlobalEnv)
  } else {
    saved <- get(".Random.seed", envir = .GlobalEnv)
    on.exit(assign(".Random.seed", saved, envir = .GlobalEnv))
    set.seed(seed)
    state <- structure(seed, kind = as.list(RNGkind()))
  }
  tri <- object$triangulation
  D <- object$D
  y <- matrix(tri$heights[tri$simplices], ncol = D + 1L)
  top <- apply(y, 1L, max)
  log_mass <- log_masses(object)
  log_box <- log(simplex_volumes(object$x, tri$simplices)) + top
  acceptance <- pmin(1, exp(log_mass - log_box))
  chosen <- sample.int(nrow(y), nsim, replace = TRUE, prob = exp(log_mass - max(log_mass)))
  draws <- matrix(NA_real_, nsim, D, dimnames = list(NULL, colnames(object$x)))
  lambda <- matrix(NA_real_, nsim, D + 1L)
  pending <- seq_len(nsim)
  while (length(pending)) {
    # Enough candidates per pending draw that most succeed in this round, in
    # rounds of at most about a million candidates.
    tries <- pmin(ceiling(2 / acceptance[chosen[pending]]), 1000L)
    now <- cumsum(tries) <= 1e6
    now[1L] <- TRUE
    who <- rep(pending[now], tries[now])
    s <- chosen[who]
    e <- matrix(stats::rexp(length(who) * (D + 1L)), ncol = D + 1L)
    b <- e / rowSums(e)
    ok <- log(stats::runif(length(who))) < rowSums(b * y[s, , drop = FALSE]) - top[s]
    first <- !duplicated(who[ok])
    won <- who[ok][first]
    lambda[won, ] <- b[ok, , drop = FALSE][first, , drop = FALSE]
    pending <- setdiff(pending, won)
  }
  for (c in seq_len(D)) {
    coords <- matrix(object$x[tri$simplices[chosen, ], c], ncol = D + 1L)
    draws[, c] <- rowSums(lambda * coords)
  }
  attr(draws, "seed") <- state
  draws
}
