# The exact one-dimensional estimate (active-set method) that replaces the
# rounds in one dimension.

# L(y) = sum w y - int exp(phi) for heights y at sorted points v, phi linear
# between them: the integral piece by piece as (e^b - e^a) / (b - a), the
# plain formula (no series), here with pieces far from flat or flat.
plain_objective <- function(v, w, y) {
  a <- y[-length(y)]
  b <- y[-1L]
  piece <- ifelse(abs(b - a) < 1e-9, exp((a + b) / 2), (exp(b) - exp(a)) / (b - a))
  sum(w * y) - sum(diff(v) * piece)
}

# The fitted heights at the sorted distinct points, with their weights.
sorted_fit <- function(fit) {
  o <- order(fit$x[, 1L])
  list(v = fit$x[o, 1L], w = fit$weights[o], y = fit$triangulation$heights[o])
}

test_that("the fit reaches logcondens's exact estimate on real data, weighted too", {
  # Mean log-likelihoods of logcondens 2.1.8 (logConDens(x, smoothed =
  # FALSE)), from bench/exact-values.csv; the weighted one of logcondens
  # 2.1.9, activeSetLogCon(sort(unique(x)), w = w), with w the sums of
  # faithful$waiting over equal eruption times, normalised. logcondens stops
  # at its own tolerance, a few 1e-9 below the maximum.
  cases <- list(
    list(x = log(rivers), w = NULL, exact = -0.790556413622485),
    list(x = faithful$eruptions, w = NULL, exact = -1.21670061770764),
    list(x = faithful$waiting, w = NULL, exact = -3.85345952682754),
    list(x = precip, w = NULL, exact = -3.92046180957411),
    list(x = faithful$eruptions, w = faithful$waiting, exact = -1.15939056101424))
  for (case in cases) {
    fit <- fit_logconcave(case$x, weights = case$w)
    expect_identical(fit$rounds, 1L)
    expect_lt(abs(fit$mean_loglik - case$exact), 5e-8)
    quick <- fit_logconcave(case$x, weights = case$w, rounds = 0)
    expect_gt(fit$mean_loglik, quick$mean_loglik)
  }
})

# The optimality conditions at a fit, by finite differences of L: adding a
# concave kink at any sample point cannot raise L (the one-sided quotient is
# at most the derivative, the second-order term being negative), and L is
# stationary along moving the height at a knot (a hat function over its
# neighbouring knots keeps phi concave for small steps both ways), along
# constants (the integral is 1) and along x (the fitted mean is the
# sample's).
expect_optimal <- function(fit, eps = 1e-5) {
  s <- sorted_fit(fit)
  base <- plain_objective(s$v, s$w, s$y)
  kinks <- -diff(diff(s$y) / diff(s$v))
  expect_true(all(kinks > -1e-9 * (1 + abs(kinks))))
  knots <- c(1L, which(kinks > 1e-6) + 1L, length(s$v))
  for (i in setdiff(seq_along(s$v), knots)) {
    kink <- -pmax(s$v[i] - s$v, 0)
    expect_lt((plain_objective(s$v, s$w, s$y + eps * kink) - base) / eps, 1e-7)
  }
  directions <- lapply(seq_along(knots), function(j) {
    approx(s$v[knots], as.numeric(seq_along(knots) == j), s$v)$y
  })
  directions <- c(directions, list(rep(1, length(s$v)), s$v - mean(s$v)))
  for (direction in directions) {
    up <- plain_objective(s$v, s$w, s$y + eps * direction)
    down <- plain_objective(s$v, s$w, s$y - eps * direction)
    expect_lt(abs(up - down) / (2 * eps), 1e-7)
    expect_lt(max(up, down), base + 1e-12)
  }
}

test_that("the result meets the optimality conditions, checked by finite differences", {
  set.seed(11)
  expect_optimal(fit_logconcave(c(rgamma(150, 2), 9)))
})

