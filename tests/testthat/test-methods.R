test_that("print, summary and logLik report the fit", {
  fit <- fit_logconcave(faithful)
  out <- capture.output(print(fit))
  expect_match(out[1], "n = 272 points in D = 2 dimensions")
  s <- summary(fit)
  expect_s3_class(s, "summary.logconcave")
  expect_equal(s$integral_after, 1, tolerance = 1e-8)
  expect_equal(s$integral_before, fit$integral_before)
  expect_equal(s$loglik, 272 * fit$mean_loglik)
  text <- capture.output(print(s))
  for (label in c("points (distinct):", "hyperplanes:", "log-likelihood:",
                  "integral before normalisation:", "integral after normalisation:",
                  "iterations:", "run time:")) {
    expect_true(any(startsWith(text, label)), info = label)
  }
  ll <- logLik(fit)
  expect_s3_class(ll, "logLik")
  expect_true(is.na(attr(ll, "df")))
  expect_equal(attr(ll, "nobs"), 272L)
  # Weighted: n times the weighted mean.
  wfit <- fit_logconcave(faithful, weights = rep(1:2, 136))
  expect_equal(as.numeric(logLik(wfit)), 272 * sum(wfit$weights * predict(wfit, wfit$x, log = TRUE)))
})

test_that("plot draws in 1 and 2 dimensions", {
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  on.exit({
    grDevices::dev.off()
    unlink(file)
  })
  fit2 <- fit_logconcave(faithful)
  expect_identical(plot(fit2, ngrid = 50), fit2)
  expect_identical(plot(fit2, log = TRUE, ngrid = 50, points = FALSE), fit2)
  fit1 <- fit_logconcave(precip)
  expect_identical(plot(fit1), fit1)
  expect_identical(plot(fit1, log = TRUE), fit1)
})

test_that("the divided differences of exp match closed forms and stay accurate for close values", {
  dd <- quimbrel:::exp_divided_differences
  # Two values: (e^b - e^a) / (b - a); equal values: e^a / D!.
  expect_equal(dd(rbind(c(0, 2), c(-1, -1 + 1e-9))),
               c((exp(2) - 1) / 2, exp(-1 + 0.5e-9)), tolerance = 1e-14)
  expect_equal(dd(matrix(c(-3, -3, -3, -3), 1)), exp(-3) / 6, tolerance = 1e-14)
  # Three values, against the explicit formula sum_j e^y_j / prod_{k != j}(y_j - y_k).
  y <- rbind(c(-2, 0.5, 1.7), c(0.1, 0.3, -0.4), c(-5, -5.01, -5.3))
  explicit <- apply(y, 1, function(v) {
    sum(vapply(1:3, function(j) exp(v[j]) / prod(v[j] - v[-j]), 0))
  })
  expect_equal(dd(y), explicit, tolerance = 1e-9)
  # Close but distinct values: the series, against high-order Taylor in the
  # spread: exp[t, t + e, t + 2e] = e^t (1/2 + e/2 + 7 e^2 / 24 + ...).
  e <- 1e-6
  expect_equal(dd(matrix(c(0, e, 2 * e), 1)), 0.5 + e / 2 + 7 * e^2 / 24, tolerance = 1e-13)
})
