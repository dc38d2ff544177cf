# The unit square with its centre, cut into four triangles; rows of
# `square_simplices` list their vertices in no particular order.
square_vertices <- rbind(c(0, 0), c(1, 0), c(1, 1), c(0, 1), c(0.5, 0.5))
square_simplices <- rbind(c(1, 2, 5), c(3, 5, 2), c(5, 3, 4), c(4, 1, 5))
square_heights <- c(0.1, -0.4, 0.3, 0.9, 0.5)

# Hyperplane of one simplex straight from its definition, a . v + b = -y,
# with R's own solver.
plain_hyperplane <- function(vertices, heights, simplex) {
  solve(cbind(vertices[simplex, , drop = FALSE], 1), -heights[simplex])
}

test_that("hyperplanes are solved per row of 1-based vertex numbers", {
  got <- simplex_hyperplanes(square_vertices, square_heights, square_simplices)
  want <- t(apply(square_simplices, 1, plain_hyperplane,
                  vertices = square_vertices, heights = square_heights))
  expect_equal(got$normals, want[, 1:2], tolerance = 1e-13)
  expect_equal(got$offsets, want[, 3], tolerance = 1e-13)

  # Integer storage, a data frame, and reversed rows give the same result.
  same <- simplex_hyperplanes(as.data.frame(square_vertices), square_heights,
                              square_simplices[, 3:1] + 0L)
  expect_equal(unname(same$normals), got$normals, tolerance = 1e-14)
  expect_equal(same$offsets, got$offsets, tolerance = 1e-14)
})

test_that("affine heights give the same hyperplane on every simplex, in D = 1 and D = 3", {
  # D = 1: a = -(y1 - y0) / (v1 - v0), b = -y0 - a v0 on each interval.
  line <- simplex_hyperplanes(c(-1, 0.5, 2), c(0, 3, 1.5), rbind(c(2, 1), c(2, 3)))
  expect_equal(line$normals, matrix(c(-2, 1), ncol = 1))
  expect_equal(line$offsets, c(-2, -3.5))

  cube <- as.matrix(expand.grid(x = 0:1, y = 0:1, z = 0:1))
  tets <- rbind(c(1, 2, 4, 8), c(1, 2, 6, 8), c(1, 3, 4, 8),
                c(1, 3, 7, 8), c(1, 5, 6, 8), c(1, 5, 7, 8))
  a <- c(0.5, -1, 2)
  hp <- simplex_hyperplanes(cube, -(drop(cube %*% a) + 0.25), tets)
  expect_equal(hp$normals, matrix(a, 6, 3, byrow = TRUE, dimnames = list(NULL, c("x", "y", "z"))))
  expect_equal(hp$offsets, rep(0.25, 6))
})

test_that("a flat simplex gets NaN with a warning and leaves the others alone", {
  vertices <- rbind(square_vertices, c(2, 2))
  simplices <- rbind(square_simplices[1:2, ], c(1, 3, 6), square_simplices[3:4, ])
  heights <- c(square_heights, 0)
  expect_warning(hp <- simplex_hyperplanes(vertices, heights, simplices),
                 "1 simplex is flat .*row 3")
  expect_true(all(is.nan(hp$normals[3, ])) && is.nan(hp$offsets[3]))
  good <- simplex_hyperplanes(square_vertices, square_heights, square_simplices)
  expect_equal(hp$normals[-3, ], good$normals)
  expect_equal(hp$offsets[-3], good$offsets)
})

test_that("an empty simplex matrix gives empty hyperplanes", {
  hp <- simplex_hyperplanes(square_vertices, square_heights, matrix(0L, 0, 3))
  expect_equal(dim(hp$normals), c(0L, 2L))
  expect_equal(hp$offsets, numeric(0))
})

test_that("normalisation shifts the heights by minus the log of the integral", {
  # Over the unit square, exp(-(a1 x + a2 y + b)) integrates to
  # exp(-b) (1 - exp(-a1)) / a1 * (1 - exp(-a2)) / a2.
  a <- c(1.5, -0.7)
  b <- 0.2
  heights <- -(drop(square_vertices %*% a) + b)
  integral <- exp(-b) * (1 - exp(-a[1])) / a[1] * (1 - exp(-a[2])) / a[2]
  for (target in c(1, 0.3, 4)) {
    res <- normalize_triangulation(square_vertices, heights, square_simplices, target = target)
    expect_equal(res$shift, log(target / integral), tolerance = 1e-9)
    expect_equal(res$heights, heights + log(target / integral), tolerance = 1e-9)
    hp <- simplex_hyperplanes(square_vertices, res$heights, square_simplices)
    expect_identical(res$normals, hp$normals)
    expect_identical(res$offsets, hp$offsets)
  }
  # Constant heights: the density is 1 / area.
  flat <- normalize_triangulation(square_vertices, rep(2, 5), square_simplices, tolerance = 0)
  expect_equal(flat$heights, rep(0, 5), tolerance = 1e-12)
})

