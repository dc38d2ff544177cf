# No fit reports success with a wrong density: normalisation from any
# height level, and the hard cases end with an exact integral of 1 or with a
# clear error.

# Integral of exp(heights interpolated linearly) over a triangulation in 2-D,
# by the centroid rule on each of m^2 congruent subtriangles of every
# simplex: plain quadrature, no divided differences. m grows with the
# spread of the heights on the simplex so that exp varies little on each
# subtriangle.
integral_by_subdivision <- function(x, heights, simplices) {
  total <- 0
  for (s in seq_len(nrow(simplices))) {
    v <- x[simplices[s, ], ]
    y <- heights[simplices[s, ]]
    m <- as.integer(max(40, 10 * diff(range(y))))
    area <- abs(det(cbind(v[2, ] - v[1, ], v[3, ] - v[1, ]))) / 2
    # Barycentric centroids of the subtriangles, upward and downward ones.
    ij <- expand.grid(i = 0:(m - 1), j = 0:(m - 1))
    up <- ij[ij$i + ij$j <= m - 1, ]
    down <- ij[ij$i + ij$j <= m - 2, ]
    bary <- rbind(cbind(up$i + 1 / 3, up$j + 1 / 3), cbind(down$i + 2 / 3, down$j + 2 / 3)) / m
    vals <- exp(y[1] + bary[, 1] * (y[2] - y[1]) + bary[, 2] * (y[3] - y[1]))
    total <- total + area * mean(vals)
  }
  total
}

test_that("normalize_triangulation reaches 1 from heights far above or below", {
  skip_if_not_installed("geometry")
  set.seed(6)
  x <- matrix(runif(40), 20, 2)
  simplices <- geometry::delaunayn(x)
  heights <- -3 * rowSums((x - 0.5)^2)
  base <- normalize_triangulation(x, heights, simplices)
  expect_equal(integral_by_subdivision(x, base$heights, simplices), 1, tolerance = 1e-3)
  for (offset in c(10, -50, 300, -700)) {
    norm <- normalize_triangulation(x, heights + offset, simplices)
    expect_equal(norm$heights, base$heights, tolerance = 1e-9, info = offset)
    expect_equal(norm$shift, base$shift - offset, tolerance = 1e-9, info = offset)
  }
})

