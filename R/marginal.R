# Marginal densities of one or two coordinates, on a grid or at points.
# Exact in every dimension: the integral of exp(affine) over each simplex's
# slice, in closed form by the native slicer. method = "sample" keeps the
# older estimate from binned exact draws.

marginal <- function(fit, dims, ngrid = NULL, method = c("auto", "exact", "sample"),
                     nsim = 1e5, seed = NULL, at = NULL) {
  check_fit(fit, "fit")
  dims <- check_dims(dims, fit)
  method <- match.arg(method)
  if (!is.null(at)) {
    if (method == "sample") stop_arg("method", "\"sample\" gives a grid only; `at` needs \"exact\"")
    return(marginal_at(fit, dims, check_marginal_points(at, length(dims))))
  }
  if (is.null(ngrid)) ngrid <- if (length(dims) == 1L) 256L else 200L
  ngrid <- as.integer(check_scalar(ngrid, "ngrid", "a single whole number of at least 2",
                                   function(v) v >= 2 && v == round(v) && v <= 5000))
  nsim <- check_scalar(nsim, "nsim", "a single whole number of at least 100",
                       function(v) v >= 100 && v == round(v) && v < 2^31)
  if (method == "sample") {
    draws <- simulate(fit, nsim, seed = seed)
    return(marginal_sampled(fit, unclass_draws(draws), dims, ngrid))
  }
  marginal_exact(fit, dims, ngrid)
}

# Coordinates by number (1 to D) or by the fit's column names.
check_dims <- function(dims, fit) {
  D <- fit$D
  if (is.character(dims)) {
    names <- column_names(fit)
    index <- match(dims, names)
    if (anyNA(index)) {
      stop_arg("dims", sprintf("names %s, not a column of the fit (%s)",
                               paste0("\"", dims[is.na(index)], "\"", collapse = ", "),
                               paste0("\"", names, "\"", collapse = ", ")))
    }
    dims <- index
  }
  if (!is.numeric(dims) || !length(dims) %in% 1:2 || anyNA(dims) ||
      any(dims != round(dims)) || any(dims < 1 | dims > D) || anyDuplicated(dims)) {
    stop_arg("dims", sprintf("must be one or two different coordinate numbers from 1 to %d, or column names", D))
  }
  as.integer(dims)
}

# Points for `at`: a vector for one coordinate, a two-column matrix (or a
# vector of length 2, one point) for two.
check_marginal_points <- function(at, nd) {
  if (is.data.frame(at)) at <- as.matrix(at)
  if (!is.numeric(at)) stop_arg("at", "must be numeric")
  if (nd == 2L) {
    if (is.null(dim(at)) && length(at) == 2L) at <- matrix(at, 1L)
    if (!is.matrix(at) || ncol(at) != 2L) stop_arg("at", "must be a matrix with two columns for two coordinates")
  } else if (!is.null(dim(at)) && ncol(at) != 1L) {
    stop_arg("at", "must be a vector for one coordinate")
  }
  at <- matrix(as.double(at), ncol = nd)
  if (anyNA(at)) stop_arg("at", "contains NA or NaN values")
  at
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
  at <- as.matrix(expand.grid(grids))
  density <- marginal_at(fit, dims, unname(at))
  if (length(dims) == 2L) density <- matrix(density, ngrid, ngrid)
  new_marginal(fit, dims, grids, density, "exact")
}

# The exact marginal density of coordinates dims at the rows of `at`.
marginal_at <- function(fit, dims, at) {
  out <- rep(0, nrow(at))
  finite <- rowSums(!is.finite(at)) == 0L
  if (!any(finite)) return(out)
  at <- at[finite, , drop = FALSE]
  if (length(dims) == fit$D) {
    # The density itself, coordinates possibly reordered.
    z <- matrix(NA_real_, nrow(at), fit$D)
    z[, dims] <- at
    out[finite] <- predict(fit, z)
    return(out)
  }
  nat <- native_triangulation(fit)
  out[finite] <- .Call(C_quimbrel_marginal_density, nat$vertices, nat$heights, nat$simplices,
                       dims - 1L, t(at))
  out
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