test_that("any representable target is reached, and heights that cannot be normalised are refused", {
  # Closed form: exp(-(a.v + b)) over the unit square as in the test above;
  # the target only scales the density, so the heights move by log(target).
  a <- c(1.5, -0.7)
  heights <- -drop(square_vertices %*% a)
  integral <- (1 - exp(-a[1])) / a[1] * (1 - exp(-a[2])) / a[2]
  for (target in c(1e-30, 1e30, 1e300)) {
    res <- normalize_triangulation(square_vertices, heights, square_simplices, target = target)
    expect_equal(res$heights, heights + log(target / integral), tolerance = 1e-12,
                 info = format(target))
  }
  # Heights of +-1e300 on one triangle: the shift that normalises them is
  # below their rounding, the integral of any result would be about 1e-300.
  tri <- rbind(c(0, 0), c(1, 0), c(0, 1))
  refused <- list(
    list(c(-1e300, 1e300, 1e300), "`heights` cannot be shifted to integrate to 1 in double precision"),
    list(c(1e300, -1e300, 0), "`heights` define a density whose integral is beyond the range of double precision"),
    list(c(1.7e308, -1.7e308, 0), "`heights` range from -1.7e+308 to 1.7e+308, so their differences exceed the largest double")
  )
  for (case in refused) {
    expect_error(normalize_triangulation(tri, case[[1]], matrix(1:3, 1)), case[[2]], fixed = TRUE,
                 info = format(case[[1]]))
  }
  expect_error(simplex_hyperplanes(tri, c(1.7e308, -1.7e308, 0), matrix(1:3, 1)),
               "`heights` range from -1.7e+308 to 1.7e+308", fixed = TRUE)
  expect_error(normalize_triangulation(tri, c(0, 0, 0), rbind(1:3, c(1, 1, 2))[2, , drop = FALSE]),
               "`heights` define a density with integral 0 (every simplex is flat)", fixed = TRUE)
})

test_that("bad triangulations are refused with a message naming the argument", {
  V <- square_vertices
  h <- square_heights
  s <- square_simplices
  expect_error(simplex_hyperplanes("a", h, s), "`vertices` must be a numeric matrix")
  expect_error(simplex_hyperplanes(matrix(0, 5, 0), h, s), "`vertices` has no columns")
  expect_error(simplex_hyperplanes(replace(V, 3, NA), h, s), "`vertices` contains NA")
  expect_error(simplex_hyperplanes(replace(V, 3, Inf), h, s), "`vertices` contains infinite")
  expect_error(simplex_hyperplanes(V, as.character(h), s), "`heights` must be a numeric vector")
  expect_error(simplex_hyperplanes(V, h[-1], s), "`heights` must have one value per vertex .*5.*length 4")
  expect_error(simplex_hyperplanes(V, replace(h, 2, NaN), s), "`heights` must be finite")
  expect_error(simplex_hyperplanes(V, replace(h, 2, -Inf), s), "`heights` must be finite")
  expect_error(simplex_hyperplanes(V, h, c(1, 2, 5)), "`simplices` must be a numeric matrix")
  expect_error(simplex_hyperplanes(V, h, s > 2), "`simplices` must be a numeric matrix")
  expect_error(simplex_hyperplanes(V, h, s[, 1:2]), "`simplices` must have D \\+ 1 = 3 columns .* not 2")
  expect_error(simplex_hyperplanes(V, h, replace(s, 4, NA)), "`simplices` contains NA")
  expect_error(simplex_hyperplanes(V, h, replace(s, 4, 0)), "from 1 to 5 .*found 0")
  expect_error(simplex_hyperplanes(V, h, replace(s, 4, 6)), "from 1 to 5 .*found 6")
  expect_error(simplex_hyperplanes(V, h, replace(s, 4, Inf)), "from 1 to 5 .*found Inf")
  expect_error(simplex_hyperplanes(V, h, replace(s, 4, 2.5)), "`simplices` must hold whole vertex numbers")
})

test_that("bad normalisation settings are refused", {
  V <- square_vertices
  h <- square_heights
  s <- square_simplices
  expect_error(normalize_triangulation(V, h, s[0, ]), "`simplices` has no rows")
  expect_error(normalize_triangulation(V, h, s, target = 0), "`target` must be a single positive")
  expect_error(normalize_triangulation(V, h, s, target = -1), "`target` must be a single positive")
  expect_error(normalize_triangulation(V, h, s, target = Inf), "`target` must be a single positive")
  expect_error(normalize_triangulation(V, h, s, target = c(1, 2)), "`target` must be a single positive")
  expect_error(normalize_triangulation(V, h, s, target = "1"), "`target` must be a single positive")
  expect_error(normalize_triangulation(V, h, s, tolerance = -1e-3), "`tolerance` must be a single non-negative")
  expect_error(normalize_triangulation(V, h, s, tolerance = NA), "`tolerance` must be a single non-negative")
  expect_error(normalize_triangulation(V, h, replace(s, 1, 9)), "from 1 to 5")
})

test_that("a Delaunay triangulation from geometry is taken as it comes", {
  skip_if_not_installed("geometry")
  set.seed(42)
  p <- rbind(c(0, 0), c(1, 0), c(0, 1), c(1, 1), matrix(runif(60), ncol = 2))
  tri <- geometry::delaunayn(p)
  h <- -rowSums((p - 0.3)^2)
  hp <- simplex_hyperplanes(p, h, tri)
  want <- t(apply(tri, 1, plain_hyperplane, vertices = p, heights = h))
  expect_equal(hp$normals, want[, 1:2], tolerance = 1e-10)
  expect_equal(hp$offsets, want[, 3], tolerance = 1e-10)
  # The hull is the unit square, so constant heights normalise to 0.
  res <- normalize_triangulation(p, rep(-1, nrow(p)), tri)
  expect_equal(res$heights, rep(0, nrow(p)), tolerance = 1e-9)
})
