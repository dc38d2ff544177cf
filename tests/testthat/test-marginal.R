# Marginal densities: exact slices of 2-D fits, sampled marginals otherwise.
fit2 <- fit_logconcave(faithful)

trapezoid <- function(x, y) sum(diff(x) * (y[-1] + y[-length(y)]) / 2)

test_that("the exact marginal of a 2-D fit integrates to 1 and is the integral along slices", {
  for (j in 1:2) {
    m <- marginal(fit2, j)
    expect_equal(m$method, "exact")
    expect_equal(trapezoid(m$x, m$y), 1, tolerance = 2e-3, info = j)
  }
  # Independent oracle: a fine midpoint rule on predict() along the line
  # z1 = t (the density jumps at the hull's edge, so the rule's error is
  # about step * density there, below 1e-5 of the marginal).
  m <- marginal(fit2, 1, ngrid = 11)
  lim <- range(fit2$x[, 2])
  step <- diff(lim) / 2e5
  u <- lim[1] + step * (seq_len(2e5) - 0.5)
  along <- vapply(m$x[2:10], function(t) sum(predict(fit2, unname(cbind(t, u)))) * step, 0)
  expect_equal(m$y[2:10], along, tolerance = 1e-4)
  # Both coordinates: the density itself, in the order asked for.
  both <- marginal(fit2, 2:1, ngrid = 5)
  expect_equal(both$z[2, 3], predict(fit2, c(both$y[3], both$x[2])))
})

test_that("the sampled marginal is close to the exact one (L1 distance below 0.05)", {
  # With 1e5 draws the L1 distance measured on this fit is about 0.02; the
  # largest errors sit at the support's ends, where the kernel smooths the
  # marginal's drop to 0.
  for (j in 1:2) {
    exact <- marginal(fit2, j)
    sampled <- marginal(fit2, j, method = "sample", seed = j)
    expect_equal(sampled$method, "sample")
    expect_equal(trapezoid(sampled$x, sampled$y), 1, tolerance = 1e-2)
    expect_lt(sum(abs(sampled$y - exact$y)) * diff(exact$x[1:2]), 0.05)
  }
  m2 <- marginal(fit2, 1:2, method = "sample", ngrid = 40, seed = 1)
  expect_equal(sum(m2$z) * diff(m2$x[1:2]) * diff(m2$y[1:2]), 1, tolerance = 1e-8)
})

test_that("for a product density the marginal matches the separate 1-D fit", {
  # Independent normal and gamma coordinates; each fit is an estimate, so
  # the two curves differ by estimation error: L1 distance below 0.1 for
  # n = 2000 (about 0.03 measured), the 2-D fit by exact slices and the
  # 3-D fit by draws.
  set.seed(31)
  n <- 2000
  x <- cbind(a = rnorm(n), b = rgamma(n, shape = 4), c = runif(n))
  fit_a <- fit_logconcave(x[, "a"])
  fit_b <- fit_logconcave(x[, "b"])
  fit_ab <- fit_logconcave(x[, 1:2])
  for (j in 1:2) {
    m <- marginal(fit_ab, j)
    one <- predict(if (j == 1) fit_a else fit_b, m$x)
    expect_lt(trapezoid(m$x, abs(m$y - one)), 0.1)
  }
  fit_abc <- fit_logconcave(x)
  m <- marginal(fit_abc, 2, seed = 1)
  expect_equal(m$method, "exact")
  expect_lt(trapezoid(m$x, abs(m$y - predict(fit_b, m$x))), 0.1)
})

