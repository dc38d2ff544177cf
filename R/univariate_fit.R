# The exact log-concave maximum likelihood estimate in one dimension: the
# concave piecewise linear log-density with knots at sample points that
# maximises L(y) = sum_i w_i y_i - integral of exp(phi); at the maximum the
# integral is 1. Active-set method over the knots (Duembgen, Huesler and
# Rufibach 2007): Newton on a fixed knot set (tridiagonal Hessian), knots
# dropped where the step would break concavity, and added where the
# directional derivative int_{v_1}^t (F_fit - F_emp) is positive, until
# the KKT conditions (that integral <= 0 everywhere) hold.

# Thresholds of the method, all at the scale of rounding:
# - a segment's knot shares come from prefix sums when each is at least
#   `share_margin` times their rounding error (else point by point);
# - below a predicted Newton gain of `near_maximum_gain` the full step is
#   taken, and the fixed-knot maximum counts as reached;
# - near the maximum L may fall by `level_slack` (relative) to rounding;
# - a kink within `kink_zero` (relative) of 0 is 0, and a rise of L of at
#   most `no_gain` is none.
share_margin <- 1e10
near_maximum_gain <- 1e-10
level_slack <- 1e-12
kink_zero <- 1e-14
no_gain <- 1e-15

# J_pq(a, b) = int_0^1 (1 - r)^p r^q exp((1 - r) a + r b) dr for all pairs
# (a_j, b_j) at once, for the names in `which` (j00, j10, ...): divided
# differences of exp with repeated nodes, from the library.
exp_moments <- function(a, b, which = moment_names) {
  j <- .Call(C_quimbrel_exp_moments, as.double(a), as.double(b),
             match(which, moment_names) - 1L)
  stats::setNames(lapply(seq_along(which), function(c) j[, c]), which)
}

moment_names <- c("j00", "j10", "j01", "j20", "j11", "j02")

# The fixed-knot problem: knots (increasing indices into v, first 1, last
# m), the widths between consecutive knots, and the weights W_a the knot
# heights carry, sum_i w_i y_i = sum_a W_a eta_a for y linear between knots
# (a point between knots a and a + 1 gives its weight to both in
# proportion to its nearness). `sums` (prefix_sums()) makes this O(knots)
# where it is accurate: a segment's weight and first moment are
# differences of prefix sums.
knot_problem <- function(v, w, knots, sums) {
  K <- length(knots)
  m <- length(v)
  left <- knots[-K]
  right <- knots[-1L]
  width <- v[right] - v[left]
  # Points left .. right - 1 belong to a segment (the last point to the
  # last one, with lambda = 1); they give the left knot w (1 - lambda) and
  # the right one w lambda, lambda = (v - v_left) / width.
  mass <- sums$w[right] - sums$w[left]
  shared <- (sums$wv[right] - sums$wv[left] - (v[left] - v[1L]) * mass) / width
  to_left <- mass - shared
  # The differences lose about eps of the weight (which sums to 1) and
  # eps |v_m - v_1| of the moment, which is divided by the width: nothing
  # much for segments of some weight and width, everything for weights of
  # 1e-20 beside a point that carries the rest (whose heights are then
  # 1e18 apart, so that even these errors move L) or for widths of 1e-12.
  # Segments whose share for either knot is not share_margin times its
  # error are summed point by point instead, from terms of one sign.
  error <- .Machine$double.eps * (1 + 2 * (v[m] - v[1L]) / width)
  direct <- which(pmin(shared, to_left) < share_margin * error)
  if (length(direct)) {
    count <- right[direct] - left[direct]
    at <- sequence(count, from = left[direct])
    owner <- rep(direct, count)
    lambda <- (v[at] - v[left[owner]]) / width[owner]
    parts <- rowsum(cbind(w[at] * (1 - lambda), w[at] * lambda), owner, reorder = TRUE)
    to_left[direct] <- parts[, 1L]
    shared[direct] <- parts[, 2L]
  }
  W <- c(to_left, 0) + c(0, shared)
  W[K] <- W[K] + w[m]
  list(knots = knots, width = width, W = W)
}

