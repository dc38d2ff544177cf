# Point location in the normalised triangulation, in normalisation and in
# predict, against plain evaluations.

ns <- asNamespace("quimbrel")

# A lattice {0, ..., k}^D with random points between, and heights given by a
# concave piecewise-affine function (the least of a few planes). The heights
# are already concave, so the least concave majorant is the function itself:
# after normalisation every point's height is h + shift. Many lattice points
# lie inside flat pieces, on edges and facets shared by pieces, and on the
# hull's boundary, so they are no vertex of the upper hull and must be
# located.
lattice_case <- function(D, k, extra, seed) {
  set.seed(seed)
  grid <- as.matrix(expand.grid(rep(list(0:k), D)))
  x <- rbind(grid, matrix(runif(extra * D, 0, k), ncol = D))
  dimnames(x) <- NULL
  planes <- rbind(c(rep(0, D), 0), c(rep(0.3, D), -0.2 * k), c(-0.4, rep(0.1, D - 1), 0.1 * k))
  heights <- apply(x %*% t(planes[, seq_len(D), drop = FALSE]) +
                     rep(planes[, D + 1L], each = nrow(x)), 1, min)
  list(x = x, heights = heights)
}

test_that("normalisation gives every sample point the height of the scan over all pieces", {
  cases <- list(list(D = 1L, k = 12L, extra = 30L), list(D = 2L, k = 6L, extra = 40L),
                list(D = 3L, k = 3L, extra = 40L), list(D = 4L, k = 2L, extra = 30L))
  for (case in cases) {
    lc <- lattice_case(case$D, case$k, case$extra, seed = case$D)
    tri <- ns$normalized_triangulation(lc$x, lc$heights)
    info <- sprintf("D = %d", case$D)
    expect_lt(length(tri$vertices), nrow(lc$x))
    # The scan: the concave function is the least of its pieces.
    scan <- ns$min_affine(lc$x, tri$normals, tri$offsets)
    expect_equal(tri$heights, scan, tolerance = 1e-12, info = info)
    # The majorant of concave heights is the heights themselves.
    expect_equal(tri$heights, lc$heights + tri$shift, tolerance = 1e-12, info = info)
  }
})

test_that("normalisation of a smooth concave fit matches the scan and lifts points below the hull", {
  for (D in 2:4) {
    set.seed(10 + D)
    x <- matrix(rnorm(300 * D), ncol = D)
    planes <- cbind(matrix(rnorm(8 * D), 8), runif(8, 0, 2))
    raw <- -ns$smooth_max(x, planes, 5)
    tri <- ns$normalized_triangulation(x, raw)
    expect_equal(tri$heights, ns$min_affine(x, tri$normals, tri$offsets), tolerance = 1e-12,
                 info = sprintf("D = %d", D))
    expect_true(all(tri$heights >= raw + tri$shift - 1e-12))
  }
})

test_that("points are located in a simplex that holds them, checked by a plain solve", {
  for (D in 2:4) {
    lc <- lattice_case(D, c(0, 5, 3, 2)[D], 30L, seed = 20 + D)
    tri <- ns$normalized_triangulation(lc$x, lc$heights)
    support <- ns$fit_support(list(x = lc$x, triangulation = tri))
    u <- ns$to_unit(lc$x, support$frame)
    S <- tri$simplices
    # Queries: random points, all sample points (vertices, points on shared
    # facets and on the boundary) and midpoints of simplices' edges.
    set.seed(D)
    mids <- (u[S[, 1], , drop = FALSE] + u[S[, 2], , drop = FALSE]) / 2
    q <- rbind(matrix(runif(300 * D, -1, 1), ncol = D), u, mids)
    loc <- ns$locate_points(q, u, S)
    inside <- ns$in_hull(q, support)
    # Most points inside are located (the rest get the scan's value).
    expect_gt(mean(!is.na(loc$simplex[inside])), 0.9)
    hit <- which(!is.na(loc$simplex))
    plain <- t(vapply(hit, function(i) {
      v <- u[S[loc$simplex[i], ], , drop = FALSE]
      l <- solve(rbind(1, t(v)), c(1, q[i, ]))
      l
    }, numeric(D + 1)))
    expect_equal(loc$lambda[hit, ], plain, tolerance = 1e-9)
    expect_true(all(plain >= -1e-9))
  }
})

