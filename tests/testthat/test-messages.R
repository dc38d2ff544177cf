# Errors and warnings name what the user gave: the argument at fault, in the
# terms the user used.

test_that("each message names the argument the user gave and what is wrong with it", {
  set.seed(1)
  X <- matrix(rnorm(200), 100, 2)
  fit <- fit_logconcave(faithful)
  cases <- list(
    # One weight 1e300: the fit's heights leave double precision; it is the
    # fit that failed, not an argument `heights` the user never passed.
    list(quote(fit_logconcave(X, weights = c(1e300, rep(1, 99)))),
         "^the fit failed: its log-density at the sample points cannot be normalised .*weights"),
    list(quote(fit_logconcave(X[1:2, ], weights = rep(.Machine$double.xmax, 2))),
         "^`x` has 2 distinct points with positive weight; a density in 2 dimensions needs at least 3"),
    list(quote(simulate(fit, 1, seed = Inf)),
         "^`seed` must be NULL or a single number for set.seed\\(\\), not Inf$"),
    list(quote(predict(fit, c(1, 2, 3))),
         "^`newdata` is a vector of length 3; a fit in 2 dimensions takes one point as a vector of length 2"),
    list(quote(normalize_triangulation(rbind(c(0, 0), c(1, 0), c(0, 1)), c(1.7e308, -1.7e308, 0),
                                       matrix(1:3, 1))),
         "^`heights` range from -1.7e\\+308 to 1.7e\\+308, so their differences exceed the largest double")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]])[1])
  }
  expect_false(grepl("heights`", tryCatch(eval(cases[[1]][[1]]), error = conditionMessage)))
})

test_that("weights near the largest double keep their proportions", {
  # All equal at .Machine$double.xmax: equal weights, not all zero.
  set.seed(2)
  x <- matrix(rnorm(60), 30, 2)
  expect_equal(fit_logconcave(x, weights = rep(.Machine$double.xmax, 30), rounds = 0)$weights,
               rep(1 / 30, 30))
})
