# The estimate does not depend on the units of the columns: the fit runs in
# whitened coordinates, rounded and ordered canonically, and is mapped back.
# Samples whose points are exactly the same in both units (the table below)
# agree to the last digits; a general A moves the points by rounding, which
# the tests of exact invariance allow for. The first tests keep their
# earlier tolerance of 3e-3.

affine_sample <- function() {
  set.seed(11)
  # Coordinates with 10 binary places: shifted by up to 2^40 they are still
  # exact, so every row of the table below fits the same points.
  round(matrix(rnorm(200), 100, 2) * 1024) / 1024
}

test_that("a badly scaled affine map changes the fit only by its Jacobian", {
  x <- affine_sample()
  A <- rbind(c(1e5, 3e-4), c(2e5, -1e-4))
  b <- c(1e3, -5)
  y <- x %*% A + rep(b, each = nrow(x))
  fx <- fit_logconcave(x)
  fy <- fit_logconcave(y)
  log_jacobian <- log(abs(det(A)))
  expect_lt(abs(fy$mean_loglik + log_jacobian - fx$mean_loglik), 3e-3)
  # Everything the user sees is in y's units: the sample, the density at the
  # sample (also through predict, which uses the pieces and the hull).
  expect_equal(fy$x, y[order(y[, 1], y[, 2]), ], ignore_attr = TRUE)
  expect_equal(predict(fy, fy$x, log = TRUE), fy$triangulation$heights, tolerance = 1e-6)
  expect_equal(sum(fy$weights * predict(fy, fy$x, log = TRUE)), fy$mean_loglik, tolerance = 1e-6)
  # Density at transformed points: the points of one fitted density in the
  # other's units, with the Jacobian. Both are fits, so they agree as two
  # runs of one fit do (a few per cent inside the bulk).
  z <- x[abs(x[, 1]) < 1 & abs(x[, 2]) < 1, ] * 0.9
  fz <- predict(fy, z %*% A + rep(b, each = nrow(z)), log = TRUE) + log_jacobian
  expect_lt(max(abs(fz - predict(fx, z, log = TRUE))), 0.1)
  # A point outside the hull stays outside in either unit.
  expect_equal(predict(fy, c(10, 10) %*% A + b), 0)
})

test_that("every scale from 1e-150 to 1e150 and offsets to 1e12 give the same fit", {
  x <- affine_sample()
  reference <- fit_logconcave(x)$mean_loglik
  cases <- data.frame(scale = c(1e-150, 1e-20, 1e-8, 1e8, 1e20, 1e150, 1, 1, 1),
                      offset = c(0, 0, 0, 0, 0, 0, 1e4, 1e8, 2^40))
  for (i in seq_len(nrow(cases))) {
    s <- cases$scale[i]
    o <- cases$offset[i] * s
    fit <- fit_logconcave(x * s + o)
    info <- sprintf("scale %g, offset %g", s, cases$offset[i])
    # Density in units scaled by s: f(x) / s^2, so the mean log-likelihood
    # drops by 2 log s.
    expect_lt(abs(fit$mean_loglik + 2 * log(s) - reference), 3e-3, label = info)
    expect_equal(summary(fit)$integral_after, 1, tolerance = 1e-8, info = info)
    expect_true(all(is.finite(fit$triangulation$heights)), info = info)
  }
})

test_that("numbers that cannot be represented and near-degenerate samples give clear messages", {
  x <- affine_sample()
  expect_error(fit_logconcave(x * 1e-310), "`x` has a spread (2.", fixed = TRUE)
  expect_error(fit_logconcave(x * 1e308), "`x` contains infinite")
  # Beyond about 1e150 the simplex volumes (the square of the scale) that
  # every method uses overflow in x's units.
  expect_error(fit_logconcave(x * 1e300), "`x` has units in which the fitted density cannot be represented")
  # Points within 1e-9 of a line (relative) still span the plane: whitening
  # by a QR factor of the points (not by inverting their covariance, whose
  # condition is 1e18) fits them.
  set.seed(2)
  t <- rnorm(100)
  near <- cbind(t, 2 * t + 1e-9 * rnorm(100))
  fit <- fit_logconcave(near)
  # In x's units the volumes of these slivers keep about 9 digits.
  expect_equal(summary(fit)$integral_after, 1, tolerance = 1e-6)
  expect_true(is.finite(fit$mean_loglik))
  # Closer than the rank test resolves: the package's own message.
  expect_error(fit_logconcave(cbind(t, 2 * t + 1e-13 * rnorm(100))),
               "`x` lies in an affine subspace of dimension 1 of its 2 dimensions")
  # Columns in very different units are no sign of a degenerate sample.
  fit <- fit_logconcave(cbind(t * 1e-9, rnorm(100) * 1e9))
  expect_true(is.finite(fit$mean_loglik))
})

test_that("x and x A + b give the same fit, whichever map, after the Jacobian", {
  # The quick fit runs the grid optimizer alone; the default fit takes the
  # exact steps at this size, and the rounds run where the steps are turned
  # off. Data with one decimal, like most real sets, have
  # ties that a sort in x's units orders otherwise than one in y's; with
  # that order and whitened points that differ by rounding, the general map
  # moved both fits by 4e-5 and the shift the default one by 1.3e-4.
  set.seed(5)
  x <- round(matrix(rnorm(900), 300, 3), 1)
  maps <- list(shift = list(A = diag(3), b = c(1e3, -1e3, 5e2)),
               general = list(A = matrix(c(2, 0.3, -0.4, 0.1, -1.5, 0.2, 0.5, 0.7, 3), 3),
                              b = c(-7, 40, 1e3)),
               reflection = list(A = diag(c(-1, 1, 1)) * 1e-3, b = c(0, 0, 0)),
               permutation = list(A = diag(3)[c(3, 1, 2), ], b = c(1, 2, 3)))
  applies <- quimbrel:::tent_mle_applies
  on.exit(assignInNamespace("tent_mle_applies", applies, "quimbrel"), add = TRUE)
  for (how in c("quick", "steps", "rounds")) {
    rounds <- if (how == "quick") 0L else 4L
    assignInNamespace("tent_mle_applies", if (how == "rounds") function(n, D) FALSE else applies,
                      "quimbrel")
    reference <- fit_logconcave(x, rounds = rounds)
    for (name in names(maps)) {
      A <- maps[[name]]$A
      y <- x %*% A + rep(maps[[name]]$b, each = nrow(x))
      fit <- fit_logconcave(y, rounds = rounds)
      info <- sprintf("%s, %s", name, how)
      expect_lt(abs(fit$mean_loglik + log(abs(det(A))) - reference$mean_loglik), 1e-8,
                label = info)
      # The same density at the same points, in y's units.
      at <- predict(fit, x[1:20, ] %*% A + rep(maps[[name]]$b, each = 20), log = TRUE)
      expect_equal(at + log(abs(det(A))), predict(reference, x[1:20, ], log = TRUE),
                   tolerance = 1e-6, info = info)
    }
  }
})
