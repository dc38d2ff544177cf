# Re-seeding rounds. The native driver only ever removes hyperplanes: one
# that stops being the maximum anywhere loses its gradient and is pruned,
# and nothing brings it back, so a fit can end at a poor point with far
# fewer pieces than the estimate needs. A round starts the driver again from
# the pieces of the fitted density's own tent, where every sample point is a
# vertex (in large samples from planes touching the fit at points spread
# over it), so the pieces the fit lost are offered again; a round is kept only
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
# 2n simplices in 2 dimensions but 6 to 7 n in 3 and thousands in 5 or 6,
# and its heaviest few hundred then leave out pieces the estimate needs;
# more planes cost time (bench/RESULTS.md, "Exact steps"). In 2-D the
# rounds from 300 pieces stop 0.0013 short of the estimate at 2000 points,
# from 1000 within 0.0007 (bench/RESULTS.md, "Rounds and the steps' reach").
default_max_planes <- function(D, n = 0L) {
  if (D == 1L || (D == 2L && n > chained_rounds_above)) 300L
  else if (D == 2L) 1000L
  else if (D <= 5L) 1000L
  else 2000L
}

# Up to settings$rounds rounds from `best` (a normalized_fit()), stopping
# once a round gains less than settings$round_gain. Where an exact method
# applies (1-D, and tent_mle_applies()) it replaces the rounds; the steps
# always go on with more triangulations of the flat parts, since they stall
# on a tent of one plane. The rounds run only where the steps fail.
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
  polish <- settings$rounds > 0L && polish_applies(nrow(inputs$x), ncol(inputs$x))
  if (polish && ncol(inputs$x) == 3L && nrow(best$planes) >= steps_first_planes) {
    stepped <- steps_in_place_of_rounds(inputs, best)
    if (!is.null(stepped)) return(stepped)
  }
  if (polish) settings$round_gain <- max(settings$round_gain, polish_round_gain(ncol(inputs$x)))
  best <- reseeding_rounds(inputs, best, settings)
  if (exact_steps) {
    exact <- valid_candidate(inputs, refine_tent(inputs, best))
    if (!is.null(exact)) {
      exact$rounds <- max(1L, best$rounds)
      best <- warn_exact_unconverged(exact)
    }
  } else if (polish) {
    best <- polish_rounds(inputs, best)
  }
  best
}

# Beyond the exact steps' reach the rounds stop up to 0.002 short of the
# estimate in 3-D, 0.003 in 5-D and 0.0044 in 6-D; exact steps on the
# rounded points close most of that for less than the rounds' time, and a
# round gaining under polish_round_gain(D) then ends the rounds
# (bench/RESULTS.md, "Rounds and the steps' reach"). In 3-D ten steps left
# quakes 0.0013 short with the supernodal factor, thirty 0.0003.
polish_steps <- function(D) if (D == 3L) 30L else 10L
polish_round_gain <- function(D) if (D == 3L) 2e-3 else 1e-3
polish_applies <- function(n, D) (D == 3L && n <= 1000L) || (D %in% 5:6 && n <= 200L)

# There in 3-D a first fit of at least steps_first_planes planes is
# followed by steps_first capped steps in place of the rounds: from such
# fits 30 steps ended within 3e-4 of the estimate at 2-3 times less time
# with one thread; from the first fits of 1 to 12 planes (quakes, Boston)
# they ended up to 0.008 short, and there the rounds run. Steps stopped
# short of the cap by a stall leave it to the rounds too (bench/RESULTS.md,
# "Rounds and the steps' reach").
steps_first_planes <- 20L
steps_first <- 30L

steps_in_place_of_rounds <- function(inputs, best) {
  stepped <- valid_candidate(inputs, capped_steps(inputs, best, steps_first))
  if (is.null(stepped) || !(isTRUE(stepped$converged) || stepped$steps >= steps_first)) return(NULL)
  stepped$converged <- isTRUE(stepped$converged) || isTRUE(best$converged)
  stepped
}

# `best` after at most polish_steps(D) exact steps, kept where its normalised
# likelihood is higher. The steps need not end converged: the fit then
# keeps the driver's ending, and it is the estimate where they did.
polish_rounds <- function(inputs, best, steps = polish_steps(ncol(inputs$x))) {
  polished <- valid_candidate(inputs, capped_steps(inputs, best, steps))
  if (is.null(polished)) return(best)
  polished$converged <- isTRUE(polished$converged) || isTRUE(best$converged)
  polished$rounds <- best$rounds
  polished
}

