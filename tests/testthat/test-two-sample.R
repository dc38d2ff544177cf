# The permutation two-sample test: its htest result, the statistic's
# properties that hold whatever the data, the permutation p-value,
# reproducibility across future plans, progress, and argument checks.

two_sample_pair <- function(n = 25L, D = 2L, shift = 0, seed = 1L) {
  set.seed(seed)
  list(x = matrix(rnorm(n * D), n), y = matrix(rnorm(n * D), n) + shift)
}

test_that("the result is an htest with the p-value of its permutations", {
  pair <- two_sample_pair()
  B <- 9L
  r <- logconcave_test(pair$x, pair$y, B = B, seed = 3, threads = 1)
  expect_s3_class(r, "htest")
  expect_named(r$statistic, "LLR")
  expect_identical(unname(r$parameter), B)
  expect_named(r$parameter, "permutations")
  expect_identical(r$data.name, "pair$x and pair$y")
  expect_type(r$method, "character")
  expect_type(r$alternative, "character")
  expect_length(r$permutations, B)
  expect_equal(r$p.value, (1 + sum(r$permutations >= r$statistic)) / (B + 1))
  expect_output(print(r), "LLR = ")
})

test_that("the statistic is the log-likelihood ratio of the user's own fits", {
  pair <- two_sample_pair(n = 20L)
  r <- logconcave_test(pair$x, pair$y, B = 1, seed = 1, threads = 1, rounds = 4, gamma = 500)
  ll <- function(z) as.numeric(logLik(fit_logconcave(z, rounds = 4, gamma = 500)))
  expect_equal(unname(r$statistic), ll(pair$x) + ll(pair$y) - ll(rbind(pair$x, pair$y)),
               tolerance = 1e-8)
})

test_that("two copies of one sample give a statistic of 0 and a p-value of 1", {
  # The pooled sample is the sample with every point twice, whose fit is
  # the sample's own: the separate and pooled log-likelihoods cancel.
  for (D in 1:2) {
    x <- two_sample_pair(n = 20L, D = D)$x
    r <- logconcave_test(x, x, B = 9, seed = 1, threads = 1)
    expect_equal(unname(r$statistic), 0, tolerance = 1e-6, info = sprintf("D = %d", D))
    expect_identical(r$p.value, 1, info = sprintf("D = %d", D))
  }
})

test_that("with exact fits the statistic is never negative", {
  # The pooled estimate is a log-concave density, so its log-likelihood on
  # either sample is at most that sample's maximum: the ratio is >= 0 for
  # exact estimates, here in one dimension. Approximate fits (rounds = 0)
  # can fall short of the maximum, and then the ratio by at most their
  # shortfall.
  for (seed in 1:3) {
    pair <- two_sample_pair(n = 30L, D = 1L, seed = seed)
    r <- logconcave_test(pair$x, pair$y, B = 19, seed = seed, threads = 1, rounds = 4)
    expect_gte(min(r$statistic, r$permutations), -1e-8)
  }
})

test_that("well separated samples get the smallest p-value", {
  pair <- two_sample_pair(D = 2L, shift = 6)
  r <- logconcave_test(pair$x, pair$y, B = 19, seed = 1, threads = 1)
  expect_identical(r$p.value, 1 / 20)
  expect_gt(unname(r$statistic), max(r$permutations))
})

test_that("the same seed gives the same test on a sequential and a two-worker plan", {
  pair <- two_sample_pair(n = 15L)
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  sequential <- logconcave_test(pair$x, pair$y, B = 7, seed = 42, threads = 1)
  again <- logconcave_test(pair$x, pair$y, B = 7, seed = 42, threads = 1)
  expect_identical(again, sequential)
  future::plan(future::multisession, workers = 2L)
  parallel <- logconcave_test(pair$x, pair$y, B = 7, seed = 42)
  expect_equal(parallel$permutations, sequential$permutations, tolerance = 1e-10)
  expect_identical(parallel$p.value, sequential$p.value)
  # Without a seed the session's stream decides, as set.seed() expects.
  future::plan(future::sequential)
  set.seed(5)
  first <- logconcave_test(pair$x, pair$y, B = 7, threads = 1)
  set.seed(5)
  expect_identical(logconcave_test(pair$x, pair$y, B = 7, threads = 1), first)
})

