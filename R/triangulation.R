# Triangulated log-densities: the hyperplane of every simplex from the heights
# at its vertices, and the shift of the heights that normalises the density,
# in front of the native recalcParamsC and calcExactIntegralC.

simplex_hyperplanes <- function(vertices, heights, simplices) {
  tri <- as_triangulation(vertices, heights, simplices)
  check_height_range(tri$heights, height_refusal("heights"))
  solve_hyperplanes(tri, tri$heights)
}

normalize_triangulation <- function(vertices, heights, simplices, target = 1,
                                    tolerance = 1e-10 * target) {
  norm <- normalized_density(vertices, heights, simplices, target, tolerance,
                             heights_arg = "heights")
  norm[c("heights", "shift", "normals", "offsets")]
}

# Relative error of the integral at which a normalisation counts as failed
# (unless the caller's tolerance is looser): far beyond the rounding of the
# masses' sum, far below the error of heights too coarse for their shift.
normalisation_check_tol <- 1e-6

# normalize_triangulation() with the parts of the simplices' divided
# differences (exp_dd_parts, at the heights as given) that its first
# integral was summed from, in `dd_parts`: the routine only adds a constant
# to the heights, so they serve the final check of the integral as well
# (see dd_parts_at). `heights_arg` names the heights in errors; NULL when
# they are a fit's, whose failure is then reported as the fit's.
normalized_density <- function(vertices, heights, simplices, target = 1,
                               tolerance = 1e-10 * target, heights_arg = NULL) {
  refuse <- height_refusal(heights_arg)
  tri <- as_triangulation(vertices, heights, simplices)
  if (tri$S == 0L) {
    stop_arg("simplices", "has no rows: an empty triangulation has integral 0 ",
             "and cannot be normalised")
  }
  target <- check_scalar(target, "target", "a single positive, finite number",
                         function(x) x > 0)
  tolerance <- check_scalar(tolerance, "tolerance", "a single non-negative, finite number",
                            function(x) x >= 0)
  check_height_range(tri$heights, refuse)
  # The routine's shift is a Newton step on the raw discrepancy
  # 1 - integral: it converges only near 1 (heights 10 above normalised
  # make it overshoot to an integral of 0, heights 50 below barely move).
  # So the heights are first shifted by the log of their exact integral,
  # summed from log simplex masses so that nothing overflows or underflows,
  # the routine finishes at 1 from there, and log(target) is added last.
  index <- simplex_matrix(tri)
  parts <- exp_dd_parts(tri$heights, index)
  V <- vertices_matrix(tri)
  log_integral <- logsumexp(log_masses_from_parts(V, index, parts))
  if (!is.finite(log_integral)) {
    refuse(if (!any(simplex_volumes(V, index) > 0, na.rm = TRUE)) {
      "define a density with integral 0 (every simplex is flat), which no shift normalises"
    } else {
      "define a density whose integral is beyond the range of double precision"
    })
  }
  out <- .C(C_calcExactIntegralC, tri$coordinates,
            heights = tri$heights - log_integral,
            tri$simplices, tri$S, tri$m, tri$D, 1, tolerance / target,
            normals = double(tri$S * tri$D), offsets = double(tri$S))
  shifted <- out$heights + log(target)
  # A fit checks its own normalisation (check_normalised()).
  if (!is.null(heights_arg)) {
    check_reached(V, list(heights = shifted, simplices = index, dd_parts = parts),
                  target, tolerance, max(abs(tri$heights)), refuse)
  }
  result <- if (target == 1) {
    hyperplane_result(out$normals, out$offsets, tri)
  } else {
    solve_hyperplanes(tri, shifted)
  }
  names(shifted) <- names(heights)
  c(list(heights = shifted, shift = mean(shifted - tri$heights)), result,
    list(dd_parts = parts))
}

# The error for heights that cannot be normalised: naming the argument when
# a user gave them, as the fit's failure when a fit computed them.
height_refusal <- function(heights_arg) {
  if (!is.null(heights_arg)) return(function(...) stop_arg(heights_arg, ...))
  function(...) {
    stop("the fit failed: its log-density at the sample points cannot be normalised ",
         "(the heights ", paste0(...), "); weights that differ by very many orders of ",
         "magnitude make such heights", call. = FALSE)
  }
}

# Heights whose differences overflow have no finite slopes or integral.
check_height_range <- function(heights, refuse) {
  if (length(heights) && !is.finite(diff(range(heights)))) {
    refuse(sprintf("range from %s to %s, so their differences exceed the largest double ",
                   format(min(heights), digits = 3), format(max(heights), digits = 3)),
           "(about 1.8e308) and no slope or integral can be computed")
  }
}

# The shifted heights `tri` must integrate to target. Heights so large
# (`largest` in magnitude, as given) that
# the shift is below their rounding (1e300 and a shift of 700) move by
# other amounts than the one intended, and their integral is wrong.
check_reached <- function(V, tri, target, tolerance, largest, refuse) {
  allowed <- max(tolerance / target, normalisation_check_tol)
  parts <- dd_parts_at(tri, 1e-3 * allowed)
  reached <- logsumexp(log_masses_from_parts(V, tri$simplices, parts)) - log(target)
  if (is.finite(reached) && abs(expm1(reached)) <= allowed) return(invisible())
  refuse(sprintf(paste0("cannot be shifted to integrate to %s in double precision: the ",
                        "shifted heights integrate to %s times that (heights as large as %s ",
                        "are too coarse for the shift)"),
                 format(target, digits = 6), format(exp(reached), digits = 3),
                 format(largest, digits = 3)))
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
    shown_rows <- 10L
    shown <- paste(flat[seq_len(min(shown_rows, length(flat)))], collapse = ", ")
    if (length(flat) > shown_rows) shown <- paste0(shown, ", ...")
    warning(sprintf(ngettext(length(flat),
                             "%d simplex is flat (its vertices lie in a common hyperplane): row %s; its normal and offset are NaN",
                             "%d simplices are flat (their vertices lie in a common hyperplane): rows %s; their normals and offsets are NaN"),
                    length(flat), shown), call. = FALSE)
  }
  list(normals = normals, offsets = offsets)
}
