# A small fit shared by the tests of this file.
faithful_fit <- fit_logconcave(faithful)

test_that("the 2-D normal example is within 0.005 of the exact log-concave MLE", {
  set.seed(1)
  X <- matrix(rnorm(2000), 1000, 2)
  fit <- fit_logconcave(X)
  # The exact log-concave MLE of this sample has mean log-likelihood
  # -2.8696 (computed with an exact solver); no fit can exceed it by more
  # than rounding.
  expect_lt(abs(fit$mean_loglik - (-2.8696)), 0.005)
  expect_lt(fit$mean_loglik, -2.8696 + 1e-4)
  expect_equal(as.numeric(logLik(fit)), 1000 * fit$mean_loglik)
  expect_true(fit$iterations > 0)
})

test_that("the fit object holds a normalised triangulation consistent with the planes", {
  # The grid fit's planes (the exact steps build the tent from heights).
  fit <- fit_logconcave(faithful, rounds = 0)
  tri <- fit$triangulation
  expect_s3_class(fit, "logconcave")
  expect_equal(c(fit$n, fit$D), c(272L, 2L))
  expect_equal(ncol(fit$planes), 3L)
  expect_equal(sum(fit$weights), 1)
  # Integral of the normalised density, simplex by simplex: a plain
  # midpoint rule on a fine grid of predict() agrees with 1.
  g1 <- seq(min(fit$x[, 1]), max(fit$x[, 1]), length.out = 401)
  g2 <- seq(min(fit$x[, 2]), max(fit$x[, 2]), length.out = 401)
  h <- c(diff(g1[1:2]), diff(g2[1:2]))
  mid <- unname(as.matrix(expand.grid(g1[-1] - h[1] / 2, g2[-1] - h[2] / 2)))
  expect_equal(sum(predict(fit, mid)) * prod(h), 1, tolerance = 2e-3)
  # The heights at the vertices are the raw -phi shifted by one constant.
  raw <- -phi_plain(fit$x, fit$planes, fit$gamma)
  expect_equal(tri$vertex_heights, raw[tri$vertices] + tri$shift, tolerance = 1e-9)
  expect_equal(fit$integral_before, exp(-tri$shift))
  # Points below the upper hull get the larger, interpolated value.
  expect_true(all(tri$heights >= raw + tri$shift - 1e-9))
  expect_equal(fit$mean_loglik, sum(fit$weights * tri$heights))
})

test_that("predict is the affine piece of the simplex containing the point", {
  fit <- faithful_fit
  tri <- fit$triangulation
  set.seed(7)
  z <- simulate(fit, 200, seed = 3)
  # Point location, plainly: barycentric coordinates in every simplex.
  located <- vapply(seq_len(nrow(z)), function(i) {
    for (s in seq_len(nrow(tri$simplices))) {
      V <- fit$x[tri$simplices[s, ], ]
      lambda <- solve(rbind(t(V), 1), c(z[i, ], 1))
      if (all(lambda >= -1e-10)) return(sum(lambda * tri$heights[tri$simplices[s, ]]))
    }
    NA_real_
  }, 0)
  expect_false(anyNA(located))
  expect_equal(predict(fit, z, log = TRUE), located, tolerance = 1e-8)
  expect_equal(predict(fit, z), exp(located), tolerance = 1e-8)
  # Outside the hull: density 0, log-density -Inf; the sample points are inside.
  out <- rbind(c(0, 0), c(3, 200), c(10, 70))
  expect_equal(predict(fit, out), c(0, 0, 0))
  expect_equal(predict(fit, out, log = TRUE), rep(-Inf, 3))
  # A vector of length D is one point.
  expect_equal(predict(fit, z[2, ]), predict(fit, z[2, , drop = FALSE]))
  expect_true(all(is.finite(predict(fit, fit$x, log = TRUE))))
  expect_equal(predict(fit, faithful, log = TRUE)[1:5],
               predict(fit, as.matrix(faithful)[1:5, ], log = TRUE))
})

