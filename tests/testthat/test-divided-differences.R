# The library's divided differences of exp, as R reaches them (the
# normalisation's parts and the simplices' masses), against closed forms
# and quadrature.

ns <- asNamespace("quimbrel")

test_that("two values give (e^b - e^a) / (b - a), repeated values derivatives", {
  cases <- rbind(c(0, 1), c(-3, 2), c(-700, -699), c(5, 5 + 1e-9), c(-0.2, -0.2 + 0.999),
                 c(1, 1))
  # Closed form, written without cancellation: e^a expm1(b - a) / (b - a).
  closed <- apply(cases, 1, function(ab) {
    d <- ab[2] - ab[1]
    exp(ab[1]) * if (d == 0) 1 else expm1(d) / d
  })
  expect_equal(ns$exp_divided_differences(cases), closed, tolerance = 1e-14)
  # n equal values: the (n - 1)-th derivative over (n - 1)!.
  for (n in 2:6) {
    expect_equal(ns$exp_divided_differences(matrix(0.7, 1, n)), exp(0.7) / factorial(n - 1),
                 tolerance = 1e-14, info = n)
  }
  # exp[a, a, b] = (exp[a, b] - exp'(a)) / (b - a), one repeated node, on
  # both sides of the series' reach (spreads below and above 1).
  for (ab in list(c(0, 3), c(-1, -0.5), c(2, -4))) {
    a <- ab[1]
    b <- ab[2]
    expected <- ((exp(b) - exp(a)) / (b - a) - exp(a)) / (b - a)
    expect_equal(ns$exp_divided_differences(matrix(c(a, a, b), 1)), expected, tolerance = 1e-12,
                 info = paste(ab, collapse = ", "))
  }
})

test_that("a simplex's mass is the integral of the exponential of its affine piece", {
  # Triangle (0, 0), (2, 0), (0, 1) with heights y: the mass D! |S| exp[y]
  # against the iterated integral, the inner one in closed form.
  x <- rbind(c(0, 0), c(2, 0), c(0, 1))
  quadrature <- function(y) {
    slope <- c((y[2] - y[1]) / 2, y[3] - y[1])
    integrate(function(u) {
      top <- 1 - u / 2
      exp(y[1] + slope[1] * u) * if (slope[2] == 0) top else expm1(slope[2] * top) / slope[2]
    }, 0, 2, rel.tol = 1e-12)$value
  }
  for (y in list(c(0, 0, 0), c(0.3, -1, 2), c(-5, -5 + 1e-7, -5 - 1e-7), c(10, -20, 0))) {
    mass <- exp(ns$log_simplex_masses(x, y, matrix(1:3, 1)))
    expect_equal(mass, quadrature(y), tolerance = 1e-10, info = paste(y, collapse = ", "))
  }
  # The parts: exp[y] = exp(top + log_dd), top the largest height.
  parts <- ns$exp_dd_parts(c(10, -20, 0), matrix(1:3, 1))
  expect_identical(parts$top, 10)
  expect_equal(exp(parts$log_dd), ns$exp_divided_differences(matrix(c(0, -30, -10), 1)))
})
