# The smoothed estimate: the fit convolved with N(0, A).
fit1 <- fit_logconcave(faithful$eruptions)
fit2 <- fit_logconcave(faithful)
set.seed(3)
fit3 <- fit_logconcave(matrix(rnorm(120), 40, 3) %*% matrix(c(1, 0.5, 0, 0, 1, 0.3, 0, 0, 2), 3))
smooth1 <- smooth_logconcave(fit1)
smooth2 <- smooth_logconcave(fit2)
smooth3 <- smooth_logconcave(fit3)

test_that("in one dimension it is the closed-form convolution", {
  # Independent oracle: stats::integrate of predict() times dnorm() piece
  # by piece between the fit's knots.
  sd <- sqrt(smooth1$A[1, 1])
  knots <- sort(fit1$x[, 1])
  for (z in c(1, 2.2, 3.5, 5.8, 7)) {
    pieces <- vapply(seq_len(length(knots) - 1L), function(i) {
      stats::integrate(function(x) predict(fit1, x) * stats::dnorm(z - x, sd = sd),
                       knots[i], knots[i + 1L], rel.tol = 1e-12)$value
    }, 0)
    expect_equal(predict(smooth1, z), sum(pieces), tolerance = 1e-8, info = z)
  }
})

test_that("in two and three dimensions it is within 1e-5 of a fine quadrature", {
  # The stated accuracy (relative, where the density is above 1e-6 of its
  # largest value): points of the sample, between them and just beyond the
  # hull.
  z2 <- rbind(as.matrix(faithful[c(1, 50, 100), ]), c(3, 70), c(1.3, 95), c(5.5, 40))
  expect_equal(predict(smooth2, z2), smoothed_by_quadrature(smooth2, unname(z2), 12L), tolerance = 1e-5)
  z3 <- rbind(fit3$x[c(1, 7, 20), ], c(0, 0, 0), c(2.5, -1, 3))
  expect_equal(predict(smooth3, z3), smoothed_by_quadrature(smooth3, unname(z3), 10L), tolerance = 1e-5)
})

test_that("it is positive and finite beyond the hull, and a density with the sample's moments", {
  far <- rbind(c(-5, 0), c(10, 200), c(3, -100), c(1e3, 1e4))
  expect_true(all(is.finite(predict(smooth2, far, log = TRUE))))
  expect_true(all(predict(smooth2, far[1:2, ]) > 0))
  expect_true(all(is.finite(predict(smooth1, c(-20, -5, 12, 50), log = TRUE))))
  expect_true(all(is.finite(predict(smooth3, rbind(c(20, 0, 0), c(-9, 9, -9)), log = TRUE))))
  # Its covariance is the fitted one plus A, the sample's (divisor n).
  g <- seq(-2, 9, length.out = 40001)
  d <- predict(smooth1, g)
  h <- diff(g[1:2])
  mu <- sum(g * d) * h
  expect_equal(sum(d) * h, 1, tolerance = 1e-7)
  expect_equal(mu, mean(faithful$eruptions), tolerance = 1e-7)
  expect_equal(sum((g - mu)^2 * d) * h, mean((faithful$eruptions - mean(faithful$eruptions))^2),
               tolerance = 1e-6)
})

test_that("draws are reproducible and have the sample's mean and covariance", {
  a <- simulate(smooth2, 2e4, seed = 7)
  expect_identical(unclass(a), unclass(simulate(smooth2, 2e4, seed = 7)))
  expect_equal(colnames(a), c("eruptions", "waiting"))
  se <- sqrt(diag(cov(faithful)) / 2e4)
  expect_true(all(abs(colMeans(a) - colMeans(faithful)) < 5 * se))
  expect_equal(cov(a), cov(faithful) * 271 / 272, tolerance = 0.05)
  expect_equal(dim(simulate(smooth1, 0)), c(0L, 1L))
})

test_that("print and plot work in one and two dimensions", {
  expect_output(print(smooth2), "convolved with N\\(0, A\\)")
  pdf(NULL)
  on.exit(dev.off())
  expect_silent(plot(smooth1))
  expect_silent(plot(smooth2, ngrid = 30, nlevels = 5))
  expect_error(plot(smooth3), "1 or 2 dimensions")
})

test_that("bad arguments stop with a message naming them", {
  bad <- list(
    list(quote(smooth_logconcave(faithful)), "`fit` must be a fit from fit_logconcave()"),
    list(quote(predict(smooth2, faithful, log = NA)), "`log` must be TRUE or FALSE"),
    list(quote(predict(smooth2, faithful[, 1])), "`newdata`"),
    list(quote(simulate(smooth2, -1)), "`nsim` must be a single non-negative whole number"),
    list(quote(simulate(smooth2, 1, seed = "a")), "`seed` must be NULL or a single number")
  )
  for (case in bad) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
})
