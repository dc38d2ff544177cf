# The exact estimate for small samples in two and three dimensions.

test_that("simplex masses and their derivatives match closed forms and the matrix exponential", {
  # exp[t_0..t_m] is the top right entry of exp(J), J bidiagonal with the
  # nodes on its diagonal and ones above it, repeated nodes included
  # (Opitz); exp(J) by a Taylor series of J / 2^s and s squarings. On the
  # unit simplex (|det E| = 1) the mass is exp[y], its derivative in y_a
  # exp[y, y_a], in y_a and y_b exp[y, y_a, y_b], twice that for a = b.
  opitz <- function(t) {
    m <- length(t)
    J <- diag(t, m)
    if (m > 1L) J[cbind(1:(m - 1L), 2:m)] <- 1
    s <- max(0L, ceiling(log2(max(abs(t)) + 1)) + 1L)
    A <- J / 2^s
    E <- term <- diag(m)
    for (k in 1:40) {
      term <- term %*% A / k
      E <- E + term
    }
    for (i in seq_len(s)) E <- E %*% E
    E[1L, m]
  }
  set.seed(11)
  for (D in 2:3) {
    z <- rbind(0, diag(D))
    simplex <- matrix(seq_len(D + 1L), 1L)
    pairs <- which(upper.tri(diag(D + 1L), diag = TRUE), arr.ind = TRUE)
    pairs <- pairs[order(pairs[, 1L], pairs[, 2L]), , drop = FALSE]
    # Equal heights, spreads within the expansion's range and beyond.
    for (spread in c(0, 1e-4, 0.04, 0.6, 2.5, 9, 30)) {
      y <- -1 + spread * c(0, 1, sort(runif(D - 1L)))
      got <- quimbrel:::simplex_mass_terms(z, y, simplex, derivatives = TRUE)
      info <- sprintf("D = %d, spread %g", D, spread)
      expect_equal(as.vector(got$mass), opitz(y), tolerance = 1e-12, info = info)
      expect_equal(as.vector(got$gradient), vapply(y, function(u) opitz(c(y, u)), 0),
                   tolerance = 1e-12, info = info)
      expect_equal(as.vector(got$hessian),
                   apply(pairs, 1L, function(p) (1 + (p[1L] == p[2L])) * opitz(c(y, y[p]))),
                   tolerance = 1e-12, info = info)
      expect_null(quimbrel:::simplex_mass_terms(z, y, simplex)$gradient)
    }
  }
  # A segment of length 2 in one dimension: 2 (e^b - e^a) / (b - a).
  got <- quimbrel:::simplex_mass_terms(matrix(c(1, 3)), c(0.3, 1.1), matrix(1:2, 1L))
  expect_equal(as.vector(got$mass), 2 * (exp(1.1) - exp(0.3)) / 0.8, tolerance = 1e-14)
})

test_that("the least-norm point of a hull of gradients is the projection of 0", {
  # Closed forms: the foot of the perpendicular from 0 on a segment, an end
  # of the segment where the foot lies beyond it, and 0 itself inside a
  # triangle around it (with a repeated row).
  cases <- list(
    list(G = rbind(c(1, 0), c(0, 1)), point = c(0.5, 0.5)),
    list(G = rbind(c(1, 1), c(2, 3)), point = c(1, 1)),
    list(G = rbind(c(1, 0, 0), c(-1, 1, 0), c(-1, -1, 0), c(1, 0, 0)), point = c(0, 0, 0))
  )
  for (case in cases) {
    expect_equal(quimbrel:::least_norm_combination(case$G), case$point, tolerance = 1e-7)
  }
})

test_that("the fold across a ridge is the height above the neighbour's plane", {
  # Unit square split along its diagonal 1-3: the two planes meet concavely
  # exactly when y2 + y4 <= y1 + y3, whichever triangle is taken first.
  z <- rbind(c(0, 0), c(1, 0), c(1, 1), c(0, 1))
  simplices <- rbind(c(1, 2, 3), c(1, 3, 4))
  y <- c(0.1, -0.4, 0.3, 0.5)
  rows <- quimbrel:::step_rows(z, y, simplices)
  folds <- list(fold = rows$fold, index = rows$fold_index, coef = rows$fold_coef)
  expect_equal(folds$fold, y[2] + y[4] - y[1] - y[3])
  # As a linear function of the heights.
  rows <- matrix(0, nrow(folds$index), length(y))
  for (j in seq_len(ncol(folds$index))) {
    cell <- cbind(seq_len(nrow(rows)), folds$index[, j])
    rows[cell] <- rows[cell] + folds$coef[, j]
  }
  expect_equal(as.vector(rows), c(-1, 1, -1, 1))
})

