# Distribution function, quantiles and mode of 1-D fits, against numerical
# integration of predict() between consecutive sample points (where the
# density is smooth, so integrate() is accurate to its tolerance).
set.seed(21)
fit1 <- fit_logconcave(rgamma(200, shape = 3))

numeric_cdf <- function(fit, q) {
  v <- sort(fit$x[, 1])
  vapply(q, function(t) {
    ends <- c(v[v < t], min(t, max(v)))
    if (length(ends) < 2) return(0)
    sum(vapply(seq_len(length(ends) - 1), function(i) {
      stats::integrate(function(u) predict(fit, u), ends[i], ends[i + 1],
                       rel.tol = 1e-10)$value
    }, 0))
  }, 0)
}

test_that("the distribution function is the integral of the density", {
  v <- range(fit1$x)
  expect_equal(plogconcave(v[2], fit1), 1)
  expect_equal(numeric_cdf(fit1, v[2]), 1, tolerance = 1e-7)
  q <- c(v[1], unname(quantile(fit1$x[, 1], c(0.1, 0.5, 0.9))), v[2] - 1e-3)
  expect_equal(plogconcave(q, fit1), numeric_cdf(fit1, q), tolerance = 1e-7)
  # Outside the support, and NA.
  expect_equal(plogconcave(c(v[1] - 1, v[2] + 1, NA), fit1), c(0, 1, NA))
})

test_that("quantiles invert the distribution function", {
  set.seed(3)
  x <- sort(c(runif(50, min(fit1$x), max(fit1$x)), fit1$x[1:5, 1]))
  expect_equal(qlogconcave(plogconcave(x, fit1), fit1), x, tolerance = 1e-9)
  p <- c(0, 0.001, 0.25, 0.5, 0.975, 1)
  expect_equal(plogconcave(qlogconcave(p, fit1), fit1), p, tolerance = 1e-9)
  # The median by root finding on the numerically integrated density.
  med <- stats::uniroot(function(t) numeric_cdf(fit1, t) - 0.5, range(fit1$x), tol = 1e-10)$root
  expect_equal(qlogconcave(0.5, fit1), med, tolerance = 1e-6)
  expect_equal(quantile(fit1, c(0.1, 0.9)),
               stats::setNames(qlogconcave(c(0.1, 0.9), fit1), c("10%", "90%")))
  expect_equal(qlogconcave(c(0, 1, NA), fit1), c(range(fit1$x), NA))
})

test_that("a nearly flat piece (two points) keeps full accuracy", {
  fit <- fit_logconcave(c(0, 2))
  q <- c(0.5, 1.5)
  expect_equal(plogconcave(q, fit), numeric_cdf(fit, q), tolerance = 1e-9)
  expect_equal(qlogconcave(plogconcave(q, fit), fit), q, tolerance = 1e-12)
})

test_that("the mode is where the density is largest", {
  g <- seq(min(fit1$x), max(fit1$x), length.out = 20001)
  m <- mode_logconcave(fit1)
  expect_lt(abs(m - g[which.max(predict(fit1, g))]), 2 * diff(g[1:2]))
  fit2 <- fit_logconcave(faithful)
  m2 <- mode_logconcave(fit2)
  expect_named(m2, c("eruptions", "waiting"))
  expect_equal(predict(fit2, m2), max(predict(fit2, simulate(fit2, 2000, seed = 1)), predict(fit2, m2)))
})

test_that("bad arguments stop with a message naming them", {
  fit2 <- fit_logconcave(faithful)
  bad <- list(
    list(quote(plogconcave(1, fit2)), "plogconcave() needs a 1-D fit; this fit has 2 dimensions"),
    list(quote(qlogconcave(0.5, fit2)), "qlogconcave() needs a 1-D fit"),
    list(quote(plogconcave("a", fit1)), "`q` must be a numeric vector"),
    list(quote(qlogconcave(1.5, fit1)), "`p` must lie in [0, 1]"),
    list(quote(qlogconcave("a", fit1)), "`p` must be a numeric vector of probabilities"),
    list(quote(plogconcave(1, list())), "`fit` must be a fit from fit_logconcave()"),
    list(quote(mode_logconcave(1)), "`fit` must be a fit from fit_logconcave()")
  )
  for (case in bad) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
})
