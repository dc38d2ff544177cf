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

test_that("without newdata, predict and fitted give one value per row of the data, in row order", {
  # faithful has 272 rows and 256 distinct points.
  p <- predict(fit2)
  expect_length(p, 272L)
  expect_lt(nrow(fit2$x), 272L)
  expect_equal(p, predict(fit2, faithful))
  expect_equal(fitted(fit2, log = TRUE), predict(fit2, faithful, log = TRUE))
  # Unweighted, logLik() is the sum of the log-density over the rows.
  expect_equal(sum(predict(fit2, log = TRUE)), as.numeric(logLik(fit2)), tolerance = 1e-10)
  # Repeated rows repeat their value; rows of weight 0 took no part: NA.
  # Row names carry over, as in base R.
  x <- as.matrix(mtcars[, c("mpg", "wt")])
  w <- rep(1, 32)
  w[5] <- 0
  fit <- fit_logconcave(rbind(x, x[1:3, ]), weights = c(w, 1, 1, 1))
  got <- predict(fit)
  expect_length(got, 35L)
  expect_equal(names(got), c(rownames(x), rownames(x)[1:3]))
  expect_equal(unname(got[33:35]), unname(got[1:3]))
  expect_true(is.na(got[5]) && !anyNA(got[-5]))
  expect_equal(got[-5], predict(fit, rbind(x, x[1:3, ])[-5, ]))
  # A fit saved before the map from rows to points was kept: one value per
  # distinct point, as then.
  old <- fit2
  old$rows <- NULL
  expect_equal(predict(old), predict(fit2, fit2$x))
})

test_that("duplicated or missing column names are refused, or columns taken by position", {
  x <- as.matrix(faithful)
  named <- function(names) `colnames<-`(x, names)
  refused <- list(
    list(named(c("a", "a")), "`x` has the column name \"a\" more than once; columns are matched by name"),
    list(named(c("eruptions", NA)), "`x` has an NA column name (column 2); name every column or none")
  )
  for (case in refused) {
    expect_error(fit_logconcave(case[[1]]), case[[2]], fixed = TRUE,
                 info = paste(colnames(case[[1]]), collapse = ","))
  }
  expect_error(predict(fit2, cbind(eruptions = 3.5, waiting = 70, waiting = 60)),
               "`newdata` has the column name \"waiting\" more than once", fixed = TRUE)
  # Columns of newdata that the fit does not use may share a name.
  expect_equal(predict(fit2, cbind(waiting = 70, eruptions = 3.5, z = 1, z = 2)),
               predict(fit2, c(3.5, 70)))
  # A fit carrying duplicated names (saved before they were refused) and
  # one with an empty name (as cbind(t, 2 * t) makes) take the columns by
  # position.
  old <- fit2
  colnames(old$x) <- c("a", "a")
  expect_equal(unname(predict(old, named(c("a", "a")))), predict(fit2, unname(x)))
  partly <- fit_logconcave(named(c("", "waiting")))
  expect_equal(predict(partly, c(3.5, 70)), predict(fit2, c(3.5, 70)))
  expect_equal(predict(partly, cbind(waiting = 70, eruptions = 3.5)), 0)
})

test_that("bad newdata and log stop with a message naming them", {
  bad <- list(
    list(quote(predict(fit2, data.frame(eruptions = 1))), "`newdata` lacks the column \"waiting\" of the fitted sample"),
    list(quote(predict(fit2, data.frame(a = 1, b = 2))), "`newdata` lacks the columns \"eruptions\", \"waiting\""),
    list(quote(predict(fit2, c(1, 2, 3))), "`newdata` is a vector of length 3; a fit in 2 dimensions takes one point as a vector of length 2, or a matrix or data frame with 2 columns"),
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
