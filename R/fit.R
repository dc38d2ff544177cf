# The fit: from a raw sample to a normalised log-concave density.

# Largest dimension a fit is feasible in: beyond it the integration grid
# has almost no points inside the sample's hull, and the exact
# normalisation's simplices grow too steeply with D and n (measurements:
# bench/RESULTS.md, "Fit seam").
max_fit_dimension <- 8L

# |log integral| a normalised fit may have, in whitened coordinates and in
# x's units (where simplex volumes of nearly degenerate or extreme samples
# lose digits); the normalisation itself reaches 1e-10.
normalised_tolerance <- 1e-6
normalised_tolerance_units <- 1e-5
# Kept divided differences serve heights moved by one constant to within
# this share of the tolerance (see dd_parts_at).
dd_reuse_share <- 1e-3

fit_logconcave <- function(x, weights = NULL, gamma = 1000, integral_tol = 1e-3,
                           decrease_tol = 1e-6, prune_tol = 1e-7, max_iter = 10000L,
                           verbose = 0, start = c("gaussian", "both", "init", "kernel"),
                           rounds = 4L, max_planes = NULL, round_gain = 1e-4,
                           threads = NULL) {
  call <- match.call()
  old_cap <- set_thread_cap(check_threads(threads))
  on.exit(set_thread_cap(old_cap), add = TRUE)
  started <- proc.time()[["elapsed"]]
  settings <- check_fit_settings(gamma, integral_tol, decrease_tol, prune_tol, max_iter, verbose)
  settings <- c(settings, check_round_settings(rounds, max_planes, round_gain))
  start <- match.arg(start)
  sample <- prepare_sample(x, weights)
  if (is.null(settings$max_planes)) settings$max_planes <- default_max_planes(ncol(sample$x), nrow(sample$x))
  warn_far_settings(settings, nrow(sample$x), ncol(sample$x))
  frame <- whitening(sample$x)
  canon <- canonical_points(whiten(sample$x, frame))
  inputs <- fit_inputs(canon$z, sample$weights[canon$perm],
                       start = ncol(sample$x) > 1L || settings$rounds == 0L, grid_x = canon$rounded)
  # Progress figures are shown on logLik()'s scale, in x's units.
  settings$units <- list(n = sample$n, log_det = frame$log_det)

  timings <- c(starts = 0, optimize = 0, refine = 0, normalize = 0)
  start_used <- NULL
  # In one dimension the exact estimate usually needs no first fit.
  t0 <- proc.time()[["elapsed"]]
  best <- exact_without_grid(inputs, settings)
  timings[["refine"]] <- proc.time()[["elapsed"]] - t0
  if (is.null(best)) {
    t0 <- proc.time()[["elapsed"]]
    if (is.null(inputs$start)) inputs$start <- gaussian_start(grid_points(inputs), inputs$weights)
    first <- if (start %in% c("both", "init")) {
      run_init_fit(inputs, inputs$start)$params
    } else {
      inputs$start
    }
    first_name <- if (start %in% c("both", "init")) "init" else "gaussian"
    kernel <- if (start %in% c("both", "kernel")) kernel_start(grid_points(inputs), inputs$weights)
    timings[["starts"]] <- proc.time()[["elapsed"]] - t0

    t0 <- proc.time()[["elapsed"]]
    fit <- driver_fit(inputs, first, kernel, settings,
                      history = if (carries_pairs(inputs, settings)) no_pairs())
    start_used <- if (identical(fit$start, "kernel")) "kernel" else first_name
    timings[["optimize"]] <- proc.time()[["elapsed"]] - t0

    t0 <- proc.time()[["elapsed"]]
    best <- normalized_fit(inputs, fit, settings$gamma)
    best <- refine_rounds(inputs, best, settings)
    timings[["refine"]] <- timings[["refine"]] + proc.time()[["elapsed"]] - t0
  }

  t0 <- proc.time()[["elapsed"]]
  check_normalised(inputs$x, best$tri)
  best$tri <- points_in_order(best$tri, canon$perm)
  result <- map_back(best, inputs, frame, sample$x)
  timings[["normalize"]] <- proc.time()[["elapsed"]] - t0
  warn_unconverged(best, settings$max_iter)
  report_done(settings, result$mean_loglik, best)

  structure(c(result, list(
    gamma = settings$gamma, weights = inputs$weights[order(canon$perm)], n = sample$n,
    D = ncol(inputs$x),
    rows = sample$rows,
    settings = c(settings[names(settings) != "units"], list(start = start)),
    integral_before = exp(-best$tri$shift),
    iterations = best$iterations, converged = best$converged, rounds = best$rounds,
    status = best$status, start_used = start_used, driver_timings = best$driver_timings,
    runtime = proc.time()[["elapsed"]] - started,
    timings = timings, call = call)), class = "logconcave")
}