# Prefix sums of the weights and of w (v - v_1), the first entry 0.
prefix_sums <- function(v, w) {
  list(w = c(0, cumsum(w)), wv = c(0, cumsum(w * (v - v[1L]))))
}

knot_objective <- function(eta, prob) {
  K <- length(eta)
  sum(prob$W * eta) - sum(prob$width * exp_moments(eta[-K], eta[-1L], "j00")$j00)
}

# L at eta with every moment of its segments, which Newton's step from eta
# needs: a trial point that is taken brings the moments of the next step.
knot_state <- function(eta, prob) {
  K <- length(eta)
  m <- exp_moments(eta[-K], eta[-1L])
  list(eta = eta, m = m, value = sum(prob$W * eta) - sum(prob$width * m$j00))
}

# Newton's method with step halving for the fixed-knot problem from eta.
# Stops when the Newton decrement g'H^-1 g / 2 (the predicted gain) is
# below `gain_tol`, when no halved step raises L (the maximum to rounding),
# or after max_steps. L does not fall: a step is taken only if it raises L,
# or, near the maximum, if it keeps L to rounding. Returns the heights, L
# there and the last predicted gain: at most gain_tol or near_maximum_gain
# when the maximum was reached, larger when L stopped rising before (heights
# so far apart that L is flat to rounding along Newton's direction).
knot_newton <- function(eta, prob, gain_tol = 1e-18, max_steps = 100L) {
  at <- knot_state(eta, prob)
  # The highest L seen: steps near the maximum are compared with it, so a
  # run of steps each within rounding cannot drift down.
  best <- at$value
  h <- prob$width
  for (step in seq_len(max_steps)) {
    m <- at$m
    grad <- prob$W - c(h * m$j10, 0) - c(0, h * m$j01)
    diag <- c(h * m$j20, 0) + c(0, h * m$j02)
    dir <- solve_tridiagonal(diag, h * m$j11, grad)
    gain <- sum(grad * dir) / 2
    if (!all(is.finite(dir)) || gain < 0) {
      # The Hessian is positive definite in exact arithmetic; where rounding
      # spoils it (widths of 1e-12 beside widths of 1), fall back to the
      # gradient, scaled by the diagonal.
      dir <- grad / pmax(diag, .Machine$double.xmin)
      gain <- sum(grad * dir) / 2
    }
    if (!is.finite(gain) || gain <= gain_tol) break
    # So close to the maximum that L changes by little more than its
    # rounding, the quadratic model is accurate and the full step is taken
    # as it is: it brings the gradient (the integral's distance from 1
    # among it) from about 1e-8 down to rounding, which comparisons of L
    # could not resolve.
    if (gain < near_maximum_gain) {
      trial <- knot_state(at$eta + dir, prob)
      if (!is.finite(trial$value) || trial$value < best - level_slack * (1 + abs(best))) break
      at <- trial
      best <- max(best, trial$value)
      next
    }
    improved <- FALSE
    s <- 1
    for (halving in 0:60) {
      trial <- knot_state(at$eta + s * dir, prob)
      if (is.finite(trial$value) && trial$value > best) {
        improved <- TRUE
        break
      }
      s <- s / 2
    }
    if (!improved) break
    at <- trial
    best <- trial$value
  }
  list(eta = at$eta, value = at$value, gain = if (is.finite(gain)) gain else Inf)
}

# Solves the symmetric tridiagonal system with diagonal `d`, off-diagonal
# `e` and right-hand side `b` (Thomas' algorithm; the matrix is positive
# definite, so no pivoting is needed). NaN where a pivot vanishes.
solve_tridiagonal <- function(d, e, b) {
  n <- length(d)
  if (n == 1L) return(if (is.finite(d) && d > 0) b / d else NaN)
  cp <- numeric(n - 1L)
  dp <- numeric(n)
  piv <- d[1L]
  if (!(is.finite(piv) && piv > 0)) return(rep(NaN, n))
  cp[1L] <- e[1L] / piv
  dp[1L] <- b[1L] / piv
  for (i in 2:n) {
    piv <- d[i] - e[i - 1L] * cp[i - 1L]
    if (!(is.finite(piv) && piv > 0)) return(rep(NaN, n))
    if (i < n) cp[i] <- e[i] / piv
    dp[i] <- (b[i] - e[i - 1L] * dp[i - 1L]) / piv
  }
  x <- dp
  for (i in (n - 1L):1L) x[i] <- dp[i] - cp[i] * x[i + 1L]
  x
}

