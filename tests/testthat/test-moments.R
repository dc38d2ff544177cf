# Exact moments of fitted densities.
fit1 <- fit_logconcave(faithful$eruptions)
fit2 <- fit_logconcave(faithful)
set.seed(3)
fit3 <- fit_logconcave(matrix(rnorm(120), 40, 3) %*% matrix(c(1, 0.5, 0, 0, 1, 0.3, 0, 0, 2), 3))

test_that("the mean and covariance match a numerical integral of predict() in 1 to 3 dimensions", {
  # Independent oracle: a Gauss rule on every simplex (8 points per
  # coordinate) applied to predict()'s values; exp(affine) is smooth inside
  # a simplex, so the rule's error is far below 1e-8 on these fits.
  for (fit in list(fit1, fit2, fit3)) {
    q <- simplex_quadrature(fit)
    w <- q$weights * predict(fit, q$points)
    mu <- colSums(q$points * w) / sum(w)
    centred <- sweep(q$points, 2L, mu)
    sigma <- crossprod(centred * sqrt(w)) / sum(w)
    expect_equal(unname(mean_logconcave(fit)), mu, tolerance = 1e-8, info = fit$D)
    expect_equal(unname(cov_logconcave(fit)), unname(sigma), tolerance = 1e-8, info = fit$D)
  }
})

test_that("the fitted covariance is below the sample covariance", {
  # For the estimate, the sample covariance minus the fitted covariance is
  # positive semi-definite; the fits are within rounding of it.
  for (fit in list(fit1, fit2, fit3)) {
    x <- fit$x
    centred <- sweep(x, 2L, colSums(x * fit$weights))
    gap <- crossprod(centred * sqrt(fit$weights)) - cov_logconcave(fit)
    values <- eigen(gap, symmetric = TRUE, only.values = TRUE)$values
    expect_gte(min(values), -1e-6 * max(values), label = fit$D)
  }
})

test_that("moments are named by the fit's columns and keep their digits at large offsets", {
  expect_named(mean_logconcave(fit2), c("eruptions", "waiting"))
  expect_equal(dimnames(cov_logconcave(fit2)), list(c("eruptions", "waiting"), c("eruptions", "waiting")))
  expect_true(isSymmetric(cov_logconcave(fit3)))
  far <- fit_logconcave(faithful$eruptions + 1e9)
  expect_equal(unname(mean_logconcave(far)) - 1e9, unname(mean_logconcave(fit1)), tolerance = 1e-6)
  expect_equal(unname(cov_logconcave(far)), unname(cov_logconcave(fit1)), tolerance = 1e-5)
})

test_that("bad arguments stop with a message naming them", {
  for (f in list(mean_logconcave, cov_logconcave)) {
    expect_error(f(faithful), "`fit` must be a fit from fit_logconcave()", fixed = TRUE)
  }
})
