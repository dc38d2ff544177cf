# predict(): columns matched by name, NA rows, default points.
fit2 <- fit_logconcave(faithful)

test_that("columns are matched by name when both sides have names, by position otherwise", {
  at <- data.frame(eruptions = c(2, 3.5, 4.5), waiting = c(55, 70, 80))
  ref <- predict(fit2, as.matrix(unname(at)))
  expect_true(all(ref > 0))
  expect_equal(predict(fit2, at[, c("waiting", "eruptions")]), ref)
  expect_equal(predict(fit2, as.matrix(at[, c("waiting", "eruptions")])), ref)
  # Extra columns are ignored once the fit's columns are found.
  expect_equal(predict(fit2, cbind(extra = 1, at[, 2:1])), ref)
  # A named vector of length D is one point, also matched by name.
  expect_equal(predict(fit2, c(waiting = 70, eruptions = 3.5)), ref[2])
  # Unnamed data: by position.
  expect_equal(predict(fit2, unname(as.matrix(at))), ref)
  expect_equal(predict(fit2, at, log = TRUE), log(ref))
})

test_that("NA rows give NA, rows with an infinite coordinate lie outside", {
  z <- rbind(c(3.5, 70), c(NA, 70), c(3.5, NaN), c(Inf, 70), c(3.5, -Inf))
  expect_equal(predict(fit2, z), c(predict(fit2, z[1, ]), NA, NA, 0, 0))
  expect_equal(predict(fit2, z, log = TRUE)[2:5], c(NA, NA, -Inf, -Inf))
  expect_equal(predict(fit2, data.frame(eruptions = c(3.5, NA), waiting = c(70, NA))),
               c(predict(fit2, z[1, ]), NA))
  fit1 <- fit_logconcave(precip)
  expect_equal(is.na(predict(fit1, c(30, NA, 40))), c(FALSE, TRUE, FALSE))
})

test_that("the default points are the fitted sample", {
  expect_equal(predict(fit2), exp(fit2$triangulation$heights))
  expect_equal(predict(fit2, log = TRUE), fit2$triangulation$heights)
})

test_that("bad newdata and log stop with a message naming them", {
  bad <- list(
    list(quote(predict(fit2, data.frame(eruptions = 1))), "`newdata` lacks the column \"waiting\" of the fitted sample"),
    list(quote(predict(fit2, data.frame(a = 1, b = 2))), "`newdata` lacks the columns \"eruptions\", \"waiting\""),
    list(quote(predict(fit2, c(1, 2, 3))), "`newdata` must have 2 columns like the fitted sample, not 1"),
    list(quote(predict(fit2, cbind(1, 2, 3))), "`newdata` must have 2 columns like the fitted sample, not 3"),
    list(quote(predict(fit2, data.frame(eruptions = "x", waiting = 1))), "`newdata` has non-numeric columns: eruptions"),
    list(quote(predict(fit2, "a")), "`newdata` must be a numeric matrix, data frame or vector"),
    list(quote(predict(fit2, list(1, 2))), "`newdata` must be a numeric matrix, data frame or vector"),
    list(quote(predict(fit2, c(1, 2), log = NA)), "`log` must be TRUE or FALSE"),
    list(quote(predict(fit2, c(1, 2), log = "yes")), "`log` must be TRUE or FALSE")
  )
  for (case in bad) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
})