test_that("a start the active set cannot improve is replaced by the flat one", {
  # Weights 1e10 apart: the estimate is a spike whose heights differ by
  # about 4e8 (mean log-likelihood 16.990203, which univariate_mle() also
  # reaches from the normal log-density in x's units as its start),
  # and the first fit (which stops at max_iter here) ends with heights
  # -3e8 where the density is 0 to rounding, so Newton's method has no
  # curvature to work with from there.
  set.seed(1)
  x <- rnorm(100)
  w <- c(1, rep(1e-10, 99))
  quick <- suppressWarnings(fit_logconcave(x, weights = w, rounds = 0))
  fit <- suppressWarnings(fit_logconcave(x, weights = w))
  expect_identical(fit$rounds, 1L)
  expect_gt(fit$mean_loglik, quick$mean_loglik + 8)
  expect_equal(fit$mean_loglik, 16.990203, tolerance = 1e-6)
})

test_that("small samples give the closed-form estimates", {
  # Two points, or three evenly spaced ones: the uniform density on their
  # range (a kink at the middle of 0, 1, 2 has derivative
  # int_0^1 (x / 2 - 1 / 3) dx = -1 / 12 < 0).
  expect_equal(fit_logconcave(c(0, 1, 2))$mean_loglik, -log(2), tolerance = 1e-10)
  expect_equal(fit_logconcave(c(5, 7.5))$mean_loglik, -log(2.5), tolerance = 1e-10)
  # 0, 1, 3: a truncated exponential density b exp(-b x) / (1 - exp(-3 b))
  # on [0, 3], whose rate makes its mean the sample mean 4 / 3 (logcondens
  # 2.1.9 gives -1.08002464563691).
  mean_at <- function(b) 1 / b - 3 / expm1(3 * b)
  b <- uniroot(function(b) mean_at(b) - 4 / 3, c(1e-6, 5), tol = 1e-14)$root
  log_density <- function(x) log(b) - b * x - log(-expm1(-3 * b))
  fit <- fit_logconcave(c(0, 1, 3))
  expect_equal(fit$mean_loglik, mean(log_density(c(0, 1, 3))), tolerance = 1e-10)
  expect_equal(predict(fit, c(0, 1, 3)), exp(log_density(c(0, 1, 3))), tolerance = 1e-8)
})

test_that("points 1e-12 apart give the estimate of the merged points", {
  # The likelihood is continuous in the points, so points 1e-12 apart fit
  # as their merged point carrying their weights, to about that distance.
  set.seed(2)
  base <- rnorm(60)
  x <- c(base, 0.3 + c(0, 1e-12, 3e-12), -1 + 1e-13, -1)
  merged <- fit_logconcave(c(base, 0.3, -1), weights = c(rep(1, 60), 3, 2))
  fit <- fit_logconcave(x)
  expect_identical(fit$rounds, 1L)
  expect_equal(fit$mean_loglik, merged$mean_loglik, tolerance = 1e-8)
  expect_equal(integrate(function(t) predict(fit, t), min(x), max(x), subdivisions = 1000L,
                         rel.tol = 1e-10)$value, 1, tolerance = 1e-6)
  # And directly from a start with knots at the close points.
  v <- sort(x)
  w <- rep(1 / length(v), length(v))
  y <- dnorm(v, log = TRUE)
  close <- which(diff(v) < 1e-11)
  out <- quimbrel:::univariate_mle(v, w, y, c(1L, close, close + 1L, length(v)))
  expect_true(out$converged)
  expect_equal(sum(w * out$heights), merged$mean_loglik, tolerance = 1e-8)
})

test_that("the exact fit needs no first fit to start from", {
  sample <- quimbrel:::prepare_sample(faithful$waiting, NULL)
  frame <- quimbrel:::whitening(sample$x)
  inputs <- quimbrel:::fit_inputs(quimbrel:::whiten(sample$x, frame), sample$weights)
  alone <- quimbrel:::exact_univariate(inputs)
  expect_true(alone$converged)
  expect_equal(alone$mean_loglik + frame$log_det, -3.85345952682754, tolerance = 1e-9)
})

test_that("the active-set fit never ends below its start and stops at its cap", {
  set.seed(5)
  v <- sort(rnorm(400))
  w <- rep(1 / 400, 400)
  # Started at the estimate itself, it stays there.
  exact <- quimbrel:::univariate_mle(v, w, dnorm(v, log = TRUE), c(1L, 400L))
  again <- quimbrel:::univariate_mle(v, w, exact$heights, exact$knots)
  expect_true(again$converged)
  expect_equal(again$heights, exact$heights, tolerance = 1e-9)
  # One outer step from two knots is not the estimate, but not worse than
  # the start, and says it did not converge.
  y <- dnorm(v, log = TRUE)
  start <- approx(v[c(1, 400)], y[c(1, 400)], v)$y
  capped <- quimbrel:::univariate_mle(v, w, start, c(1L, 400L), max_outer = 1L)
  expect_false(capped$converged)
  expect_gte(plain_objective(v, w, capped$heights), plain_objective(v, w, start))
  expect_lt(plain_objective(v, w, capped$heights), plain_objective(v, w, exact$heights))
})

