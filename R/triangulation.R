# Triangulated log-densities: the hyperplane of every simplex from the heights
# at its vertices, and the shift of the heights that normalises the density,
# in front of the native recalcParamsC and calcExactIntegralC.

simplex_hyperplanes <- function(vertices, heights, simplices) {
  tri <- as_triangulation(vertices, heights, simplices)
  solve_hyperplanes(tri, tri$heights)
}

normalize_triangulation <- function(vertices, heights, simplices, target = 1,
                                    tolerance = 1e-10 * target) {
  norm <- normalized_density(vertices, heights, simplices, target, tolerance)
  norm[c("heights", "shift", "normals", "offsets")]
}

# normalize_triangulation() with the parts of the simplices' divided
# differences (exp_dd_parts, at the heights as given) that its first
# integral was summed from, in `dd_parts`: the routine only adds a constant
# to the heights, so they serve the final check of the integral as well
# (see dd_parts_at).
normalized_density <- function(vertices, heights, simplices, target = 1,
                               tolerance = 1e-10 * target) {
  tri <- as_triangulation(vertices, heights, simplices)
  if (tri$S == 0L) {
    stop_arg("simplices", "has no rows: an empty triangulation has integral 0 ",
             "and cannot be normalised")
  }
  target <- check_scalar(target, "target", "a single positive, finite number",
                         function(x) x > 0)
  tolerance <- check_scalar(tolerance, "tolerance", "a single non-negative, finite number",
                            function(x) x >= 0)
  # The routine's shift is a Newton step on the raw discrepancy
  # target - integral: it converges only near the target (heights 10 above
  # normalised make it overshoot to an integral of 0, heights 50 below
  # barely move). So the heights are first shifted by the log of their exact
  # integral, summed from log simplex masses so that nothing overflows or
  # underflows, and the routine only finishes from there. Solving for
  # exp(heights - log(target)) with target 1 makes every target converge
  # alike.
  index <- simplex_matrix(tri)
  parts <- exp_dd_parts(tri$heights, index)
  log_integral <- logsumexp(log_masses_from_parts(vertices_matrix(tri), index, parts))
  if (!is.finite(log_integral)) {
    stop_arg("heights", sprintf("define a density with integral %s, which no shift normalises ",
                                format(exp(log_integral))),
             "(every simplex flat, or heights beyond the range of double precision)")
  }
  out <- .C(C_calcExactIntegralC, tri$coordinates,
            heights = tri$heights - log_integral - log(target),
            tri$simplices, tri$S, tri$m, tri$D, 1, tolerance / target,
            normals = double(tri$S * tri$D), offsets = double(tri$S))
  shifted <- out$heights + log(target)
  result <- if (target == 1) {
    hyperplane_result(out$normals, out$offsets, tri)
  } else {
    solve_hyperplanes(tri, shifted)
  }
  names(shifted) <- names(heights)
  c(list(heights = shifted, shift = mean(shifted - tri$heights)), result,
    list(dd_parts = parts))
}

solve_hyperplanes <- function(tri, heights) {
  out <- .C(C_recalcParamsC, tri$coordinates, heights, tri$simplices,
            tri$S, tri$D, normals = double(tri$S * tri$D), offsets = double(tri$S))
  hyperplane_result(out$normals, out$offsets, tri)
}

# Checks a triangulation given the R way (one row per vertex, one row of
# 1-based vertex numbers per simplex) and lays it out for the routines: the
# coordinates of each vertex contiguous and D + 1 zero-based numbers per
# simplex.
as_triangulation <- function(vertices, heights, simplices) {
  vertices <- as_sample_matrix(vertices, "vertices")
  m <- nrow(vertices)
  D <- ncol(vertices)
  if (!is.numeric(heights) || !is.null(dim(heights))) stop_arg("heights", "must be a numeric vector")
  if (length(heights) != m) {
    stop_arg("heights", sprintf("must have one value per vertex (row of `vertices`, %d), not length %d",
                                m, length(heights)))
  }
  if (anyNA(heights) || any(is.infinite(heights))) {
    stop_arg("heights", "must be finite (no NA, NaN or Inf)")
  }
  if (!is.matrix(simplices) || !is.numeric(simplices)) {
    stop_arg("simplices", "must be a numeric matrix with one row of vertex numbers per simplex")
  }
  if (ncol(simplices) != D + 1L) {
    stop_arg("simplices", sprintf("must have D + 1 = %d columns for %d-dimensional vertices, not %d",
                                  D + 1L, D, ncol(simplices)))
  }
  if (anyNA(simplices)) stop_arg("simplices", "contains NA or NaN values")
  outside <- simplices < 1 | simplices > m
  if (any(outside)) {
    stop_arg("simplices", sprintf("must hold vertex numbers from 1 to %d (the rows of `vertices`); found %s",
                                  m, format(simplices[outside][1])))
  }
  if (any(simplices != round(simplices))) {
    stop_arg("simplices", "must hold whole vertex numbers")
  }
  list(coordinates = t(vertices), heights = as.double(heights),
       simplices = as.integer(t(simplices)) - 1L,
       S = nrow(simplices), m = m, D = D, names = colnames(vertices))
}

# The vertices (one row each) and the 1-based simplices of a laid-out
# triangulation, the R way round again.
vertices_matrix <- function(tri) matrix(tri$coordinates, nrow = tri$m, byrow = TRUE)
simplex_matrix <- function(tri) matrix(tri$simplices + 1L, nrow = tri$S, byrow = TRUE)

# One finite number that passes `ok`.
check_scalar <- function(value, arg, what, ok) {
  if (!is.numeric(value) || length(value) != 1L || !is.finite(value) || !ok(value)) {
    stop_arg(arg, "must be ", what)
  }
  as.double(value)
}

# The routines' normals (one column of D per simplex) as a matrix with one
# row per simplex. Simplices whose system is singular come back as NaN.
hyperplane_result <- function(normals, offsets, tri) {
  normals <- matrix(normals, nrow = tri$S, ncol = tri$D, byrow = TRUE)
  colnames(normals) <- tri$names
  flat <- which(is.nan(offsets))
  if (length(flat) > 0L) {
    shown <- paste(flat[seq_len(min(10L, length(flat)))], collapse = ", ")
    if (length(flat) > 10L) shown <- paste0(shown, ", ...")
    warning(sprintf(ngettext(length(flat),
                             "%d simplex is flat (its vertices lie in a common hyperplane): row %s; its normal and offset are NaN",
                             "%d simplices are flat (their vertices lie in a common hyperplane): rows %s; their normals and offsets are NaN"),
                    length(flat), shown), call. = FALSE)
  }
  list(normals = normals, offsets = offsets)
}
