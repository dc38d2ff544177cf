# Exact normalisation of a fitted log-density and the masses of its pieces.
#
# Heights h_i (log-density values) at the sample points define the least
# concave function above them: its graph is the upper part of the convex
# hull of the lifted points (x_i, h_i), and its pieces are the projections
# of those upper facets, a regular triangulation of the sample's hull. On
# every simplex the function is affine, so the density integrates exactly,
# and a common shift of the heights makes the integral 1.

normalized_triangulation <- function(x, heights, joggle = FALSE) {
  frame <- unit_frame(x)
  u <- to_unit(x, frame)
  simplices <- upper_simplices(u, heights, joggle)
  norm <- normalize_in_frame(u, heights, simplices, frame)
  # The heights at the vertices of the pieces are the shifted heights. The
  # other sample points lie below the upper hull (or on it between
  # vertices): their height is the value of the piece that holds them,
  # interpolated from that piece's vertices, which is the larger one.
  used <- tabulate(simplices, nrow(x)) > 0L
  fitted <- norm$heights
  if (!all(used)) {
    below <- which(!used)
    fitted[below] <- interpolate_heights(u[below, , drop = FALSE], u, fitted, simplices,
                                         x[below, , drop = FALSE], norm$normals, norm$offsets)
  }
  # The parts of the simplices' masses go along for the final check of the
  # integral (see dd_parts_at); the support is built where the fit is mapped
  # to its sample's units.
  list(simplices = simplices, normals = norm$normals, offsets = norm$offsets,
       heights = fitted, vertex_heights = norm$heights[used], vertices = which(used),
       shift = norm$shift, dd_parts = norm$dd_parts)
}

# The normalised pieces, integrated in unit coordinates: the density in x is
# the density in u divided by prod(scale), so heights raised by
# L = sum(log(scale)) integrate in u to the integral in x, whatever the
# sample's scale (volumes of 1e-150^3 would underflow in x). The pieces'
# hyperplanes come back in x: on a piece -(a_u.u + b_u) = h + L, so
# a_x = a_u / scale and b_x = b_u + L - a_x.centre.
normalize_in_frame <- function(u, heights, simplices, frame) {
  L <- sum(log(frame$scale))
  norm <- normalized_density(u, heights + L, simplices)
  normals <- sweep(norm$normals, 2L, frame$scale, "/")
  list(heights = norm$heights - L, shift = norm$shift, normals = normals,
       offsets = norm$offsets + L - as.vector(normals %*% frame$centre),
       dd_parts = norm$dd_parts)
}

# Coordinates in which the sample spans [-1, 1] along every axis: the hull,
# the pieces and which piece holds a point are the same in them (an affine
# map of the first D coordinates keeps hyperplanes and the vertical
# direction), and Qhull, the quadtree and all tolerances then see data of
# unit scale whatever the sample's scale or offset.
unit_frame <- function(x) {
  lo <- col_min(x)
  hi <- col_max(x)
  half <- (hi - lo) / 2
  half[half == 0] <- 1
  list(centre = lo + (hi - lo) / 2, scale = half)
}

to_unit <- function(z, frame) {
  z <- sweep(z, 2L, frame$centre)
  sweep(z, 2L, frame$scale, "/")
}

