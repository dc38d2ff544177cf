# Re-seeding rounds. The native driver only ever removes hyperplanes: one
# that stops being the maximum anywhere loses its gradient and is pruned,
# and nothing brings it back, so a fit can end at a poor point with far
# fewer pieces than the estimate needs. A round starts the driver again from
# the pieces of the fitted density's own tent, where every sample point is a
# vertex, so the pieces the fit lost are offered again; a round is kept only
# if its normalised density has a higher likelihood, so rounds never make
# the fit worse.

# Settings of the rounds (see ?fit_logconcave for the measurements behind
# the defaults). A NULL max_planes stays NULL: its default depends on the
# dimension (default_max_planes()), known once the sample is checked.
check_round_settings <- function(rounds, max_planes, round_gain) {
  whole <- function(x) x >= 0 && x == round(x)
  if (!is.null(max_planes)) {
    max_planes <- as.integer(check_scalar(max_planes, "max_planes",
                                          "NULL or a single whole number from 1 to 100000",
                                          function(x) whole(x) && x >= 1 && x <= 1e5))
  }
  list(rounds = as.integer(check_scalar(rounds, "rounds", "a single non-negative whole number",
                                        function(x) whole(x) && x < 1000)),
       max_planes = max_planes,
       round_gain = check_scalar(round_gain, "round_gain", "a single non-negative, finite number",
                                 function(x) x >= 0))
}

# Start planes of a round in D dimensions. The tent of n points has about
# 2n simplices in 2 dimensions but 6 to 7 n in 3 and thousands for 200
# points in 5 or 6, and its heaviest 300 then leave out pieces the estimate
# needs: 1,000 planes brought normal 1000 x 3 from 0.0048 to 0.0017 below
# the exact estimate, iris from 0.0045 to 0.0010 and normal 200 x 5 from
# 0.0127 to 0.0029 (at 1.5 to 2.5 times the time of the rounds), and 2,000
# normal 200 x 6 from 0.0098 to 0.0047 (3 minutes on 15 cores; the exact
# solver takes 23); in 7 dimensions 2,000 raised 150 normal points by
# 0.0105 over 1,000 (389 s against 200 s, taken beside other work). In 2
# dimensions 1,000 gain at most 0.0005 and cost 2 to 3 times the time.
default_max_planes <- function(D) if (D <= 2L) 300L else if (D <= 5L) 1000L else 2000L

# Up to settings$rounds rounds from `best` (a normalized_fit()); stops early
# when a round gains less than settings$round_gain in mean log-likelihood.
# In one dimension the exact estimate is cheap (see univariate_mle()), so
# it takes the place of the rounds; so it does for small samples in 2 to 4
# dimensions (see tent_mle_applies()). There the exact steps can stall on a first
# fit with few pieces: where its tent is one plane over the whole hull,
# every triangulation fits it, and the steps bend it only along the ones
# they try (20 normal points in 3 dimensions: no gain, where the rounds
# gained 0.003). A stall shows as no gain; then the steps go on from where
# they stopped with more triangulations of its flat parts (see tent_mle()),
# which escaped every stall met in the measurements: mtcars, the 20 x 3
# sample of the tests and 22 normal points in 3 dimensions reached the
# estimate in 0.2 to 0.6 s, where four rounds and the steps after them
# took 3 to 4 s (3 threads, beside other work). No gain also shows where
# the first fit already is the estimate (8 of 46 normal samples of 15 to
# 50 points in 2 and 3 dimensions; the 5 checked within 4e-7 of
# LogConcDEAD): then the further triangulations cost a dozen steps, a
# round a second. The rounds run only where the steps fail.
refine_rounds <- function(inputs, best, settings) {
  if (ncol(inputs$x) == 1L) {
    return(if (settings$rounds > 0L) refine_univariate(inputs, best) else best)
  }
  exact_steps <- settings$rounds > 0L && tent_mle_applies(nrow(inputs$x), ncol(inputs$x))
  if (exact_steps) {
    exact <- valid_candidate(inputs, refine_tent(inputs, best))
    if (!is.null(exact)) {
      further <- valid_candidate(inputs, refine_tent(inputs, exact, tent_mle_settings$stall_patience))
      return(warn_exact_unconverged(if (is.null(further)) exact else further))
    }
  }
  best <- reseeding_rounds(inputs, best, settings)
  if (exact_steps) {
    exact <- valid_candidate(inputs, refine_tent(inputs, best))
    if (!is.null(exact)) {
      exact$rounds <- max(1L, best$rounds)
      best <- warn_exact_unconverged(exact)
    }
  }
  best
}

# A candidate of a round or of the exact steps, or NULL where its density
# fails the normalisation check: the fit keeps the best valid one instead
# of failing at the end for a round it did not need.
valid_candidate <- function(inputs, candidate) {
  if (is.null(candidate)) return(NULL)
  ok <- tryCatch(check_normalised(inputs$x, candidate$tri), error = function(e) FALSE)
  if (isTRUE(ok)) candidate else NULL
}

