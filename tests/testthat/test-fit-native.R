test_that("fit_inputs builds bounds, a hull containing the sample and normalised weights", {
  set.seed(4)
  x <- matrix(rnorm(300), 100, 3)
  inp <- quimbrel:::fit_inputs(x, weights = runif(100), n_planes = 20)
  expect_equal(sum(inp$weights), 1)
  expect_equal(inp$bounds, c(apply(x, 2, min), apply(x, 2, max)))
  slack <- x %*% t(inp$facet_normals) -
    matrix(inp$facet_offsets, 100, length(inp$facet_offsets), byrow = TRUE)
  expect_lte(max(slack), 1e-9)
  # Every facet touches the sample: its plane passes through a hull vertex.
  expect_true(all(apply(slack, 2, max) > -1e-9))
  expect_length(inp$start, 20 * 4)

  one <- quimbrel:::fit_inputs(c(3, -1, 2))
  expect_equal(one$facet_normals, matrix(c(-1, 1), ncol = 1))
  expect_equal(one$facet_offsets, c(1, 3))
})

test_that("the Gaussian start is a set of tangent planes below the Gaussian's -log density", {
  set.seed(5)
  x <- matrix(rnorm(400), 200, 2) %*% matrix(c(1, 0.5, 0, 2), 2)
  w <- rep(1 / 200, 200)
  planes <- matrix(quimbrel:::gaussian_start(x, w, n_planes = 30), ncol = 3)
  mu <- colMeans(x)
  sigma <- crossprod(sweep(x, 2, mu)) / 200
  gauss <- function(z) {
    zc <- sweep(z, 2, mu)
    0.5 * rowSums((zc %*% solve(sigma)) * zc) + 0.5 * log(det(2 * pi * sigma))
  }
  z <- matrix(rnorm(2000, sd = 2), ncol = 2)
  maxplane <- apply(z %*% t(planes[, 1:2]) + matrix(planes[, 3], 1000, 30, byrow = TRUE), 1, max)
  expect_true(all(maxplane <= gauss(z) + 1e-9))
  # The first plane is flat and touches at the mean.
  expect_equal(planes[1, ], c(0, 0, gauss(matrix(mu, 1))))
})

test_that("a fit of a 2-D normal sample is normalised and close to the exact MLE", {
  set.seed(1)
  X <- matrix(rnorm(2000), 1000, 2)
  inp <- quimbrel:::fit_inputs(X)
  gamma <- 1000
  integral_tol <- 1e-3
  planes <- quimbrel:::run_fit(inp, inp$start, gamma = gamma, integral_tol = integral_tol,
                               decrease_tol = 1e-7)$planes
  expect_true(all(is.finite(planes)))
  integral <- integral_plain(planes, gamma, inp$bounds, inp$facet_normals, inp$facet_offsets)
  # The fit's own midpoint rule is coarser than this one: allow for both.
  expect_lt(abs(1 - integral), integral_tol + 1e-3)
  # The exact log-concave MLE of this sample has mean log-likelihood
  # -2.8696 (computed with an exact solver).
  mean_loglik <- -sum(inp$weights * phi_plain(X, planes, gamma))
  expect_lt(abs(mean_loglik - (-2.8696)), 0.01)
})

test_that("the fit agrees with one thread and with many", {
  # The objective (mean -log density plus integral) of the fitted planes,
  # evaluated in the child with the plain helpers of this suite.
  code <- c(
    paste("phi_plain <-", paste(deparse(phi_plain), collapse = "\n")),
    paste("integral_plain <-", paste(deparse(integral_plain), collapse = "\n")),
    "set.seed(1); X <- matrix(rnorm(2000), 1000, 2)",
    "inp <- quimbrel:::fit_inputs(X)",
    "planes <- quimbrel:::run_fit(inp, inp$start, gamma = 1000, decrease_tol = 1e-7)$planes",
    "result <- mean(phi_plain(X, planes, 1000)) +",
    "  integral_plain(planes, 1000, inp$bounds, inp$facet_normals, inp$facet_offsets)")
  one <- run_in_child(code, env = "OMP_NUM_THREADS=1")
  many <- run_in_child(code, env = "OMP_NUM_THREADS=4")
  # Partial sums merge in a different order with another team size; the
  # last-bit differences change which hyperplanes are pruned when (the final
  # count varies by a few), so the fits agree to the accuracy of the model,
  # not to rounding.
  expect_equal(one, many, tolerance = 1e-3)
})

test_that("the initialization fit returns its objective and a usable start", {
  set.seed(2)
  X <- matrix(rnorm(600), 300, 2)
  inp <- quimbrel:::fit_inputs(X, n_planes = 30)
  init <- quimbrel:::run_init_fit(inp, inp$start, integral_tol = 1e-2, decrease_tol = 1e-5)
  expect_length(init$params, length(inp$start))
  expect_true(is.finite(init$objective))
  # gamma = 1 smooths strongly; the objective is the likelihood term plus the
  # sparse grid's integral, close to mean phi + 1 at convergence.
  planes <- matrix(init$params, ncol = 3)
  expect_equal(init$objective, mean(phi_plain(X, planes, 1)) + 1, tolerance = 0.05)
})

test_that("a large sharp fit switches to the approximative mode and matches the exact fit", {
  set.seed(1)
  X <- matrix(rnorm(2000), 1000, 2)
  inp <- quimbrel:::fit_inputs(X, n_planes = 1001)
  objective <- function(planes, gamma) {
    mean(phi_plain(X, planes, gamma)) +
      integral_plain(planes, gamma, inp$bounds, inp$facet_normals, inp$facet_offsets, m = 200)
  }
  approx <- quimbrel:::run_fit(inp, inp$start, gamma = 100, decrease_tol = 1e-7)
  expect_true(approx$approximative)
  # Just below gamma = 100 the mode is out of reach and the fit stays exact.
  exact <- quimbrel:::run_fit(inp, inp$start, gamma = 99.99, decrease_tol = 1e-7)
  expect_false(exact$approximative)
  expect_equal(objective(approx$planes, 100), objective(exact$planes, 99.99), tolerance = 1e-3)
})

test_that("early active lists from a start of many planes reach the exact run's objective", {
  # A round's start: many planes that the first iterations drop, so prunes
  # take planes off the lists in place while the mode is on.
  set.seed(3)
  X <- matrix(rnorm(3000), 1500, 2)
  inp <- quimbrel:::fit_inputs(X, n_planes = 1200)
  objective <- function(planes) {
    mean(phi_plain(X, planes, 1000)) +
      integral_plain(planes, 1000, inp$bounds, inp$facet_normals, inp$facet_offsets, m = 200)
  }
  early <- quimbrel:::run_fit(inp, inp$start, gamma = 1000, early_lists = TRUE)
  exact <- quimbrel:::run_fit(inp, inp$start, gamma = 1000)
  expect_true(early$approximative)
  expect_identical(early$status, "converged")
  expect_lt(nrow(early$planes), 1200)
  expect_equal(objective(early$planes), objective(exact$planes), tolerance = 1e-3)
  expect_error(.Call(quimbrel:::C_quimbrel_fit, inp$x, inp$weights, inp$bounds, inp$start,
                     double(0), inp$facet_normals, inp$facet_offsets, c(1e-3, 1e-6, 1e-7), 1000,
                     10000L, 0L, NULL, NA, NULL), "early_lists")
})