test_that("hard samples end with an exact integral of 1 or a clear error", {
  set.seed(1)
  normal <- matrix(rnorm(200), 100, 2)
  outlier <- normal
  outlier[1, ] <- 300
  fits <- list(
    outlier = fit_logconcave(outlier),
    smooth = fit_logconcave(normal, gamma = 1e-3))
  for (name in names(fits)) {
    fit <- fits[[name]]
    tri <- fit$triangulation
    expect_true(all(is.finite(tri$heights)), info = name)
    expect_equal(integral_by_subdivision(fit$x, tri$heights, tri$simplices), 1,
                 tolerance = 2e-3, info = name)
  }
  # The outlier is real data. Its exact estimate (LogConcDEAD 1.6.12,
  # measured once) has mean log-likelihood -4.0576; the grid covers the
  # whole hull, out to the outlier, so the bulk gets few grid points and the
  # fit stays about 0.01 below it.
  expect_lt(abs(fits$outlier$mean_loglik - (-4.0576)), 0.03)
  expect_lt(fits$outlier$mean_loglik, -4.0576 + 1e-4)
  # One point carrying almost all the weight: the estimate is a spike whose
  # heights differ by about 1e16 (the others' weight 1e-20 balances the
  # height of the peak only there), beyond double precision. Either the fit
  # is a normalised density or it says that it failed.
  # The steps cannot meet the estimate's conditions there; where they stop
  # short, the fit says so with a warning of its own.
  warned <- character()
  heavy <- withCallingHandlers(
    tryCatch(fit_logconcave(normal, weights = c(1, rep(1e-20, 99))),
             error = function(e) conditionMessage(e)),
    warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  for (text in warned) expect_match(text, "^the exact steps stopped after [0-9]+ steps")
  if (is.character(heavy)) {
    expect_match(heavy, "^the fit failed: the normalised density integrates to")
  } else {
    expect_equal(summary(heavy)$integral_after, 1, tolerance = 1e-8)
  }
})

test_that("D + 1 points in 8 dimensions give the uniform density on their simplex", {
  set.seed(3)
  x <- matrix(rnorm(72), 9, 8)
  fit <- fit_logconcave(x)
  # With D + 1 points the estimate is uniform on their simplex (equal
  # weights make every vertex height equal at the optimum), so its mean
  # log-likelihood is -log(volume), volume = |det(edges)| / 8!.
  volume <- abs(det(t(x[-1, ]) - x[1, ])) / factorial(8)
  # The grid of 6 cells per axis holds few points of the simplex, so the fit
  # is tilted: it stays below the estimate (by 0.6 when measured), and it is
  # a normalised density.
  expect_lt(fit$mean_loglik, -log(volume) + 1e-6)
  expect_gt(fit$mean_loglik, -log(volume) - 1.5)
  expect_equal(summary(fit)$integral_after, 1, tolerance = 1e-8)
})

test_that("the final check stops on a wrong integral or non-finite heights", {
  skip_if_not_installed("geometry")
  set.seed(6)
  x <- matrix(runif(40), 20, 2)
  simplices <- geometry::delaunayn(x)
  tri <- normalize_triangulation(x, -rowSums(x^2), simplices)
  tri$simplices <- simplices
  expect_silent(quimbrel:::check_normalised(x, tri))
  off <- tri
  off$heights <- off$heights + 1e-3
  expect_error(quimbrel:::check_normalised(x, off), "the fit failed: the normalised density integrates to 1.001")
  bad <- tri
  bad$heights[3] <- NaN
  expect_error(quimbrel:::check_normalised(x, bad), "not finite at every sample point")
})

test_that("the pieces of a fitted density tile the sample's hull", {
  skip_if_not_installed("geometry")
  # Flat fitted pieces put many lifted points in one hyperplane; if their
  # facets were merged and then triangulated, the projected simplices would
  # overlap (here their volumes summed 1.8e-4 beyond the hull's), and the
  # density would integrate to 1 over the simplices but not over space.
  # Oracle: the hull's volume from Qhull's own facet areas.
  set.seed(1)
  cases <- list(matrix(rnorm(3000), 1000, 3), matrix(rnorm(2000), 1000, 2))
  for (x in cases) {
    fit <- fit_logconcave(x, rounds = 0)
    tri <- fit$triangulation
    volumes <- vapply(seq_len(nrow(tri$simplices)), function(s) {
      v <- fit$x[tri$simplices[s, ], , drop = FALSE]
      abs(det(t(v[-1, , drop = FALSE]) - v[1, ])) / factorial(ncol(x))
    }, numeric(1))
    hull <- geometry::convhulln(fit$x, options = "FA")$vol
    expect_equal(sum(volumes), hull, tolerance = 1e-9)
  }
})

test_that("the final check integrates the heights it is given, however they moved", {
  ns <- asNamespace("quimbrel")
  # The check reuses the normalisation's divided differences where the
  # heights moved by one constant and computes them afresh otherwise; the
  # integral it reports must be that of the heights in both cases. Oracles:
  # in 1-D the closed form of each interval's integral, in 2-D the
  # subdivision rule above.
  interval_integral <- function(x, heights, simplices) {
    a <- simplices[, 1L]
    b <- simplices[, 2L]
    d <- heights[b] - heights[a]
    sum(abs(x[b, 1L] - x[a, 1L]) * ifelse(d == 0, exp(heights[a]), (exp(heights[b]) - exp(heights[a])) / d))
  }
  reported <- function(x, tri) {
    message <- tryCatch({
      ns$check_normalised(x, tri)
      "integrates to 1 instead"
    }, error = conditionMessage)
    as.numeric(sub(".*integrates to ([-0-9.e+]+) instead.*", "\\1", message))
  }
  set.seed(6)
  samples <- list(one = matrix(runif(30), 30, 1), two = matrix(runif(60), 30, 2))
  for (name in names(samples)) {
    x <- samples[[name]]
    tri <- ns$normalized_triangulation(x, -3 * rowSums((x - 0.5)^2))
    oracle <- if (name == "one") interval_integral else integral_by_subdivision
    v <- tri$simplices[1L, 1L]
    moves <- list(none = 0, common = 0.01, one_vertex = replace(numeric(nrow(x)), v, 1),
                  every_vertex = seq(0, 0.02, length.out = nrow(x)))
    for (move in names(moves)) {
      moved <- tri
      moved$heights <- tri$heights + moves[[move]]
      expect_equal(reported(x, moved), oracle(x, moved$heights, tri$simplices),
                   tolerance = 1e-4, info = paste(name, move))
    }
    # In x's units, after the fit is mapped back: heights moved by the log
    # of the Jacobian and volumes scaled by it.
    scaled <- tri
    scaled$heights <- tri$heights - ncol(x) * log(1e3)
    expect_silent(ns$check_normalised(x * 1e3, scaled, units = TRUE))
    scaled$heights <- scaled$heights + 0.01
    expect_error(ns$check_normalised(x * 1e3, scaled, units = TRUE), "integrates to 1.01005")
  }
})
