# Plain evaluation: every point against every centre with dnorm.
kde_reference <- function(x, w, h) {
  vapply(seq_len(nrow(x)), function(i) {
    kernels <- vapply(seq_len(nrow(x)), function(j) prod(dnorm(x[i, ], x[j, ], h)), 0)
    sum(w * kernels)
  }, 0)
}

test_that("kernel_density matches a direct evaluation on random inputs", {
  set.seed(1)
  cases <- list(c(n = 1, D = 1), c(n = 30, D = 1), c(n = 40, D = 2), c(n = 25, D = 4))
  for (cs in cases) {
    x <- matrix(rnorm(cs[["n"]] * cs[["D"]]), ncol = cs[["D"]])
    w <- runif(cs[["n"]])
    h <- runif(cs[["D"]], 0.2, 2)
    expect_equal(kernel_density(x, w, h), kde_reference(x, w, h), tolerance = 1e-12,
                 info = paste(names(cs), cs, collapse = " "))
  }
})

test_that("defaults: equal weights summing to 1 and the normal-reference bandwidth", {
  set.seed(2)
  x <- matrix(rnorm(200 * 3, sd = c(1, 2, 5)), ncol = 3, byrow = TRUE)
  h <- apply(x, 2, sd) * (4 / (5 * 200))^(1 / 7)
  expect_equal(kernel_bandwidth(x), h)
  expect_equal(kernel_density(x), kde_reference(x, rep(1 / 200, 200), h), tolerance = 1e-12)
  # In one dimension the rule is the familiar 1.06 sd n^(-1/5).
  expect_equal(kernel_bandwidth(x[, 1]), (4 / 3)^(1 / 5) * sd(x[, 1]) * 200^(-1 / 5))
  # Equal weights in any scale give the same bandwidth.
  expect_equal(kernel_bandwidth(x, rep(3, 200)), h)
})

test_that("a data frame, an integer matrix and a vector are accepted", {
  df <- data.frame(a = c(0, 1, 3), b = c(2L, 0L, 1L))
  m <- cbind(a = c(0, 1, 3), b = c(2, 0, 1))
  expect_equal(kernel_density(df, bandwidth = c(1, 1)), kernel_density(m, bandwidth = c(1, 1)))
  im <- matrix(1:6, 3)
  expect_equal(kernel_density(im, bandwidth = c(1, 2)),
               kernel_density(im + 0, bandwidth = c(1, 2)))
  expect_equal(kernel_density(c(0, 1, 3), bandwidth = 1),
               kernel_density(matrix(c(0, 1, 3)), bandwidth = 1))
})

test_that("edge cases: one point, no points", {
  expect_equal(kernel_density(matrix(c(1, 2), 1), weights = 1, bandwidth = c(0.5, 2)),
               1 / (0.5 * 2 * 2 * pi))
  expect_identical(kernel_density(matrix(numeric(0), 0, 2)), numeric(0))
  expect_identical(kernel_density(matrix(numeric(0), 0, 2), bandwidth = c(1, 1)), numeric(0))
})

test_that("the routine itself gives NaN for a zero bandwidth and the weight sum for D = 0", {
  out <- .C(quimbrel:::C_calcKernelDens, c(0, 1, 2), c(0.2, 0.3, 0.5), double(3), 0,
            3L, 1L)[[3]]
  expect_true(all(is.nan(out)))
  out <- .C(quimbrel:::C_calcKernelDens, double(0), c(0.2, 0.3, 0.5), double(3), double(0),
            3L, 0L)[[3]]
  expect_equal(out, rep(1, 3))
})

test_that("the result is bit-identical with one thread and with many", {
  code <- c("set.seed(3)", "x <- matrix(rnorm(3000), ncol = 3)",
            "result <- quimbrel::kernel_density(x, runif(1000))")
  one <- run_in_child(code, env = "OMP_NUM_THREADS=1")
  many <- run_in_child(code, env = "OMP_NUM_THREADS=7")
  expect_identical(one, many)
})

test_that("bad arguments stop with a message naming the argument", {
  x <- matrix(rnorm(10), 5)
  bad <- list(
    list(quote(kernel_density("a")), "`x` must be a numeric"),
    list(quote(kernel_density(matrix(TRUE, 2, 2))), "`x` must be a numeric"),
    list(quote(kernel_density(data.frame(a = 1:3, b = letters[1:3]))), "`x` has non-numeric columns: b"),
    list(quote(kernel_density(list(1, 2))), "`x` must be a numeric"),
    list(quote(kernel_density(matrix(numeric(0), 3, 0))), "`x` has no columns"),
    list(quote(kernel_density(rbind(x, NA))), "`x` contains NA"),
    list(quote(kernel_density(rbind(x, NaN))), "`x` contains NA"),
    list(quote(kernel_density(rbind(x, Inf))), "`x` contains infinite"),
    list(quote(kernel_density(x, weights = rep(0.2, 4))), "`weights` must have one value per point"),
    list(quote(kernel_density(x, weights = c(1, 1, 1, 1, NA))), "`weights` must be finite"),
    list(quote(kernel_density(x, weights = c(1, 1, 1, 1, Inf))), "`weights` must be finite"),
    list(quote(kernel_density(x, weights = c(1, 1, 1, 1, -1))), "`weights` must be non-negative"),
    list(quote(kernel_density(x, weights = rep(0, 5))), "`weights` must not all be zero"),
    list(quote(kernel_density(x, weights = letters[1:5])), "`weights` must be a numeric vector"),
    list(quote(kernel_density(x, bandwidth = 1)), "`bandwidth` must have one value per column"),
    list(quote(kernel_density(x, bandwidth = c(1, 0))), "`bandwidth` must be strictly positive"),
    list(quote(kernel_density(x, bandwidth = c(1, -2))), "`bandwidth` must be strictly positive"),
    list(quote(kernel_density(x, bandwidth = c(1, Inf))), "`bandwidth` must be finite"),
    list(quote(kernel_density(x, bandwidth = c(1, NA))), "`bandwidth` must be finite"),
    list(quote(kernel_density(x, bandwidth = "1")), "`bandwidth` must be a numeric vector"),
    list(quote(kernel_density(matrix(1, 1, 2))), "`x` needs at least two points"),
    list(quote(kernel_density(x, weights = c(1, 0, 0, 0, 0))), "`x` needs at least two points"),
    list(quote(kernel_density(cbind(1:5, 2))), "`x` has no spread in column 2")
  )
  for (case in bad) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
})
