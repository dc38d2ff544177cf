# Exact sampling from a fitted, normalised log-concave density: a simplex
# chosen by its mass, then a uniform point of it (flat Dirichlet weights)
# accepted with probability exp(l_s(point) - max height) <= 1. Each
# simplex's acceptance rate is known beforehand, which sizes the rounds and
# refuses hopeless work before any draw.

# Largest expected number of candidate points for one call: about a minute
# of work.
max_candidates <- 2e9
# Candidate points per accept-reject round, bounding the memory of a round.
round_candidates <- 1e6

simulate.logconcave <- function(object, nsim = 1, seed = NULL, ...) {
  nsim <- check_nsim(nsim)
  drawn <- with_simulate_seed(seed, function() draw_points(object, nsim))
  structure(drawn$draws, seed = drawn$state, class = c("logconcave_draws", "matrix", "array"))
}

check_nsim <- function(nsim) {
  as.integer(check_scalar(nsim, "nsim", "a single non-negative whole number",
                          function(v) v >= 0 && v == round(v) && v < 2^31))
}

# The seed handling of simulate() methods in stats: a given seed is used
# and the caller's stream restored afterwards; the returned state (the
# draws' "seed" attribute) lets the draws be repeated.
with_simulate_seed <- function(seed, draw) {
  check_seed(seed)
  if (!exists(".Random.seed", envir = .GlobalEnv, inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    state <- get(".Random.seed", envir = .GlobalEnv)
  } else {
    saved <- get(".Random.seed", envir = .GlobalEnv)
    on.exit(assign(".Random.seed", saved, envir = .GlobalEnv))
    set.seed(seed)
    state <- structure(seed, kind = as.list(RNGkind()))
  }
  list(draws = draw(), state = state)
}

# Draws print as the plain matrix they are; the RNG state stays attached
# for repeating them but is not shown.
print.logconcave_draws <- function(x, ...) {
  print(unclass_draws(x), ...)
  invisible(x)
}

unclass_draws <- function(x) {
  attr(x, "seed") <- NULL
  unclass(x)
}

# nsim exact draws (an nsim x D matrix) from the normalised density.
draw_points <- function(object, nsim) {
  tri <- object$triangulation
  D <- object$D
  y <- matrix(tri$heights[tri$simplices], ncol = D + 1L)
  top <- row_max(y)
  total <- if (all(is.finite(y))) sum(exp(log_masses(object))) else NaN
  if (!is.finite(total) || abs(total - 1) > 1e-6) {
    stop("cannot sample: the fit's density is not normalised (its pieces integrate to ",
         format(total, digits = 4), "); the normalisation of this fit failed",
         call. = FALSE)
  }
  log_mass <- log_masses(object)
  log_box <- log(simplex_volumes(object$x, tri$simplices)) + top
  acceptance <- pmin(1, exp(log_mass - log_box))
  draws <- matrix(NA_real_, nsim, D, dimnames = list(NULL, colnames(object$x)))
  if (nsim == 0L) return(draws)
  chosen <- sample.int(nrow(y), nsim, replace = TRUE, prob = exp(log_mass - max(log_mass)))
  check_acceptance(acceptance[chosen], acceptance, log_mass)
  lambda <- matrix(NA_real_, nsim, D + 1L)
  pending <- seq_len(nsim)
  # Each round gives every pending draw 2 / acceptance candidates (success
  # with probability about 1 - exp(-2)), at most round_candidates in all
  # but always one draw's; the round limit is a generous multiple of the
  # expected work checked above.
  rounds <- 0L
  limit <- 100L + ceiling(4 * sum(1 / acceptance[chosen]) / round_candidates)
  while (length(pending)) {
    rounds <- rounds + 1L
    if (rounds > limit) {
      stop(sprintf("sampling stopped after %d accept-reject rounds with %d of %d draws pending",
                   limit, length(pending), nsim), call. = FALSE)
    }
    tries <- ceiling(2 / acceptance[chosen[pending]])
    now <- cumsum(tries) <= round_candidates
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
  draws
}

# Stops before any candidate is drawn when the expected number of
# candidates (the sum of 1 / acceptance over the chosen simplices) is
# beyond max_candidates.
check_acceptance <- function(chosen_acceptance, acceptance, log_mass) {
  expected <- sum(1 / chosen_acceptance)
  if (is.finite(expected) && expected <= max_candidates) return(invisible())
  worst <- which.min(acceptance)
  stop(sprintf(paste0("cannot sample: accept-reject would need about %s candidate points ",
                      "(limit %s); the fit's density is too steep on some simplices, e.g. simplex %d ",
                      "(mass %s) accepts a uniform point with probability %s"),
               format(expected, digits = 3), format(max_candidates, digits = 3), worst,
               format(exp(log_mass[worst]), digits = 3), format(acceptance[worst], digits = 3)),
       call. = FALSE)
}