# Simplices (rows of 1-based point numbers) of the upper hull of the lifted
# points. Facets whose outward normal points up (positive last component)
# form the upper hull. Their projections must have volume: vertical facets
# and the slivers a triangulated flat facet can leave are dropped, as they
# carry no mass and have no well-defined hyperplane. The upper hull is the
# same for heights scaled by a positive factor and shifted, so Qhull gets
# them centred and of unit range, beside points of unit scale. `joggle`:
# go straight to the joggled hull (see below), for heights known to have
# flat pieces; `hull_volume`: the volume of the points' hull, where the
# caller knows it (many hulls of one sample); `volumes`: return the
# simplices' volumes too, as list(simplices, volumes).
upper_simplices <- function(x, heights, joggle = FALSE, hull_volume = NULL, volumes = FALSE) {
  D <- ncol(x)
  if (is_affine(x, heights)) {
    # The lifted points lie in one hyperplane (one fitted piece, or only
    # D + 1 points): the hull of the lifted points is flat and any
    # triangulation of the sample carries the same affine log-density.
    up <- triangulate_points(x)
    vol <- simplex_volumes(x, up)
  } else {
    centred <- heights - mean(heights)
    lifted <- cbind(x, centred / max(abs(centred)))
    # Nearly flat lifted hulls can defeat Qhull's exact-arithmetic checks;
    # joggling the input then gives the hull of points within rounding.
    # Q5 skips Qhull's final pass over the outer planes (bounds for points
    # outside a facet, which are not used here): the facets are the same,
    # and in 5 and more dimensions that pass took more than half the time
    # (for the joggled hull of 100,000 points in 2 dimensions, 5 %).
    joggle <- joggle && D >= 2L
    up <- lifted_upper_simplices(lifted, if (joggle) "QJ Q5" else "Qt Q5")
    # The pieces of a fitted log-density are flat, so many lifted points lie
    # in one hyperplane, and Qhull merges their facets; "Qt" then
    # triangulates the merged facets, which are planar only to Qhull's
    # tolerance, and their projections can overlap: for 1,000 normal points
    # in 3 dimensions the simplices' volumes summed 1.8e-4 beyond the
    # hull's (20,000 points: 3e-4), so the density integrated to 1 over the
    # simplices but not over space. Where the volumes do not add up to the
    # hull's, the joggled hull ("QJ": every coordinate moved by about 1e-11
    # of its range, Qhull's own seed, the same in every run) has only
    # simplicial facets, whose projections tile the hull; a point the joggle
    # moves off the hull lies within that distance of it and takes the
    # interpolated height. The heights of a fitted smoothed maximum are
    # flat wherever one hyperplane dominates, and there the overlap is the
    # rule (every normal sample of 200 to 20,000 points in 3 and 4
    # dimensions, and 20,000 and more in 2), so for them the joggled hull
    # is computed at once instead of after a first hull of the same cost.
    # (Intervals in one dimension cannot overlap.)
    vol <- simplex_volumes(x, up)
    if (D >= 2L && !joggle && !tiles_hull(x, vol, hull_volume)) {
      up <- lifted_upper_simplices(lifted, "QJ Q5")
      vol <- simplex_volumes(x, up)
    }
  }
  # Joggled lattice points can leave facets whose vertices are collinear
  # in x: no volume, and no finite one from the elimination.
  keep <- is.finite(vol) & vol > 1e-12 * sum(vol[is.finite(vol)])
  if (volumes) return(list(simplices = up[keep, , drop = FALSE], volumes = vol[keep]))
  up[keep, , drop = FALSE]
}

# Whether simplex volumes `vol` add up to the volume of the points' hull.
tiles_hull <- function(x, vol, hull_volume = NULL) {
  if (is.null(hull_volume)) hull_volume <- points_hull_volume(x)
  abs(sum(vol) / hull_volume - 1) <= 1e-10
}

points_hull_volume <- function(x) geometry::convhulln(x, options = "FA")$vol

# Upper facets of the hull of lifted points (last coordinate up) with Qhull
# options `options`, joggled where Qhull's checks fail.
lifted_upper_simplices <- function(lifted, options) {
  hull <- tryCatch(normal_hull(lifted, options), error = function(e) normal_hull(lifted, "QJ Q5"))
  hull$hull[hull$normals[, ncol(lifted)] > 0, , drop = FALSE]
}

# The hull's facets and their normals. geometry asks Qhull to print the
# normals (to a scratch file) and then reads them from Qhull's facets;
# "PA1" (print only the facet of largest area) leaves the facets and their
# normals as they are and spares the printing, which took a quarter of the
# time for a hull of 200,000 facets.
normal_hull <- function(points, options) {
  geometry::convhulln(points, options = paste(options, "PA1"), output.options = "n")
}