# At most `steps` exact steps from `best` (refine_tent()), NULL where none
# can be taken or they gain nothing. Stopped by the cap short of the
# estimate, the steps end where their path took them, and that path turns
# on rounding; so they take it on the points and heights the optimizer
# sees (canonical_points(), on_quantum()), the same numbers for x and
# x A + b, and only the density they end at is normalised on the sample.
capped_steps <- function(inputs, best, steps) {
  capped <- tent_mle_settings
  capped$max_iter <- as.integer(steps)
  seen <- inputs
  seen$x <- grid_points(inputs)
  start <- best
  start$tri$heights <- on_quantum(best$tri$heights)
  start$mean_loglik <- -Inf
  found <- refine_tent(seen, start, settings = capped)
  if (is.null(found)) return(NULL)
  tri <- normalized_triangulation(inputs$x, found$tri$heights)
  found$tri <- tri
  found$planes <- unique(cbind(tri$normals, tri$offsets))
  found$mean_loglik <- sum(inputs$weights * tri$heights)
  if (!is.finite(found$mean_loglik) || found$mean_loglik < best$mean_loglik) return(NULL)
  found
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

# Rounds of small samples compare exact normalised likelihoods and start
# from the normalised tent, where the normalisation costs little beside the
# driver. Beyond chained_rounds_above points they chain on the driver's own
# heights and are judged by its grid estimate of the normalised likelihood,
# -lik - log(grid integral), each starting from the last round's planes
# beside tangent planes (tangent_planes(), no hull of the lifted sample);
# the exact normalisation runs once, on the last round kept, and that round
# is kept only if its normalised likelihood is above the first fit's
# (bench/RESULTS.md, "Round cost").
chained_rounds_above <- 5000L
# The chained rounds' driver runs stop at these multiples of decrease_tol,
# by dimension (2, 3, 4 and more): the rounds before the last, and the
# last. Early rounds stop before their tails, the last finishes what they
# left: with the carried pairs a quarter fewer iterations in 3-D and 4-D
# for the same gain (bench/RESULTS.md, "Round cost").
chained_tol_early <- c(1, 3, 30)
chained_tol_last <- c(1, 1, 10)
chained_tol <- function(D, r, rounds) {
  at <- min(D, 4L) - 1L
  if (r < rounds) chained_tol_early[at] else chained_tol_last[at]
}

reseeding_rounds <- function(inputs, best, settings) {
  if (nrow(inputs$x) > chained_rounds_above) chained_rounds(inputs, best, settings)
  else normalised_rounds(inputs, best, settings)
}

normalised_rounds <- function(inputs, best, settings) {
  for (r in seq_len(settings$rounds)) {
    seed <- reseed_planes(grid_points(inputs), on_quantum(best$tri$heights), settings$max_planes)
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

# Normalised heights, like the points, differ between units by rounding;
# the optimizer sees them rounded (see canonical_points()).
on_quantum <- function(h) round(h / whitened_quantum) * whitened_quantum

# A chained round is kept only where its grid estimate gains at least
# round_gain: a smaller gain is within the grid's error of the exact one,
# while its added pieces make the exact normalisation at the end slower
# (at 1e5 x 2 a second round of 4e-5 doubled it; bench/RESULTS.md, "Round
# cost").
chained_rounds <- function(inputs, best, settings) {
  round_settings <- settings
  # In 3-D and more the driver works on active lists from its first
  # iteration: the start's many planes go within a few dozen iterations,
  # each a full objective evaluation without them. Half the rounds' time in
  # 3-D; in 2-D the rounds ended slower (bench/RESULTS.md, "Round cost").
  round_settings$early_lists <- ncol(inputs$x) >= 3L
  lead <- list(heights = if (is.null(best$grid_heights)) best$tri$heights else best$grid_heights,
               planes = best$planes, grid = best$grid_loglik, fit = NULL, round = 0L,
               history = best$history)
  for (r in seq_len(settings$rounds)) {
    seed <- tangent_planes(grid_points(inputs), lead$planes, lead$heights, settings$max_planes)
    history <- if (carries_pairs(inputs, settings)) {
      carried_history(lead$history, length(seed) / (ncol(inputs$x) + 1L))
    }
    round_settings$decrease_tol <- chained_tol(ncol(inputs$x), r, settings$rounds) *
      settings$decrease_tol
    fit <- driver_fit(inputs, join_planes(seed, lead$planes), NULL, round_settings, history)
    gain <- grid_loglik(fit) - lead$grid
    if (!is.finite(gain) || gain <= 0 || gain < settings$round_gain) break
    lead <- list(heights = fit$heights, planes = fit$planes, grid = grid_loglik(fit), fit = fit,
                 round = r, history = fit$history)
  }
  if (is.null(lead$fit)) return(best)
  candidate <- valid_candidate(inputs, normalized_fit(inputs, lead$fit, settings$gamma))
  if (is.null(candidate) || !(candidate$mean_loglik > best$mean_loglik)) return(best)
  candidate$rounds <- lead$round
  candidate
}

# A chained round starts from the last round's planes (after the new
# ones), so the L-BFGS pairs of that round's end still describe them: the
# round carries them, the new planes at zero curvature in every pair. In
# 2-D carried rounds converged in 50 iterations for half the gain, and
# more rounds followed (bench/RESULTS.md, "Round cost").
carry_pairs <- TRUE
carries_pairs <- function(inputs, settings) {
  carry_pairs && settings$rounds > 0L && ncol(inputs$x) >= 3L &&
    nrow(inputs$x) > chained_rounds_above
}

# No pairs: asks a fit for its own last pairs only.
no_pairs <- function() list(S = double(0), Y = double(0), sy = double(0), K = 0L, first = 0L)

# A fit's last pairs (run_fit()'s `history`) for a start whose planes
# first + 1, first + 2, ... are that fit's planes, in its order.
carried_history <- function(history, first) {
  if (is.null(history)) return(no_pairs())
  list(S = history$S, Y = history$Y, sy = history$sy, K = history$K, first = as.integer(first))
}

# Packed start vector of tangent planes of phi + reseed_bend |z - mean|^2,
# phi = -heights the fit's convex piecewise-linear function (rows (a, b) of
# `planes`), at `max_planes` sample points at evenly spaced ranks of their
# heights (ties in the points' order): each is its piece's plane plus the
# bend's gradient, below phi + bend and touching it there. No hull of the
# lifted sample, and beyond chained_rounds_above points as much gain as
# the tent's pieces (bench/RESULTS.md, "Round cost").
tangent_planes <- function(z, planes, heights, max_planes) {
  D <- ncol(z)
  at <- order(heights)[unique(round(seq(1, nrow(z), length.out = min(nrow(z), max_planes))))]
  p <- z[at, , drop = FALSE]
  piece <- max.col(p %*% t(planes[, seq_len(D), drop = FALSE]) +
                     rep(planes[, D + 1L], each = length(at)), ties.method = "first")
  centred <- sweep(p, 2L, colMeans(z))
  normals <- planes[piece, seq_len(D), drop = FALSE] + 2 * reseed_bend * centred
  phi <- -heights[at] + reseed_bend * rowSums(centred^2)
  c(normals, phi - rowSums(normals * p))
}

# Packed start vectors (K rows (a_k, b_k), stored column by column) and
# plane matrices as one packed start vector.
join_planes <- function(packed, planes) {
  as.vector(rbind(matrix(packed, ncol = ncol(planes)), planes))
}

# Packed start vector from heights h at the sample points z (whitened): the
# tent of h - reseed_bend |z - mean|^2, shifted to integrate to 1, one
# hyperplane per simplex, the heaviest `max_planes`. The concave term makes
# every point a vertex, so the tent has pieces of every size
# (bench/RESULTS.md, "Exact steps"). NULL when no simplex is usable.
reseed_bend <- 0.01

reseed_planes <- function(z, heights, max_planes) {
  centred <- sweep(z, 2L, colMeans(z))
  lifted <- heights - reseed_bend * rowSums(centred^2)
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
# the optimum (heights 1e8 apart leave Newton's method no curvature to work
# with), from the flat density on the hull, which needs no first fit and
# costs less than one (bench/RESULTS.md, "Exact steps"). Of two runs that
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