test_that("progress is one progressr update per permutation, and nothing is printed unasked", {
  pair <- two_sample_pair(n = 15L, D = 1L)
  expect_silent(logconcave_test(pair$x, pair$y, B = 4, seed = 1, threads = 1))
  old <- options(progressr.enable = TRUE)
  on.exit(options(old), add = TRUE)
  types <- character()
  withCallingHandlers(logconcave_test(pair$x, pair$y, B = 4, seed = 1, threads = 1),
                      progression = function(c) types <<- c(types, c$type))
  expect_identical(sum(types == "update"), 4L)
})

test_that("bad arguments stop with a message naming the argument", {
  x <- two_sample_pair(n = 12L)$x
  y <- two_sample_pair(n = 12L, seed = 2L)$y
  cases <- list(
    list(args = list(x = letters, y = y), error = "^`x` must be a numeric"),
    list(args = list(x = x, y = NULL), error = "^`y` must be a numeric"),
    list(args = list(x = rbind(x, NA), y = y), error = "^`x` contains NA"),
    list(args = list(x = x, y = cbind(y, Inf)), error = "^`y` contains infinite"),
    list(args = list(x = x, y = y[, 1]), error = "^`y` must have as many columns as `x` \\(2\\), not 1"),
    list(args = list(x = matrix(1, 5, 2), y = y), error = "^`x` has 1 distinct point"),
    list(args = list(x = x, y = cbind(1:6, 2 * (1:6))), error = "^`y` lies in an affine subspace"),
    list(args = list(x = x, y = y, B = 0), error = "^`B` must be a single whole number"),
    list(args = list(x = x, y = y, B = 2.5), error = "^`B` must be a single whole number"),
    list(args = list(x = x, y = y, B = c(9, 19)), error = "^`B` must be a single whole number"),
    list(args = list(x = x, y = y, B = NA), error = "^`B` must be a single whole number"),
    list(args = list(x = x, y = y, B = "99"), error = "^`B` must be a single whole number"),
    list(args = list(x = x, y = y, seed = "a"), error = "^`seed` must be NULL or a single whole"),
    list(args = list(x = x, y = y, seed = 1.5), error = "^`seed` must be NULL or a single whole"),
    list(args = list(x = x, y = y, seed = 1:2), error = "^`seed` must be NULL or a single whole"),
    list(args = list(x = x, y = y, threads = 0), error = "^`threads` must be NULL or a single positive whole"),
    list(args = list(x = x, y = y, threads = 1.5), error = "^`threads` must be NULL or a single positive whole"),
    list(args = list(x, y, 9, 1, 1, 5), error = "^`...` must be named fit settings"),
    list(args = list(x = x, y = y, foo = 1), error = "^`...` has `foo`, which is not a fit setting"),
    list(args = list(x = x, y = y, weights = rep(1, 12)), error = "^`...` has `weights`"),
    list(args = list(x = x, y = y, gamma = 1, gamma = 2), error = "^`...` names a fit setting twice"),
    list(args = list(x = x, y = y, gamma = -1), error = "^`gamma` must be a single positive"),
    list(args = list(x = x, y = y, rounds = -1), error = "^`rounds` must be a single non-negative"),
    # Splits of a pool with few distinct values leave samples the fit
    # cannot take; the test says so instead of returning a p-value.
    list(args = list(x = c(0, 1), y = c(rep(5, 9), 6), B = 19, seed = 1),
         error = "^the fit failed on [0-9]+ of the B = 19 permuted samples")
  )
  for (case in cases) {
    args <- case$args
    if (!"threads" %in% names(args)) args$threads <- 1
    expect_error(do.call(logconcave_test, args), case$error, info = case$error)
  }
})
