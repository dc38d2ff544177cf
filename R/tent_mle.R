# The exact estimate for samples of up to a few hundred points in two to
# four dimensions: the heights y minimising the convex
#   sigma(y) = -sum_i w_i y_i + integral of the tent exp(hbar_y)
# (Cule, Samworth and Stewart 2010). On a fixed triangulation sigma is
# smooth (simplex masses as divided differences of exp), so each step is
# Newton's step restricted to heights that keep the triangulation concave,
# and a line search on sigma retriangulates. For small samples this reaches
# the estimate sooner than the grid fit's rounds.

# Where the exact steps replace the rounds: the limits are where they
# stopped beating the rounds in time or the rounds still end within 0.001
# of the estimate (bench/RESULTS.md, "Rounds and the steps' reach").
tent_mle_applies <- function(n, D) (D == 2L && n <= 500L) || (D == 3L && n <= 500L) || (D == 4L && n <= 150L)

# Settings of the exact steps: `tol` on a step's predicted decrease ends a
# triangulation, `patience` (`stall_patience` after a stall) such steps end
# the search; `stuck` is that bound for steps sigma cannot follow. `window`
# steps gaining less than `pace` in all also end it: light points' heights
# can fall without end while the likelihood no longer moves. Weights
# spread over more than `light` get doubled full steps and the tighter
# `step_tol`; in three and four dimensions full steps are doubled up to
# `doublings` times. Each step's first solve keeps the folds within reach
# of `screen` times the last step's size (bench/RESULTS.md, "Exact steps").
tent_mle_settings <- list(max_iter = 200L, tol = 1e-10, patience = 3L, stall_patience = 16L,
                          lift = 1e-7, step_iter = 100L, stuck = 1e-8, window = 20L, pace = 1e-8,
                          light = 100, step_tol = c(even = 1e-9, light = 1e-12), doublings = 8L,
                          screen = 0.5)

# The exact estimate's heights from start heights y (whitened z, weights w
# summing to 1) and a triangulation of their tent (`simplices`, for
# normalized_triangulation()), or NULL where a step cannot be computed. At
# a stop the flat parts' gradients span sigma's subdifferential, so their
# least-norm point (Wolfe's method) gives a descending step or certifies
# the estimate.
# `resume`: an earlier stall's gathered gradients, to go on from.
tent_mle <- function(z, w, y, settings = tent_mle_settings, patience = settings$patience,
                     resume = NULL) {
  # Every hull below is of this sample's points, lifted.
  volume <- points_hull_volume(z)
  current <- tent_objective(z, w, y, volume)
  small <- 0L
  lifting <- NULL
  gathered <- NULL
  if (!is.null(resume) && resume$small < patience) {
    small <- resume$small
    gathered <- resume$gathered
    lifting <- least_norm_combination(gathered)
  }
  gains <- numeric(settings$max_iter)
  regained <- 0
  light <- max(w) > settings$light * min(w)
  doublings <- if (light) 6L else if (ncol(z) >= 3L) settings$doublings else 0L
  step_tol <- settings$step_tol[[if (light) "light" else "even"]]
  screen <- Inf
  for (it in seq_len(settings$max_iter)) {
    y <- current$heights
    # Lifted by the last step's gradient, a taken step's too: after a taken
    # step the plain triangulation of the flat parts gave a step that gained
    # next to nothing (bench/RESULTS.md, "Exact steps").
    simplices <- prebuilt_refinement(current, lifting, settings$lift)
    if (is.null(simplices)) simplices <- flat_refinement(z, y, lifting, settings$lift, volume)
    step <- tryCatch(constrained_newton_step(z, w, y, simplices, step_tol, screen),
                     error = function(e) NULL)
    if (is.null(step)) return(NULL)
    lifting <- step$gradient
    screen <- settings$screen * max(abs(step$direction), 1e-300)
    trial <- if (step$decrease >= settings$tol) {
      armijo_search(z, w, y, step, current$value, volume, doublings, settings$lift)
    }
    if (!is.null(trial)) {
      gains[it] <- current$value - trial$value
      # After a stall the count of small steps restarts only once the gains
      # since then reach `pace`: single gains far below it came one in a
      # few steps and each restarted the count (bench/RESULTS.md, "Exact
      # steps").
      regained <- regained + gains[it]
      if (small == 0L || regained >= settings$pace) {
        gathered <- NULL
        small <- 0L
        regained <- 0
      }
      current <- trial
      if (it >= settings$window && sum(gains[it - seq_len(settings$window) + 1L]) < settings$pace) {
        return(list(heights = current$heights, iterations = it, converged = TRUE,
                    simplices = current$simplices))
      }
      next
    }
    # No trial lowers sigma in double precision: a step predicted to gain
    # next to nothing counts as one that gains nothing; after a larger one
    # the next step would be the same, so the search ends unconverged.
    if (step$decrease >= settings$stuck) {
      return(list(heights = y, iterations = it, converged = FALSE, simplices = current$simplices))
    }
    small <- small + 1L
    gathered <- rbind(gathered, step$gradient)
    if (small >= patience) {
      return(list(heights = y, iterations = it, converged = TRUE,
                  stall = list(small = small, gathered = gathered), simplices = current$simplices))
    }
    if (small >= settings$patience) lifting <- least_norm_combination(gathered)
  }
  list(heights = current$heights, iterations = settings$max_iter, converged = FALSE,
       simplices = current$simplices)
}

