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

# The fit, and so the draws for a fixed seed, can differ in their last bits
# between runs (parallel sums merge in varying order): the goodness-of-fit
# tests below are real tests at level 0.001, not fixed numbers.
test_that("draws in one dimension follow the fitted density (Kolmogorov-Smirnov)", {
  set.seed(11)
  fit <- fit_logconcave(rgamma(300, shape = 3))
  draws <- simulate(fit, 5000, seed = 1)
  expect_equal(dim(draws), c(5000L, 1L))
  expect_gt(stats::ks.test(draws[, 1], function(z) cdf_1d(fit, z))$p.value, 0.001)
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
  mid <- unname(as.matrix(expand.grid(fine[[1]], fine[[2]])))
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
  expect_gt(stats::pchisq(stat, df = sum(used) - 1, lower.tail = FALSE), 0.001)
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
  # The state of the stream before unseeded draws repeats them.
  set.seed(3)
  c1 <- simulate(fit, 4)
  assign(".Random.seed", attr(c1, "seed"), envir = globalenv())
  expect_identical(unclass(simulate(fit, 4))[], unclass(c1)[])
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

test_that("draws are a matrix that prints without the random number state", {
  fit <- fit_logconcave(faithful)
  d <- simulate(fit, 3)
  expect_true(is.matrix(d))
  expect_length(attr(d, "seed"), length(.Random.seed))
  text <- capture.output(print(d))
  expect_length(text, 4L)
  expect_false(any(grepl("seed|attr", text)))
  expect_identical(capture.output(print(unclass(d)[, ])), text)
  expect_equal(colMeans(d), colMeans(unclass(d)))
  expect_false(inherits(d[1:2, ], "logconcave_draws"))
})

test_that("bad seeds and hopeless or unnormalised fits stop with a clear message", {
  fit <- fit_logconcave(faithful)
  bad <- list(
    list(quote(simulate(fit, 3, seed = 1:3)), "`seed` must be NULL or a single number for set.seed(), not 3 numbers"),
    list(quote(simulate(fit, 3, seed = "a")), "`seed` must be NULL or a single number for set.seed(), not character"),
    list(quote(simulate(fit, 3, seed = NA)), "`seed` must be NULL or a single number"),
    list(quote(simulate(fit, 2.5)), "`nsim` must be a single non-negative whole number")
  )
  for (case in bad) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
  # A normalised density on [0, 1] so steep that a uniform candidate is
  # accepted with probability about 1e-12: refused before any draw.
  steep <- fit_logconcave(c(0, 1))
  rate <- 1e12
  steep$triangulation$heights <- ifelse(steep$x[, 1] == 0, log(rate), log(rate) - rate)
  expect_equal(sum(exp(quimbrel:::log_masses(steep))), 1, tolerance = 1e-9)
  expect_error(simulate(steep, 10), "accept-reject would need about 1e\\+13 candidate points")
  # Heights that do not integrate to 1: the normalisation failed.
  broken <- fit
  broken$triangulation$heights <- broken$triangulation$heights + 5
  expect_error(simulate(broken, 1), "the fit's density is not normalised", fixed = TRUE)
  broken$triangulation$heights[1] <- NaN
  expect_error(simulate(broken, 1), "the normalisation of this fit failed", fixed = TRUE)
})
