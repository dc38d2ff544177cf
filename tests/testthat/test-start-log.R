test_that("the fit names the start the optimizer chose", {
  # The kernel start loses to the Gaussian one on faithful (measured: 200
  # Gaussian planes against about 500 kernel planes, lower objective).
  x <- as.matrix(faithful)
  runs <- lapply(c(kernel = "kernel", both = "both", gaussian = "gaussian"), function(start) {
    first <- fit <- NULL
    # max_iter = 0 stops every run at once, which the fit rightly warns of
    # (without the exact steps, which would reach the estimate from there).
    expect_warning(withCallingHandlers(
      fit <- fit_logconcave(x, start = start, verbose = 2, max_iter = 0, rounds = 0),
      quimbrel_progress = function(m) {
        if (is.null(first) && identical(m$event, "start")) first <<- m
        invokeRestart("muffleMessage")
      }), "did not converge")
    list(used = fit$start_used, planes = first$planes)
  })
  # start = "kernel" weighs the Gaussian start against the kernel start:
  # no initialization fit ran, so the fit must not name one.
  expect_identical(runs$kernel$used, "gaussian")
  expect_identical(runs$both$used, "init")
  expect_identical(runs$gaussian$used, "gaussian")
  # The first run starts from the chosen start's hyperplanes.
  expect_equal(runs$kernel$planes, 200)
})