test_that("in three dimensions the marginal is exact: a slice integral of predict(), log-concave", {
  set.seed(3)
  fit3 <- fit_logconcave(matrix(rnorm(120), 40, 3) %*% matrix(c(1, 0.5, 0, 0, 1, 0.3, 0, 0, 2), 3))
  m <- marginal(fit3, 3, ngrid = 201)
  expect_equal(m$method, "exact")
  expect_equal(trapezoid(m$x, m$y), 1, tolerance = 1e-4)
  # Log-concave to rounding on the fine grid: second differences of the
  # log-density are never positive (beyond 1e-9).
  inner <- m$y > 0
  expect_lt(max(diff(diff(log(m$y[inner])))), 1e-9)
  # Independent oracle: a midpoint rule on predict() over the slice's
  # bounding box, 500 x 500 cells; the density's jump at the hull's edge
  # limits it to about 1e-3 relative.
  r1 <- range(fit3$x[, 1])
  r2 <- range(fit3$x[, 2])
  u <- r1[1] + diff(r1) * (seq_len(500) - 0.5) / 500
  v <- r2[1] + diff(r2) * (seq_len(500) - 0.5) / 500
  uv <- as.matrix(expand.grid(u, v))
  for (i in c(60, 100, 150)) {
    slice <- sum(predict(fit3, unname(cbind(uv, m$x[i])))) * diff(r1) * diff(r2) / 500^2
    expect_equal(m$y[i], slice, tolerance = 3e-3, info = i)
  }
  # Two coordinates: the grid integrates to 1; the marginal at given points
  # agrees with the grid; by name as by number.
  m2 <- marginal(fit3, c(1, 3), ngrid = 120)
  expect_equal(sum(m2$z) * diff(m2$x[1:2]) * diff(m2$y[1:2]), 1, tolerance = 2e-3)
  expect_equal(marginal(fit3, c(1, 3), at = cbind(m2$x[c(30, 60)], m2$y[c(50, 70)])),
               m2$z[cbind(c(30, 60), c(50, 70))])
  expect_equal(marginal(fit3, "x3", at = m$x[100]), m$y[100])
  expect_equal(marginal(fit3, c("x3", "x1"), ngrid = 5)$z, t(marginal(fit3, c(1, 3), ngrid = 5)$z))
  expect_equal(marginal(fit3, 2, at = c(-100, Inf)), c(0, 0))
})

test_that("coordinates by name and density at given points in two dimensions", {
  expect_equal(marginal(fit2, "waiting")$y, marginal(fit2, 2)$y)
  m <- marginal(fit2, 1, ngrid = 11)
  expect_equal(marginal(fit2, "eruptions", at = m$x[3:5]), m$y[3:5])
  expect_equal(marginal(fit2, 2:1, at = c(70, 3)), predict(fit2, c(3, 70)))
})

test_that("bad arguments stop with a message naming them", {
  fit3 <- fit_logconcave(matrix(rnorm(150), 50, 3))
  bad <- list(
    list(quote(marginal(fit2, 3)), "`dims` must be one or two different coordinate numbers from 1 to 2"),
    list(quote(marginal(fit2, c(1, 1))), "`dims` must be one or two different"),
    list(quote(marginal(fit3, 1:3)), "`dims` must be one or two different"),
    list(quote(marginal(fit2, "speed")), "`dims` names \"speed\", not a column of the fit (\"eruptions\", \"waiting\")"),
    list(quote(marginal(fit2, 1, ngrid = 1)), "`ngrid` must be a single whole number of at least 2"),
    list(quote(marginal(fit2, 1, method = "sample", nsim = 10)), "`nsim` must be a single whole number of at least 100"),
    list(quote(marginal(fit2, 1, at = "a")), "`at` must be numeric"),
    list(quote(marginal(fit2, 1, at = NA_real_)), "`at` contains NA or NaN values"),
    list(quote(marginal(fit3, 1:2, at = 1:3)), "`at` must be a matrix with two columns"),
    list(quote(marginal(fit2, 1, at = 2, method = "sample")), "`method` \"sample\" gives a grid only"),
    list(quote(marginal(faithful, 1)), "`fit` must be a fit from fit_logconcave()")
  )
  for (case in bad) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
})
