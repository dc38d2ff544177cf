# Re-seeding rounds, convergence reporting and the round settings.

test_that("a round's start planes are the pieces of the lifted tent", {
  skip_if_not_installed("geometry")
  set.seed(8)
  z <- matrix(rnorm(120), 60, 2)
  heights <- -0.5 * rowSums(z^2)
  seed <- matrix(quimbrel:::reseed_planes(z, heights, 40L), ncol = 3)
  expect_equal(nrow(seed), 40L)
  # Every plane is -(lifted height - c) at three sample points (its
  # simplex's vertices) and below it elsewhere (the tent is the minimum of
  # its pieces), with one normalising constant c for all planes.
  lifted <- heights - 0.01 * rowSums(sweep(z, 2L, colMeans(z))^2)
  phi <- z %*% t(seed[, 1:2]) + rep(seed[, 3], each = nrow(z))
  c <- max(phi[, 1] + lifted)
  touching <- colSums(abs(phi + lifted - c) < 1e-9)
  expect_true(all(touching >= 3))
  expect_true(all(phi <= -(lifted - c) + 1e-9))
  # With every piece kept, exp(-max of the planes) integrates to 1 over
  # the hull: a midpoint sum on a fine grid, cells kept by their centre.
  all_pieces <- matrix(quimbrel:::reseed_planes(z, heights, 1000L), ncol = 3)
  lo <- apply(z, 2, min)
  hi <- apply(z, 2, max)
  m <- 600
  g1 <- lo[1] + (seq_len(m) - 0.5) * (hi[1] - lo[1]) / m
  g2 <- lo[2] + (seq_len(m) - 0.5) * (hi[2] - lo[2]) / m
  grid <- as.matrix(expand.grid(g1, g2))
  inside <- geometry::inhulln(geometry::convhulln(z), grid)
  top <- apply(grid[inside, ] %*% t(all_pieces[, 1:2]) +
                 rep(all_pieces[, 3], each = sum(inside)), 1, max)
  integral <- sum(exp(-top)) * prod((hi - lo) / m)
  expect_equal(integral, 1, tolerance = 5e-3)
})

test_that("a chained round's start planes touch the bent function from below", {
  # phi = max of random planes, a convex function; its subgradient planes
  # plus those of the convex bend 0.01 |z - mean|^2 lie below phi + bend
  # everywhere and touch it at their points, spread over the heights.
  set.seed(9)
  z <- matrix(rnorm(1500), 500, 3)
  planes <- cbind(matrix(rnorm(30), 10, 3), rnorm(10))
  phi_of <- function(p) apply(p %*% t(planes[, 1:3]) + rep(planes[, 4], each = nrow(p)), 1, max)
  bent <- function(p) phi_of(p) + 0.01 * rowSums(sweep(p, 2L, colMeans(z))^2)
  seed <- matrix(quimbrel:::tangent_planes(z, planes, -phi_of(z), 50L), ncol = 4)
  expect_equal(nrow(seed), 50L)
  values <- z %*% t(seed[, 1:3]) + rep(seed[, 4], each = nrow(z))
  expect_true(all(values <= bent(z) + 1e-9))
  touched <- apply(abs(values - bent(z)) < 1e-9, 2, which)
  expect_identical(unname(touched), order(-phi_of(z))[round(seq(1, 500, length.out = 50))])
  expect_equal(nrow(matrix(quimbrel:::tangent_planes(z[1:20, ], planes, -phi_of(z[1:20, ]),
                                                     50L), ncol = 4)), 20L)
})

test_that("rounds reach the exact estimate more closely than the quick fit", {
  # Exact values: LogConcDEAD 1.6.12 (faithful) and logcondens 2.1.8
  # (log(rivers)), computed once with bench/accuracy.R.
  quick <- fit_logconcave(faithful, rounds = 0)
  full <- fit_logconcave(faithful)
  expect_identical(quick$rounds, 0L)
  expect_lt(abs(full$mean_loglik - (-4.31454)), 0.005)
  expect_lt(full$mean_loglik, -4.31454 + 1e-4)
  expect_gt(full$mean_loglik, quick$mean_loglik)
  rivers1 <- fit_logconcave(log(rivers))
  expect_lt(abs(rivers1$mean_loglik - (-0.790556)), 0.002)
  expect_lt(rivers1$mean_loglik, -0.790556 + 1e-4)
})