# phi(z) = (1/gamma) log sum_k exp(gamma (a_k.z + b_k)), evaluated from the
# largest term (so no exponential overflows), with the terms 25 or more
# below it dropped as the library drops them. Only the planes that can come
# within 25 of the largest term somewhere in a point's box are evaluated
# there (see plane_groups): with gamma = 1000 a box of a 2-D sample keeps
# about a tenth of the planes. The dropped planes' terms are exact zeros in
# the row sums, and the kept ones are summed in plane order, so the result
# is the same as over all planes. Rows go in blocks of about `cells` / K so
# the block x K matrices stay small for any n, and only the kept terms are
# exponentiated.
smooth_max <- function(z, planes, gamma, cells = 4e6) {
  D <- ncol(z)
  normals <- planes[, seq_len(D), drop = FALSE]
  offsets <- planes[, D + 1L]
  out <- numeric(nrow(z))
  for (group in plane_groups(z, normals, offsets, gamma)) {
    width <- if (is.null(group$planes)) nrow(planes) else ncol(group$planes)
    block <- max(1L, floor(cells / width))
    for (start in block_starts(length(group$points), block)) {
      at <- start:min(length(group$points), start + block - 1L)
      p <- if (!is.null(group$planes)) group$planes[at, , drop = FALSE]
      rows <- group$points[at]
      out[rows] <- smooth_max_rows(z[rows, , drop = FALSE], p, normals, offsets, gamma)
    }
  }
  names(out) <- rownames(z)
  out
}

# The smoothed maximum at the rows of z over the planes of p (row i: plane
# numbers for point i, increasing), or over all planes for p = NULL. The
# gathered sum over coordinates runs in the order of the reference BLAS's
# product, so both forms give the same terms (with another BLAS they agree
# to rounding).
smooth_max_rows <- function(z, p, normals, offsets, gamma) {
  if (is.null(p)) {
    s <- gamma * (z %*% t(normals) + rep(offsets, each = nrow(z)))
  } else {
    acc <- 0
    for (d in seq_len(ncol(z))) acc <- acc + z[, d] * normals[p, d]
    s <- gamma * (acc + offsets[p])
    dim(s) <- dim(p)
  }
  top <- row_max(s)
  rest <- s - top
  kept <- which(rest > -25)
  terms <- matrix(0, nrow(rest), ncol(rest))
  terms[kept] <- exp(rest[kept])
  (top + log(rowSums(terms))) / gamma
}

# The points in groups, each with the planes its points need: the sample's
# bounding box cut into boxes of about `per_box` points, and in each box the
# planes whose largest term over the box is at least the largest least term
# (a lower bound of the maximum at every point of the box) less 25, and less
# a margin for rounding: 1, and 1e-9 of the largest term's magnitude, far
# above the rounding of the terms, of the bounds and of the points' place
# in their boxes (a few units in the last place of that magnitude). Boxes
# with the same number of planes form one group. Where that saves too
# little (in 4 and more dimensions the boxes are coarse), or a plane is not
# finite, one group of all points takes all planes (planes = NULL).
plane_groups <- function(z, normals, offsets, gamma, per_box = 32) {
  n <- nrow(z)
  D <- ncol(z)
  K <- nrow(normals)
  everything <- list(list(points = seq_len(n), planes = NULL))
  if (n == 0L || K < 2L || !all(is.finite(normals)) || !all(is.finite(offsets))) {
    return(everything)
  }
  cells <- max(1L, floor((n / per_box)^(1 / D)))
  lo <- col_min(z)
  hi <- col_max(z)
  width <- (hi - lo) / cells
  width[width == 0] <- 1
  corner <- pmin(floor(sweep(sweep(z, 2L, lo), 2L, width, "/")), cells - 1L)
  box <- as.vector(corner %*% cells^(seq_len(D) - 1L)) + 1L
  boxes <- sort(unique(box))
  place <- vapply(seq_len(D), function(d) (boxes - 1L) %/% cells^(d - 1L) %% cells,
                  numeric(length(boxes)))
  centre <- sweep(sweep(matrix(place, ncol = D) + 0.5, 2L, width, "*"), 2L, lo, "+")
  half <- width / 2 * (1 + 1e-9)
  # Over a box the term of plane k ranges over gamma (a_k.c + b_k) -+
  # gamma |a_k|.half, c the box's centre.
  middle <- centre %*% t(normals) + rep(offsets, each = length(boxes))
  reach <- rep(as.vector(abs(normals) %*% half), each = length(boxes))
  largest <- gamma * (middle + reach)
  least <- row_max(gamma * (middle - reach))
  size <- gamma * max(abs(normals) %*% (pmax(abs(lo), abs(hi)) + half) + abs(offsets))
  keep <- largest >= least - 25 - (1 + 1e-9 * size)
  count <- rowSums(keep)
  of_point <- match(box, boxes)
  if (sum(count[of_point]) > 0.5 * n * K) return(everything)
  lapply(sort(unique(count)), function(r) {
    held <- which(count == r)
    planes <- matrix((which(t(keep[held, , drop = FALSE])) - 1L) %% K + 1L,
                     ncol = r, byrow = TRUE)
    points <- which(count[of_point] == r)
    list(points = points, planes = planes[match(of_point[points], held), , drop = FALSE])
  })
}