test_that("the exact objective's gradient and Hessian match finite differences", {
  # sigma on a fixed triangulation, from the normalisation's own masses.
  sigma <- function(z, w, y, simplices) {
    -sum(w * y) + sum(exp(quimbrel:::log_simplex_masses(z, y, simplices)))
  }
  set.seed(4)
  for (D in 2:3) {
    z <- matrix(rnorm(8 * D), 8, D)
    w <- rep(1 / 8, 8)
    y <- -0.5 * rowSums(z^2) + rnorm(8, sd = 0.1)
    simplices <- quimbrel:::triangulate_points(z)
    model <- quimbrel:::tent_model(z, w, y, simplices)
    h <- 1e-5
    e <- diag(8)
    fd_grad <- vapply(1:8, function(i) {
      (sigma(z, w, y + h * e[, i], simplices) - sigma(z, w, y - h * e[, i], simplices)) / (2 * h)
    }, numeric(1))
    expect_equal(model$gradient, fd_grad, tolerance = 1e-7, info = paste("D =", D))
    fd_hess <- vapply(1:8, function(i) {
      (quimbrel:::tent_model(z, w, y + h * e[, i], simplices)$gradient -
         quimbrel:::tent_model(z, w, y - h * e[, i], simplices)$gradient) / (2 * h)
    }, numeric(8))
    expect_equal(model$hessian, fd_hess, tolerance = 1e-6, info = paste("D =", D))
  }
})

test_that("a step on the folds screened by their reach is the full problem's step", {
  # From the Gaussian log-density every fold is concave, by differing
  # amounts; screens far below the step's size force the re-solves.
  set.seed(7)
  for (D in 2:3) {
    z <- matrix(rnorm(60 * D), 60, D)
    w <- rep(1 / 60, 60)
    y <- quimbrel:::gaussian_heights(z, w)
    simplices <- quimbrel:::upper_simplices(z, y)
    full <- quimbrel:::constrained_newton_step(z, w, y, simplices, 1e-11)
    size <- max(abs(full$direction))
    for (screen in c(1e-4, 0.1, 0.5, 4) * size) {
      screened <- quimbrel:::constrained_newton_step(z, w, y, simplices, 1e-11, screen)
      expect_equal(screened$direction, full$direction, tolerance = 1e-7,
                   info = paste("D =", D, "screen", screen))
      expect_equal(screened$decrease, full$decrease, tolerance = 1e-8)
    }
  }
})

test_that("small samples in 2 to 4 dimensions reach the exact estimate", {
  # Exact values: LogConcDEAD's mlelcd() on the same data (bench/accuracy.R,
  # stored in bench/exact-values.csv); its own stopping rule leaves it up
  # to about 1e-5 below the optimum.
  cases <- list(
    list(x = as.matrix(trees), exact = -6.96400720574684),
    list(x = as.matrix(cars), exact = -6.74106304563146),
    list(x = as.matrix(rock[, c("area", "peri", "shape")]), exact = -14.9696391044171),
    # The first fit's tent is one plane over the hull: the exact steps stall
    # there and go on with the triangulations of the least-norm
    # subgradients (LogConcDEAD 1.6.12, mlelcd(), run once for this test).
    list(x = local({ set.seed(2004); matrix(rnorm(60), 20, 3) }), exact = -2.5309438570),
    list(x = as.matrix(mtcars[, c("mpg", "hp", "wt")]), exact = -7.58983699691159),
    list(x = as.matrix(USArrests), exact = -13.7018560836444),
    # The largest sample the steps take in 3-D (LogConcDEAD 1.6.12,
    # mlelcd(), run once for this test: -3.567276231839).
    list(x = local({ set.seed(7); matrix(rnorm(300), 100, 3) }), exact = -3.567276231839)
  )
  for (case in cases) {
    fit <- fit_logconcave(case$x)
    expect_gte(fit$rounds, 1L)
    expect_gt(fit$mean_loglik, case$exact - 1e-5)
    expect_lt(fit$mean_loglik, case$exact + 1e-4)
    # The density the methods use carries that likelihood.
    expect_equal(mean(log(predict(fit, case$x))), fit$mean_loglik, tolerance = 1e-8)
  }
  # The exact steps converged, so a first fit cut short does not make the
  # estimate "unconverged".
  expect_no_warning(fit <- fit_logconcave(as.matrix(trees), max_iter = 20))
  expect_true(fit$converged)
  expect_gt(fit$mean_loglik, -6.96400720574684 - 1e-5)
})

test_that("the largest samples the steps take reach the exact estimate", {
  # iris: LogConcDEAD's mlelcd() on the same data (bench/accuracy.R, stored
  # in bench/exact-values.csv).
  cases <- list(list(x = as.matrix(iris[, 1:4]), exact = -1.29479581913136))
  for (case in cases) {
    fit <- fit_logconcave(case$x)
    expect_identical(fit$rounds, 1L)
    expect_true(fit$converged)
    expect_gt(fit$mean_loglik, case$exact - 1e-5)
    expect_lt(fit$mean_loglik, case$exact + 1e-4)
  }
})