# Slope decreases at the interior knots: phi is concave exactly when all
# are non-negative.
knot_kinks <- function(eta, width) {
  K <- length(eta)
  s <- (eta[-1L] - eta[-K]) / width
  s[-(K - 1L)] - s[-1L]
}

# Heights at every point of v of phi linear between the knots: the points
# knots[j] to knots[j + 1] - 1 (and the last point) lie on piece j, and
# the knots keep their heights exactly.
interpolate_knots <- function(v, eta, knots) {
  K <- length(knots)
  piece <- c(rep.int(seq_len(K - 1L), knots[-1L] - knots[-K]), K - 1L)
  slope <- (eta[-1L] - eta[-K]) / (v[knots[-1L]] - v[knots[-K]])
  y <- eta[piece] + slope[piece] * (v - v[knots[piece]])
  y[knots] <- eta
  y
}

# The distinct values of the indices i (from 1 to m), increasing: a mask
# rather than a sort, which costs more in R for a handful of knots.
index_set <- function(i, m) {
  mask <- logical(m)
  mask[i] <- TRUE
  which(mask)
}

# d(v_i) = int_{v_1}^{v_i} (F_fit - F_emp) dx at every point, from
# cumulative sums over the intervals: on [v_j, v_{j+1}] (width h) F_emp is
# its value at v_j and int (F_fit - F_fit(v_j)) = h^2 J10(y_j, y_{j+1}).
kink_derivatives <- function(v, w, y) {
  m <- length(v)
  h <- v[-1L] - v[-m]
  mom <- exp_moments(y[-m], y[-1L], c("j00", "j10"))
  fit_cdf <- c(0, cumsum(h * mom$j00))[-m]
  emp_cdf <- cumsum(w)[-m]
  c(0, cumsum((fit_cdf - emp_cdf) * h + h^2 * mom$j10))
}