# The native fit's planes normalised exactly: the heights -phi at the sample
# points (from the driver), their least concave majorant and its
# normalising shift, and the mean log-likelihood of that density, all in
# whitened coordinates. `own_heights`: every point keeps its own height
# (see normalized_triangulation()), for a fit that no later step refines.
normalized_fit <- function(inputs, fit, gamma, own_heights = FALSE) {
  # The optimizer's heights are at the points it saw; these are at the
  # sample's.
  terms <- if (is.matrix(fit$planes)) smooth_max_terms(inputs$x, fit$planes, gamma)
  heights <- if (is.null(inputs$grid)) fit$heights else -terms$phi
  names(heights) <- rownames(inputs$x)
  sole <- if (!is.null(terms)) sole_planes(inputs$x, fit$planes, gamma, heights, terms)
  tri <- normalized_triangulation(inputs$x, heights, joggle = TRUE, sole = sole,
                                  own_heights = own_heights && !is.null(sole))
  list(planes = fit$planes, tri = tri, mean_loglik = sum(inputs$weights * tri$heights),
       grid_heights = fit$heights, grid_loglik = grid_loglik(fit), iterations = fit$iterations, converged = fit$converged, rounds = 0L,
       status = fit$status, driver_timings = fit$timings, history = fit$history)
}

# The driver's estimate of the normalised mean log-likelihood of its planes,
# from its grid integral: what the rounds compare (the grid is the same in
# every driver run on one sample).
grid_loglik <- function(fit) {
  if (is.null(fit$lik) || !isTRUE(fit$integral > 0)) return(NA_real_)
  -fit$lik - log(fit$integral)
}

# The native fit from one or two starts: run_fit()'s values, with
# `converged` TRUE only when the driver's convergence test held. history:
# see run_fit().
driver_fit <- function(inputs, first, kernel, settings, history = NULL) {
  fit <- run_fit(inputs, first, kernel, gamma = settings$gamma,
                 integral_tol = settings$integral_tol, decrease_tol = settings$decrease_tol,
                 prune_tol = settings$prune_tol, max_iter = settings$max_iter,
                 verbose = settings$verbose, units = settings$units,
                 early_lists = isTRUE(settings$early_lists), history = history)
  fit$converged <- identical(fit$status, "converged")
  fit
}

# One warning, naming what happened and the setting to change, when the
# kept fit's optimizer did not converge.
warn_unconverged <- function(best, max_iter) {
  if (!isFALSE(best$converged) || isTRUE(best$warned)) return(invisible())
  status <- if (is.null(best$status)) "max_iter" else best$status
  what <- switch(status,
    stalled = paste0("it stalled: its line search could not lower the objective any more ",
                     "in double precision before the convergence test held; the density is ",
                     "normalised but may be short of the estimate (a larger `decrease_tol` ",
                     "or `integral_tol` lets it stop there as converged)"),
    sprintf(paste0("it stopped at max_iter = %d iterations; the density is normalised but ",
                   "may be far from the estimate (raise `max_iter`)"), max_iter))
  warning("the optimizer did not converge: ", what, call. = FALSE)
}

