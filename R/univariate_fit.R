# The exact log-concave maximum likelihood estimate in one dimension.
#
# For sorted distinct points v_1 < ... < v_m with weights w_i (sum 1) the
# estimate's log-density phi is concave and piecewise linear with knots at
# sample points. With heights y_i = phi(v_i) it maximises
#   L(y) = sum_i w_i y_i - sum_j (v_{j+1} - v_j) J(y_j, y_{j+1}),
#   J(a, b) = int_0^1 exp((1 - r) a + r b) dr,
# over concave y; the second term is the integral of exp(phi), and at the
# maximum that integral is 1 (the derivative along a constant shift is
# 1 - integral), so the maximiser is a normalised density.
#
# Active-set method over the knots (Duembgen, Huesler and Rufibach 2007).
# For a fixed knot set, phi linear between knots, L is smooth and strictly
# concave in the knot heights and its Hessian is tridiagonal, so Newton's
# method costs O(knots) a step after O(m) to collect the weights. The outer
# loop keeps phi concave and L non-decreasing:
# - the fixed-knot maximiser psi is taken when it is concave; otherwise phi
#   moves towards psi until a kink (slope decrease) at a knot reaches 0,
#   and that knot is dropped (L rises along the segment, since psi is the
#   maximum of a concave function on a space containing phi);
# - at a concave fixed-knot maximum, the derivative of L along a concave
#   kink at a sample point t, -(t - x)_+, is
#     d(t) = int_{v_1}^t (F_fit - F_emp) dx,
#   and knots are added where it is positive; the KKT conditions of the
#   full problem are d <= 0 everywhere (equality at the knots).

# Largest |t| for which K_pq(t) is summed as a series rather than from its
# closed form: the closed forms cancel as t -> 0 (K20 loses about
# eps / |t|^3), while for |t| <= 1 the series' k-th term is below 1 / k!,
# so at most 20 terms reach rounding.
kernel_series_limit <- 1

# The kernels K_pq(t) = int_0^1 (1 - r)^p r^q exp(t r) dr (t <= 0,
# p + q <= 2) by name, with (p, q) and their closed forms. Every closed form
# has terms of one sign for t <= -1 apart from the leading ones, whose ratio
# stays bounded there, so they lose at most a few bits.
kernel_forms <- list(
  k00 = list(pq = c(0, 0), f = exprel),
  k10 = list(pq = c(1, 0), f = function(t) (expm1(t) - t) / t^2),
  k01 = list(pq = c(0, 1), f = function(t) (1 + exp(t) * (t - 1)) / t^2),
  k20 = list(pq = c(2, 0), f = function(t) 2 * (expm1(t) - t - t^2 / 2) / t^3),
  k11 = list(pq = c(1, 1), f = function(t) (t + 2 + exp(t) * (t - 2)) / t^3),
  k02 = list(pq = c(0, 2), f = function(t) (exp(t) * (t^2 - 2 * t + 2) - 2) / t^3))

# Series coefficients of every kernel, once when the package is built:
# K_pq(t) = sum_k t^k / k! * B(p + 1, q + k + 1) = sum_k c_k t^k with
# c_k = p! (q + k)! / (k! (p + q + k + 1)!).
kernel_forms <- lapply(kernel_forms, function(form) {
  k <- 0:29
  p <- form$pq[1L]
  q <- form$pq[2L]
  form$coef <- exp(lfactorial(p) + lfactorial(q + k) - lfactorial(k) - lfactorial(p + q + k + 1))
  form
})

# Upper ends of classes of |t| and the terms each needs (|t|^k / k! <
# 2^-56 at its upper end).
kernel_series_classes <- c(1e-3, 0.05, 0.3, kernel_series_limit)
kernel_series_length <- vapply(kernel_series_classes, function(top) {
  k <- 1:30
  as.integer(max(2L, min(which(k * log(top) - lfactorial(k) < -56 * log(2)))))
}, integer(1))