test_that("predict is scale-free: sample points keep their height, points just outside get 0", {
  base <- lattice_case(2L, 5L, 40L, seed = 3)
  frames <- list(list(scale = 1e-150, offset = 0), list(scale = 1e-8, offset = 0),
                 list(scale = 1, offset = 0), list(scale = 1e8, offset = 0),
                 list(scale = 1e150, offset = 0), list(scale = 1, offset = 1e8))
  # Points beyond the square's sides and corner by a millionth of its width,
  # and the same distance inside.
  out_unit <- rbind(c(-1e-6 * 5, 2.5), c(5 + 5e-6, 1), c(2, 5 + 5e-6), c(5 + 5e-6, 5 + 5e-6))
  in_unit <- rbind(c(5e-6, 2.5), c(5 - 5e-6, 1), c(2, 5 - 5e-6), c(5 - 5e-6, 5 - 5e-6))
  for (f in frames) {
    x <- base$x * f$scale + f$offset
    # Same density in the new coordinates: heights lowered by log of the
    # Jacobian.
    tri <- ns$normalized_triangulation(x, base$heights - 2 * log(f$scale))
    fit <- structure(list(x = x, D = 2L, triangulation = tri), class = "logconcave")
    info <- sprintf("scale %g, offset %g", f$scale, f$offset)
    expect_equal(predict(fit, x, log = TRUE), tri$heights, tolerance = 1e-9, info = info)
    expect_equal(predict(fit, out_unit * f$scale + f$offset), rep(0, 4), info = info)
    inner <- predict(fit, in_unit * f$scale + f$offset, log = TRUE)
    expect_true(all(is.finite(inner)), info = info)
    # The integral is 1 in every frame: the normalisation is scale-free too.
    expect_equal(tri$shift, ns$normalized_triangulation(base$x, base$heights)$shift,
                 tolerance = 1e-9, info = info)
  }
})

test_that("predict on a fit agrees with the scan over all pieces, inside and outside", {
  skip_if_not_installed("geometry")
  fit <- fit_logconcave(faithful)
  tri <- fit$triangulation
  expect_equal(unname(predict(fit, fit$x, log = TRUE)), unname(tri$heights), tolerance = 1e-10)
  set.seed(5)
  lo <- apply(fit$x, 2, min)
  hi <- apply(fit$x, 2, max)
  z <- cbind(runif(3000, lo[1] - 1, hi[1] + 1), runif(3000, lo[2] - 5, hi[2] + 5))
  got <- predict(fit, z, log = TRUE)
  # Inside: a plain test against the sample's hull from Qhull.
  hull <- geometry::convhulln(fit$x, output.options = "n")$normals
  inside <- rowSums(z %*% t(hull[, 1:2]) + rep(hull[, 3], each = nrow(z)) > 1e-9) == 0
  expect_equal(is.finite(got), inside)
  expect_equal(got[inside], ns$min_affine(z[inside, ], tri$normals, tri$offsets),
               tolerance = 1e-10)
})

test_that("volumes, inverse edge matrices and row sorting match plain computations", {
  set.seed(6)
  for (D in 2:5) {
    x <- matrix(rnorm(40 * D), ncol = D)
    S <- t(replicate(30, sample(40, D + 1)))
    edges <- lapply(seq_len(nrow(S)), function(s) t(x[S[s, -1], , drop = FALSE]) - x[S[s, 1], ])
    expect_equal(ns$simplex_volumes(x, S),
                 vapply(edges, function(E) abs(det(E)), 0) / factorial(D), tolerance = 1e-12)
    inv <- ns$edge_elimination(x, S, inverse = TRUE)$inverse
    expect_equal(inv, t(vapply(edges, function(E) as.vector(solve(E)), numeric(D * D))),
                 tolerance = 1e-10)
  }
  y <- matrix(c(3, 1, 2, 2, 2, 1, -1, 5, 0, 4, 4, 4), ncol = 4, byrow = TRUE)
  expect_identical(ns$sort_rows(y), t(apply(y, 1, sort)))
  y <- matrix(rnorm(700), ncol = 7)
  expect_identical(ns$sort_rows(y), t(apply(y, 1, sort)))
})

test_that("a sample far from the origin has positive density at all its points", {
  # Rounding of the sample's centre (an ulp of 1e11 is 1.5e-5) moves unit
  # coordinates well beyond 1 + 1e-6; no sample point may drop out.
  set.seed(1)
  cases <- list(`1-D` = rnorm(100) + 1e11,
                `2-D` = matrix(rnorm(200), 100, 2) + 1e11,
                `2-D, two offsets` = sweep(matrix(rnorm(200), 100, 2), 2L, c(1e12, -3e13), "+"))
  for (name in names(cases)) {
    f <- fit_logconcave(cases[[name]], rounds = 0)
    expect_true(all(predict(f) > 0), info = name)
    expect_equal(sum(log(predict(f))), as.numeric(logLik(f)), tolerance = 1e-6, info = name)
  }
})