test_that("a fit stopped at max_iter says so once; converged fits do not warn", {
  # More points than the exact steps take, so the rounds run.
  set.seed(4)
  x <- matrix(rnorm(1200), 600, 2)
  expect_warning(fit <- fit_logconcave(x, max_iter = 5, rounds = 0),
                 "did not converge: it stopped at max_iter = 5")
  expect_false(fit$converged)
  expect_identical(fit$iterations, 5L)
  warnings <- character()
  withCallingHandlers(fit <- fit_logconcave(x, max_iter = 5),
                      warning = function(w) {
                        warnings <<- c(warnings, conditionMessage(w))
                        invokeRestart("muffleWarning")
                      })
  expect_length(warnings, 1L)
  fit <- expect_silent(fit_logconcave(x))
  expect_true(fit$converged)
  expect_lt(fit$iterations, 10000L)
  expect_gt(length(capture_messages(fit <- fit_logconcave(x, verbose = TRUE, rounds = 0))), 0L)
  expect_silent(fit <- fit_logconcave(x, verbose = FALSE, rounds = 0))
})

test_that("bad round settings stop with a message naming the argument", {
  x <- faithful
  bad <- list(
    list(quote(fit_logconcave(x, rounds = -1)), "`rounds` must be a single non-negative whole number"),
    list(quote(fit_logconcave(x, rounds = 1.5)), "`rounds` must be a single non-negative whole number"),
    list(quote(fit_logconcave(x, rounds = "a")), "`rounds` must be a single non-negative whole number"),
    list(quote(fit_logconcave(x, max_planes = 0)), "`max_planes` must be NULL or a single whole number from 1"),
    list(quote(fit_logconcave(x, max_planes = NA)), "`max_planes` must be NULL or a single whole number from 1"),
    list(quote(fit_logconcave(x, max_planes = c(10, 20))), "`max_planes` must be NULL or a single whole number from 1"),
    list(quote(fit_logconcave(x, round_gain = -1)), "`round_gain` must be a single non-negative"),
    list(quote(fit_logconcave(x, verbose = NA)), "`verbose` must be one of 0, 1, 2 or 3"))
  for (case in bad) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
})

test_that("the rounds' start planes depend on the dimension unless given", {
  planes <- function(x, ...) fit_logconcave(x, rounds = 0, ...)$settings$max_planes
  expect_identical(planes(log(rivers)), 300L)
  expect_identical(planes(faithful), 1000L)
  expect_identical(planes(trees), 1000L)
  set.seed(2)
  expect_identical(planes(matrix(rnorm(300), 50, 6)), 2000L)
  expect_identical(planes(trees, max_planes = 40), 40L)
  expect_identical(quimbrel:::default_max_planes(4L, 5001L), 1000L)
  expect_identical(quimbrel:::default_max_planes(4L, 5000L), 1000L)
  expect_identical(quimbrel:::default_max_planes(2L, 5001L), 300L)
})

test_that("a round whose density fails the normalisation check is dropped", {
  # Every round's candidate made to integrate to exp(3e-5) with a
  # likelihood 3e-5 higher, as a late round of a 30 x 7 sample once did:
  # the fit keeps its first density (the best valid one) instead of
  # failing at the end.
  ns <- asNamespace("quimbrel")
  original <- ns$normalized_fit
  calls <- 0L
  corrupted <- function(inputs, fit, gamma, ...) {
    out <- original(inputs, fit, gamma, ...)
    calls <<- calls + 1L
    if (calls > 1L) {
      out$tri$heights <- out$tri$heights + 3e-5
      out$mean_loglik <- out$mean_loglik + 3e-5
    }
    out
  }
  # More points than the exact steps take, so the rounds run.
  set.seed(4)
  x <- matrix(rnorm(1200), 600, 2)
  assignInNamespace("normalized_fit", corrupted, "quimbrel")
  on.exit(assignInNamespace("normalized_fit", original, "quimbrel"), add = TRUE)
  fit <- fit_logconcave(x, rounds = 2)
  expect_gt(calls, 1L)
  expect_identical(fit$rounds, 0L)
  expect_equal(mean(log(predict(fit, x))), fit$mean_loglik, tolerance = 1e-8)
  # The candidate itself is refused, a valid one kept as it is.
  inputs <- quimbrel:::fit_inputs(x, rep(1 / 600, 600), start = TRUE)
  assignInNamespace("normalized_fit", original, "quimbrel")
  valid <- original(inputs, list(planes = NULL, heights = -0.5 * rowSums(x^2),
                                 iterations = 1L, converged = TRUE), 1000)
  expect_identical(quimbrel:::valid_candidate(inputs, valid), valid)
  shifted <- valid
  shifted$tri$heights <- shifted$tri$heights + 3e-5
  expect_null(quimbrel:::valid_candidate(inputs, shifted))
})