# The exact steps stopped by their cap: a warning of its own (the driver's
# max_iter is not what stopped them), which the fit does not repeat.
warn_exact_unconverged <- function(fit) {
  if (isFALSE(fit$converged)) {
    warning(sprintf(paste0("the exact steps stopped after %d steps without meeting the ",
                           "estimate's conditions; the density is normalised but its ",
                           "likelihood may lie below the estimate's"), fit$steps),
            call. = FALSE)
    fit$warned <- TRUE
  }
  fit
}

reseeding_rounds <- function(inputs, best, settings) {
  for (r in seq_len(settings$rounds)) {
    seed <- reseed_planes(inputs$x, best$tri$heights, settings$max_planes)
    if (is.null(seed)) break
    fit <- driver_fit(inputs, seed, NULL, settings)
    candidate <- valid_candidate(inputs, normalized_fit(inputs, fit, settings$gamma))
    gain <- if (is.null(candidate)) NA else candidate$mean_loglik - best$mean_loglik
    if (is.finite(gain) && gain > 0) {
      candidate$rounds <- r
      best <- candidate
    }
    if (!is.finite(gain) || gain < settings$round_gain) break
  }
  best
}

# Packed start vector from heights h at the sample points z (whitened): the
# tent of h - 0.01 |z - mean|^2, normalised, one hyperplane per simplex, the
# heaviest `max_planes` by mass. The small concave term lifts every sample
# point off the flat parts of the fitted tent, so every point is a vertex
# and the tent has pieces of every size; in whitened coordinates
# |z - mean|^2 is the squared Mahalanobis distance. The term also lowers the
# mass by a few per cent (3 % for the trees data), which the driver can
# only win back through its objective, so the tent is shifted to integrate
# to 1 first: rounds then start where the objective wants them, and in 3
# and 4 dimensions they ended higher (normal 1000 x 3: 0.0050 -> 0.0048
# below the exact estimate; USArrests 0.0018 -> 0.0010). NULL when the
# tent has no usable simplex.
reseed_planes <- function(z, heights, max_planes) {
  centred <- sweep(z, 2L, colMeans(z))
  lifted <- heights - 0.01 * rowSums(centred^2)
  simplices <- upper_simplices(z, lifted)
  mass <- log_simplex_masses(z, lifted, simplices)
  lifted <- lifted - logsumexp(mass)
  if (nrow(simplices) > max_planes) {
    simplices <- simplices[order(mass, decreasing = TRUE)[seq_len(max_planes)], , drop = FALSE]
  }
  hp <- suppressWarnings(simplex_hyperplanes(z, lifted, simplices))
  ok <- is.finite(hp$offsets) & rowSums(!is.finite(hp$normals)) == 0
  if (!any(ok)) return(NULL)
  # -log density on a simplex is a.z + b with (a, b) its hyperplane, so the
  # pieces are the model's hyperplanes as they are.
  c(hp$normals[ok, , drop = FALSE], hp$offsets[ok])
}

# The exact 1-D estimate from `best` (a normalized_fit()), kept if its
# normalised likelihood is not lower. Where the exact method could not
# meet its optimality conditions (weights 1e50 apart, say: see
# exact_univariate()) and its estimate is kept for its higher likelihood,
# the first fit's iterations and ending are what is known of how the
# density was reached.
refine_univariate <- function(inputs, best) {
  exact <- exact_univariate(inputs, best)
  if (!is.finite(exact$mean_loglik) || exact$mean_loglik < best$mean_loglik) return(best)
  if (!exact$converged) {
    exact$iterations <- best$iterations
    exact$converged <- best$converged
  }
  exact
}

# The exact 1-D estimate as a normalized_fit() (see exact_fit()). With
# `best` it starts from best's normalised heights with knots at the kinks
# of its hyperplanes; without, or where that start cannot be improved to
# the optimum (a fit whose heights differ by 1e8, from weights 1e10 apart,
# leaves Newton's method no curvature to work with), from the flat density
# on the hull, which needs no first fit (1e5 normal points: 0.6 s against
# 1 s for the first fit and 0.8 s for its normalisation). Of two runs that
# both fail, the one with the higher normalised likelihood is kept: their
# heights need not integrate to 1, so L itself does not compare them.
exact_univariate <- function(inputs, best = NULL) {
  z <- as.vector(inputs$x)
  # The sample comes sorted (prepare_sample()) and whitening keeps or
  # reverses its order.
  o <- if (!is.unsorted(z)) {
    seq_along(z)
  } else if (!is.unsorted(-z, strictly = TRUE)) {
    rev(seq_along(z))
  } else {
    order(z)
  }
  v <- z[o]
  w <- inputs$weights[o]
  m <- length(v)
  exact <- if (!is.null(best)) {
    exact_fit(univariate_mle(v, w, best$tri$heights[o], envelope_knots(v, best$planes)),
              v, o, inputs)
  }
  if (is.null(exact) || !exact$converged) {
    again <- exact_fit(univariate_mle(v, w, rep(-log(v[m] - v[1L]), m), c(1L, m)), v, o, inputs)
    if (is.null(exact) || again$converged || isTRUE(again$mean_loglik > exact$mean_loglik)) {
      exact <- again
    }
  }
  exact
}