# A normalised density is one whose heights are all finite and whose exact
# integral, summed stably from the log masses of its simplices, is 1 to
# `tolerance`; anything else is an error, never a result. It runs in
# whitened coordinates (the fit) and again in x's units (where the methods
# compute). The divided differences, most of the cost, are the
# normalisation's own where the heights only moved by one constant.
check_normalised <- function(z, tri, tolerance = normalised_tolerance, units = FALSE) {
  finite <- all(is.finite(tri$heights)) && all(is.finite(tri$offsets)) &&
    all(is.finite(tri$normals))
  log_integral <- if (finite) {
    logsumexp(log_masses_from_parts(z, tri$simplices,
                                    dd_parts_at(tri, dd_reuse_share * tolerance)))
  } else {
    NA
  }
  if (finite && is.finite(log_integral) && abs(log_integral) <= tolerance) return(invisible(TRUE))
  what <- if (!finite) {
    "the normalised log-density is not finite at every sample point or on every simplex"
  } else {
    sprintf("the normalised density integrates to %s instead of 1", format(exp(log_integral), digits = 6))
  }
  if (units) {
    stop_arg("x", "has units in which the fitted density cannot be represented in double ",
             "precision (", what, " in those units); rescale the columns")
  }
  stop("the fit failed: ", what, call. = FALSE)
}

# The fit in x's units: planes, triangulation, hull, heights and mean
# log-likelihood mapped from whitened coordinates (see whitening()).
map_back <- function(best, inputs, frame, x) {
  D <- ncol(x)
  names <- colnames(x)
  planes <- unwhiten_planes(best$planes[, seq_len(D), drop = FALSE],
                            best$planes[, D + 1L], frame)
  planes <- cbind(planes$normals, planes$offsets)
  colnames(planes) <- c(paste0("a", seq_len(D)), "b")
  tri <- best$tri
  pieces <- unwhiten_planes(tri$normals, tri$offsets, frame)
  colnames(pieces$normals) <- names
  hull <- unwhiten_hull(inputs$facet_normals, inputs$facet_offsets, frame)
  tri$normals <- pieces$normals
  tri$offsets <- pieces$offsets
  tri$heights <- unname(tri$heights + frame$log_det)
  tri$vertex_heights <- tri$vertex_heights + frame$log_det
  # The support polytope is built in the unit frame of x, which the methods
  # use (not in that of the sample a triangulation was made from).
  tri$support <- NULL
  tri$support <- fit_support(list(x = x, triangulation = tri))
  if (any(!is.finite(c(planes, hull$normals, hull$offsets)))) {
    stop_arg("x", "has units in which the fitted density cannot be represented in double ",
             "precision (its slopes overflow); rescale the columns")
  }
  check_normalised(x, tri, tolerance = normalised_tolerance_units, units = TRUE)
  tri$dd_parts <- NULL
  list(planes = planes, hull = hull, triangulation = tri, x = x,
       mean_loglik = best$mean_loglik + frame$log_det)
}

check_fit_settings <- function(gamma, integral_tol, decrease_tol, prune_tol, max_iter, verbose) {
  # TRUE and FALSE are the usual R spelling of "some output" and "none".
  if (is.logical(verbose) && length(verbose) == 1L && !is.na(verbose)) {
    verbose <- as.integer(verbose)
  }
  positive <- function(x) x > 0
  whole <- function(x) x >= 0 && x == round(x)
  list(gamma = check_scalar(gamma, "gamma", "a single positive, finite number", positive),
       integral_tol = check_scalar(integral_tol, "integral_tol",
                                   "a single positive, finite number", positive),
       decrease_tol = check_scalar(decrease_tol, "decrease_tol",
                                   "a single positive, finite number", positive),
       prune_tol = check_scalar(prune_tol, "prune_tol",
                                "a single non-negative, finite number", function(x) x >= 0),
       max_iter = as.integer(check_scalar(max_iter, "max_iter",
                                          "a single non-negative whole number below 2^31",
                                          function(x) whole(x) && x < 2^31)),
       verbose = as.integer(check_scalar(verbose, "verbose", "one of 0, 1, 2 or 3 (or TRUE, FALSE)",
                                         function(x) x %in% 0:3)))
}

