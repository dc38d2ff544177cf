# Exact normalisation of a fitted log-density and the masses of its pieces.
#
# Heights h_i (log-density values) at the sample points define the least
# concave function above them: its graph is the upper part of the convex
# hull of the lifted points (x_i, h_i), and its pieces are the projections
# of those upper facets, a regular triangulation of the sample's hull. On
# every simplex the function is affine, so the density integrates exactly,
# and a common shift of the heights makes the integral 1.

#
# `sole` (optional, see sole_planes()): for heights that are a fit's
# smoothed maximum, the plane that alone makes up each point's height; the
# hull is then built from the points that can be its vertices
# (hull_candidates()). `own_heights`: such heights are concave (-phi, to the
# cut-off's rounding), so the least concave function above them meets every
# point at its own height, and no point needs locating; the interpolated
# heights differ from them by the joggle's rounding only, but lie on the
# pieces exactly, which the exact steps and the rounds start from.

# `simplices` (optional): a triangulation of the tent of these heights
# (rows of x, as tent_mle() returns it), which then needs no hull.
normalized_triangulation <- function(x, heights, joggle = FALSE, sole = NULL,
                                     own_heights = FALSE, simplices = NULL) {
  frame <- unit_frame(x)
  u <- to_unit(x, frame)
  candidate <- if (is.null(sole)) rep(TRUE, nrow(x)) else hull_candidates(u, sole)
  simplices <- if (!is.null(simplices)) {
    simplices
  } else if (all(candidate)) {
    upper_simplices(u, heights, joggle)
  } else {
    rows <- which(candidate)
    up <- upper_simplices(u[rows, , drop = FALSE], heights[rows], joggle)
    matrix(rows[up], ncol = ncol(up))
  }
  norm <- normalize_in_frame(u, heights, simplices, frame)
  # The heights at the vertices of the pieces are the shifted heights. The
  # other sample points lie below the upper hull (or on it between
  # vertices): their height is the value of the piece that holds them,
  # interpolated from that piece's vertices, which is the larger one.
  used <- tabulate(simplices, nrow(x)) > 0L
  fitted <- norm$heights
  if (!own_heights && !all(used)) {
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

# Rows of u (unit coordinates) that can be vertices of the upper hull of
# the lifted points when sole[i] = k > 0 says the height at u_i is plane
# k's value alone. The lifted points of one plane's group lie in one
# hyperplane, so each lies in the hull of its group's extreme points, where
# the upper hull of those points alone already reaches it (an affine
# function at a convex combination is the combination of its values); the
# hull without the group's other points is therefore the same to rounding.
# Kept: points of no group, each group's extreme points, and the sample's
# extreme points (the support stays the sample's hull).
hull_candidates <- function(u, sole) {
  grouped <- which(sole > 0L)
  groups <- c(list(seq_len(nrow(u))), unname(split(grouped, sole[grouped])))
  keep <- sole == 0L
  members <- unlist(groups, use.names = FALSE)
  keep[members[group_hull_vertices(u, groups)]] <- TRUE
  keep
}

# Rows of p that span its hull: Qhull's hull vertices, or all rows where
# there are too few for a hull or Qhull refuses them (a flat group).
extreme_points <- function(p) which(group_hull_vertices(p, list(seq_len(nrow(p)))))

# For each group (a list of row numbers of p), whether each of its rows is
# one of the group's extreme points (as extreme_points() takes them), all
# groups natively and in parallel; one logical per row of every group, in
# the order of unlist(groups).
group_hull_vertices <- function(p, groups) {
  members <- as.integer(unlist(groups, use.names = FALSE))
  start <- c(0L, cumsum(lengths(groups, use.names = FALSE)))
  .Call(C_quimbrel_group_hull_vertices, as_double_matrix(p), members, as.integer(start)) == 1L
}

# For a fit's planes (rows (a_k, b_k)) and gamma at the rows of x, the
# plane whose term alone makes up the smoothed maximum (1-based, 0 where
# several do; `terms`: smooth_max_terms() there, if computed), kept only
# where the height is that plane's value -(a_k.x + b_k) to `sole_tol`: the
# filter above then rests on the heights themselves, not on how they were
# computed.
sole_tol <- 1e-12

sole_planes <- function(x, planes, gamma, heights, terms = smooth_max_terms(x, planes, gamma)) {
  x <- as_double_matrix(x)
  planes <- as_double_matrix(planes)
  sole <- terms$sole
  at <- which(sole > 0L)
  D <- ncol(x)
  value <- planes[sole[at], D + 1L]
  for (d in seq_len(D)) value <- value + planes[sole[at], d] * x[at, d]
  off <- abs(heights[at] + value) > sole_tol * (1 + abs(heights[at]))
  sole[at[off]] <- 0L
  sole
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
# points, without vertical facets or slivers, natively (src/include/hull.h
# says why "Qt" falls back to the joggled "QJ"). `joggle`: go straight to
# "QJ", as for a smoothed maximum's heights (bench/RESULTS.md, "Fit seam");
# `hull_volume`: the points' hull volume if known; `volumes`: return
# list(simplices, volumes).
upper_simplices <- function(x, heights, joggle = FALSE, hull_volume = NULL, volumes = FALSE) {
  hull <- .Call(C_quimbrel_upper_hull, as_double_matrix(x), as.double(heights),
                hull_settings(joggle, hull_volume))
  hull <- checked_hull(hull)
  if (volumes) hull[c("simplices", "volumes")] else hull$simplices
}

# The hulls of the points x under every column of the height matrix `heights`,
# built in parallel: a list of list(simplices, volumes), in column order;
# NULL for a hull Qhull could not build.
upper_simplices_batch <- function(x, heights, hull_volume = NULL) {
  heights <- as_double_matrix(as.matrix(heights))
  hulls <- .Call(C_quimbrel_upper_hull_batch, as_double_matrix(x), heights,
                 hull_settings(FALSE, hull_volume))
  lapply(hulls, function(h) if (identical(h$status, "ok")) h[c("simplices", "volumes")])
}

# Simplices below this share of the total volume are slivers of a joggled
# or flat facet; volumes that add up to the hull's within `tiling_tol` tile
# it; heights whose least-squares residuals on (1, x) stay within
# `affine_tol` of their size are one flat piece (the native hull applies
# all three).
sliver_share <- 1e-12
tiling_tol <- 1e-10
affine_tol <- 1e-10

hull_settings <- function(joggle, hull_volume) {
  c(tiling_tol, sliver_share, affine_tol, as.double(isTRUE(joggle)),
    if (is.null(hull_volume)) 0 else as.double(hull_volume))
}

# The hull's result, or an R error naming what failed (Qhull's message).
checked_hull <- function(hull) {
  if (!identical(hull$status, "ok")) {
    stop(sprintf("the lifted hull failed (%s): %s", hull$status, hull$message), call. = FALSE)
  }
  hull
}

# The volume of the points' hull (Qhull's), NA where it has none.
points_hull_volume <- function(x) .Call(C_quimbrel_points_hull_volume, as_double_matrix(x))

# The convex hull of the rows of p (two or more columns), natively (Qhull,
# "Qt"): `planes`, one row (a, o) per facet with outward unit normal a and
# a.z + o <= 0 inside (a facet split into simplices repeats its row),
# `vertices` (rows of p, increasing) and `volume`. Where it cannot be
# built: NULL, or with `what` (what p is) an R error saying why.
points_hull <- function(p, what = NULL) {
  hull <- .Call(C_quimbrel_points_hull, as_double_matrix(p))
  if (identical(hull$status, "ok")) return(hull[c("planes", "vertices", "volume")])
  if (is.null(what)) return(NULL)
  if (identical(hull$status, "degenerate")) {
    stop(sprintf("%s spans no full-dimensional convex hull: its points lie in a hyperplane", what),
         call. = FALSE)
  }
  stop(sprintf("the convex hull of %s failed (%s): %s", what, hull$status, hull$message),
       call. = FALSE)
}

# phi(z) = (1/gamma) log sum_k exp(gamma (a_k.z + b_k)) at the rows of z, as
# the fit's objective computes it (the library's smoothed maximum).
smooth_max <- function(z, planes, gamma) {
  out <- .Call(C_quimbrel_smooth_max, as_double_matrix(z), as_double_matrix(planes),
               as.double(gamma))
  names(out) <- rownames(z)
  out
}

# The smoothed maximum `phi` with, per row of z, the plane whose term alone
# makes it up (`sole`, 0 where several do), from one native pass.
smooth_max_terms <- function(z, planes, gamma) {
  .Call(C_quimbrel_smooth_max_terms, as_double_matrix(z), as_double_matrix(planes),
        as.double(gamma))
}

as_double_matrix <- function(x) {
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

# A triangulation of the points' hull: consecutive intervals in one
# dimension, Delaunay simplices otherwise.
triangulate_points <- function(x) {
  if (ncol(x) == 1L) {
    o <- order(x[, 1L])
    return(cbind(o[-length(o)], o[-1L]))
  }
  if (nrow(x) == ncol(x) + 1L) return(matrix(seq_len(nrow(x)), nrow = 1L))
  # Equal heights are affine: the native hull gives Qhull's Delaunay
  # triangulation ("Qt Qbb Qc Qz") without slivers.
  upper_simplices(x, numeric(nrow(x)))
}

# |det E_s| / D! for every simplex (rows of `simplices`), E_s the matrix of
# its edge vectors from its first vertex (natively, in parallel).
simplex_volumes <- function(x, simplices) {
  .Call(C_quimbrel_simplex_volumes, as_double_matrix(x), as_index_matrix(simplices))
}

# det(E_s) for every simplex and, when asked, E_s^-1 as an S x D^2 matrix
# (entry (j, c) in column (c - 1) D + j), which maps z - x_{v_0} to
# barycentric coordinates 1..D; by Gauss-Jordan elimination with partial
# pivoting, natively. Simplices with det 0 get an inverse of NaN.
edge_elimination <- function(x, simplices, inverse = FALSE) {
  out <- .Call(C_quimbrel_edge_inverses, as_double_matrix(x), as_index_matrix(simplices))
  if (inverse) out else out["det"]
}

as_index_matrix <- function(simplices) {
  if (!is.integer(simplices)) storage.mode(simplices) <- "integer"
  simplices
}

# min_s -(a_s.z + b_s): the concave piecewise-affine log-density at the rows
# of z, in blocks of rows so the block x S matrix of pieces stays within
# `block_cells` entries.
block_cells <- 4e6

min_affine <- function(z, normals, offsets) {
  out <- numeric(nrow(z))
  block <- max(1L, floor(block_cells / length(offsets)))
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
# most 0 (the library's divided differences). The second factor does not
# change when all heights move by one constant c; only top moves, by c.
exp_dd_parts <- function(heights, simplices) {
  y <- matrix(as.double(heights[simplices]), ncol = ncol(simplices))
  c(list(y = y), .Call(C_quimbrel_exp_dd_parts, y))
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

# Divided differences of exp at the values of every row of y, accurate
# however the values cluster (the library's).
exp_divided_differences <- function(y) {
  parts <- .Call(C_quimbrel_exp_dd_parts, as_double_matrix(as.matrix(y)))
  exp(parts$top + parts$log_dd)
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
