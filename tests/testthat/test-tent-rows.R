# The rows a constrained step reads (folds, ties, neighbours) and sigma at
# trial heights, natively, against brute force on small triangulations:
# every pair of simplices and every simplex solved with solve(), not the
# library's eliminations.

barycentric_by_solve <- function(z, vertices, q) {
  solve(rbind(1, t(z[vertices, , drop = FALSE])), c(1, q))
}

# A concave tent with dents: the points dented below it are no vertices.
dented_tent <- function(n, D, seed) {
  set.seed(seed)
  z <- matrix(rnorm(n * D), n, D)
  y <- -0.5 * rowSums(z^2)
  # Inner points (the hull's vertices stay vertices whatever their height).
  dented <- order(rowSums(z^2))[seq(1L, n %/% 2L, by = 2L)]
  y[dented] <- y[dented] - 2
  list(z = z, y = y, simplices = quimbrel:::upper_simplices(z, y), w = rep(1 / n, n))
}

test_that("folds, ties and neighbours match a brute-force search", {
  for (case in list(c(12, 2, 1), c(30, 2, 2), c(20, 3, 3))) {
    tent <- dented_tent(case[1], case[2], case[3])
    z <- tent$z
    y <- tent$y
    simplices <- tent$simplices
    rows <- quimbrel:::step_rows(z, y, simplices)
    S <- nrow(simplices)
    # Every pair of simplices sharing a facet, from the lower-numbered one.
    expected <- NULL
    for (s in seq_len(S)) for (t in seq_len(S)) {
      if (t <= s || length(intersect(simplices[s, ], simplices[t, ])) != ncol(z)) next
      e <- setdiff(simplices[t, ], simplices[s, ])
      lambda <- barycentric_by_solve(z, simplices[s, ], z[e, ])
      expected <- rbind(expected, c(s, e, y[e] - sum(lambda * y[simplices[s, ]])))
      j <- match(setdiff(simplices[s, ], simplices[t, ]), simplices[s, ])
      expect_identical(rows$neighbours[s, j], as.integer(t))
    }
    expect_equal(sum(!is.na(rows$neighbours)), 2L * nrow(expected), info = toString(case))
    # The same ridges (first simplex, far vertex e) with the same folds.
    first <- vapply(seq_len(nrow(rows$fold_index)), function(r) {
      which(apply(simplices, 1L, function(v) setequal(v, rows$fold_index[r, -1L])))
    }, integer(1))
    got <- setNames(rows$fold, paste(first, rows$fold_index[, 1L]))
    want <- setNames(expected[, 3L], paste(expected[, 1L], expected[, 2L]))
    expect_setequal(names(got), names(want))
    expect_equal(got[names(want)], want, tolerance = 1e-10)
    # The fold as a linear function of the heights.
    expect_equal(rowSums(rows$fold_coef * matrix(y[rows$fold_index], nrow(rows$fold_index))),
                 rows$fold, tolerance = 1e-12)
    # Ties: every point that is no vertex, in the simplex holding it.
    loose <- setdiff(seq_len(nrow(z)), simplices)
    expect_gt(length(loose), 0L)
    expect_identical(rows$tie_index[, 1L], loose)
    for (k in seq_along(loose)) {
      lambda <- barycentric_by_solve(z, rows$tie_index[k, -1L], z[loose[k], ])
      expect_gt(min(lambda), -1e-12)
      expect_equal(-rows$tie_coef[k, -1L], lambda, tolerance = 1e-10)
    }
  }
})

test_that("sigma raises the points that are no vertex onto the tent", {
  for (case in list(c(12, 2, 1), c(20, 3, 3))) {
    tent <- dented_tent(case[1], case[2], case[3])
    z <- tent$z
    y <- tent$y
    simplices <- tent$simplices
    got <- .Call(quimbrel:::C_tent_sigma, z, tent$w, y, simplices)
    loose <- setdiff(seq_len(nrow(z)), simplices)
    raised <- y
    for (i in loose) {
      # The tent at z_i: the piece of the simplex holding it.
      for (s in seq_len(nrow(simplices))) {
        lambda <- barycentric_by_solve(z, simplices[s, ], z[i, ])
        if (min(lambda) > -1e-12) raised[i] <- max(y[i], sum(lambda * y[simplices[s, ]]))
      }
    }
    expect_true(all(raised[loose] > y[loose]))
    expect_equal(got$heights, raised, tolerance = 1e-12)
    masses <- exp(quimbrel:::log_simplex_masses(z, raised, simplices))
    expect_equal(got$value, -sum(tent$w * raised) + sum(masses), tolerance = 1e-12)
  }
})

test_that("a triangulation kept at new heights is the upper hull's there", {
  # Oracle: Qhull's hull of the new heights. Heights moved along a random
  # direction by growing amounts: small moves keep the dented tent's
  # triangulation, larger ones flip ridges or lift a dented point above it.
  same <- function(a, b) {
    key <- function(s) sort(apply(s, 1L, function(v) paste(sort(v), collapse = " ")))
    nrow(a) == nrow(b) && identical(key(a), key(b))
  }
  for (case in list(c(12, 2, 1), c(30, 2, 2), c(20, 3, 3), c(25, 4, 5))) {
    tent <- dented_tent(case[1], case[2], case[3])
    rows <- quimbrel:::step_rows(tent$z, tent$y, tent$simplices)
    # (Not the seed of the points: an affine d would keep every hull.)
    set.seed(100 + case[3])
    d <- rnorm(length(tent$y))
    verdicts <- vapply(10^seq(-6, 1, by = 0.5), function(t) {
      h <- tent$y + t * d
      kept <- quimbrel:::keeps_triangulation(rows, h)
      if (kept) expect_true(same(tent$simplices, quimbrel:::upper_simplices(tent$z, h)),
                            info = sprintf("%s, t = %g", toString(case), t))
      kept
    }, logical(1))
    expect_true(verdicts[1L])
    expect_false(verdicts[length(verdicts)])
  }
})