# Whether the heights are an affine function of the points, to rounding.
is_affine <- function(x, heights) {
  if (nrow(x) <= ncol(x) + 1L) return(TRUE)
  design <- cbind(1, x)
  residual <- stats::lm.fit(design, heights)$residuals
  max(abs(residual)) <= 1e-10 * (1 + max(abs(heights)))
}

# A triangulation of the points' hull: consecutive intervals in one
# dimension, Delaunay simplices otherwise.
triangulate_points <- function(x) {
  if (ncol(x) == 1L) {
    o <- order(x[, 1L])
    return(cbind(o[-length(o)], o[-1L]))
  }
  if (nrow(x) == ncol(x) + 1L) return(matrix(seq_len(nrow(x)), nrow = 1L))
  geometry::delaunayn(x, options = "Qt Qbb Qc Qz")
}

# |det E_s| / D! for every simplex (rows of `simplices`), E_s the matrix of
# its edge vectors from its first vertex.
simplex_volumes <- function(x, simplices) {
  D <- ncol(x)
  if (D == 1L) return(abs(x[simplices[, 2L], 1L] - x[simplices[, 1L], 1L]))
  abs(edge_elimination(x, simplices)$det) / factorial(D)
}

# Gauss-Jordan elimination with partial pivoting of every simplex's edge
# matrix E_s (columns x_{v_j} - x_{v_0}, j = 1..D) at once: each step is a
# vector operation over all simplices, so the cost is O(S D^3) in a few
# dozen passes rather than one R call per simplex. Returns det(E_s) and,
# when asked, E_s^-1 as an S x D^2 matrix (entry (j, c) in column
# (c - 1) D + j), which maps z - x_{v_0} to barycentric coordinates 1..D.
# Simplices with det 0 get an inverse of NaN.
edge_elimination <- function(x, simplices, inverse = FALSE) {
  D <- ncol(x)
  S <- nrow(simplices)
  base <- x[simplices[, 1L], , drop = FALSE]
  # rows[[r]] holds row r of [E_s | I] for all simplices, one simplex a row.
  rows <- lapply(seq_len(D), function(r) {
    edges <- x[simplices[, -1L], r] - base[, r]
    cbind(matrix(edges, S, D), if (inverse) matrix(rep(as.numeric(seq_len(D) == r), each = S), S, D))
  })
  det <- rep(1, S)
  for (k in seq_len(D)) {
    if (k < D) {
      candidates <- vapply(k:D, function(r) abs(rows[[r]][, k]), numeric(S))
      pivot <- k - 1L + max.col(matrix(candidates, S), ties.method = "first")
      for (r in (k + 1L):D) {
        swap <- which(pivot == r)
        if (length(swap)) {
          held <- rows[[k]][swap, , drop = FALSE]
          rows[[k]][swap, ] <- rows[[r]][swap, ]
          rows[[r]][swap, ] <- held
          det[swap] <- -det[swap]
        }
      }
    }
    p <- rows[[k]][, k]
    det <- det * p
    if (!inverse && k == D) break
    rows[[k]] <- rows[[k]] / p
    for (r in seq_len(D)[-k]) {
      if (inverse || r > k) rows[[r]] <- rows[[r]] - rows[[r]][, k] * rows[[k]]
    }
  }
  out <- list(det = det)
  if (inverse) {
    inv <- do.call(cbind, lapply(seq_len(D), function(c) {
      vapply(seq_len(D), function(j) rows[[j]][, D + c], numeric(S))
    }))
    out$inverse <- matrix(inv, S)
  }
  out
}

