# The native lifted upper hull against geometry's Qhull, Delaunay
# triangulations and hand-known hulls; its batch; the line search on it.

ns <- asNamespace("quimbrel")

simplex_keys <- function(s) sort(apply(t(apply(s, 1L, sort)), 1L, paste, collapse = ","))

test_that("the upper simplices are geometry's upper facets, and a paraboloid's are Delaunay's", {
  skip_if_not_installed("geometry")
  set.seed(31)
  for (D in 2:4) {
    x <- matrix(rnorm(80 * D), ncol = D)
    h <- -rowSums(x^2) + rnorm(80, sd = 0.3)
    lifted <- cbind(x, (h - mean(h)) / max(abs(h - mean(h))))
    hull <- geometry::convhulln(lifted, options = "Qt", output.options = "n")
    upper <- hull$hull[hull$normals[, D + 1L] > 0, , drop = FALSE]
    got <- ns$upper_simplices(x, h, volumes = TRUE)
    expect_identical(simplex_keys(got$simplices), simplex_keys(upper), info = sprintf("D = %d", D))
    expect_equal(sum(got$volumes), geometry::convhulln(x, "FA")$vol, tolerance = 1e-12)
    # -|x|^2 lifts the points onto a paraboloid: its upper hull projects to
    # the Delaunay triangulation (points in general position).
    delaunay <- geometry::delaunayn(x, options = "Qt Qbb Qc")
    expect_identical(simplex_keys(ns$upper_simplices(x, -rowSums(x^2))), simplex_keys(delaunay),
                     info = sprintf("D = %d", D))
  }
})

test_that("flat heights triangulate the sample, and a tent of two pieces folds only at its ridge", {
  square <- rbind(c(0, 0), c(1, 0), c(1, 1), c(0, 1), c(0.5, 0.5), c(0.2, 0.7))
  flat <- ns$upper_simplices(square, 3 - square[, 1] + 2 * square[, 2], volumes = TRUE)
  expect_equal(sum(flat$volumes), 1, tolerance = 1e-14)
  expect_setequal(as.vector(flat$simplices), 1:6)
  # -|x1 - 1/2| on the grid {0, 1/2, 1}^3: two flat halves, each of volume 1/2.
  grid <- as.matrix(expand.grid(0:2, 0:2, 0:2)) / 2
  tent <- ns$upper_simplices(grid, -abs(grid[, 1] - 0.5), volumes = TRUE)
  side <- matrix(grid[tent$simplices, 1], ncol = 4)
  left <- apply(side, 1L, max) <= 0.5
  expect_true(all(left | apply(side, 1L, min) >= 0.5))
  expect_equal(c(sum(tent$volumes[left]), sum(tent$volumes[!left])), c(0.5, 0.5), tolerance = 1e-12)
})

test_that("a sample that spans no hull fails with an R error naming the hull", {
  line <- cbind(1:6, 1:6)
  expect_error(ns$upper_simplices(line, c(0, 1, 0, 2, 0, 1)), "lifted hull failed \\(degenerate\\)")
  expect_error(ns$upper_simplices(cbind(1:3, c(0, 1, 3)), c(0, 1, NaN)), "bad_input")
})

test_that("a batch gives the single hulls in column order with 1 and 2 threads", {
  set.seed(32)
  x <- matrix(rnorm(150), ncol = 3)
  heights <- sapply(1:6, function(k) -rowSums(x^2) / k + rnorm(50, sd = 0.2))
  heights[, 4] <- x[, 1] + 2
  heights[7, 5] <- Inf
  volume <- ns$points_hull_volume(x)
  single <- lapply(1:6, function(k) {
    tryCatch(ns$upper_simplices(x, heights[, k], hull_volume = volume, volumes = TRUE),
             error = function(e) NULL)
  })
  expect_null(single[[5]])
  for (threads in 1:2) {
    old <- ns$set_thread_cap(threads)
    batch <- ns$upper_simplices_batch(x, heights, hull_volume = volume)
    ns$set_thread_cap(old)
    expect_identical(batch, single, info = sprintf("threads = %d", threads))
  }
})

test_that("the line search picks the same step with one thread as with two", {
  set.seed(33)
  z <- matrix(rnorm(180), ncol = 3)
  w <- rep(1 / 60, 60)
  y <- ns$gaussian_heights(z, w)
  volume <- ns$points_hull_volume(z)
  simplices <- ns$flat_refinement(z, y, NULL, ns$tent_mle_settings$lift, volume)
  step <- ns$constrained_newton_step(z, w, y, simplices)
  value <- ns$tent_objective(z, w, y, volume)$value
  found <- lapply(1:2, function(threads) {
    old <- ns$set_thread_cap(threads)
    on.exit(ns$set_thread_cap(old))
    ns$armijo_search(z, w, y, step, value, volume, doublings = 8L)
  })
  expect_identical(found[[1]], found[[2]])
  expect_lt(found[[1]]$value, value - 1e-4 * step$decrease)
})

test_that("the points' hull gives the cube's faces, corners and volume, and Delaunay tiles it", {
  # Closed forms: [0, 2]^3 with points inside and on its faces has the six
  # faces -x_d <= 0 and x_d - 2 <= 0, its eight corners and volume 8.
  set.seed(34)
  corners <- as.matrix(expand.grid(0:1, 0:1, 0:1)) * 2
  x <- rbind(matrix(runif(60, 0, 2), ncol = 3), cbind(2, matrix(runif(10, 0, 2), ncol = 2)), corners)
  hull <- ns$points_hull(x)
  planes <- unique(round(hull$planes, 12))
  want <- rbind(cbind(-diag(3), 0), cbind(diag(3), -2))
  expect_setequal(apply(planes, 1L, paste, collapse = ","), apply(want, 1L, paste, collapse = ","))
  expect_identical(hull$vertices, nrow(x) - 7:0)
  expect_equal(hull$volume, 8, tolerance = 1e-14)
  expect_identical(ns$hull_vertices(x), hull$vertices)
  # A Delaunay triangulation tiles the hull: its volumes add up to the hull's.
  for (D in 2:4) {
    p <- matrix(rnorm(60 * D), ncol = D)
    tri <- ns$triangulate_points(p)
    expect_equal(sum(ns$simplex_volumes(p, tri)), ns$points_hull(p)$volume, tolerance = 1e-12,
                 info = sprintf("D = %d", D))
  }
})

test_that("points that span no hull give NULL, or an R error naming what is flat", {
  set.seed(35)
  flat <- cbind(matrix(rnorm(40), ncol = 2), 0) %*% matrix(rnorm(9), 3)
  cases <- list(
    list(p = flat, error = "the sample spans no full-dimensional convex hull: its points lie in a hyperplane"),
    list(p = diag(3), error = "the convex hull of the sample failed \\(bad_input\\)"),
    list(p = cbind(c(0, 1, NaN), c(0, 0, 1)), error = "\\(bad_input\\): points must be finite"))
  for (case in cases) {
    expect_null(ns$points_hull(case$p))
    expect_error(ns$points_hull(case$p, "the sample"), case$error)
  }
  expect_error(ns$hull_facets(flat), "lie in a hyperplane")
})