# Validates the sample and its weights, drops points without weight and
# merges equal points (adding their weights). Refuses samples that carry no
# D-dimensional density.
prepare_sample <- function(x, weights) {
  x <- as_sample_matrix(x, "x")
  n <- nrow(x)
  D <- ncol(x)
  weights <- check_weights(weights, n, "weights")
  if (n == 0L) stop_arg("x", "has no rows")
  if (D > max_fit_dimension) {
    stop_arg("x", sprintf("has %d columns; the fit supports 1 to %d dimensions: ",
                          D, max_fit_dimension),
             "beyond that its integration grid has almost no points inside the sample's hull ",
             "and the exact normalisation does not finish. In 7 and 8 dimensions samples of ",
             "up to about 200 points are feasible (about 2 minutes; the time grows steeply ",
             "with the number of points); reduce the number of columns first")
  }
  keep <- weights > 0
  merged <- merge_equal_points(x[keep, , drop = FALSE], weights[keep])
  if (nrow(merged$x) < D + 1L) {
    stop_arg("x", sprintf("has %d distinct point%s with positive weight; ", nrow(merged$x),
                          if (nrow(merged$x) == 1L) "" else "s"),
             sprintf("a density in %d dimension%s needs at least %d", D,
                     if (D == 1L) "" else "s", D + 1L))
  }
  rank <- affine_rank(merged$x)
  if (rank < D) {
    stop_arg("x", sprintf("lies in an affine subspace of dimension %d of its %d dimensions, ",
                          rank, D),
             "so it has no density there; drop or combine columns")
  }
  colnames(merged$x) <- colnames(x)
  rows <- rep(NA_integer_, n)
  rows[keep] <- merged$rows
  names(rows) <- rownames(x)
  list(x = merged$x, weights = merged$weights / sum(merged$weights), n = n, rows = rows)
}

# Equal rows (exactly equal coordinates) become one row carrying the sum of
# their weights; `rows` gives each row's merged row. Rows are compared after
# a lexicographic sort (native, ties by row number), so the test is exact
# and costs one sort.
merge_equal_points <- function(x, w) {
  if (nrow(x) < 2L) return(list(x = x, weights = w, rows = seq_len(nrow(x))))
  storage.mode(x) <- "double"
  m <- .Call(C_quimbrel_merge_equal_rows, x, as.double(w))
  list(x = x[m$first, , drop = FALSE], weights = m$weights, rows = m$group)
}

# Dimension of the affine hull of the rows of x: the singular values of the
# centred points above `rank_tol` of the largest. Each column is first
# divided by its largest deviation, so the test does not depend on the
# columns' units (a column in metres next to one in micrometres is no sign
# of a degenerate sample).
rank_tol <- 1e-10

affine_rank <- function(x) {
  if (nrow(x) < 2L) return(0L)
  centred <- sweep(x, 2L, colMeans(x))
  spread <- apply(abs(centred), 2L, max)
  if (any(!is.finite(spread))) return(ncol(x))
  centred <- sweep(centred[, spread > 0, drop = FALSE], 2L, spread[spread > 0], "/")
  if (ncol(centred) == 0L) return(0L)
  s <- svd(centred, nu = 0L, nv = 0L)$d
  if (s[1L] == 0) return(0L)
  sum(s > s[1L] * rank_tol)
}

# The kernel start: log of the kernel density at the sample points as
# heights on a Delaunay triangulation of the sample, one hyperplane per
# simplex. Flat simplices (no volume) have no hyperplane and are left out.
kernel_start <- function(x, w) {
  heights <- log(kernel_density(x, w))
  hp <- suppressWarnings(simplex_hyperplanes(x, heights, triangulate_points(x)))
  ok <- is.finite(hp$offsets) & rowSums(!is.finite(hp$normals)) == 0
  c(hp$normals[ok, , drop = FALSE], hp$offsets[ok])
}

# Ctrl-C during a native fit: the driver notices it between two iterations,
# releases everything and returns its best point with status
# "interrupted". The R side then passes the interrupt on as R does for its
# own code (signal_interrupt()). The partial fit is not returned: a fit
# stopped early is not the estimate, and returning it with a warning would
# let scripts carry on with it unnoticed.

# Runs the initialization fit (gamma = 1, sparse grid) from `params`.
run_init_fit <- function(inputs, params, integral_tol = 1e-3, decrease_tol = 1e-6) {
  inputs <- grid_inputs(inputs)
  res <- .Call(C_quimbrel_init_fit, inputs$x, inputs$weights, inputs$bounds, as.double(params),
               inputs$facet_normals, inputs$facet_offsets, as.double(c(integral_tol, decrease_tol)))
  if (identical(res$status, "interrupted")) signal_interrupt()
  res
}