test_that("one dimension: the density matches the closed form and repeated points merge", {
  x <- c(0.2, 1.1, 1.1, 1.7, 2.5, 3.1, 3.9, 4.2, 5.5, 1.1)
  fit <- fit_logconcave(x)
  expect_equal(nrow(fit$x), 8L)
  expect_equal(fit$weights[fit$x[, 1] == 1.1], 0.3)
  # The same sample given with weights instead of repeats gives the same data.
  fitw <- fit_logconcave(unique(x), weights = c(1, 3, 1, 1, 1, 1, 1, 1))
  expect_equal(fitw$x, fit$x)
  expect_equal(fitw$weights, fit$weights)
  expect_equal(fitw$n, 8L)
  # Exact integral over the intervals from the closed form
  # (e^y1 - e^y0) / (y1 - y0) * length.
  tri <- fit$triangulation
  v <- fit$x[tri$simplices, 1]
  dim(v) <- dim(tri$simplices)
  y <- matrix(tri$heights[tri$simplices], ncol = 2)
  pieces <- abs(v[, 2] - v[, 1]) * ifelse(abs(y[, 2] - y[, 1]) < 1e-12, exp(y[, 1]),
                                           (exp(y[, 2]) - exp(y[, 1])) / (y[, 2] - y[, 1]))
  expect_equal(sum(pieces), 1, tolerance = 1e-9)
  # Concave: slopes of consecutive pieces decrease.
  o <- order(fit$x[, 1])
  slopes <- diff(tri$heights[o]) / diff(fit$x[o, 1])
  expect_true(all(diff(slopes) <= 1e-8))
  expect_equal(predict(fit, c(-1, 6)), c(0, 0))
})

test_that("zero weights drop their points; a data frame and a matrix give the same fit", {
  set.seed(2)
  x <- matrix(rnorm(200), 100, 2)
  far <- rbind(x, c(50, 50))
  fit <- fit_logconcave(far, weights = c(rep(1, 100), 0))
  expect_equal(nrow(fit$x), 100L)
  expect_equal(predict(fit, c(40, 40)), 0)
  expect_equal(fit_logconcave(as.data.frame(x))$x, fit_logconcave(x)$x, ignore_attr = TRUE)
})

test_that("the other starts run and the kernel start is a set of simplex planes", {
  skip_if_not_installed("geometry")
  set.seed(3)
  x <- matrix(rnorm(300), 150, 2)
  for (start in c("both", "init", "kernel")) {
    fit <- fit_logconcave(x, start = start)
    expect_true(is.finite(fit$mean_loglik), info = start)
  }
  planes <- matrix(quimbrel:::kernel_start(x, rep(1 / 150, 150)), ncol = 3)
  tri <- geometry::delaunayn(x)
  expect_equal(nrow(planes), nrow(tri))
  # Each plane reproduces -log kernel density at its simplex's vertices.
  kd <- log(kernel_density(x))
  for (s in c(1, nrow(tri))) {
    v <- x[tri[s, ], ]
    expect_true(any(apply(planes, 1, function(p) {
      isTRUE(all.equal(drop(v %*% p[1:2] + p[3]), -kd[tri[s, ]], tolerance = 1e-8))
    })))
  }
})

test_that("verbose reports every optimizer run as messages", {
  # Weights over 100 times apart: the exact steps start from a first fit.
  set.seed(4)
  x <- matrix(rnorm(700), 350, 2)
  w <- rep(c(1e-3, 1), c(5, 345))
  expect_silent(fit <- fit_logconcave(x, weights = w))
  ends <- list()
  withCallingHandlers(fit <- fit_logconcave(x, weights = w, verbose = 1), quimbrel_progress = function(m) {
    if (identical(m$event, "end")) ends[[length(ends) + 1L]] <<- m
    invokeRestart("muffleMessage")
  })
  # One ending per optimizer run (the first fit and each round); the
  # iterations reported are those of the run that was kept.
  expect_gte(length(ends), 1L)
  expect_true(fit$iterations %in% vapply(ends, `[[`, 0L, "iterations"))
})