test_that("the rounds never lower the fit's likelihood, even where the grid estimate misleads", {
  # Samples the rounds take (the exact steps turned off for the 3-D one,
  # which they would take), with the rounds of small samples and with
  # those of large ones (chained on the driver's grid estimate) forced on
  # them.
  ns <- asNamespace("quimbrel")
  threshold <- ns$chained_rounds_above
  applies <- ns$tent_mle_applies
  on.exit(assignInNamespace("chained_rounds_above", threshold, "quimbrel"), add = TRUE)
  on.exit(assignInNamespace("tent_mle_applies", applies, "quimbrel"), add = TRUE)
  assignInNamespace("tent_mle_applies", function(n, D) FALSE, "quimbrel")
  set.seed(6)
  samples <- list(normal = matrix(rnorm(1200), 600, 2),
                  rounded = round(matrix(rexp(900), 300, 3), 1))
  for (chained in c(FALSE, TRUE)) {
    assignInNamespace("chained_rounds_above", if (chained) 0L else threshold, "quimbrel")
    for (name in names(samples)) {
      quick <- fit_logconcave(samples[[name]], rounds = 0)
      for (rounds in c(1L, 4L)) {
        fit <- fit_logconcave(samples[[name]], rounds = rounds)
        expect_gte(fit$mean_loglik, quick$mean_loglik,
                   label = sprintf("%s, rounds = %d, chained %s", name, rounds, chained))
      }
    }
  }
  # Every chained round's fit made to look far better on the grid than it
  # is (its worst planes only, its grid likelihood raised): the rounds chain
  # on it, and the normalised likelihood at the end keeps the first fit.
  original <- ns$driver_fit
  calls <- 0L
  misleading <- function(inputs, first, kernel, settings, ...) {
    out <- original(inputs, first, kernel, settings, ...)
    calls <<- calls + 1L
    if (calls > 1L) {
      out$planes <- out$planes[order(out$planes[, ncol(out$planes)])[1:3], , drop = FALSE]
      out$lik <- out$lik - calls
    }
    out
  }
  x <- samples$normal
  quick <- fit_logconcave(x, rounds = 0)
  assignInNamespace("chained_rounds_above", 0L, "quimbrel")
  assignInNamespace("driver_fit", misleading, "quimbrel")
  on.exit(assignInNamespace("driver_fit", original, "quimbrel"), add = TRUE)
  fit <- fit_logconcave(x, rounds = 3)
  expect_identical(calls, 4L)
  expect_identical(fit$rounds, 0L)
  expect_identical(fit$mean_loglik, quick$mean_loglik)
})

test_that("a chained round that gains less than round_gain on the grid is not kept", {
  # Chained rounds forced on a small sample. A round below round_gain ends
  # the rounds and is dropped (no exact normalisation of it): with
  # round_gain above any gain the fit is the quick fit after one more
  # driver run; with the default the rounds keep what they gained, and
  # the kept fit says how its driver ended.
  ns <- asNamespace("quimbrel")
  threshold <- ns$chained_rounds_above
  original <- ns$driver_fit
  on.exit({
    assignInNamespace("chained_rounds_above", threshold, "quimbrel")
    assignInNamespace("driver_fit", original, "quimbrel")
  }, add = TRUE)
  calls <- 0L
  counted <- function(...) {
    calls <<- calls + 1L
    original(...)
  }
  set.seed(6)
  x <- matrix(rnorm(1200), 600, 2)
  quick <- fit_logconcave(x, rounds = 0)
  assignInNamespace("chained_rounds_above", 0L, "quimbrel")
  assignInNamespace("driver_fit", counted, "quimbrel")
  fit <- fit_logconcave(x, rounds = 4, round_gain = 1)
  expect_identical(calls, 2L)
  expect_identical(fit$rounds, 0L)
  expect_identical(fit$mean_loglik, quick$mean_loglik)
  calls <- 0L
  fit <- fit_logconcave(x, rounds = 4)
  expect_true(fit$rounds >= 1L && fit$rounds < calls)
  expect_gt(fit$mean_loglik, quick$mean_loglik)
  expect_identical(fit$status, "converged")
  expect_true(fit$converged)
})

