# The smoothed maximum of the fitted planes at the sample points, evaluated
# per box of points over only the planes that can matter there, against the
# plain evaluation over all planes (phi_plain).

ns <- asNamespace("quimbrel")

# Tangent planes of |z|^2 / 2 at random points: their maximum is a convex
# function with one flat piece per plane, like a fit's, so most boxes need
# few planes at gamma = 1000 and many at small gamma.
tangent_planes <- function(D, K) {
  touch <- matrix(rnorm(K * D), K, D)
  cbind(touch, -rowSums(touch^2) / 2)
}

test_that("the smoothed maximum over each box's planes is the one over all planes, exactly", {
  set.seed(8)
  # `share`: at most this share of the planes is evaluated per point at
  # gamma = 1000 (the boxes are coarser in more dimensions).
  cases <- list(list(D = 1L, n = 4000L, K = 30L, share = 1 / 4),
                list(D = 2L, n = 20000L, K = 100L, share = 1 / 4),
                list(D = 3L, n = 20000L, K = 60L, share = 1 / 2))
  for (case in cases) {
    z <- matrix(rnorm(case$n * case$D), ncol = case$D)
    planes <- tangent_planes(case$D, case$K)
    # A repeated plane: ties for the largest term.
    planes <- rbind(planes, planes[3, ])
    # The same density far from the origin: large terms, whose rounding the
    # margin of the box bounds must cover.
    far <- 1e6
    slopes <- planes[, seq_len(case$D), drop = FALSE]
    moved <- cbind(slopes, planes[, case$D + 1L] - far * rowSums(slopes))
    for (gamma in c(1000, 20, 1)) {
      info <- sprintf("D = %d, gamma = %g", case$D, gamma)
      expect_identical(ns$smooth_max(z, planes, gamma), phi_plain(z, planes, gamma), info = info)
      expect_identical(ns$smooth_max(z + far, moved, gamma), phi_plain(z + far, moved, gamma),
                       info = info)
    }
    # At gamma = 1000 the boxes hold few planes (the case the grouping is for).
    groups <- ns$plane_groups(z, planes[, seq_len(case$D), drop = FALSE],
                              planes[, case$D + 1L], 1000)
    evaluated <- vapply(groups, function(g) {
      if (is.null(g$planes)) length(g$points) * nrow(planes) else length(g$planes)
    }, numeric(1))
    expect_lt(sum(evaluated) / case$n, case$share * nrow(planes))
  }
})

test_that("a few points, one plane or planes that are not finite take all planes", {
  set.seed(9)
  z <- matrix(rnorm(10), 5, 2)
  planes <- tangent_planes(2L, 6L)
  expect_identical(ns$smooth_max(z, planes, 1000), phi_plain(z, planes, 1000))
  expect_identical(ns$smooth_max(z, planes[1, , drop = FALSE], 1000),
                   phi_plain(z, planes[1, , drop = FALSE], 1000))
  planes[2, 3] <- -Inf
  expect_identical(ns$smooth_max(z, planes, 1000), phi_plain(z, planes, 1000))
})
