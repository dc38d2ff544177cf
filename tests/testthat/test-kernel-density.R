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
  # 7000 points: several chunks of rows, each split over the team.
  code <- c("set.seed(3)", "x <- matrix(rnorm(21000), ncol = 3)",
            "result <- quimbrel::kernel_density(x, runif(7000))")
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

test_that("extreme scales give the correct density or the package's own error", {
  set.seed(4)
  x1 <- matrix(rnorm(30), ncol = 1)
  x2 <- matrix(rnorm(40), ncol = 2)
  w <- runif(20)
  peak <- function(h) prod(1 / (h * sqrt(2 * pi)))
  # Each row: the sample, weights and bandwidth given to kernel_density, and
  # the expected value from the plain dnorm evaluation (or a closed form).
  cases <- list(
    list("coordinates times 1e200", x1 * 1e200, rep(1 / 30, 30), NULL,
         function() kde_reference(x1 * 1e200, rep(1 / 30, 30), kernel_bandwidth(x1) * 1e200)),
    list("columns times 1e200 and 1e-200", x2 %*% diag(c(1e200, 1e-200)), w, NULL,
         function() kde_reference(x2 %*% diag(c(1e200, 1e-200)), w,
                                  kernel_bandwidth(x2, w) * c(1e200, 1e-200))),
    list("coordinates times 1e150 in 2 dimensions", x2 * 1e150, w, c(0.3, 0.5) * 1e150,
         function() kde_reference(x2, w, c(0.3, 0.5)) * 1e-300),
    # Kernels far narrower than the gaps between points: each point sees
    # only its own kernel.
    list("bandwidth 1e-300", x1, rep(1 / 30, 30), 1e-300,
         function() rep(peak(1e-300) / 30, 30)),
    # Weights whose sum overflows; wide kernels keep the densities (about
    # 1e305) in range.
    list("weights times 1e308", x2, w * 1e308, c(30, 50),
         function() kde_reference(x2, w, c(30, 50)) * 1e308)
  )
  for (case in cases) {
    got <- kernel_density(case[[2]], case[[3]], case[[4]])
    want <- case[[5]]()
    expect_true(all(is.finite(got)), info = case[[1]])
    expect_equal(got, want, tolerance = 1e-10, info = case[[1]])
  }
  # The bandwidth rule is scale-equivariant and uses the weights'
  # proportions only, whatever their size.
  expect_equal(kernel_bandwidth(x2 %*% diag(c(1e200, 1e-200)), w),
               kernel_bandwidth(x2, w) * c(1e200, 1e-200))
  expect_equal(kernel_bandwidth(x2, w * 1e308), kernel_bandwidth(x2, w))
  # The fit normalises weights: huge ones are accepted and give the
  # proportions.
  sample <- quimbrel:::prepare_sample(x2, w * 1e308)
  expect_equal(sum(sample$weights), 1)
  expect_equal(sort(sample$weights), sort(w / sum(w)))

  bad <- list(
    # The true values (about 1e598) exceed the range of doubles.
    list(quote(kernel_density(x2, bandwidth = c(1e-300, 1e-300))),
         "`bandwidth` is so small (for the size of the weights) that the density"),
    list(quote(kernel_density(x1 * 1e10, bandwidth = 1e-300)),
         "`bandwidth` is too small for the scale of `x` in column 1"),
    list(quote(kernel_density(x1, weights = rep(1e308, 30), bandwidth = 1e-10)),
         "`bandwidth` is so small (for the size of the weights)")
  )
  for (case in bad) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
})

test_that("Ctrl-C ends a long kernel_density promptly and is signalled once", {
  skip_on_os("windows") # no SIGINT to send to a child process
  pid_file <- tempfile()
  out_file <- tempfile()
  script <- tempfile(fileext = ".R")
  on.exit(unlink(c(pid_file, out_file, script)), add = TRUE)
  # 200,000 points: 4e10 kernel terms, minutes with two threads. The child
  # records whether the call ended by an interrupt, then runs more R code
  # that would be cut short if the interrupt were still pending.
  writeLines(c(
    "library(quimbrel)",
    "x <- matrix(rnorm(200000), ncol = 1)",
    sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(pid_file)),
    "outcome <- tryCatch({ kernel_density(x, bandwidth = 0.1); 'finished' },",
    "                    interrupt = function(e) 'interrupted')",
    "after <- tryCatch({ for (i in 1:5) Sys.sleep(0.1); 'ran on' },",
    "                  interrupt = function(e) 'interrupted again')",
    sprintf("writeLines(c(outcome, after), %s)", deparse(out_file))), script)
  old <- Sys.getenv(c("OMP_NUM_THREADS", "R_LIBS"), unset = NA)
  on.exit(do.call(Sys.setenv, as.list(old[!is.na(old)])), add = TRUE)
  Sys.setenv(OMP_NUM_THREADS = "2", R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  system2(file.path(R.home("bin"), "Rscript"), shQuote(script), wait = FALSE,
          stdout = FALSE, stderr = FALSE)

  waited <- 0
  while (!file.exists(pid_file) && waited < 60) {
    Sys.sleep(0.1)
    waited <- waited + 0.1
  }
  expect_true(file.exists(pid_file))
  Sys.sleep(1) # well inside the native call
  pid <- as.integer(readLines(pid_file))
  on.exit(tools::pskill(pid, tools::SIGKILL), add = TRUE)
  tools::pskill(pid, tools::SIGINT)
  # Promptly: the call polls about every 0.2 s of single-core work; 20 s
  # leaves room for a loaded machine and is a small part of the full run.
  waited <- 0
  while (!(file.exists(out_file) && length(readLines(out_file)) == 2L) && waited < 20) {
    Sys.sleep(0.1)
    waited <- waited + 0.1
  }
  expect_identical(if (file.exists(out_file)) readLines(out_file), c("interrupted", "ran on"))
})
