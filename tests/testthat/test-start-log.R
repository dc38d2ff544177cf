test_that("the log names the start the optimizer chose", {
  # The kernel start loses to the Gaussian one on faithful (measured: 200
  # Gaussian planes against about 500 kernel planes, lower objective).
  x <- as.matrix(faithful)
  logs <- lapply(c(kernel = "kernel", both = "both", gaussian = "gaussian"), function(start) {
    # max_iter = 0 stops every run at once, which the fit rightly warns of.
    capture.output(expect_warning(fit_logconcave(x, start = start, verbose = 2, max_iter = 0),
                                  "did not converge"))
  })
  choose <- lapply(logs, grep, pattern = "^Choose ", value = TRUE)
  # start = "kernel" weighs the Gaussian start against the kernel start:
  # no initialization fit ran, so the log must not name one.
  expect_identical(choose$kernel, "Choose Gaussian start for initialization")
  expect_identical(choose$both, "Choose log-concave density with gamma = 1 for initialization")
  expect_identical(choose$gaussian, character())
  # The hyperplane count of the run line is the chosen start's.
  expect_true(any(grepl("for 200 hyperplanes", logs$kernel, fixed = TRUE)))
})