# min_s -(a_s.z + b_s): the concave piecewise-affine log-density at the rows
# of z, in blocks of rows so the n x S matrix of pieces stays small.
min_affine <- function(z, normals, offsets) {
  out <- numeric(nrow(z))
  block <- max(1L, floor(4e6 / length(offsets)))
  for (start in block_starts(nrow(z), block)) {
    rows <- start:min(nrow(z), start + block - 1L)
    pieces <- z[rows, , drop = FALSE] %*% t(normals) +
      rep(offsets, each = length(rows))
    out[rows] <- -pieces[cbind(seq_along(rows), max.col(pieces, ties.method = "first"))]
  }
  out
}

# Log of the mass of every simplex of a triangulated log-density:
# log(|det E_s| * exp[y_0, ..., y_D]), the divided difference of the
# exponential at the vertex heights. Computed from heights shifted by their
# maximum on each simplex, so nothing overflows or underflows.
log_simplex_masses <- function(x, heights, simplices) {
  log_masses_from_parts(x, simplices, exp_dd_parts(heights, simplices))
}

# The divided differences exp[y_0, ..., y_D] at the heights y (rows) of
# every simplex's vertices, as exp(top) exp[y - top] with top the largest
# y: `top` and `log_dd`, the log of the second factor, whose heights are at
# most 0. The second factor does not change when all heights move by one
# constant c; only top moves, by c.
exp_dd_parts <- function(heights, simplices) {
  y <- matrix(heights[simplices], ncol = ncol(simplices))
  if (ncol(y) == 2L) {
    # exp[y_0, y_1] = exp(top) (1 - exp(-delta)) / delta with delta the
    # difference of the heights: expm1 has no cancellation to fear, so no
    # series is needed however close the heights are.
    return(list(y = y, top = pmax(y[, 1L], y[, 2L]),
                log_dd = log(exprel(-abs(y[, 2L] - y[, 1L])))))
  }
  top <- row_max(y)
  list(y = y, top = top, log_dd = log(exp_divided_differences(y - top)))
}

# Log masses from the volumes of the simplices in x and the parts of their
# divided differences (exp_dd_parts). Each dimension's terms are added in
# the order they have always been, so masses keep their last bits.
log_masses_from_parts <- function(x, simplices, parts) {
  D <- ncol(x)
  if (D == 1L) return(log(simplex_volumes(x, simplices)) + parts$top + parts$log_dd)
  log(simplex_volumes(x, simplices) * factorial(D)) + parts$log_dd + parts$top
}

# The parts of the divided differences at the heights of a triangulation
# `tri` (heights, simplices): those kept by its normalisation
# (tri$dd_parts, for the heights it started from) when every vertex height
# is the kept one moved by one common constant c to within `slack`, else
# computed afresh. The routine adds one constant to all heights, so after
# it, and after any later common shift, the kept parts serve with top moved
# by c. Within the slack that is safe: exp[y] grows with every y_i, so
# heights within s of y_0 + c give a divided difference within a factor
# exp(-+s) of exp(c) exp[y_0], and the log integral moves by at most s.
dd_parts_at <- function(tri, slack) {
  kept <- tri$dd_parts
  y <- matrix(tri$heights[tri$simplices], ncol = ncol(tri$simplices))
  if (!is.null(kept) && length(y) > 0L && identical(dim(kept$y), dim(y))) {
    moved <- y - kept$y
    shift <- moved[1L]
    if (isTRUE(all(abs(moved - shift) <= slack))) {
      return(list(y = y, top = kept$top + shift, log_dd = kept$log_dd))
    }
  }
  exp_dd_parts(tri$heights, tri$simplices)
}

# Divided differences of order D of exp at the D + 1 values of every row of
# y, all rows at once. Newton's table over the sorted values, where every
# entry whose values spread less than 1 comes from the power series
#   exp[t_0, ..., t_m] = exp(mu) sum_k h_k(t - mu) / (k + m)!
# (h_k the complete homogeneous symmetric polynomials, mu the mean) instead
# of a difference quotient, which would cancel. With all |t_i - mu| < 1 the
# k-th term is below 1 / (k! m!), so at most 25 terms reach rounding, and
# the terms cannot cancel by more than a factor e^2 (the sum is at least
# exp(-1) / m!). For spreads of 1 or more the quotient loses at most a few
# bits.
exp_divided_differences <- function(y) {
  y <- sort_rows(y)
  m <- ncol(y) - 1L
  table <- exp(y)
  if (m == 0L) return(as.vector(table))
  for (order in seq_len(m)) {
    width <- ncol(y) - order
    nxt <- matrix(0, nrow(y), width)
    for (i in seq_len(width)) {
      lo <- y[, i]
      hi <- y[, i + order]
      spread <- hi - lo
      quotient <- (table[, i + 1L] - table[, i]) / spread
      close <- spread < 1
      if (any(close)) {
        quotient[close] <- exp_dd_series(y[close, i:(i + order), drop = FALSE])
      }
      nxt[, i] <- quotient
    }
    table <- nxt
  }
  as.vector(table)
}