test_that("bad inputs stop with a message naming the argument", {
  set.seed(5)
  x <- matrix(rnorm(20), 10, 2)
  bad <- list(
    list(quote(fit_logconcave("a")), "`x` must be a numeric"),
    list(quote(fit_logconcave(data.frame(a = 1:4, b = letters[1:4]))), "`x` has non-numeric columns: b"),
    list(quote(fit_logconcave(rbind(x, NA))), "`x` contains NA"),
    list(quote(fit_logconcave(rbind(x, NaN))), "`x` contains NA"),
    list(quote(fit_logconcave(rbind(x, Inf))), "`x` contains infinite"),
    list(quote(fit_logconcave(matrix(numeric(0), 0, 2))), "`x` has no rows"),
    list(quote(fit_logconcave(x, weights = rep(1, 9))), "`weights` must have one value per point"),
    list(quote(fit_logconcave(x, weights = c(rep(1, 9), -1))), "`weights` must be non-negative"),
    list(quote(fit_logconcave(x, weights = c(rep(1, 9), NA))), "`weights` must be finite"),
    list(quote(fit_logconcave(x, weights = c(rep(1, 9), Inf))), "`weights` must be finite"),
    list(quote(fit_logconcave(x, weights = rep(0, 10))), "`weights` must not all be zero"),
    list(quote(fit_logconcave(rbind(c(0, 0), c(1, 0), c(1, 0), c(0, 0)))),
         "`x` has 2 distinct points with positive weight; a density in 2 dimensions needs at least 3"),
    list(quote(fit_logconcave(x, weights = c(1, 1, rep(0, 8)))), "`x` has 2 distinct points"),
    list(quote(fit_logconcave(cbind(1:10, 2 * (1:10) + 1))),
         "`x` lies in an affine subspace of dimension 1 of its 2 dimensions"),
    list(quote(fit_logconcave(cbind(x, x[, 1] - x[, 2]))),
         "`x` lies in an affine subspace of dimension 2 of its 3 dimensions"),
    list(quote(fit_logconcave(matrix(rnorm(200), 20, 10))), "`x` has 10 columns; the fit supports 1 to 8"),
    list(quote(fit_logconcave(matrix(rnorm(90), 10, 9))), "`x` has 9 columns; the fit supports 1 to 8"),
    list(quote(fit_logconcave(x, gamma = 0)), "`gamma` must be a single positive"),
    list(quote(fit_logconcave(x, gamma = NA)), "`gamma` must be a single positive"),
    list(quote(fit_logconcave(x, integral_tol = -1)), "`integral_tol` must be a single positive"),
    list(quote(fit_logconcave(x, decrease_tol = c(1, 2))), "`decrease_tol` must be a single positive"),
    list(quote(fit_logconcave(x, prune_tol = -1)), "`prune_tol` must be a single non-negative"),
    list(quote(fit_logconcave(x, max_iter = 2.5)), "`max_iter` must be a single non-negative whole"),
    list(quote(fit_logconcave(x, verbose = 4)), "`verbose` must be one of 0, 1, 2 or 3"),
    list(quote(fit_logconcave(x, start = "none")), "'arg' should be one of"),
    list(quote(predict(faithful_fit, c(1, 2, 3))), "`newdata` is a vector of length 3; a fit in 2 dimensions takes one point"),
    list(quote(predict(faithful_fit, cbind(1, 2, 3))), "`newdata` must have 2 columns like the fitted sample, not 3"),
    list(quote(predict(faithful_fit, c(1, 2), log = NA)), "`log` must be TRUE or FALSE"),
    list(quote(simulate(faithful_fit, nsim = -1)), "`nsim` must be a single non-negative whole number"),
    list(quote(plot(faithful_fit, ngrid = 1)), "`ngrid` must be a single whole number")
  )
  for (case in bad) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
})

test_that("flat lifted hulls (one fitted piece, D + 1 points) still normalise", {
  set.seed(2)
  cases <- list(uniform_1d = runif(200), uniform_2d = matrix(runif(400), 200, 2),
                two_points = c(0, 1), triangle = rbind(c(0, 0), c(1, 0), c(0, 1)))
  for (name in names(cases)) {
    fit <- fit_logconcave(cases[[name]])
    expect_equal(summary(fit)$integral_after, 1, tolerance = 1e-8, info = name)
    expect_true(all(is.finite(predict(fit, fit$x, log = TRUE))), info = name)
  }
  # Two points: the uniform density on the interval between them.
  expect_equal(predict(fit_logconcave(c(0, 2)), 1), 0.5, tolerance = 1e-5)
})