test_that("the integrals J_pq match numerical integration, flat to steep", {
  # Spreads from 0 to 205, both sides of the divided differences' switch
  # from series to quotients (spread 1), either endpoint the larger.
  pairs <- rbind(c(0, 0), c(-1, -1 + 1e-9), c(0.3, -0.2), c(2, -3), c(-1, 40), c(5, -200),
                 c(0, -0.999), c(-1.001, 0), c(0, -0.3), c(0.04, 0), c(0, -2e-3))
  m <- quimbrel:::exp_moments(pairs[, 1], pairs[, 2])
  for (name in names(m)) {
    p <- as.integer(substr(name, 2, 2))
    q <- as.integer(substr(name, 3, 3))
    reference <- apply(pairs, 1L, function(ab) {
      integrate(function(r) (1 - r)^p * r^q * exp((1 - r) * ab[1] + r * ab[2]), 0, 1,
                rel.tol = 1e-12)$value
    })
    expect_equal(m[[name]], reference, tolerance = 1e-11, info = name)
  }
})

test_that("the exact fit runs without a first fit and reports its own convergence", {
  # The default fit takes the flat start's estimate without a grid fit
  # (no time in the optimizer) wherever it meets the optimality conditions
  # with a small bound on its distance to the maximum; it then converged,
  # with no warning, after its active-set steps. Weights 1e10 apart used to
  # warn: the grid fit ran into max_iter before the exact estimate was kept.
  set.seed(1)
  spike <- rnorm(100)
  cases <- list(list(x = log(rivers), w = NULL), list(x = faithful$eruptions, w = NULL),
                list(x = precip, w = NULL), list(x = spike, w = c(1, rep(1e-10, 99))))
  for (case in cases) {
    fit <- expect_silent(fit_logconcave(case$x, weights = case$w))
    expect_true(fit$converged)
    expect_identical(fit$rounds, 1L)
    expect_identical(fit$timings[["optimize"]], 0)
    expect_true(fit$iterations >= 1L && fit$iterations < 1000L)
    expect_match(capture.output(print(fit)), "converged after [0-9]+ iteration", all = FALSE)
  }
  # The quick fit of the last case still stops at max_iter, and says so.
  expect_warning(quick <- fit_logconcave(spike, weights = c(1, rep(1e-10, 99)), rounds = 0),
                 "stopped at max_iter")
  expect_false(quick$converged)
})

test_that("a flat start that cannot show it reached the maximum falls back to the grid fit", {
  # Weights 1e20 apart: the flat start meets the optimality conditions, but
  # its slopes of 1e19 make them say nothing at the resolution of the
  # derivatives (about 1e-15), so the grid fit runs and the better of the
  # two is kept.
  set.seed(1)
  x <- rnorm(100)
  w <- c(1, rep(1e-20, 99))
  sample <- quimbrel:::prepare_sample(x, w)
  frame <- quimbrel:::whitening(sample$x)
  inputs <- quimbrel:::fit_inputs(quimbrel:::whiten(sample$x, frame), sample$weights)
  flat <- quimbrel:::exact_univariate(inputs)
  expect_true(flat$converged)
  expect_gt(flat$gap, quimbrel:::univariate_gap_tol)
  fit <- fit_logconcave(x, weights = w)
  # The grid fit alone cannot resolve the weights either: its line search
  # stalls, which it must not call convergence.
  expect_warning(quick <- fit_logconcave(x, weights = w, rounds = 0), "it stalled")
  expect_identical(quick$status, "stalled")
  expect_gt(fit$timings[["optimize"]], 0)
  expect_gte(fit$mean_loglik, max(quick$mean_loglik, flat$mean_loglik + frame$log_det))
  # An ordinary sample's bound is at rounding.
  sample <- quimbrel:::prepare_sample(log(rivers), NULL)
  inputs <- quimbrel:::fit_inputs(quimbrel:::whiten(sample$x, quimbrel:::whitening(sample$x)),
                                  sample$weights)
  expect_lt(quimbrel:::exact_univariate(inputs)$gap, 1e-12)
})