# The kernels `which` at t (all <= 0), a list by name. Series values are
# summed in the classes of |t|, each with its terms: sample intervals are
# mostly short, so most t are tiny and need 5 terms rather than 20. Short
# vectors (the knots) are summed as one class: there the cost is the calls,
# not the terms.
exp_kernels <- function(t, which = names(kernel_forms)) {
  small <- which(t >= -kernel_series_limit)
  ts <- t[small]
  members <- if (length(ts) > 1000L) {
    split(seq_along(ts), findInterval(-ts, kernel_series_classes, left.open = TRUE) + 1L)
  } else if (length(ts)) {
    structure(list(seq_along(ts)),
              names = findInterval(max(-ts), kernel_series_classes, left.open = TRUE) + 1L)
  }
  terms <- kernel_series_length[as.integer(names(members))]
  out <- list()
  for (name in which) {
    form <- kernel_forms[[name]]
    value <- if (length(small) == length(t)) numeric(length(t)) else form$f(t)
    series <- numeric(length(ts))
    for (c in seq_along(members)) {
      at <- members[[c]]
      series[at] <- horner(ts[at], form$coef, terms[c])
    }
    value[small] <- series
    out[[name]] <- value
  }
  out
}

# sum_{k < terms} coef[k + 1] t^k by Horner's rule.
horner <- function(t, coef, terms) {
  acc <- rep(coef[terms], length(t))
  for (j in (terms - 1L):1L) acc <- acc * t + coef[j]
  acc
}

# J_pq(a, b) = int_0^1 (1 - r)^p r^q exp((1 - r) a + r b) dr for all pairs
# (a_j, b_j) at once, for the names in `which` (j00, j10, ...). Each is
# written with the larger endpoint as the base, exp(max) K(t) with
# t = min - max <= 0, so nothing overflows before the result would and the
# kernels only ever see t <= 0; with b the larger, the substitution
# r -> 1 - r swaps p and q.
exp_moments <- function(a, b, which = names(moment_kernels)) {
  swap <- which(b > a)
  e <- exp(pmax(a, b))
  kernels <- moment_kernels[which]
  needed <- unique(c(vapply(kernels, `[`, "", 1L), if (length(swap)) vapply(kernels, `[`, "", 2L)))
  k <- exp_kernels(-abs(b - a), needed)
  out <- list()
  for (name in which) {
    value <- k[[kernels[[name]][1L]]]
    if (length(swap)) value[swap] <- k[[kernels[[name]][2L]]][swap]
    out[[name]] <- e * value
  }
  out
}

# J_pq by name: its kernel with a the larger endpoint, and with b.
moment_kernels <- list(j00 = c("k00", "k00"), j10 = c("k10", "k01"), j01 = c("k01", "k10"),
                       j20 = c("k20", "k02"), j11 = c("k11", "k11"), j02 = c("k02", "k20"))

