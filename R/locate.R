# Evaluating a fitted, normalised density at arbitrary points: which piece
# of the triangulation holds each point, and the log-density there.
#
# All of it works in the sample's unit coordinates (see unit_frame), where
# the sample spans [-1, 1] along every axis: barycentric coordinates do not
# depend on the frame, and the tolerances below are then relative to the
# sample's spread along each axis, so they mean the same at every scale and
# offset of the data.

# Barycentric coordinates below -locate_slack still count as inside a
# simplex: rounding of coordinates computed in unit coordinates stays far
# below it for simplices that are not slivers, so points on shared facets
# and vertices are found in one of their simplices.
locate_slack <- 1e-9

# Slack of the box test that spares far points the location: a point
# beyond the sample's box by more than this (in unit coordinates) is
# outside the support, whose facets reach only hull_slack beyond it.
box_slack <- 1e-6

# How far (in unit coordinates) beyond Qhull's rounded facets, and beyond
# the farthest sample point they leave outside, the support reaches.
hull_slack <- 1e-10

# Entries of one block of point-by-facet slacks (32 MB of doubles).
block_entries <- 4e6

# Log-density of the fit at the rows of z (a double matrix with D columns):
# the normalised piecewise-affine log-density inside the support, -Inf
# outside it.
log_density_at <- function(object, z) {
  tri <- object$triangulation
  support <- fit_support(object)
  u <- to_unit(object$x, support$frame)
  uz <- to_unit(z, support$frame)
  out <- rep(-Inf, nrow(z))
  # The support lies in the sample's box; points far outside it need no
  # location. The box is taken from u, not as [-1, 1]^D: the rounded centre
  # of a sample far from the origin moves u by more than box_slack, and
  # to_unit is monotone, so no sample point falls outside u's own box.
  lo <- col_min(u) - box_slack
  hi <- col_max(u) + box_slack
  near <- which(rowSums(uz < rep(lo, each = nrow(uz)) | uz > rep(hi, each = nrow(uz))) == 0)
  if (!length(near)) return(out)
  found <- piece_values(uz[near, , drop = FALSE], u, tri$heights, tri$simplices)
  # A point strictly inside a simplex is inside the support. Points on a
  # simplex's boundary (or just beyond it, within the slack) and points no
  # simplex holds are checked against the support's facets; the latter,
  # when inside, lie in a gap the dropped slivers left and take the value of
  # the concave function there, the least of all pieces.
  strict <- !is.na(found$simplex) & found$margin >= 0
  out[near[strict]] <- found$value[strict]
  check <- which(!strict)
  if (length(check)) {
    ok <- in_hull(uz[near[check], , drop = FALSE], support)
    located <- ok & !is.na(found$simplex[check])
    out[near[check[located]]] <- found$value[check[located]]
    gap <- check[ok & is.na(found$simplex[check])]
    if (length(gap)) {
      out[near[gap]] <- min_affine(z[near[gap], , drop = FALSE], tri$normals, tri$offsets)
    }
  }
  out
}

# The support polytope in the fit's unit frame, from the triangulation, or
# made from the sample for a fit object that carries none.
fit_support <- function(object) {
  support <- object$triangulation$support
  if (!is.null(support)) return(support)
  frame <- unit_frame(object$x)
  support_polytope(to_unit(object$x, frame), frame)
}

# The sample's convex hull {u : N u + o <= tolerance} in unit coordinates u,
# from Qhull (unit normals N, offsets o). The tolerance of each facet is
# hull_slack beyond the farthest sample point Qhull's rounded facet leaves
# outside, so every sample point is inside and a point farther out than
# that is not.
support_polytope <- function(u, frame) {
  D <- ncol(u)
  if (D == 1L) {
    # The interval's end points lie on its two facets exactly (their slack,
    # min(u) - u or u - max(u), is 0), so none is beyond them.
    return(list(frame = frame, normals = matrix(c(-1, 1), ncol = 1L),
                offsets = c(min(u), -max(u)), tolerance = rep(hull_slack, 2L)))
  }
  facets <- unique(points_hull(u, "the sample")$planes)
  normals <- facets[, seq_len(D), drop = FALSE]
  offsets <- facets[, D + 1L]
  beyond <- .Call(C_quimbrel_facet_reach, as_double_matrix(u), normals, as.double(offsets))
  list(frame = frame, normals = normals, offsets = offsets,
       tolerance = hull_slack + pmax(0, beyond))
}

# Points of uz (unit coordinates) inside the support polytope.
in_hull <- function(uz, support) {
  inside <- logical(nrow(uz))
  block <- max(1L, floor(block_entries / length(support$offsets)))
  for (start in block_starts(nrow(uz), block)) {
    rows <- start:min(nrow(uz), start + block - 1L)
    slack <- uz[rows, , drop = FALSE] %*% t(support$normals) +
      rep(support$offsets - support$tolerance, each = length(rows))
    inside[rows] <- rowSums(slack > 0) == 0
  }
  inside
}