test_that("a flat simplex has volume 0, no inverse and holds no point", {
  x <- rbind(c(0, 0), c(1, 0), c(0, 1), c(2, 0), c(1, 1))
  S <- rbind(c(1, 2, 3), c(1, 2, 4), c(2, 5, 3))
  expect_equal(ns$simplex_volumes(x, S), c(0.5, 0, 0.5))
  el <- ns$edge_elimination(x, S, inverse = TRUE)
  expect_identical(el$det[2], 0)
  expect_true(all(is.nan(el$inverse[2, ])))
  # On the flat simplex's line, inside a true simplex, and far outside.
  q <- rbind(c(0.5, 0), c(0.2, 0.2), c(0.6, 0.6), c(5, 5))
  loc <- ns$locate_points(q, x, S)
  expect_identical(loc$simplex, c(1L, 1L, 3L, NA))
  expect_equal(loc$lambda[2, ], c(0.6, 0.2, 0.2))
})

test_that("location, edge inverses, volumes and the support are the same with teams of 1, 2 and 7", {
  skip_if_not_installed("geometry")
  set.seed(31)
  x <- matrix(rnorm(3000 * 3), ncol = 3)
  S <- geometry::delaunayn(x, options = "Qt Qbb Qc Qz")
  q <- matrix(rnorm(20000 * 3, sd = 1.2), ncol = 3)
  run <- function(team) {
    old <- ns$set_team_cycle(-team)
    on.exit(ns$set_team_cycle(old))
    list(loc = ns$locate_points(q, x, S), el = ns$edge_elimination(x, S, inverse = TRUE),
         vol = ns$simplex_volumes(x, S), support = ns$support_polytope(x, NULL))
  }
  one <- run(1L)
  expect_gt(mean(!is.na(one$loc$simplex)), 0.5)
  for (team in c(2L, 7L)) expect_identical(run(team), one, info = sprintf("%d threads", team))
})

test_that("the support's facets reach exactly as far as the farthest sample point", {
  set.seed(32)
  u <- matrix(runif(3000, -1, 1), ncol = 3)
  # The faces of the box [-0.5, 0.5]^3: each reaches max(+-u_d) - 0.5.
  reach <- .Call(quimbrel:::C_quimbrel_facet_reach, u, rbind(diag(3), -diag(3)), rep(-0.5, 6))
  expect_identical(reach, c(apply(u, 2, max), apply(-u, 2, max)) - 0.5)
  expect_true(all(ns$in_hull(u, ns$support_polytope(u, NULL))))
})

test_that("the sample's hull facets are Qhull's over all points, found from a few", {
  skip_if_not_installed("geometry")
  # Oracle: Qhull on every point, its facets rounded and sorted as the fit
  # keeps them; samples with points on the hull's faces and a far corner.
  facets_of_all <- function(x) {
    p <- unique(round(geometry::convhulln(x, options = "Tv", output.options = "n")$normals, 12))
    p <- p[do.call(order, unname(as.data.frame(p))), , drop = FALSE]
    list(normals = p[, seq_len(ncol(x)), drop = FALSE], offsets = -p[, ncol(x) + 1L])
  }
  set.seed(33)
  samples <- list(`normal 2-D` = matrix(rnorm(2e4), ncol = 2),
                  `normal 3-D` = matrix(rnorm(3e4), ncol = 3),
                  `cube with faces` = rbind(matrix(runif(9000), ncol = 3),
                                            cbind(1, matrix(runif(600), ncol = 2)),
                                            c(3, 3, 3)),
                  `normal 5-D` = matrix(rnorm(2e4), ncol = 5))
  for (name in names(samples)) {
    x <- samples[[name]]
    expect_lt(nrow(ns$hull_points(x)), nrow(x) / 2)
    # Qhull meets the facets in another order, so their last digits may
    # round apart.
    expect_equal(ns$hull_facets(x), facets_of_all(x), tolerance = 1e-10, info = name)
  }
})

test_that("equal rows merge to their lowest row, weights summed, with teams of 1 and 7", {
  x <- rbind(c(1, 2), c(0, 5), c(1, 2), c(-0, 5), c(1, 3))
  m <- ns$merge_equal_points(x, c(0.5, 1, 2, 4, 8))
  expect_identical(m$x, x[c(2, 1, 5), ])
  expect_identical(m$weights, c(5, 2.5, 8))
  expect_identical(m$rows, c(2L, 1L, 2L, 1L, 3L))
  set.seed(34)
  big <- round(matrix(rnorm(6e4), ncol = 3), 1)
  w <- runif(nrow(big))
  run <- function(team) {
    old <- ns$set_team_cycle(-team)
    on.exit(ns$set_team_cycle(old))
    ns$merge_equal_points(big, w)
  }
  one <- run(1L)
  # Oracle: R's own order and rowsum over the sorted rows.
  ord <- do.call(order, unname(as.data.frame(big)))
  key <- do.call(paste, unname(as.data.frame(big[ord, ])))
  group <- cumsum(!duplicated(key))
  expect_identical(one$weights, as.vector(rowsum(w[ord], group)))
  expect_identical(one$x, big[ord[!duplicated(key)], ])
  expect_identical(one$rows[ord], group)
  expect_identical(run(7L), one)
})