# The fixed-knot problem: knots (increasing indices into v, first 1, last
# m), the widths between consecutive knots, and the weights W_a the knot
# heights carry, sum_i w_i y_i = sum_a W_a eta_a for y linear between knots
# (a point between knots a and a + 1 gives its weight to both in
# proportion to its nearness). `sums` (prefix_sums()) makes this O(knots):
# a segment's weight and first moment are differences of prefix sums.
knot_problem <- function(v, w, knots, sums) {
  K <- length(knots)
  left <- knots[-K]
  right <- knots[-1L]
  width <- v[right] - v[left]
  # Points left .. right - 1 belong to a segment (the last point to the
  # last one, with lambda = 1).
  mass <- sums$w[right] - sums$w[left]
  moment <- sums$wv[right] - sums$wv[left] - (v[left] - v[1L]) * mass
  # The moment's rounding is about eps |v_m - v_1|, divided by the width;
  # short segments are summed point by point instead.
  short <- which(width < 1e-3 * (v[length(v)] - v[1L]) & right - left > 1L)
  if (length(short)) {
    count <- right[short] - left[short]
    at <- sequence(count, from = left[short])
    owner <- rep(short, count)
    moment[short] <- as.vector(rowsum(w[at] * (v[at] - v[left[owner]]), owner, reorder = TRUE))
  }
  shared <- moment / width
  W <- c(mass - shared, 0) + c(0, shared)
  W[K] <- W[K] + w[length(v)]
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

# Newton's method with step halving for the fixed-knot problem from eta.
# Stops when the Newton decrement g'H^-1 g / 2 (the predicted gain) is
# below `gain_tol`, when no halved step raises L (the maximum to rounding),
# or after max_steps. L does not fall: a step is taken only if it raises L,
# or, within 1e-10 of the maximum, if it keeps L to rounding.
knot_newton <- function(eta, prob, gain_tol = 1e-18, max_steps = 100L) {
  K <- length(eta)
  value <- knot_objective(eta, prob)
  for (step in seq_len(max_steps)) {
    m <- exp_moments(eta[-K], eta[-1L])
    h <- prob$width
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
    improved <- FALSE
    s <- 1
    # So close to the maximum that L changes by little more than its
    # rounding, the quadratic model is accurate and the full step is taken
    # as it is: it brings the gradient (the integral's distance from 1
    # among it) from about 1e-8 down to rounding, which comparisons of L
    # could not resolve.
    if (gain < 1e-10) {
      trial <- eta + dir
      trial_value <- knot_objective(trial, prob)
      if (!is.finite(trial_value) || trial_value < value - 1e-12 * (1 + abs(value))) break
      eta <- trial
      value <- max(value, trial_value)
      next
    }
    for (halving in 0:60) {
      trial <- eta + s * dir
      trial_value <- knot_objective(trial, prob)
      if (is.finite(trial_value) && trial_value > value) {
        improved <- TRUE
        break
      }
      s <- s / 2
    }
    if (!improved) break
    eta <- trial
    value <- trial_value
  }
  list(eta = eta, value = value)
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
  s <- diff(eta) / width
  -diff(s)
}

# Heights at every point of v of phi linear between the knots.
interpolate_knots <- function(v, eta, knots) stats::approx(v[knots], eta, xout = v)$y

# d(v_i) = int_{v_1}^{v_i} (F_fit - F_emp) dx at every point, from
# cumulative sums over the intervals: on [v_j, v_{j+1}] (width h) F_emp is
# its value at v_j and int (F_fit - F_fit(v_j)) = h^2 J10(y_j, y_{j+1}).
kink_derivatives <- function(v, w, y) {
  m <- length(v)
  h <- diff(v)
  mom <- exp_moments(y[-m], y[-1L], c("j00", "j10"))
  fit_cdf <- c(0, cumsum(h * mom$j00))[-m]
  emp_cdf <- cumsum(w)[-m]
  c(0, cumsum((fit_cdf - emp_cdf) * h + h^2 * mom$j10))
}

# The exact estimate from concave heights y at sorted distinct points v
# (weights w, sum 1) and a starting knot set (increasing indices, first 1,
# last m; the start should be linear between them, as it is interpolated
# there). Returns the heights at every point, the knots, L, the number of
# outer steps and whether the KKT conditions hold to `tol`: the derivative
# along adding any knot at most `tol`.
univariate_mle <- function(v, w, y, knots, tol = 1e-10, max_outer = 1000L) {
  m <- length(v)
  if (!all(is.finite(y))) {
    return(list(heights = y, knots = seq_len(m), value = NA_real_, steps = 0L, converged = FALSE))
  }
  knots <- sort(unique(c(1L, as.integer(knots), m)))
  eta <- y[knots]
  sums <- prefix_sums(v, w)
  prob <- knot_problem(v, w, knots, sums)
  start_value <- knot_objective(eta, prob)
  single <- FALSE
  converged <- FALSE
  added_from <- -Inf
  outer <- 0L
  while (outer < max_outer) {
    outer <- outer + 1L
    psi <- knot_newton(eta, prob)$eta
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
                    bad[moved <= 1e-14 * (1 + c_eta[bad])])
      keep <- c(TRUE, !(seq_along(kinks) %in% drop), TRUE)
      knots <- knots[keep]
      eta <- eta[keep]
      prob <- knot_problem(v, w, knots, sums)
      next
    }
    eta <- psi
    value <- knot_objective(eta, prob)
    # Knots added together need not all keep a concave kink, so the
    # removals above can undo them; when a batch of additions raised L by
    # nothing, add one knot at a time, which always gains (the derivative
    # along its kink is positive, so the best height change there is a
    # positive kink).
    if (is.finite(added_from) && value <= added_from + 1e-15) {
      # A single knot that gains nothing means Newton's method cannot move
      # (heights so far apart that L is flat to rounding along them): stop.
      if (single) break
      single <- TRUE
    }
    y_all <- interpolate_knots(v, eta, knots)
    d <- kink_derivatives(v, w, y_all)
    d[knots] <- -Inf
    if (!any(d > tol)) {
      converged <- TRUE
      break
    }
    new <- if (single) which.max(d) else best_per_segment(d, knots, tol)
    added_from <- value
    knots <- sort(c(knots, new))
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
  }
  list(heights = heights, knots = knots, value = value, steps = outer, converged = converged)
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
