# Marginal densities of one or two coordinates of a fit, on a grid.
#
# Exact where the fit's pieces allow it in closed form: all coordinates
# (the density itself), and one coordinate of a 2-D fit, where the slice
# {z_j = t} of each triangle is a segment over which exp(affine) integrates
# in closed form. Otherwise by the exact sampler: draws from the fit,
# binned on the grid, smoothed with a Gaussian kernel, set to 0 outside the
# support's projection and scaled to integrate to 1 on the grid. (Dividing
# by the kernel's mass inside the support, the usual edge correction, was
# worse: a marginal of a D >= 2 fit falls to 0 at the ends of its support,
# a single vertex of the hull, and the correction inflates it there.)

marginal <- function(fit, dims, ngrid = NULL, method = c("auto", "exact", "sample"),
                     nsim = 1e5, seed = NULL) {
  check_fit(fit, "fit")
  dims <- check_dims(dims, fit$D)
  method <- match.arg(method)
  exact_possible <- length(dims) == fit$D || fit$D == 2L
  if (method == "exact" && !exact_possible) {
    stop_arg("method", "\"exact\" needs all coordinates, or one coordinate of a 2-D fit; ",
             sprintf("this is %d of %d: use \"sample\"", length(dims), fit$D))
  }
  if (is.null(ngrid)) ngrid <- if (length(dims) == 1L) 256L else 80L
  ngrid <- as.integer(check_scalar(ngrid, "ngrid", "a single whole number of at least 2",
                                   function(v) v >= 2 && v == round(v)))
  nsim <- check_scalar(nsim, "nsim", "a single whole number of at least 100",
                       function(v) v >= 100 && v == round(v) && v < 2^31)
  if (method == "auto") method <- if (exact_possible) "exact" else "sample"
  if (method == "exact") return(marginal_exact(fit, dims, ngrid))
  draws <- simulate(fit, nsim, seed = seed)
  marginal_sampled(fit, unclass_draws(draws), dims, ngrid)
}

check_dims <- function(dims, D) {
  if (!is.numeric(dims) || !length(dims) %in% 1:2 || anyNA(dims) ||
      any(dims != round(dims)) || any(dims < 1 | dims > D) || anyDuplicated(dims)) {
    stop_arg("dims", sprintf("must be one or two different coordinate numbers from 1 to %d", D))
  }
  as.integer(dims)
}

marginal_grid <- function(fit, j, ngrid) {
  seq(min(fit$x[, j]), max(fit$x[, j]), length.out = ngrid)
}

new_marginal <- function(fit, dims, grids, density, method, nsim = NA_integer_) {
  structure(list(dims = dims, names = column_names(fit)[dims], x = grids[[1L]],
                 y = if (length(dims) == 2L) grids[[2L]] else density,
                 z = if (length(dims) == 2L) density,
                 support = support_outline(fit, dims),
                 method = method, nsim = nsim),
            class = "logconcave_marginal")
}

marginal_exact <- function(fit, dims, ngrid) {
  grids <- lapply(dims, function(j) marginal_grid(fit, j, ngrid))
  if (length(dims) == fit$D) {
    # The density itself (coordinates possibly reordered).
    if (fit$D == 1L) {
      density <- predict(fit, grids[[1L]])
    } else {
      z <- as.matrix(expand.grid(grids[[1L]], grids[[2L]]))
      z <- z[, order(dims), drop = FALSE]
      density <- matrix(predict(fit, unname(z)), ngrid, ngrid)
    }
  } else {
    density <- slice_integrals(fit, dims, grids[[1L]])
  }
  new_marginal(fit, dims, grids, density, "exact")
}

# The marginal density of coordinate j of a 2-D fit at the values t:
# for every triangle, the segment of the line z_j = t inside it (from its
# edges that cross that line) and the closed-form integral of the
# exponential of the triangle's affine log-density along it.
slice_integrals <- function(fit, j, t) {
  k <- 3L - j
  tri <- fit$triangulation
  S <- nrow(tri$simplices)
  G <- length(t)
  lo <- matrix(Inf, S, G)
  hi <- matrix(-Inf, S, G)
  edges <- rbind(c(1L, 2L), c(2L, 3L), c(1L, 3L))
  tt <- matrix(t, S, G, byrow = TRUE)
  for (e in seq_len(3L)) {
    p <- fit$x[tri$simplices[, edges[e, 1L]], , drop = FALSE]
    q <- fit$x[tri$simplices[, edges[e, 2L]], , drop = FALSE]
    dj <- q[, j] - p[, j]
    crosses <- tt >= pmin(p[, j], q[, j]) & tt <= pmax(p[, j], q[, j]) & dj != 0
    u <- p[, k] + (tt - p[, j]) / ifelse(dj == 0, 1, dj) * (q[, k] - p[, k])
    lo[crosses] <- pmin(lo[crosses], u[crosses])
    hi[crosses] <- pmax(hi[crosses], u[crosses])
  }
  len <- hi - lo
  inside <- is.finite(len) & len > 0
  a_j <- tri$normals[, j]
  a_k <- tri$normals[, k]
  start <- -(a_j * tt + a_k * lo + tri$offsets)
  piece <- ifelse(inside, exp(start) * len * exprel(-a_k * len), 0)
  piece[!inside] <- 0
  colSums(piece)
}

