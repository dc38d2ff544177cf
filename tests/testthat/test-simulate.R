# Exact CDF of a 1-D fit: on each interval [v0, v1] with log-density
# linear from y0 to y1, the mass up to z is the closed-form integral.
cdf_1d <- function(fit, z) {
  o <- order(fit$x[, 1])
  v <- fit$x[o, 1]
  y <- fit$triangulation$heights[o]
  piece <- function(a, b, ya, slope) {
    if (abs(slope) < 1e-12) return(exp(ya) * (b - a))
    exp(ya) * (exp(slope * (b - a)) - 1) / slope
  }
  vapply(z, function(t) {
    if (t <= v[1]) return(0)
    if (t >= v[length(v)]) return(1)
    total <- 0
    for (i in seq_len(length(v) - 1)) {
      slope <- (y[i + 1] - y[i]) / (v[i + 1] - v[i])
      if (t >= v[i + 1]) {
        total <- total + piece(v[i], v[i + 1], y[i], slope)
      } else {
        return(total + piece(v[i], t, y[i], slope))
      }
    }
    total
  }, 0)
}

test_that("draws in one dimension follow the fitted density (Kolmogorov-Smirnov)", {
  set.seed(11)
  fit <- fit_logconcave(rgamma(300, shape = 3))
  draws <- simulate(fit, 5000, seed = 1)
  expect_equal(dim(draws), c(5000L, 1L))
  expect_gt(stats::ks.test(draws[, 1], function(z) cdf_1d(fit, z))$p.value, 0.01)
  # The fitted CDF itself ends at 1: the normalisation is exact.
  expect_equal(cdf_1d(fit, max(fit$x) - 1e-12), 1, tolerance = 1e-8)
})

test_that("draws in two dimensions follow the fitted density (chi-squared on a grid)", {
  fit <- fit_logconcave(faithful)
  draws <- simulate(fit, 20000, seed = 2)
  expect_true(all(predict(fit, draws) > 0))
  # Cells of a 5 x 5 grid over the bounding box; their probabilities by a
  # fine midpoint rule on predict().
  lo <- apply(fit$x, 2, min)
  hi <- apply(fit$x, 2, max)
  breaks <- lapply(1:2, function(c) seq(lo[c], hi[c], length.out = 6))
  fine <- lapply(1:2, function(c) {
    g <- seq(lo[c], hi[c], length.out = 501)
    g[-1] - diff(g) / 2
  })
  mid <- as.matrix(expand.grid(fine[[1]], fine[[2]]))
  dens <- predict(fit, mid) * prod((hi - lo) / 500)
  cell <- function(p) {
    (findInterval(p[, 1], breaks[[1]], rightmost.closed = TRUE) - 1) * 5 +
      findInterval(p[, 2], breaks[[2]], rightmost.closed = TRUE)
  }
  expected <- tapply(dens, factor(cell(mid), levels = 1:25), sum, default = 0)
  observed <- table(factor(cell(draws), levels = 1:25))
  used <- expected * 20000 > 5
  expect_gt(sum(used), 8)
  stat <- sum((observed[used] - 20000 * expected[used])^2 / (20000 * expected[used]))
  expect_gt(stats::pchisq(stat, df = sum(used) - 1, lower.tail = FALSE), 0.01)
})

test_that("the seed makes draws repeatable and leaves the caller's stream alone", {
  fit <- fit_logconcave(faithful)
  set.seed(99)
  before <- .Random.seed
  a <- simulate(fit, 10, seed = 5)
  expect_identical(.Random.seed, before)
  b <- simulate(fit, 10, seed = 5)
  expect_identical(a, b)
  expect_equal(colnames(a), c("eruptions", "waiting"))
  expect_equal(dim(simulate(fit, 0)), c(0L, 2L))
  # Without a seed the stream moves on and the draws differ.
  expect_false(identical(simulate(fit, 10), simulate(fit, 10)))
})

test_that("in three dimensions the masses add up to the native exact integral", {
  set.seed(12)
  fit <- fit_logconcave(matrix(rnorm(180), 60, 3))
  # The masses come from divided differences computed in R; the heights were
  # normalised by the library's own exact integral.
  expect_equal(summary(fit)$integral_after, 1, tolerance = 1e-8)
  draws <- simulate(fit, 300, seed = 4)
  expect_true(all(predict(fit, draws) > 0))
})