test_that("beyond the steps' reach in 3-D, capped exact steps after the rounds reach the estimate", {
  # LogConcDEAD 1.6.12 mlelcd() on this sample: -3.4135941658 (1.4 s),
  # computed once. The steps are turned off so that a small sample stands
  # in for one beyond their reach; the rounds alone end 5e-4 below it.
  ns <- asNamespace("quimbrel")
  applies <- ns$tent_mle_applies
  polish <- ns$polish_applies
  steps <- ns$polish_steps
  on.exit({
    assignInNamespace("tent_mle_applies", applies, "quimbrel")
    assignInNamespace("polish_applies", polish, "quimbrel")
    assignInNamespace("polish_steps", steps, "quimbrel")
  }, add = TRUE)
  assignInNamespace("tent_mle_applies", function(n, D) FALSE, "quimbrel")
  set.seed(12)
  x <- matrix(rnorm(240), 80, 3)
  polished <- expect_no_warning(fit_logconcave(x))
  expect_lt(abs(polished$mean_loglik - (-3.4135941658)), 1e-5)
  expect_true(polished$converged)
  expect_gte(polished$rounds, 1L)
  # Stopped by the cap after 3 steps: above the rounds' fit, short of the
  # estimate, with no warning (the driver converged).
  assignInNamespace("polish_applies", function(n, D) FALSE, "quimbrel")
  rounds_only <- fit_logconcave(x)
  expect_lt(rounds_only$mean_loglik, -3.4135941658 - 1e-4)
  assignInNamespace("polish_applies", polish, "quimbrel")
  assignInNamespace("polish_steps", function(D) 3L, "quimbrel")
  capped <- expect_no_warning(fit_logconcave(x))
  expect_gt(capped$mean_loglik, rounds_only$mean_loglik)
  expect_lt(capped$mean_loglik, polished$mean_loglik)
  expect_true(capped$converged)
})

test_that("beyond the steps' reach in 3-D, a first fit of many planes goes to the steps alone", {
  # LogConcDEAD 1.6.12 mlelcd() on this sample: -3.5791743960 (1.4 s),
  # computed once. The steps small samples take are turned off so that 100
  # points stand in for more; this first fit has over steps_first_planes
  # planes, so capped steps replace the rounds: one driver run in all.
  ns <- asNamespace("quimbrel")
  applies <- ns$tent_mle_applies
  on.exit(assignInNamespace("tent_mle_applies", applies, "quimbrel"), add = TRUE)
  assignInNamespace("tent_mle_applies", function(n, D) FALSE, "quimbrel")
  set.seed(3)
  x <- matrix(rnorm(300), 100, 3)
  runs <- 0L
  fit <- expect_no_warning(withCallingHandlers(
    fit_logconcave(x, threads = 2, verbose = 1),
    quimbrel_progress = function(m) {
      if (identical(m$event, "end")) runs <<- runs + 1L
      invokeRestart("muffleMessage")
    }))
  expect_identical(runs, 1L)
  expect_lt(abs(fit$mean_loglik - (-3.5791743960)), 1e-5)
  expect_true(fit$converged)
  A <- matrix(c(2, 0.3, -0.4, 0.1, -1.5, 0.2, 0.5, 0.7, 3), 3)
  mapped <- fit_logconcave(x %*% A + rep(c(-7, 40, 1e3), each = 100), threads = 2)
  expect_lt(abs(mapped$mean_loglik + log(abs(det(A))) - fit$mean_loglik), 1e-8)
})

test_that("capped steps stopped short of the estimate end alike for x and x A + b", {
  # Stopped by their cap, the steps end where their path took them; on the
  # points as they are that path turned on the rounding of the whitened
  # sample (here 9e-6 for the shift, 2.3e-5 for the map). The steps small
  # samples take are turned off so that 200 points stand in for more.
  ns <- asNamespace("quimbrel")
  applies <- ns$tent_mle_applies
  on.exit(assignInNamespace("tent_mle_applies", applies, "quimbrel"), add = TRUE)
  assignInNamespace("tent_mle_applies", function(n, D) FALSE, "quimbrel")
  x <- as.matrix(quakes[1:200, 1:3])
  A <- matrix(c(2, 0.3, -0.4, 0.1, -1.5, 0.2, 0.5, 0.7, 3), 3)
  b <- c(-7, 40, 1e3)
  reference <- fit_logconcave(x, rounds = 1, threads = 2)
  for (map in list(shift = list(A = diag(3), b = b), general = list(A = A, b = b))) {
    fit <- fit_logconcave(x %*% map$A + rep(map$b, each = nrow(x)), rounds = 1, threads = 2)
    expect_lt(abs(fit$mean_loglik + log(abs(det(map$A))) - reference$mean_loglik), 1e-8)
  }
})
