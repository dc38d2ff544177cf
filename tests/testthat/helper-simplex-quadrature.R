# Tensor Gauss-Legendre rule on the simplices of a fit, collapsed from the
# cube (stick breaking): points and weights that integrate smooth functions
# over the fit's support. Integrands are evaluated with predict(), so sums
# over these points are numerical integrals independent of the closed
# forms in the package.
gauss_legendre01 <- function(m) {
  # Golub-Welsch: the eigenvalues of the Jacobi matrix of the Legendre
  # polynomials are the nodes; the first components give the weights.
  k <- seq_len(m - 1)
  J <- matrix(0, m, m)
  J[cbind(k, k + 1)] <- J[cbind(k + 1, k)] <- k / sqrt(4 * k^2 - 1)
  e <- eigen(J, symmetric = TRUE)
  list(t = (1 + e$values) / 2, w = e$vectors[1, ]^2)
}

simplex_quadrature <- function(fit, m = 8L) {
  D <- fit$D
  gl <- gauss_legendre01(m)
  grid <- as.matrix(expand.grid(rep(list(seq_len(m)), D)))
  lambda <- matrix(0, nrow(grid), D + 1L)
  weight <- rep(1, nrow(grid))
  rest <- rep(1, nrow(grid))
  for (k in seq_len(D)) {
    t <- gl$t[grid[, k]]
    lambda[, k + 1L] <- rest * t
    weight <- weight * gl$w[grid[, k]] * rest
    rest <- rest - lambda[, k + 1L]
  }
  lambda[, 1L] <- rest
  tri <- fit$triangulation$simplices
  points <- vector("list", nrow(tri))
  weights <- vector("list", nrow(tri))
  for (s in seq_len(nrow(tri))) {
    v <- fit$x[tri[s, ], , drop = FALSE]
    edges <- sweep(v[-1L, , drop = FALSE], 2L, v[1L, ])
    points[[s]] <- lambda %*% v
    weights[[s]] <- weight * abs(det(edges))
  }
  list(points = unname(do.call(rbind, points)), weights = unlist(weights))
}

# The smoothed density by brute force: a Gauss rule on every simplex of the
# fit (predict() values) against the normal density of s$A, at the rows of z.
smoothed_by_quadrature <- function(s, z, m) {
  q <- simplex_quadrature(s$fit, m)
  w <- q$weights * predict(s$fit, q$points)
  inv <- solve(s$A)
  norm <- 1 / sqrt(det(2 * pi * s$A))
  apply(z, 1L, function(p) {
    d <- sweep(q$points, 2L, p)
    sum(w * norm * exp(-0.5 * rowSums((d %*% inv) * d)))
  })
}