# The point of least Euclidean norm in the convex hull of the rows of G, by
# Wolfe's method: a corral S of rows whose affine hull's least-norm point
# lies inside their hull; each major step adds the row most opposite to
# the current point, each minor step walks back to the corral's boundary
# and drops a row. Every step lowers the norm strictly, so no corral
# repeats; the counts below only guard against rounding.
least_norm_combination <- function(G, tol = 1e-12, max_steps = 50L * nrow(G)) {
  scale <- max(rowSums(G^2))
  if (!(scale > 0)) return(G[1L, ])
  corral <- which.min(rowSums(G^2))
  lambda <- 1
  x <- G[corral, ]
  for (major in seq_len(max_steps)) {
    j <- which.min(G %*% x)
    if (sum(x^2) - sum(G[j, ] * x) <= tol * scale || j %in% corral) break
    corral <- c(corral, j)
    lambda <- c(lambda, 0)
    for (minor in seq_len(length(corral))) {
      mu <- affine_least_norm(G[corral, , drop = FALSE])
      if (all(mu > tol)) {
        lambda <- mu
        break
      }
      out <- mu <= tol
      theta <- min(lambda[out] / (lambda[out] - mu[out]))
      lambda <- lambda + theta * (mu - lambda)
      keep <- lambda > tol
      corral <- corral[keep]
      lambda <- lambda[keep] / sum(lambda[keep])
    }
    x <- as.vector(lambda %*% G[corral, , drop = FALSE])
  }
  x
}

# Weights mu (summing to 1) of the least-norm point of the affine hull of
# the rows of P: the Lagrange system of min |mu P|^2 with sum(mu) = 1,
# solved through the pseudo-inverse since the rows may be dependent.
affine_least_norm <- function(P) {
  k <- nrow(P)
  s <- svd(rbind(cbind(tcrossprod(P), 1), c(rep(1, k), 0)))
  inverse <- ifelse(s$d > 1e-14 * s$d[1L], 1 / s$d, 0)
  as.vector(s$v %*% (inverse * s$u[k + 1L, ]))[seq_len(k)]
}

# sigma at heights y on their upper hull, with every point that is no
# vertex raised onto the tent (natively, see tentSigma): a point below the
# tent only adds -w_i y_i, so raising it lowers sigma and leaves the tent
# as it is. `volume`: that of the hull of z; `simplices`: the hull's, if
# built, returned with the value and the raised heights.
tent_objective <- function(z, w, y, volume, simplices = upper_simplices(z, y, hull_volume = volume)) {
  storage.mode(simplices) <- "integer"
  c(.Call(C_tent_sigma, z, w, as.double(y), simplices), list(simplices = simplices))
}

# A triangulation of the tent with every point as a vertex where it can
# be: the upper hull of y - lift * (q + G), with q(z) = |z - mean|^2 and G
# the last gradient of sigma scaled to a largest entry of 1. A flat part of
# the tent would take any triangulation of its points, and the heights can
# then only bend it along the ridges of the one chosen: the convex q makes
# every point of a flat part a vertex, and the gradient chooses the ridges
# sigma wants to fold along (a step along -G bends the flat parts exactly
# where lifting by -G makes the hull fold). lift is far below the folds
# that matter.
flat_refinement <- function(z, y, gradient, lift, volume) {
  upper_simplices(z, flat_refinement_heights(z, y, gradient, lift), hull_volume = volume)
}

flat_refinement_heights <- function(z, y, gradient, lift) {
  centred <- sweep(z, 2L, colMeans(z))
  bend <- 1e-3 * rowSums(centred^2)
  if (!is.null(gradient) && max(abs(gradient)) > 0) bend <- bend + gradient / max(abs(gradient))
  # Qhull sees the heights scaled to a largest deviation of 1.
  y - lift * max(1, abs(y - mean(y))) * bend
}