test_that("a start Newton's method cannot move is not taken for the estimate", {
  # Weights 1e5 apart: the grid fit's heights span 3400 on 68 knots, where
  # L is flat to rounding along Newton's direction, so the fixed-knot
  # problem stops far from its maximum with no knot to add. The run must
  # not report convergence; the flat start then gives the estimate, which
  # has 3 knots.
  set.seed(1)
  x <- rnorm(100)
  sample <- quimbrel:::prepare_sample(x, c(1, rep(1e-5, 99)))
  frame <- quimbrel:::whitening(sample$x)
  inputs <- quimbrel:::fit_inputs(quimbrel:::whiten(sample$x, frame), sample$weights)
  settings <- c(quimbrel:::check_fit_settings(1000, 1e-3, 1e-6, 1e-7, 10000L, 0),
                quimbrel:::check_round_settings(4L, 300L, 1e-4))
  best <- quimbrel:::normalized_fit(inputs, quimbrel:::driver_fit(inputs, inputs$start, NULL, settings),
                                    1000)
  o <- order(inputs$x[, 1])
  v <- inputs$x[o, 1]
  stalled <- quimbrel:::univariate_mle(v, inputs$weights[o], best$tri$heights[o],
                                       quimbrel:::envelope_knots(v, best$planes))
  expect_false(stalled$converged)
  exact <- quimbrel:::refine_univariate(inputs, best)
  expect_true(exact$converged)
  expect_length(exact$tri$vertices, 3L)
  expect_gt(exact$mean_loglik, sum(inputs$weights[o] * stalled$heights) + 1)
})

test_that("segment weights stay exact beside a point that carries almost all the weight", {
  # sum_a W_a eta_a must equal sum_i w_i y_i for y linear between the
  # knots; differences of prefix sums of weights 1e-20 beside 1 lose them.
  set.seed(6)
  v <- sort(rnorm(50))
  w <- rep(1e-20, 50)
  w[20] <- 1
  knots <- c(1L, 20L, 50L)
  eta <- c(-1e18, 3, -2e18)
  y <- approx(v[knots], eta, v)$y
  prob <- quimbrel:::knot_problem(v, w, knots, quimbrel:::prefix_sums(v, w))
  expect_equal(sum(prob$W * eta), sum(w * y), tolerance = 1e-12)
  expect_equal(prob$W[c(1, 3)], c(sum(w[1:19] * (v[20] - v[1:19]) / (v[20] - v[1])),
                                   sum(w[21:50] * (v[21:50] - v[20]) / (v[50] - v[20]))),
               tolerance = 1e-12)
})

test_that("one-dimensional fits are bit-identical across runs and thread counts", {
  # The exact fit is R code and the fallback's grid fit adds in a fixed
  # order, so neither depends on the team size. This test is about
  # threads: its child processes use 1 and 3.
  code <- c(
    "set.seed(1); x <- rnorm(100)",
    "fits <- lapply(1:2, function(run) lapply(list(list(log(rivers), NULL),",
    "  list(x, c(1, rep(1e-20, 99)))), function(case) {",
    "  fit <- quimbrel::fit_logconcave(case[[1]], weights = case[[2]])",
    "  list(planes = fit$planes, triangulation = fit$triangulation, mean_loglik = fit$mean_loglik)",
    "}))",
    "result <- fits")
  runs <- lapply(c(1L, 3L), function(threads) {
    run_in_child(code, env = sprintf("OMP_NUM_THREADS=%d", threads))
  })
  expect_identical(runs[[1]][[1]], runs[[1]][[2]])
  expect_identical(runs[[2]][[1]], runs[[1]][[1]])
  expect_identical(runs[[2]][[2]], runs[[1]][[1]])
})

test_that("rounds = 0 keeps the single quick fit in one dimension", {
  # The quick fit's mean log-likelihood on faithful$eruptions, measured with
  # 1 and 2 threads before the exact fit was added.
  quick <- fit_logconcave(faithful$eruptions, rounds = 0)
  expect_identical(quick$rounds, 0L)
  expect_equal(quick$mean_loglik, -1.22595177582258, tolerance = 1e-6)
  expect_lt(quick$mean_loglik, -1.21670061770764 - 1e-3)
})