# The exact estimate from concave heights y at sorted distinct points v
# (weights w, sum 1) and a starting knot set (increasing indices, first 1,
# last m; the start should be linear between them, as it is interpolated
# there). Returns the heights at every point, the knots, L, the number of
# outer steps, whether the KKT conditions hold to `tol` (the derivative
# along adding any knot at most `tol`) and, where they do, a bound on how
# far L lies below the maximum (gap_bound(); Inf otherwise).
univariate_mle <- function(v, w, y, knots, tol = 1e-10, max_outer = 1000L) {
  m <- length(v)
  if (!all(is.finite(y))) {
    return(list(heights = y, knots = seq_len(m), value = NA_real_, steps = 0L, converged = FALSE))
  }
  knots <- index_set(c(1L, as.integer(knots), m), m)
  eta <- y[knots]
  sums <- prefix_sums(v, w)
  prob <- knot_problem(v, w, knots, sums)
  start_value <- knot_objective(eta, prob)
  single <- FALSE
  converged <- FALSE
  gap <- Inf
  added_from <- -Inf
  outer <- 0L
  while (outer < max_outer) {
    outer <- outer + 1L
    newton <- knot_newton(eta, prob)
    psi <- newton$eta
    kinks <- knot_kinks(psi, prob$width)
    if (any(kinks < 0)) {
      # Towards psi until the first kink reaches 0: along the segment the
      # kinks are affine in the step, (1 - s) c_eta + s c_psi.
      c_eta <- pmax(knot_kinks(eta, prob$width), 0)
      bad <- which(kinks < 0)
      s <- min(1, c_eta[bad] / (c_eta[bad] - kinks[bad]))
      eta <- eta + s * (psi - eta)
      moved <- (1 - s) * c_eta[bad] + s * kinks[bad]
      # The first kink to reach 0 goes, with every other one that would turn
      # convex and is at 0 to rounding: it no longer bends phi. (Kinks at 0
      # that psi bends further concave stay: knots just added have kink 0.)
      drop <- union(bad[which.min(c_eta[bad] / (c_eta[bad] - kinks[bad]))],
                    bad[moved <= kink_zero * (1 + c_eta[bad])])
      keep <- c(TRUE, !(seq_along(kinks) %in% drop), TRUE)
      knots <- knots[keep]
      eta <- eta[keep]
      prob <- knot_problem(v, w, knots, sums)
      next
    }
    eta <- psi
    value <- newton$value
    # Knots added together need not all keep a concave kink, so the
    # removals above can undo them; when a batch of additions raised L by
    # nothing, add one knot at a time, which always gains (the derivative
    # along its kink is positive, so the best height change there is a
    # positive kink).
    if (is.finite(added_from) && value <= added_from + no_gain) {
      # A single knot that gains nothing means Newton's method cannot move
      # (heights so far apart that L is flat to rounding along them): stop.
      if (single) break
      single <- TRUE
    }
    y_all <- interpolate_knots(v, eta, knots)
    d <- kink_derivatives(v, w, y_all)
    d[knots] <- -Inf
    if (!any(d > tol)) {
      # No knot to add: the estimate, if this is also the fixed-knot
      # maximum, which Newton's method may have stopped short of.
      converged <- newton$gain <= near_maximum_gain
      if (converged) gap <- gap_bound(v, eta, knots, max(d), newton$gain)
      break
    }
    new <- if (single) which.max(d) else best_per_segment(d, knots, tol)
    added_from <- value
    knots <- index_set(c(knots, new), m)
    eta <- y_all[knots]
    prob <- knot_problem(v, w, knots, sums)
  }
  value <- knot_objective(eta, prob)
  heights <- interpolate_knots(v, eta, knots)
  if (!is.finite(value) || value < start_value) {
    # Never worse than the start (only rounding or a cap could get here).
    heights <- y
    value <- start_value
    converged <- FALSE
    gap <- Inf
  }
  list(heights = heights, knots = knots, value = value, steps = outer, converged = converged,
       gap = gap)
}

# How far L at a fit within `gain` of its fixed-knot maximum psi can lie
# below the estimate: L is concave, and phi* - psi is linear between the
# knots plus kinks off them worth at most the slope range S times d(t), so
#   gap <= gain + S (max(max_off, 0) + eps |v_m - v_1|),
# the last term d's own rounding. It is large only for spike estimates
# (weights 1e15 apart give slopes of 1e13, beyond what d resolves).
gap_bound <- function(v, eta, knots, max_off, gain) {
  K <- length(knots)
  slope <- (eta[-1L] - eta[-K]) / (v[knots[-1L]] - v[knots[-K]])
  range <- slope[1L] - slope[K - 1L]
  gain + range * (max(max_off, 0) + .Machine$double.eps * (v[length(v)] - v[1L]))
}

# Within every interval between knots, the point with the largest
# derivative if it exceeds tol.
best_per_segment <- function(d, knots, tol) {
  cand <- which(d > tol)
  seg <- findInterval(seq_along(d), knots)
  o <- order(seg[cand], -d[cand])
  cand <- cand[o]
  cand[!duplicated(seg[cand])]
}

