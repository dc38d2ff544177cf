# The lifted hull of a fit's heights built from the points that can be its
# vertices (hull_candidates(), sole_planes()) against the hull of all points.

ns <- asNamespace("quimbrel")

test_that("the sole plane is the one whose term alone passes the cut-off", {
  set.seed(21)
  for (D in 1:3) {
    z <- matrix(rnorm(3000 * D), ncol = D)
    planes <- tangent_planes(D, 40L)
    gamma <- 200
    heights <- -ns$smooth_max(z, planes, gamma)
    # Written out: terms gamma (a.z + b); plane k alone when every other
    # term is at least 25 below the largest.
    terms <- gamma * (z %*% t(planes[, seq_len(D), drop = FALSE]) +
                        rep(planes[, D + 1L], each = nrow(z)))
    top <- apply(terms, 1L, max)
    alone <- rowSums(terms - top > -25) == 1L
    expected <- ifelse(alone, max.col(terms, ties.method = "first"), 0L)
    sole <- ns$sole_planes(z, planes, gamma, heights)
    expect_identical(sole, as.integer(expected), info = sprintf("D = %d", D))
    expect_true(any(sole > 0L) && any(sole == 0L), info = sprintf("D = %d", D))
    # A height that is not its plane's value is not trusted to lie on it.
    moved <- heights
    i <- which(sole > 0L)[1:5]
    moved[i] <- moved[i] - 1e-6
    expect_identical(ns$sole_planes(z, planes, gamma, moved)[i], integer(5))
  }
})

test_that("the hull of the candidate points is the hull of all points", {
  set.seed(22)
  cases <- list(list(D = 1L, n = 600L, K = 12L, gamma = 300),
                list(D = 2L, n = 4000L, K = 30L, gamma = 300),
                list(D = 3L, n = 1500L, K = 25L, gamma = 300),
                # Flat groups: many points on a few planes, a grid in the plane.
                list(D = 2L, n = 900L, K = 3L, gamma = 1000, grid = TRUE))
  for (case in cases) {
    info <- sprintf("D = %d, n = %d", case$D, case$n)
    z <- if (isTRUE(case$grid)) {
      as.matrix(expand.grid(seq(-1, 1, length.out = 30), seq(-1, 1, length.out = 30)))
    } else {
      matrix(rnorm(case$n * case$D), ncol = case$D)
    }
    planes <- tangent_planes(case$D, case$K)
    heights <- -ns$smooth_max(z, planes, case$gamma)
    sole <- ns$sole_planes(z, planes, case$gamma, heights)
    u <- ns$to_unit(z, ns$unit_frame(z))
    candidate <- ns$hull_candidates(u, sole)
    expect_lt(sum(candidate), 0.9 * nrow(z), label = info)
    filtered <- ns$normalized_triangulation(z, heights, joggle = TRUE, sole = sole)
    full <- ns$normalized_triangulation(z, heights, joggle = TRUE)
    own <- ns$normalized_triangulation(z, heights, joggle = TRUE, sole = sole, own_heights = TRUE)
    expect_true(all(candidate[filtered$vertices]), info = info)
    # Own heights: the same pieces, every height the point's own, shifted.
    expect_identical(own$simplices, filtered$simplices, info = info)
    expect_equal(own$heights, unname(heights) + own$shift, tolerance = 1e-14, info = info)
    expect_equal(own$heights, full$heights, tolerance = 1e-8, info = info)
    # Joggled hulls of points that are coplanar within rounding agree to
    # Qhull's joggle (about 1e-11 of the range), not to the last bit.
    expect_equal(filtered$shift, full$shift, tolerance = 1e-8, info = info)
    expect_equal(filtered$heights, full$heights, tolerance = 1e-8, info = info)
    q <- matrix(runif(2000 * case$D, -1.5, 1.5), ncol = case$D)
    at <- function(tri) ns$log_density_at(list(x = z, triangulation = tri), q)
    expect_equal(at(filtered), at(full), tolerance = 1e-8, info = info)
  }
})

test_that("a group's extreme points span its hull; a flat group keeps all its points", {
  square <- as.matrix(expand.grid(1:5, 1:5))
  line <- cbind(1:10, 2 * (1:10))
  cases <- list(list(p = square, expected = c(1L, 5L, 21L, 25L)),
                list(p = line, expected = 1:10),
                list(p = cbind(c(3, 1, 4, 1.5, 9, 2)), expected = c(2L, 5L)),
                list(p = square[1:3, ], expected = 1:3))
  for (case in cases) {
    expect_setequal(ns$extreme_points(case$p), case$expected)
  }
})

test_that("the sole planes are the same with one thread and with teams of 1 to 7", {
  set.seed(23)
  z <- matrix(rnorm(4e4), ncol = 2)
  planes <- tangent_planes(2L, 60L)
  heights <- -ns$smooth_max(z, planes, 300)
  old_cap <- ns$set_thread_cap(1L)
  one <- tryCatch(ns$sole_planes(z, planes, 300, heights), finally = ns$set_thread_cap(old_cap))
  old <- ns$set_team_cycle(7L)
  cycled <- tryCatch(lapply(1:3, function(i) ns$sole_planes(z, planes, 300, heights)),
                     finally = ns$set_team_cycle(old))
  for (run in cycled) expect_identical(run, one)
})