# Sampled marginal on a grid, from draws of the fit.
marginal_sampled <- function(fit, draws, dims, ngrid) {
  grids <- lapply(dims, function(j) marginal_grid(fit, j, ngrid))
  z <- draws[, dims, drop = FALSE]
  n <- nrow(z)
  # Nearest grid point of every draw, counted.
  cell <- lapply(seq_along(dims), function(c) {
    g <- grids[[c]]
    1L + round((z[, c] - g[1L]) / (g[2L] - g[1L]))
  })
  sd <- apply(z, 2L, stats::sd)
  # Normal-reference bandwidths for the draws: n^(-1/5) in one dimension,
  # n^(-1/6) in two (Scott's rule), so that they shrink with nsim.
  h <- if (length(dims) == 1L) 0.9 * sd * n^(-1 / 5) else sd * n^(-1 / 6)
  kernels <- lapply(seq_along(dims), function(c) {
    g <- grids[[c]]
    # At least a grid step, so that binning does not show.
    stats::dnorm(outer(g, g, "-"), sd = max(h[c], g[2L] - g[1L]))
  })
  step <- vapply(grids, function(g) g[2L] - g[1L], 0)
  if (length(dims) == 1L) {
    counts <- tabulate(cell[[1L]], ngrid)
    inside <- rep(1, ngrid)
    smooth <- function(m) drop(kernels[[1L]] %*% m)
  } else {
    counts <- matrix(tabulate(cell[[1L]] + ngrid * (cell[[2L]] - 1L), ngrid * ngrid), ngrid, ngrid)
    inside <- matrix(as.numeric(in_outline(as.matrix(expand.grid(grids[[1L]], grids[[2L]])),
                                           support_outline(fit, dims))), ngrid, ngrid)
    smooth <- function(m) kernels[[1L]] %*% m %*% t(kernels[[2L]])
  }
  density <- smooth(counts)
  density[inside == 0] <- 0
  density <- density / (sum(density) * prod(step))
  new_marginal(fit, dims, grids, density, "sample", n)
}

# The support's projection on the coordinates dims: an interval, or the
# convex polygon (vertices in order) of the projected sample.
support_outline <- function(fit, dims) {
  p <- fit$x[, dims, drop = FALSE]
  if (length(dims) == 1L) return(range(p))
  unname(p[rev(grDevices::chull(p)), , drop = FALSE])
}

# Points (rows of z) inside a convex polygon given counter-clockwise, with
# a tolerance relative to the polygon's size so its own edges count.
in_outline <- function(z, outline) {
  nxt <- rbind(outline[-1L, , drop = FALSE], outline[1L, ])
  edge <- nxt - outline
  scale <- max(abs(outline))
  inside <- rep(TRUE, nrow(z))
  for (e in seq_len(nrow(outline))) {
    cross <- edge[e, 1L] * (z[, 2L] - outline[e, 2L]) - edge[e, 2L] * (z[, 1L] - outline[e, 1L])
    inside <- inside & cross >= -1e-9 * scale * sqrt(sum(edge[e, ]^2))
  }
  inside
}

print.logconcave_marginal <- function(x, ...) {
  what <- if (length(x$dims) == 1L) {
    sprintf("of %s on %d grid points", x$names, length(x$x))
  } else {
    sprintf("of (%s, %s) on a %d x %d grid", x$names[1L], x$names[2L], length(x$x), length(x$y))
  }
  how <- if (x$method == "exact") "exact integration of the fitted density" else
    sprintf("%s exact draws, kernel-smoothed", format(x$nsim, big.mark = ","))
  cat("Marginal density ", what, " (", how, ")\n", sep = "")
  invisible(x)
}

# Density level whose superlevel set holds each probability of the mass,
# from a density on a regular grid with cell size `cell`.
grid_hdr_levels <- function(values, cell, prob) {
  v <- sort(values[is.finite(values) & values > 0], decreasing = TRUE)
  mass <- cumsum(v) / sum(v)
  v[pmin(length(v), findInterval(prob, mass) + 1L)]
}