# Runs the main fit from one or two starts. Returns the fitted hyperplanes
# (a K x (D + 1) matrix of rows (a_k, b_k)), the heights -phi at the sample
# points, the iteration count, why it stopped, which start it used
# ("first" or "kernel"), the grid integral and the phases' times (see the
# entry point's header, host.h). At verbose >= 1 its progress arrives as
# messages (fit_progress()), in the units `units` describes. early_lists:
# the approximative mode from the first iterations (a round's start).
# history: NULL, or L-BFGS pairs carried into the fit (carried_history());
# the fit then returns its own last pairs as `history`.
run_fit <- function(inputs, params, params_kernel = NULL, gamma = 1000, integral_tol = 1e-3,
                    decrease_tol = 1e-6, prune_tol = 1e-7, max_iter = 10000L, verbose = 0L,
                    units = NULL, early_lists = FALSE, history = NULL) {
  verbose <- as.integer(verbose)
  progress <- if (verbose >= 1L) fit_progress(units)
  inputs <- grid_inputs(inputs)
  res <- .Call(C_quimbrel_fit, inputs$x, inputs$weights, inputs$bounds, as.double(params),
               as.double(if (is.null(params_kernel)) double(0) else params_kernel),
               inputs$facet_normals, inputs$facet_offsets,
               as.double(c(integral_tol, decrease_tol, prune_tol)), as.double(gamma),
               as.integer(max_iter), verbose, progress, as.integer(isTRUE(early_lists)),
               history)
  if (identical(res$status, "interrupted")) signal_interrupt()
  if (verbose >= 1L) {
    progress_message(sprintf("optimizer stopped (%s) after %d iterations, %d hyperplanes",
                             res$status, res$iterations, nrow(res$planes)),
                     event = "end", status = res$status, iterations = res$iterations)
  }
  res
}

# Progress of long work as messages of class "quimbrel_progress" (so
# suppressMessages() silences them, and handlers can read the fields).
progress_message <- function(text, ...) {
  message(structure(class = c("quimbrel_progress", "message", "condition"),
                    list(message = paste0("quimbrel: ", text, "\n"), call = NULL, ...)))
}

# The driver's progress records as messages. The driver's likelihood term
# is the weighted mean of phi in whitened coordinates; on logLik()'s scale
# the log-likelihood is n (log_det - lik) (see map_back()). Without `units`
# the whitened mean is shown.
fit_progress <- function(units = NULL) {
  n <- if (is.null(units)) 1 else units$n
  log_det <- if (is.null(units)) 0 else units$log_det
  function(record) {
    switch(record$event,
      start = progress_message(sprintf("optimizing %d hyperplanes on %d grid points",
                                       as.integer(record$planes),
                                       as.integer(record$grid_points)),
                               event = "start", planes = record$planes),
      iteration = {
        loglik <- n * (log_det - record$lik)
        progress_message(sprintf("iteration %d: log-likelihood %.4f, integral %.5f, %d hyperplanes",
                                 as.integer(record$iteration), loglik, record$integral,
                                 as.integer(record$planes)),
                         event = "iteration", iteration = record$iteration, loglik = loglik,
                         integral = record$integral, planes = record$planes,
                         seconds = record$seconds)
      },
      double = progress_message(sprintf("iteration %d: switched to double precision",
                                        as.integer(record$iteration)),
                                event = "double", iteration = record$iteration),
      approximative = progress_message(sprintf("iteration %d: approximative mode",
                                               as.integer(record$iteration)),
                                       event = "approximative", iteration = record$iteration))
  }
}

# The fit's last progress message: the normalised density's log-likelihood,
# the value logLik() gives.
report_done <- function(settings, mean_loglik, best) {
  if (settings$verbose < 1L) return(invisible())
  loglik <- settings$units$n * mean_loglik
  progress_message(sprintf("done: log-likelihood %.4f of the normalised density%s", loglik,
                           if (is.null(best$status)) "" else
                             sprintf(" (optimizer: %s)", best$status)),
                   event = "done", loglik = loglik, status = best$status)
}
