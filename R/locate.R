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

# Log-density of the fit at the rows of z (a double matrix with D columns):
# the normalised piecewise-affine log-density inside the support, -Inf
# outside it.
log_density_at <- function(object, z) {
  tri <- object$triangulation
  support <- fit_support(object)
  u <- to_unit(object$x, support$frame)
  uz <- to_unit(z, support$frame)
  out <- rep(-Inf, nrow(z))
  # The support lies in the box [-1, 1]^D; points far outside it need no
  # location.
  near <- which(rowSums(abs(uz) > 1 + 1e-6) == 0)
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
# 1e-10 (of the sample's half-range) beyond the farthest sample point
# Qhull's rounded facet leaves outside, so every sample point is inside and
# a point farther out than that is not.
support_polytope <- function(u, frame) {
  D <- ncol(u)
  if (D == 1L) {
    facets <- cbind(c(-1, 1), c(min(u), -max(u)))
  } else {
    facets <- unique(geometry::convhulln(u, options = "Qt", output.options = "n")$normals)
  }
  normals <- facets[, seq_len(D), drop = FALSE]
  offsets <- facets[, D + 1L]
  beyond <- rep(-Inf, length(offsets))
  block <- max(1L, floor(4e6 / length(offsets)))
  for (start in block_starts(nrow(u), block)) {
    rows <- start:min(nrow(u), start + block - 1L)
    slack <- u[rows, , drop = FALSE] %*% t(normals) + rep(offsets, each = length(rows))
    beyond <- pmax(beyond, slack[cbind(max.col(t(slack), ties.method = "first"),
                                       seq_along(offsets))])
  }
  list(frame = frame, normals = normals, offsets = offsets,
       tolerance = 1e-10 + pmax(0, beyond))
}

# Points of uz (unit coordinates) inside the support polytope.
in_hull <- function(uz, support) {
  inside <- logical(nrow(uz))
  block <- max(1L, floor(4e6 / length(support$offsets)))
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
# deepest in is kept. simplex is NA where none holds the point.
locate_points <- function(q, u, simplices) {
  D <- ncol(u)
  m <- nrow(q)
  loc <- list(simplex = rep(NA_integer_, m), lambda = matrix(NA_real_, m, D + 1L),
              margin = rep(-Inf, m))
  if (m == 0L || nrow(simplices) == 0L) return(loc)
  if (D == 1L) {
    loc <- locate_intervals(q, u, simplices)
  } else if (D == 2L) {
    loc <- locate_quadtree(q, u, simplices, loc)
  }
  # In higher dimensions, and for the points the quadtree did not place:
  # candidates from a nearest-neighbour index over simplex centroids, each
  # tested exactly.
  todo <- which(loc$margin < 0)
  if (D >= 2L && length(todo)) {
    near <- locate_nearest(q[todo, , drop = FALSE], u, simplices)
    better <- near$margin > loc$margin[todo]
    take <- todo[better]
    loc$simplex[take] <- near$simplex[better]
    loc$lambda[take, ] <- near$lambda[better, , drop = FALSE]
    loc$margin[take] <- near$margin[better]
  }
  lost <- loc$margin < -locate_slack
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

# Two dimensions: geometry's quadtree search. It finds points up to its own
# small tolerance; the rest are left for the nearest-neighbour search.
locate_quadtree <- function(q, u, simplices, loc) {
  found <- tryCatch(geometry::tsearch(u[, 1L], u[, 2L], simplices, q[, 1L], q[, 2L],
                                      bary = TRUE),
                    error = function(e) NULL)
  if (is.null(found)) return(loc)
  hit <- which(!is.na(found$idx))
  loc$simplex[hit] <- found$idx[hit]
  loc$lambda[hit, ] <- found$p[hit, , drop = FALSE]
  loc$margin[hit] <- apply_row_min(found$p[hit, , drop = FALSE])
  loc
}

# Candidate simplices of each point: those with the k nearest centroids,
# first k = 8, then k = 64 for the points not yet strictly inside one.
# Barycentric coordinates come from each simplex's inverse edge matrix,
# computed once for all simplices. Queries go in blocks so that the
# candidate pairs stay about a million.
locate_nearest <- function(q, u, simplices, rounds = c(8L, 64L)) {
  D <- ncol(u)
  S <- nrow(simplices)
  m <- nrow(q)
  inverse <- edge_elimination(u, simplices, inverse = TRUE)$inverse
  base <- u[simplices[, 1L], , drop = FALSE]
  centroids <- Reduce(`+`, lapply(seq_len(D + 1L), function(j) {
    u[simplices[, j], , drop = FALSE]
  })) / (D + 1L)
  loc <- list(simplex = rep(NA_integer_, m), lambda = matrix(NA_real_, m, D + 1L),
              margin = rep(-Inf, m))
  todo <- seq_len(m)
  for (k in unique(pmin(S, rounds))) {
    if (!length(todo)) break
    nn <- RANN::nn2(centroids, q[todo, , drop = FALSE], k = k)$nn.idx
    block <- max(1L, floor(1e6 / k))
    for (start in block_starts(length(todo), block)) {
      rows <- start:min(length(todo), start + block - 1L)
      who <- rep(todo[rows], k)
      cand <- as.vector(nn[rows, , drop = FALSE])
      lambda <- barycentric(q[who, , drop = FALSE] - base[cand, , drop = FALSE],
                            inverse[cand, , drop = FALSE])
      margin <- apply_row_min(lambda)
      margin[is.na(margin)] <- -Inf
      # The deepest candidate of each point: sort by point, then by margin
      # decreasing, and keep each point's first.
      o <- order(who, -margin)
      first <- o[!duplicated(who[o])]
      pts <- who[first]
      better <- margin[first] > loc$margin[pts]
      pts <- pts[better]
      first <- first[better]
      loc$simplex[pts] <- cand[first]
      loc$lambda[pts, ] <- lambda[first, , drop = FALSE]
      loc$margin[pts] <- margin[first]
    }
    todo <- todo[loc$margin[todo] < 0]
  }
  loc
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