# Heights of a triangulated function at the rows of q (unit coordinates):
# the simplex holding each point, its smallest barycentric coordinate
# (`margin`, negative just beyond the simplex) and the value interpolated
# from the heights at that simplex's vertices; NA where no simplex holds it.
piece_values <- function(q, u, heights, simplices) {
  loc <- locate_points(q, u, simplices)
  value <- rep(NA_real_, nrow(q))
  hit <- which(!is.na(loc$simplex))
  if (length(hit)) {
    vertex_heights <- matrix(heights[simplices[loc$simplex[hit], , drop = FALSE]],
                             ncol = ncol(simplices))
    value[hit] <- rowSums(loc$lambda[hit, , drop = FALSE] * vertex_heights)
  }
  c(loc, list(value = value))
}

# Heights at sample points q that are no vertex of the pieces (all inside
# the sample's hull): interpolated in the simplex that holds them, or the
# least piece at z (the same points in the sample's coordinates) for the
# rare point no simplex holds within the slack.
interpolate_heights <- function(q, u, heights, simplices, z, normals, offsets) {
  found <- piece_values(q, u, heights, simplices)
  lost <- which(is.na(found$simplex))
  if (length(lost)) found$value[lost] <- min_affine(z[lost, , drop = FALSE], normals, offsets)
  found$value
}

# Which simplex (row of `simplices`, vertices rows of u) holds each row of q,
# with barycentric coordinates `lambda` (one column per vertex column of
# `simplices`) and their minimum `margin`. A point counts as held when its
# margin is at least -locate_slack; among several simplices the one it is
# deepest in is kept (the first on a tie). simplex is NA where none holds
# the point. Beyond one dimension a native parallel search over a bucket
# grid of the simplices, each point found by itself.
locate_points <- function(q, u, simplices) {
  D <- ncol(u)
  m <- nrow(q)
  if (m == 0L || nrow(simplices) == 0L) {
    return(list(simplex = rep(NA_integer_, m), lambda = matrix(NA_real_, m, D + 1L),
                margin = rep(-Inf, m)))
  }
  loc <- if (D == 1L) {
    locate_intervals(q, u, simplices)
  } else {
    .Call(C_quimbrel_locate_points, as_double_matrix(q), as_double_matrix(u),
          as_index_matrix(simplices))
  }
  lost <- is.na(loc$simplex) | loc$margin < -locate_slack
  loc$simplex[lost] <- NA_integer_
  loc
}

# One dimension: the pieces are intervals tiling the hull; findInterval on
# their sorted left ends gives the only candidate.
locate_intervals <- function(q, u, simplices) {
  a <- u[simplices[, 1L], 1L]
  b <- u[simplices[, 2L], 1L]
  o <- order(pmin(a, b))
  j <- findInterval(q[, 1L], pmin(a, b)[o])
  s <- rep(NA_integer_, nrow(q))
  s[j > 0L] <- o[j[j > 0L]]
  t <- (q[, 1L] - a[s]) / (b[s] - a[s])
  lambda <- cbind(1 - t, t)
  margin <- pmin(1 - t, t)
  margin[is.na(margin)] <- -Inf
  list(simplex = s, lambda = lambda, margin = margin)
}

# neighbours[s, j]: the simplex that shares with simplex s the facet
# opposite its j-th vertex, NA on the boundary. Facets (sorted vertex
# numbers) of all simplices are sorted; a facet shared by two simplices then
# sits in two consecutive rows.
simplex_neighbours <- function(simplices) {
  S <- nrow(simplices)
  m <- ncol(simplices)
  faces <- do.call(rbind, lapply(seq_len(m), function(j) sort_rows(simplices[, -j, drop = FALSE])))
  owner <- rep(seq_len(S), m)
  opposite <- rep(seq_len(m), each = S)
  o <- do.call(order, c(unname(as.data.frame(faces)), list(method = "radix")))
  sorted <- faces[o, , drop = FALSE]
  shared <- which(rowSums(sorted[-1L, , drop = FALSE] == sorted[-nrow(sorted), , drop = FALSE]) ==
                    m - 1L)
  a <- o[shared]
  b <- o[shared + 1L]
  neighbours <- matrix(NA_integer_, S, m)
  neighbours[cbind(owner[a], opposite[a])] <- owner[b]
  neighbours[cbind(owner[b], opposite[b])] <- owner[a]
  neighbours
}

# Barycentric coordinates from offsets d = q - x_{v_0} (rows) and the rows'
# inverse edge matrices (S x D^2, as edge_elimination returns them): column
# j + 1 is (E^-1 d)_j, column 1 the rest of 1.
barycentric <- function(d, inverse) {
  D <- ncol(d)
  tail <- vapply(seq_len(D), function(j) {
    acc <- 0
    for (c in seq_len(D)) acc <- acc + inverse[, (c - 1L) * D + j] * d[, c]
    acc
  }, numeric(nrow(d)))
  tail <- matrix(tail, nrow(d))
  cbind(1 - rowSums(tail), tail)
}

apply_row_min <- function(y) -row_max(-y)

# Rows of z (in x's units) inside the fit's support, with the same
# scale-relative tolerance as log_density_at.
in_support <- function(object, z) {
  support <- fit_support(object)
  in_hull(to_unit(z, support$frame), support)
}
