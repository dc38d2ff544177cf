# A re-seeding round may carry the L-BFGS pairs of the fit it starts from:
# the fit hands back its last pairs on its own planes, and a round from
# new planes beside those planes reaches the same objective with them as
# without them.

carry_case <- local({
  set.seed(5)
  x <- matrix(rnorm(1500), 500, 3)
  inputs <- quimbrel:::fit_inputs(x)
  first <- quimbrel:::run_fit(inputs, inputs$start, history = quimbrel:::no_pairs())
  z <- quimbrel:::grid_points(inputs)
  seed <- quimbrel:::tangent_planes(z, first$planes, first$heights, 60L)
  list(inputs = inputs, first = first, seed = seed, new = length(seed) / 4L)
})

test_that("a fit hands back its last pairs on its own planes", {
  h <- carry_case$first$history
  P <- length(carry_case$first$planes)
  expect_identical(h$K, nrow(carry_case$first$planes))
  expect_identical(dim(h$S), c(P, length(h$sy)))
  expect_identical(dim(h$Y), dim(h$S))
  expect_true(length(h$sy) >= 1L && length(h$sy) <= 40L)
  expect_true(all(h$sy > 0))
  # sy is s . y of each pair, recomputed from the vectors.
  expect_equal(colSums(h$S * h$Y), h$sy, tolerance = 1e-12)
  # No history asked for, none returned.
  expect_null(quimbrel:::run_fit(carry_case$inputs, carry_case$inputs$start, max_iter = 5L)$history)
})

test_that("a round carrying the pairs reaches the objective of one without", {
  start <- quimbrel:::join_planes(carry_case$seed, carry_case$first$planes)
  carried <- quimbrel:::carried_history(carry_case$first$history, carry_case$new)
  with <- quimbrel:::run_fit(carry_case$inputs, start, early_lists = TRUE, history = carried)
  without <- quimbrel:::run_fit(carry_case$inputs, start, early_lists = TRUE)
  expect_identical(with$status, "converged")
  expect_identical(without$status, "converged")
  expect_equal(quimbrel:::grid_loglik(with), quimbrel:::grid_loglik(without), tolerance = 2e-4)
  # The carried pairs change the path: they were used.
  expect_false(identical(with$planes, without$planes))
  # Pairs whose planes do not fit the start are ignored, as none would be.
  misplaced <- carried
  misplaced$first <- as.integer(carry_case$new) + 1L
  ignored <- quimbrel:::run_fit(carry_case$inputs, start, early_lists = TRUE, history = misplaced)
  expect_identical(ignored$planes, without$planes)
})

test_that("carried pairs of the wrong shape are refused", {
  h <- quimbrel:::carried_history(carry_case$first$history, carry_case$new)
  start <- quimbrel:::join_planes(carry_case$seed, carry_case$first$planes)
  bad <- list(
    list(what = "not a list of five", history = h[1:4], message = "history"),
    list(what = "S of the wrong length", history = modifyList(h, list(S = h$S[-1])),
         message = "history\\$S"),
    list(what = "first negative", history = modifyList(h, list(first = -1L)),
         message = "non-negative"),
    list(what = "K not an integer", history = modifyList(h, list(K = 2.5)), message = "history\\$K")
  )
  for (case in bad) {
    expect_error(quimbrel:::run_fit(carry_case$inputs, start, max_iter = 2L, history = case$history),
                 case$message, info = case$what)
  }
})