test_that("weights floored far below the largest reach the estimate and say so", {
  # A mixture component's weights: posteriors of the first of two normals,
  # floored (the light points' heights fall without end while the
  # likelihood settles). LogConcDEAD 1.6.12's mlelcd(x, w = w / sum(w)),
  # sum(w * logMLE) / sum(w), run once for this test.
  set.seed(3)
  x <- rbind(matrix(rnorm(200), ncol = 2), matrix(rnorm(200, mean = 3), ncol = 2))
  p <- 1 / (1 + exp(rowSums(dnorm(x, mean = 3, log = TRUE)) - rowSums(dnorm(x, log = TRUE))))
  cases <- list(list(floor = 1e-4, exact = -2.6112143180), list(floor = 1e-6, exact = -2.6099604897))
  for (case in cases) {
    fit <- expect_silent(fit_logconcave(x, weights = pmax(p, case$floor)))
    expect_true(fit$converged)
    expect_gt(fit$mean_loglik, case$exact - 1e-5)
    expect_lt(fit$mean_loglik, case$exact + 1e-4)
  }
})

test_that("one point carrying most of the weight ends in bounded time", {
  # Each of these spun for more than 20 minutes inside the former steps'
  # quadratic programme, deaf to interrupts; the child is killed at the
  # deadline, which fails the test.
  code <- c(
    "library(quimbrel)",
    "set.seed(1); invisible(rnorm(100)); X <- matrix(rnorm(200), 100, 2)",
    "fits <- lapply(c(3e3, 1e4, 1e6), function(w) fit_logconcave(X, weights = c(w, rep(1, 99))))",
    "fits$repeated <- fit_logconcave(rbind(X, X[rep(1, 9999), ]))",
    "result <- rbind(loglik = vapply(fits, function(f) f$mean_loglik, 0),",
    "                converged = vapply(fits, function(f) f$converged, TRUE))")
  got <- run_in_child(code, env = "OMP_NUM_THREADS=2", timeout = 300)
  # LogConcDEAD 1.6.12's mlelcd(X, w = w / sum(w)), sum(w * logMLE) / sum(w),
  # run once for this test; the repeated point is the weight 1e4 merged.
  exact <- c(4.0492305831, 6.4119218075, 15.6027173082, 6.4119218075)
  # Each reaches it or says it did not converge.
  expect_true(all(got["loglik", ] < exact + 1e-4))
  expect_true(all(got["loglik", ] > exact - 1e-5 | got["converged", ] == 0))
})

test_that("a heavy weight whose estimate the steps do not reach is reported so", {
  # One point weighing 1e8: the light points lie millions below it, where
  # Newton's steps gain little each. LogConcDEAD 1.6.12's mlelcd(X, w =
  # w / sum(w)) gives sum(w * logMLE) = 24.8129222312 (run once for this
  # test). The fit reaches that or warns and says it did not converge.
  set.seed(1); invisible(rnorm(100)); X <- matrix(rnorm(200), 100, 2)
  exact <- 24.8129222312
  warnings <- character()
  fit <- withCallingHandlers(fit_logconcave(X, weights = c(1e8, rep(1, 99))),
                             warning = function(w) {
                               warnings <<- c(warnings, conditionMessage(w))
                               invokeRestart("muffleWarning")
                             })
  expect_lt(fit$mean_loglik, exact + 1e-4)
  if (fit$mean_loglik < exact - 1e-5) {
    expect_false(fit$converged)
    expect_length(warnings, 1L)
    expect_match(warnings, "exact steps stopped after [0-9]+ steps")
  } else {
    expect_length(warnings, 0L)
  }
})

test_that("the exact steps never lower the likelihood of the first fit", {
  # A lattice: many points on each flat piece and on the hull's edges.
  x <- as.matrix(expand.grid(1:5, 1:6))
  # The quick fit may stall on the lattice (and say so).
  quick <- suppressWarnings(fit_logconcave(x, rounds = 0))
  fit <- fit_logconcave(x)
  # The steps start without a first fit here: at the estimate both agree
  # to rounding.
  expect_gte(fit$mean_loglik, quick$mean_loglik - 1e-9)
  # The density integrates to 1 by a plain midpoint sum over its hull.
  m <- 400
  grid <- as.matrix(expand.grid(1 + 4 * (seq_len(m) - 0.5) / m, 1 + 5 * (seq_len(m) - 0.5) / m))
  expect_equal(sum(predict(fit, grid)) * 20 / m^2, 1, tolerance = 2e-3)
})

test_that("the exact steps give bit-identical fits with 1 and 2 threads", {
  code <- c("set.seed(9); x <- matrix(rnorm(240), 120, 2)",
            "fit <- quimbrel::fit_logconcave(x)",
            "result <- list(triangulation = fit$triangulation, mean_loglik = fit$mean_loglik,",
            "               rounds = fit$rounds)")
  one <- run_in_child(code, env = "OMP_NUM_THREADS=1", timeout = 300)
  two <- run_in_child(code, env = "OMP_NUM_THREADS=2", timeout = 300)
  expect_identical(one$rounds, 1L)
  expect_identical(two, one)
})