# Newton's step d for sigma on a triangulation (every point a vertex, or
# tied to the simplex that holds it): minimises g.d + d'Hd/2 subject to
# every interior ridge's fold staying concave, fold(y + d) <= 0, natively
# (a bounded interior-point method on the sparse Hessian, to `tolerance`
# in its scaled residuals). NULL where the step cannot be computed.
# `decrease`: -g.d, the model's predicted first-order decrease. `screen`:
# the first solve's fold reach (Inf: every fold), the same step.
constrained_newton_step <- function(z, w, y, simplices,
                                    tolerance = tent_mle_settings$step_tol[["light"]],
                                    screen = Inf) {
  rows <- step_rows(z, y, simplices)
  if (is.null(rows)) return(NULL)
  storage.mode(simplices) <- "integer"
  step <- .Call(C_tent_constrained_step, z, w, y, simplices, rows$tie_index, rows$tie_coef,
                rows$fold_index, rows$fold_coef, pmax(-rows$fold, 0),
                c(tent_mle_settings$step_iter, tolerance, screen))
  if (identical(step$status, "interrupted")) signal_interrupt()
  if (identical(step$status, "failed") || !all(is.finite(step$direction))) return(NULL)
  step$simplices <- simplices
  step$rows <- rows
  step
}

# Whether the triangulation of a step is still the upper hull's at heights
# h: every interior ridge concave and every point that is no vertex on or
# below the tent, to `tol` times the heights' spread. A concave tent over
# a triangulation of a convex domain is the least concave majorant of its
# vertices, so sigma there needs no hull.
keeps_triangulation <- function(rows, h, tol = 1e-12) {
  above <- function(index, coef) {
    if (!nrow(index)) return(-Inf)
    max(rowSums(coef * matrix(h[index], nrow(index))))
  }
  max(above(rows$fold_index, rows$fold_coef), above(rows$tie_index, rows$tie_coef)) <=
    tol * max(1, abs(h - mean(h)))
}

# What a step needs from a triangulation, natively (see tentStepRows):
# `neighbours` (NA on the boundary); per interior ridge its `fold`, the
# height of the far vertex e above the plane of the first simplex, which is
# <= 0 exactly where the tent is concave across it, and the fold as a
# linear function of the heights, `fold_index` (e, then the first simplex's
# vertices) times `fold_coef` (1, -lambda); per point that is no vertex the
# tie d_i = sum_j lambda_j d_j to the simplex holding it, `tie_index` (i,
# then those vertices) times `tie_coef` (1, -lambda). NULL where a point
# lies in no simplex of finite coordinates.
step_rows <- function(z, y, simplices) {
  storage.mode(simplices) <- "integer"
  .Call(C_tent_step_rows, z, as.double(y), simplices)
}

# Gradient and Hessian of sigma in y on a fixed triangulation, from the
# native masses' derivatives (the Hessian dense: for checks on small
# samples; the steps assemble it sparse).
tent_model <- function(z, w, y, simplices) {
  n <- length(y)
  D1 <- ncol(simplices)
  pairs <- which(upper.tri(diag(D1), diag = TRUE), arr.ind = TRUE)
  pairs <- pairs[order(pairs[, 1L], pairs[, 2L]), , drop = FALSE]
  terms <- simplex_mass_terms(z, y, simplices, derivatives = TRUE)
  sums <- rowsum(as.vector(terms$gradient), as.vector(simplices))
  gradient <- -w
  gradient[as.integer(rownames(sums))] <- gradient[as.integer(rownames(sums))] + sums[, 1L]
  hessian <- matrix(0, n, n)
  for (p in seq_len(nrow(pairs))) {
    a <- simplices[, pairs[p, 1L]]
    b <- simplices[, pairs[p, 2L]]
    for (s in seq_along(a)) {
      hessian[a[s], b[s]] <- hessian[a[s], b[s]] + terms$hessian[s, p]
      if (a[s] != b[s]) hessian[b[s], a[s]] <- hessian[b[s], a[s]] + terms$hessian[s, p]
    }
  }
  list(gradient = gradient, hessian = hessian)
}

# The masses of the simplices of heights y at the points z, with their
# derivatives in the heights (see the native kernel's header) when asked.
simplex_mass_terms <- function(z, y, simplices, derivatives = FALSE) {
  storage.mode(simplices) <- "integer"
  .Call(C_tent_mass_terms, z, as.double(y), simplices, derivatives)
}

