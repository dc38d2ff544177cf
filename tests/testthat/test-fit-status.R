# The fit's ending and progress come back as values and conditions: the
# optimizer's status, the start it used and its phases' times in the fit,
# progress as messages on logLik()'s scale.

fixture <- local({
  set.seed(11)
  matrix(rnorm(300), 150, 2) %*% matrix(c(2, 0.5, 0, 1), 2) + 10
})

# Small samples reach the estimate by the exact steps alone; with weights
# over 100 times apart the steps start from the grid fit.
grid_path <- local({
  set.seed(2)
  list(x = matrix(rnorm(300), 150, 2), weights = rep(c(1e-3, 1), c(5, 145)))
})

# The progress conditions of a call, muffled, and its value.
progress_of <- function(expr) {
  seen <- list()
  value <- withCallingHandlers(expr, quimbrel_progress = function(m) {
    seen[[length(seen) + 1L]] <<- m
    invokeRestart("muffleMessage")
  })
  list(value = value, messages = seen)
}

test_that("a normal fit converges and records its status, start and phases", {
  fit <- fit_logconcave(fixture, rounds = 0)
  expect_identical(fit$status, "converged")
  expect_true(fit$converged)
  expect_identical(fit$start_used, "gaussian")
  expect_named(fit$driver_timings, c("grid", "starts", "iterate"))
  expect_true(all(fit$driver_timings >= 0))
  # "init" offers the driver one start, the initialization fit's result.
  expect_identical(fit_logconcave(fixture, rounds = 0, start = "init")$start_used, "init")
  # A fit finished by the exact steps from a first fit keeps its
  # optimizer's ending; one they reach without a first fit has none.
  exact <- fit_logconcave(grid_path$x, weights = grid_path$weights)
  expect_identical(exact$status, "converged")
  expect_named(exact$driver_timings, c("grid", "starts", "iterate"))
  direct <- fit_logconcave(trees[, 1:2])
  expect_null(direct$status)
  expect_null(direct$start_used)
  expect_true(direct$converged)
  expect_identical(direct$timings[["optimize"]], 0)
})

test_that("a stalled line search is reported as such, not as convergence", {
  # Weights 1e20 apart in one dimension: the grid fit's line search can no
  # longer lower the objective long before its convergence test holds.
  set.seed(1)
  x <- rnorm(100)
  w <- c(1, rep(1e-20, 99))
  expect_warning(fit <- fit_logconcave(x, weights = w, rounds = 0), "it stalled")
  expect_identical(fit$status, "stalled")
  expect_false(fit$converged)
})

test_that("a fit stopped by max_iter is not converged and says so", {
  expect_warning(fit <- fit_logconcave(fixture, rounds = 0, max_iter = 3),
                 "stopped at max_iter = 3")
  expect_identical(fit$status, "max_iter")
  expect_false(fit$converged)
  expect_identical(fit$iterations, 3L)
})

test_that("the driver entry point returns its ending and the heights it fitted", {
  inp <- quimbrel:::fit_inputs(scale(fixture))
  res <- quimbrel:::run_fit(inp, inp$start, gamma = 50)
  expect_identical(res$status, "converged")
  expect_identical(res$start, "first")
  # The heights are -phi at the sample: a log-sum-exp over the planes.
  s <- 50 * (inp$x %*% t(res$planes[, 1:2]) + rep(res$planes[, 3], each = nrow(inp$x)))
  top <- apply(s, 1, max)
  phi <- (top + log(rowSums(exp(s - top)))) / 50
  expect_equal(res$heights, -phi, tolerance = 1e-12)
  init <- quimbrel:::run_init_fit(inp, inp$start)
  expect_true(init$status %in% c("converged", "stalled"))
  expect_gt(init$iterations, 11L)
})

test_that("progress arrives as messages that suppressMessages() silences", {
  expect_silent(suppressMessages(fit_logconcave(fixture, rounds = 0, verbose = 2)))
  out <- capture.output(got <- progress_of(fit_logconcave(fixture, rounds = 0, verbose = 1)))
  expect_identical(out, character())
  events <- vapply(got$messages, `[[`, "", "event")
  expect_identical(events[c(1L, length(events))], c("start", "done"))
  expect_true("end" %in% events)
})

test_that("the progress log-likelihood is logLik()'s", {
  got <- progress_of(fit_logconcave(grid_path$x, weights = grid_path$weights, verbose = 2))
  fit <- got$value
  last <- got$messages[[length(got$messages)]]
  expect_identical(last$event, "done")
  expect_equal(last$loglik, as.numeric(logLik(fit)), tolerance = 1e-12)
  # Iterations report the smooth model on the same scale: the last one of
  # the first run lies near the normalised value, far from the whitened one.
  iters <- Filter(function(m) identical(m$event, "iteration"), got$messages)
  expect_gt(length(iters), 10L)
  expect_lt(abs(iters[[length(iters)]]$loglik - last$loglik), 0.05 * abs(last$loglik))
})

test_that("an error raised by a progress handler unwinds the fit cleanly", {
  expect_error(withCallingHandlers(fit_logconcave(fixture, rounds = 0, verbose = 2),
                                   quimbrel_progress = function(m) stop("handler failed")),
               "handler failed")
  expect_identical(fit_logconcave(fixture, rounds = 0)$status, "converged")
})