# Starting knots from fitted hyperplanes (rows (a, b) of -log density,
# approximately the maximum of a z + b): the sample points nearest the
# kinks of their upper envelope inside (v_1, v_m), with both ends. The
# envelope of lines sorted by slope is built with a stack: a line leaves it
# when the lines on both sides of it cross above it.
envelope_knots <- function(v, planes) {
  a <- planes[, 1L]
  b <- planes[, 2L]
  ok <- is.finite(a) & is.finite(b)
  a <- a[ok]
  b <- b[ok]
  o <- order(a, b)
  a <- a[o]
  b <- b[o]
  # Of lines with equal slopes only the highest matters.
  last <- !duplicated(a, fromLast = TRUE)
  a <- a[last]
  b <- b[last]
  stack <- integer()
  for (k in seq_along(a)) {
    while (length(stack) >= 2L) {
      i <- stack[length(stack) - 1L]
      j <- stack[length(stack)]
      # j is below max(i, k) everywhere when i and k cross no later than i
      # and j do.
      if ((b[i] - b[k]) * (a[j] - a[i]) <= (b[i] - b[j]) * (a[k] - a[i])) {
        stack <- stack[-length(stack)]
      } else {
        break
      }
    }
    stack <- c(stack, k)
  }
  m <- length(v)
  if (length(stack) < 2L) return(c(1L, m))
  i <- stack[-length(stack)]
  j <- stack[-1L]
  cross <- (b[i] - b[j]) / (a[j] - a[i])
  cross <- cross[is.finite(cross) & cross > v[1L] & cross < v[m]]
  left <- findInterval(cross, v)
  nearest <- ifelse(cross - v[left] <= v[pmin(left + 1L, m)] - cross, left, left + 1L)
  sort(unique(c(1L, nearest, m)))
}

# The exact estimate's pieces as a normalised triangulation of z (as
# normalized_triangulation() gives it, without the support): o orders z,
# v = z[o], y the heights at v, knots indices into v. Each interval between
# knots is a simplex, other points take interpolated heights, and the
# heights are shifted by their exact log integral so the normalisation is
# exact whatever cap the active set stopped at.
knot_triangulation <- function(v, y, knots, o, name = NULL) {
  K <- length(knots)
  left <- knots[-K]
  right <- knots[-1L]
  width <- v[right] - v[left]
  t <- y[right] - y[left]
  up <- which(t > 0)
  top <- y[left]
  top[up] <- y[right][up]
  shift <- -logsumexp(log(width) + top + log(exprel(-abs(t))))
  y <- y + shift
  slope <- (y[right] - y[left]) / width
  heights <- numeric(length(y))
  heights[o] <- y
  vertices <- index_set(o[knots], length(o))
  list(simplices = cbind(o[left], o[right]),
       normals = matrix(-slope, ncol = 1L, dimnames = list(NULL, name)),
       offsets = slope * v[left] - y[left], heights = heights,
       vertex_heights = heights[vertices], vertices = vertices, shift = shift)
}

# An active-set run (univariate_mle() at the sorted points v = z[o] of
# inputs$x) as a normalized_fit(): its pieces, one hyperplane of -log
# density per interval between knots, are its planes; rounds = 1,
# iterations the run's outer steps, converged whether it met the
# optimality conditions, and gap its bound on the distance to the maximum.
exact_fit <- function(run, v, o, inputs) {
  tri <- knot_triangulation(v, run$heights, run$knots, o, colnames(inputs$x))
  list(planes = cbind(tri$normals, tri$offsets), tri = tri,
       mean_loglik = sum(inputs$weights * tri$heights), iterations = run$steps,
       converged = run$converged, gap = run$gap, rounds = 1L)
}

# The fit in one dimension without a first fit: the exact estimate from
# the flat start, or NULL where the grid fit is still wanted: in more
# dimensions, for the quick fit (rounds = 0), and where the flat start
# does not reach the optimum or cannot show that it did (the caller then
# runs the grid fit, starts the exact estimate from it and keeps the
# better of the two).
exact_without_grid <- function(inputs, settings) {
  if (ncol(inputs$x) != 1L) return(tent_without_grid(inputs, settings))
  if (settings$rounds == 0L) return(NULL)
  exact <- exact_univariate(inputs)
  if (exact$converged && exact$gap <= univariate_gap_tol) exact
}

# The largest bound on the gap to the maximum (gap_bound(), in mean
# log-likelihood) at which the flat start's estimate is taken without a
# grid fit to compare it with.
univariate_gap_tol <- 1e-6