# Backtracking from the full step until sigma falls by at least 1e-4 of
# the predicted decrease; NULL when no step of 2^-30 or more does. A full
# step that gains is doubled up to `doublings` times while sigma keeps
# falling: beyond the full step the triangulation may change, but sigma is
# evaluated exactly. Points that weigh next to nothing need it: their mass
# share falls like a power of their height, so Newton's steps only take a
# fixed fraction of the way down; elsewhere the extra hulls cost a third
# of the time (bench/RESULTS.md, "Exact steps").
armijo_search <- function(z, w, y, step, value, volume, doublings = 0L,
                          lift = tent_mle_settings$lift) {
  # A trial where the step's triangulation stays the upper hull's takes
  # sigma on it; the others' hulls are built in parallel batches, tried in
  # the serial order, so the search picks the same step whatever the team.
  # In 2-D every taken trial measured raised points, so the next step's
  # refinement is built ahead in three and more dimensions only
  # (bench/RESULTS.md, "Threads: a blocking pool").
  refine <- if (ncol(z) >= 3L) list(gradient = step$gradient, lift = lift)
  hulls <- step_hulls(z, y, step$direction, volume, doublings, refine = refine)
  objective <- function(k) {
    heights <- y + 2^k * step$direction
    if (all(is.finite(heights)) && keeps_triangulation(step$rows, heights)) {
      return(tent_objective(z, w, heights, volume, step$simplices))
    }
    simplices <- hulls$at(k)
    # A hull that failed is built again alone, to fail as it would have.
    trial <- if (is.null(simplices)) {
      tent_objective(z, w, heights, volume)
    } else {
      tent_objective(z, w, heights, volume, simplices)
    }
    trial$refinement <- hulls$refinement(k)
    trial
  }
  k <- 0L
  while (k >= -30L) {
    trial <- objective(k)
    if (trial$value <= value - 1e-4 * 2^k * step$decrease && trial$value < value) break
    k <- k - 1L
  }
  if (k < -30L) return(NULL)
  if (k < 0L) return(trial)
  for (k in seq_len(doublings)) {
    if (!all(is.finite(y + 2^k * step$direction))) break
    further <- tryCatch(objective(k), error = function(e) NULL)
    if (is.null(further) || !isTRUE(further$value < trial$value)) break
    trial <- further
  }
  trial
}

# The next step's flat refinement where the line search built it ahead
# (`trial$refinement`) for the trial's very heights, `gradient` and `lift`:
# the same hull flat_refinement() would build; else NULL.
prebuilt_refinement <- function(trial, gradient, lift) {
  r <- trial$refinement
  if (!is.null(r) && identical(r$heights, trial$heights) && identical(r$gradient, gradient) &&
      identical(r$lift, lift)) {
    r$simplices
  }
}

# The hulls of y + 2^k d for the line search's exponents k (doublings up to
# `doublings`, halvings down to -30), built when first asked for in
# batches on the hull team: at(k) gives k's simplices (NULL where the hull
# failed or the heights are not finite), building k and the next exponents
# the search would try after it first where they are not built yet. Most
# searches end at the full step, or, with doublings, try its first
# doubling and end there; one that goes on mostly goes far (to 2^-30 where
# sigma cannot fall). So the first batch is k = 0 (and 1 with doublings),
# each later one twice as wide (bench/RESULTS.md, "Threads: a blocking pool").

# With `refine` (list(gradient, lift)) and a thread to spare, the first
# batch also builds the flat refinement of its first trial's heights, which
# the next step needs where that trial is taken and raises no point
# (refinement(k): list(heights, gradient, lift, simplices) or NULL).
step_hulls <- function(z, y, d, volume, doublings, refine = NULL) {
  slot <- function(k) k + 31L
  built <- vector("list", 31L + doublings)
  refined <- vector("list", 31L + doublings)
  tried <- logical(31L + doublings)
  batches <- 0L
  build <- function(ks, spare) {
    ks <- ks[!tried[slot(ks)]]
    if (!length(ks)) return(invisible())
    heights <- vapply(ks, function(k) y + 2^k * d, numeric(length(y)))
    finite <- apply(heights, 2L, function(h) all(is.finite(h)))
    tried[slot(ks)] <<- TRUE
    refining <- spare && finite[[1L]]
    if (any(finite)) {
      columns <- heights[, finite, drop = FALSE]
      if (refining) {
        columns <- cbind(columns, flat_refinement_heights(z, heights[, 1L], refine$gradient,
                                                          refine$lift))
      }
      hulls <- upper_simplices_batch(z, columns, hull_volume = volume)
      built[slot(ks[finite])] <<- lapply(hulls[seq_len(sum(finite))], function(h) h$simplices)
      last <- hulls[[length(hulls)]]
      if (refining && !is.null(last)) {
        refined[[slot(ks[[1L]])]] <<- c(refine, list(heights = heights[, 1L],
                                                     simplices = last$simplices))
      }
    }
  }
  at <- function(k) {
    if (!tried[slot(k)]) {
      up <- k > 0L || (k == 0L && doublings > 0L)
      left <- if (up) doublings - k + 1L else k + 31L
      wanted <- min(left, (if (up) 2L else 1L) * 2L^batches)
      spare <- batches == 0L && !is.null(refine)
      team <- .Call(C_quimbrel_hull_team, as.integer(wanted + spare))
      # The refinement takes a thread only beside a trial's hull.
      spare <- spare && team > 1L
      ahead <- seq_len(min(wanted, team - spare)) - 1L
      batches <<- batches + 1L
      build(if (up) k + ahead else k - ahead, spare)
    }
    built[[slot(k)]]
  }
  list(at = at, refinement = function(k) refined[[slot(k)]])
}