exp_dd_series <- function(t) {
  mu <- rowMeans(t)
  d <- t - mu
  # With s = max |t_i - mu| < 1 the terms after the K-th sum to at most
  # e^s s^(K+1) / ((K+1)! m!) and the whole sum is at least e^-s / m!, so
  # K terms reach rounding once e^(2s) s^(K+1) / (K+1)! < 2^-54: 18 terms
  # for s = 1, 8 for s = 0.05, 4 for s = 1e-3. Small simplices, the most
  # numerous in large samples, have small spreads, so rows are summed in
  # groups by the terms they need.
  s <- row_max(abs(d))
  needed <- series_terms(s)
  out <- numeric(nrow(t))
  for (terms in unique(needed)) {
    rows <- which(needed == terms)
    out[rows] <- dd_series_sum(d[rows, , drop = FALSE], terms)
  }
  exp(mu) * out
}

# Terms of the series for largest deviations s < 1 (see exp_dd_series),
# at most 25, looked up among the largest spread each number of terms
# serves (series_limits).
series_terms <- function(s) pmin(findInterval(s, series_limits, left.open = TRUE) + 1L, 25L)

# series_limits[k]: the largest s that k terms serve, k = 1..24. The bound
# falls with k and rises with s, so each limit comes from a bisection, once
# when the package is built; the limits increase with k.
series_limits <- local({
  k <- 1:24
  lo <- rep(0, length(k))
  hi <- rep(1, length(k))
  for (step in 1:50) {
    mid <- (lo + hi) / 2
    enough <- exp(2 * mid) * mid^(k + 1) / factorial(k + 1) < 2^-54
    lo[enough] <- mid[enough]
    hi[!enough] <- mid[!enough]
  }
  lo
})

# j! at [j + 1], for the series' denominators (a lookup in place of a call
# of gamma() per term; the same values).
factorials <- factorial(0:170)

# sum_{k <= terms} h_k(d) / (k + m)!, all rows at once.
dd_series_sum <- function(d, terms) {
  m <- ncol(d) - 1L
  # h[, j] holds h_k of the first j values; h_k(t_1..t_j) =
  # h_k(t_1..t_{j-1}) + t_j h_{k-1}(t_1..t_j), starting from h_0 = 1.
  h <- matrix(1, nrow(d), m + 1L)
  total <- rep(1 / factorial(m), nrow(d))
  for (k in seq_len(terms)) {
    acc <- numeric(nrow(d))
    for (j in seq_len(m + 1L)) {
      acc <- acc + d[, j] * h[, j]
      h[, j] <- acc
    }
    total <- total + h[, m + 1L] / factorials[k + m + 1L]
  }
  total
}

row_max <- function(y) y[cbind(seq_len(nrow(y)), max.col(y, ties.method = "first"))]
col_max <- function(x) apply(x, 2L, max)
col_min <- function(x) apply(x, 2L, min)

# Every row of y sorted increasingly, all rows at once: odd-even
# transposition sort, whose ncol(y) passes of compare-and-swap between
# neighbouring columns sort any row (the columns are few).
sort_rows <- function(y) {
  m <- ncol(y)
  if (m < 2L) return(y)
  for (pass in seq_len(m)) {
    first <- 1L + pass %% 2L
    if (first > m - 1L) next
    for (i in seq(first, m - 1L, by = 2L)) {
      lo <- pmin(y[, i], y[, i + 1L])
      y[, i + 1L] <- pmax(y[, i], y[, i + 1L])
      y[, i] <- lo
    }
  }
  y
}

# First rows of consecutive blocks of `block` rows covering n rows.
block_starts <- function(n, block) if (n > 0L) seq(1L, n, by = block) else integer()
