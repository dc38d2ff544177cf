# Plain evaluations of the model, written from its definition, to check the
# native fit against.

# Smoothed maximum phi(z) = (M + log sum_k exp(s_k - M)) / gamma over the
# hyperplanes (rows (a_k, b_k) of `planes`), with s_k = gamma (a_k.z + b_k),
# M = max_k s_k and the terms 25 or more below M dropped.
phi_plain <- function(z, planes, gamma) {
  z <- as.matrix(z)
  D <- ncol(z)
  s <- gamma * (z %*% t(planes[, seq_len(D), drop = FALSE]) +
                  matrix(planes[, D + 1L], nrow(z), nrow(planes), byrow = TRUE))
  M <- apply(s, 1L, max)
  kept <- (s - M) > -25
  (M + log(rowSums(exp(s - M) * kept))) / gamma
}

# Midpoint rule for the integral of exp(-phi) over the polytope {A z <= b},
# on `m` cells per dimension of the box `bounds` (2-D).
integral_plain <- function(planes, gamma, bounds, A, b, m = 400L) {
  lo <- bounds[1:2]
  hi <- bounds[3:4]
  h <- (hi - lo) / m
  z <- as.matrix(expand.grid(lo[1] + h[1] * (seq_len(m) - 0.5),
                             lo[2] + h[2] * (seq_len(m) - 0.5)))
  inside <- rowSums(z %*% t(A) > matrix(b, nrow(z), length(b), byrow = TRUE)) == 0
  sum(exp(-phi_plain(z[inside, , drop = FALSE], planes, gamma))) * prod(h)
}

# Tangent planes of |z|^2 / 2 at random points: their maximum is a convex
# function with one flat piece per plane, like a fit's.
tangent_planes <- function(D, K) {
  touch <- matrix(rnorm(K * D), K, D)
  cbind(touch, -rowSums(touch^2) / 2)
}