# The exact estimate in two to four dimensions without a first fit: the
# steps from the weighted Gaussian's log-density at the points (a concave
# quadratic, so every point starts as a vertex), as a normalized_fit() whose
# iterations are the steps; NULL where the grid fit is still wanted (the
# quick fit, samples beyond the steps, weights spread over more than
# `light`, whose steps were tuned from a first fit) or where the steps fail
# or stop unconverged. The first fit costs more than the steps it saves at
# every size the steps reach (bench/RESULTS.md, "Exact steps" and "Rounds
# and the steps' reach").
tent_without_grid <- function(inputs, settings) {
  z <- inputs$x
  w <- inputs$weights
  if (settings$rounds == 0L || !tent_mle_applies(nrow(z), ncol(z)) ||
      max(w) > tent_mle_settings$light * min(w)) {
    return(NULL)
  }
  start <- list(tri = list(heights = gaussian_heights(z, w)), mean_loglik = -Inf)
  exact <- valid_candidate(inputs, refine_tent(inputs, start))
  if (is.null(exact) || !isTRUE(exact$converged)) return(NULL)
  further <- valid_candidate(inputs, refine_tent(inputs, exact, second_pass_patience(nrow(z))))
  if (!is.null(further)) {
    further$steps <- exact$steps + further$steps
    exact <- further
  }
  exact$iterations <- exact$steps
  warn_exact_unconverged(exact)
}

# Patience of the second search from the Gaussian start's stall: samples
# of a few dozen points gained up to 6e-4 from its 16th small step, those
# of over 100 points nothing after the 6th; weights far apart (steps from
# the first fit) keep 16 (bench/RESULTS.md, "Rounds and the steps' reach").
second_pass_patience <- function(n) if (n > 100L) 6L else tent_mle_settings$stall_patience

# The log-density of the Gaussian with the weighted mean and covariance of
# z at its rows.
gaussian_heights <- function(z, w) {
  g <- weighted_gaussian(z, w)
  -0.5 * rowSums((g$centred %*% g$precision) * g$centred) - g$log_norm
}

# The exact estimate from `best` (a normalized_fit()) as a normalized_fit(),
# or NULL where the steps fail or do not reach a higher likelihood. Its
# iterations are the first fit's; it converged where the steps did (then
# it is the estimate, however far the first fit got): steps stopped by
# their cap leave it unconverged, whatever the first fit did.
#
# A further search from a fit these steps ended by their patience rule
# (`best$tent_stall`) goes on from the gradients that search gathered.
refine_tent <- function(inputs, best, patience = tent_mle_settings$patience,
                        settings = tent_mle_settings) {
  found <- tent_mle(inputs$x, inputs$weights, best$tri$heights, settings, patience = patience,
                    resume = best$tent_stall)
  if (is.null(found)) return(NULL)
  # The steps' last triangulation is one of the upper hull at their heights.
  tri <- normalized_triangulation(inputs$x, found$heights, simplices = found$simplices)
  fit <- list(planes = unique(cbind(tri$normals, tri$offsets)), tri = tri,
              mean_loglik = sum(inputs$weights * tri$heights),
              iterations = best$iterations, converged = found$converged,
              status = best$status, driver_timings = best$driver_timings,
              steps = found$iterations, rounds = 1L, tent_stall = found$stall)
  if (!is.finite(fit$mean_loglik) || fit$mean_loglik < best$mean_loglik) return(NULL)
  fit
}
