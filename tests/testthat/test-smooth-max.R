# The smoothed maximum of planes at points (the library's, as the objective
# computes it) against the plain log-sum-exp of the helpers (phi_plain).

ns <- asNamespace("quimbrel")

test_that("the smoothed maximum is the log-sum-exp of the planes' terms", {
  set.seed(8)
  cases <- list(list(D = 1L, n = 400L, K = 30L), list(D = 2L, n = 2000L, K = 100L),
                list(D = 3L, n = 2000L, K = 60L))
  for (case in cases) {
    z <- matrix(rnorm(case$n * case$D), ncol = case$D)
    # A repeated plane: ties for the largest term.
    planes <- tangent_planes(case$D, case$K)
    planes <- rbind(planes, planes[3, ])
    # The same density far from the origin: terms of 1e6 cancel to values
    # of order 1, so both sides carry rounding of about 1e6 * 2^-52.
    far <- 1e6
    slopes <- planes[, seq_len(case$D), drop = FALSE]
    moved <- cbind(slopes, planes[, case$D + 1L] - far * rowSums(slopes))
    for (gamma in c(1000, 20, 1)) {
      info <- sprintf("D = %d, gamma = %g", case$D, gamma)
      expect_equal(ns$smooth_max(z, planes, gamma), phi_plain(z, planes, gamma),
                   tolerance = 1e-13, info = info)
      expect_equal(ns$smooth_max(z + far, moved, gamma), phi_plain(z + far, moved, gamma),
                   tolerance = 1e-8, info = info)
    }
  }
})

test_that("one plane, an infinite plane and no points are handled", {
  set.seed(9)
  z <- matrix(rnorm(10), 5, 2)
  planes <- tangent_planes(2L, 6L)
  # Two planes' terms by hand: (top + log(1 + exp(other - top))) / gamma.
  s <- 3 * (z %*% t(planes[1:2, 1:2]) + rep(planes[1:2, 3], each = 5))
  top <- pmax(s[, 1], s[, 2])
  expect_equal(ns$smooth_max(z, planes[1:2, ], 3),
               (top + log1p(exp(pmin(s[, 1], s[, 2]) - top))) / 3, tolerance = 1e-14)
  expect_equal(ns$smooth_max(z, planes[1, , drop = FALSE], 1000),
               drop(z %*% planes[1, 1:2] + planes[1, 3]), tolerance = 1e-14)
  planes[2, 3] <- -Inf
  expect_equal(ns$smooth_max(z, planes, 1000), phi_plain(z, planes, 1000), tolerance = 1e-13)
  expect_identical(ns$smooth_max(z[0, , drop = FALSE], planes, 10), numeric(0))
})
