# Mixtures of log-concave densities fitted by EM, and the pieces they share
# with the classifier (R/classifier.R): the one call of the single fit, the
# weight floor that gives every component the sample's hull, posteriors and
# log-likelihoods from log-densities.

fit_lc_mixture <- function(x, k = 2L, init = c("hclust", "kmeans"), starts = 1L, tol = 1e-6,
                           max_iter = 50L, quick = TRUE, weight_floor = NULL, threads = NULL,
                           progress = TRUE, control = list()) {
  call <- match.call()
  started <- proc.time()[["elapsed"]]
  x <- as_sample_matrix(x, "x")
  n <- nrow(x)
  k <- as.integer(check_scalar(k, "k", "a single whole number of at least 1",
                               function(v) v >= 1 && v == round(v) && v < 2^31))
  if (n < k * (ncol(x) + 2L)) {
    stop_arg("k", sprintf("is too large for %d points in %d dimension%s: each component needs ",
                          n, ncol(x), if (ncol(x) == 1L) "" else "s"),
             sprintf("at least %d points to start from", ncol(x) + 2L))
  }
  starts <- as.integer(check_scalar(starts, "starts", "a single whole number of at least 1",
                                    function(v) v >= 1 && v == round(v) && v < 2^31))
  init <- check_init(init, n, k, starts)
  settings <- list(tol = check_scalar(tol, "tol", "a single positive, finite number",
                                      function(v) v > 0),
                   max_iter = as.integer(check_scalar(max_iter, "max_iter",
                                                      "a single whole number of at least 1",
                                                      function(v) v >= 1 && v == round(v) && v < 2^31)),
                   quick = check_flag(quick, "quick"),
                   weight_floor = if (!is.null(weight_floor)) check_weight_floor(weight_floor),
                   threads = check_threads(threads),
                   progress = check_flag(progress, "progress"),
                   control = check_control(control))
  settings$components <- component_settings(settings$control, ncol(x))
  if (is.null(settings$weight_floor)) settings$weight_floor <- default_weight_floor(x, k, settings$control)
  # The E steps' evaluations run under the same cap as the fits.
  old_cap <- set_thread_cap(settings$threads)
  on.exit(set_thread_cap(old_cap), add = TRUE)

  runs <- vector("list", starts)
  for (s in seq_len(starts)) {
    classes <- initial_classes(x, k, init)
    if (settings$progress && starts > 1L) message(sprintf("EM start %d of %d", s, starts))
    runs[[s]] <- em_fit(x, classes, k, settings)
  }
  finals <- vapply(runs, `[[`, 0, "loglik")
  best <- runs[[which.max(finals)]]
  if (!best$converged) {
    warning(sprintf(paste0("EM did not converge: it stopped at max_iter = %d iterations with ",
                           "the log-likelihood still rising (raise `max_iter`)"),
                    settings$max_iter), call. = FALSE)
  }
  names(best$components) <- names(best$proportions) <- colnames(best$posterior) <-
    as.character(seq_len(k))
  structure(c(best, list(x = x, n = n, D = ncol(x), k = k, start_logliks = finals,
                         settings = settings, runtime = proc.time()[["elapsed"]] - started,
                         call = call)),
            class = "lc_mixture")
}

# EM from hard initial classes, started like EMmixlcd from one Gaussian per
# class. The M steps only approximate the maximiser, so a step that lowers
# the log-likelihood is resumed (up to em_resumes times) or not taken: the
# trace never falls. Phases (quick M steps, then full ones) end when their
# gain falls to `tol`; warm full steps run in rounds from the tents' pieces,
# and a round that gains nothing in its first iteration ends the EM. Where
# exact steps fit the components, the quick phase over-relaxes the
# posteriors (em_relax); the full phase is plain EM, so its end is a fixed
# point of the EM itself; a relaxed step that would lower it is redone.
em_fit <- function(x, classes, k, settings) {
  logf <- gaussian_log_densities(x, classes, k)
  proportions <- tabulate(classes, k) / nrow(x)
  m <- if (k == 1L || ncol(x) == 1L) cold_m_steps(x, settings) else warm_m_steps(x, logf, settings)
  fits <- from <- NULL
  phase <- if (settings$quick && m$rounds > 0L) "quick" else "full"
  fresh <- TRUE
  rounds <- 1L
  trace <- numeric()
  phases <- character()
  loglik <- -Inf
  converged <- FALSE
  resumes <- 0L
  used <- NULL
  plain <- FALSE
  quick_gains <- numeric()
  while (length(trace) < settings$max_iter) {
    tau <- posteriors(logf, proportions)
    relaxed <- phase == "quick" && m$relaxes && !plain && !is.null(used) && !anyNA(tau)
    plain <- FALSE
    if (relaxed) tau <- over_relaxed(tau, used)
    new_proportions <- colMeans(tau)
    new <- m$fit(tau, from, phase, fresh)
    # Quick M steps that all keep their fits (no exact step gained): that
    # phase is at its end, and the plain retry of a relaxed step would
    # start from the same heights.
    if (phase == "quick" && !is.null(fits) && m$kept(new)) {
      phase <- "full"
      fresh <- TRUE
      next
    }
    new_logf <- m$log_densities(new)
    step <- if (is.null(fits)) {
      list(components = new, logf = new_logf, loglik = mixture_loglik(new_logf, new_proportions))
    } else {
      em_step(fits, logf, loglik, new, new_logf, new_proportions, tau)
    }
    taken <- !is.null(step)
    if (!taken && relaxed) {
      plain <- TRUE
      next
    }
    if (taken) used <- tau
    if (!taken && m$resumable(new) && resumes < em_resumes) {
      resumes <- resumes + 1L
      from <- new
      next
    }
    resumes <- 0L
    if (taken) {
      gain <- step$loglik - loglik
      fits <- from <- step$components
      logf <- step$logf
      proportions <- new_proportions
      loglik <- step$loglik
      trace <- c(trace, loglik)
      phases <- c(phases, phase)
      if (settings$progress) {
        message(sprintf("EM iteration %d (%s fit): log-likelihood %.6f", length(trace), phase, loglik))
      }
    }
    bound <- settings$tol * abs(loglik)
    if (taken && phase == "quick") quick_gains <- c(quick_gains, gain)
    if (taken && gain > bound &&
        !(phase == "quick" && m$relaxes && quick_phase_ends(quick_gains, bound))) {
      fresh <- FALSE
    } else if (phase == "quick") {
      phase <- "full"
      fresh <- TRUE
    } else if (fresh || rounds >= m$rounds) {
      converged <- TRUE
      break
    } else {
      rounds <- rounds + 1L
      fresh <- TRUE
    }
  }
  tau <- posteriors(logf, proportions)
  list(components = m$components(fits), proportions = proportions, posterior = tau,
       classification = max.col(tau, ties.method = "first"), loglik = loglik,
       trace = trace, phases = phases, iterations = length(trace), converged = converged,
       init = classes)
}

# Whether the quick phase ends after the gains `gains`: they fell
# em_falling_gains times in a row and the next, at the last fall's rate,
# would be at most `bound` (the EM's own test, one iteration early). The
# full phase then ends the EM by its own rule.
quick_phase_ends <- function(gains, bound) {
  if (em_falling_gains == 0L) return(FALSE)
  g <- utils::tail(gains, em_falling_gains + 1L)
  last <- g[length(g)]
  length(g) == em_falling_gains + 1L && all(is.finite(g)) && g[1L] > 0 && all(diff(g) < 0) &&
    last * (last / g[length(g) - 1L]) <= bound
}

# Falls in a row before the quick phase's next gain is extrapolated: its
# trailing iterations gain next to nothing, and the last finds every fit
# kept; one fall ended more samples lower. Only where exact steps fit the
# components: the driver's quick phase needs its end (bench/RESULTS.md,
# "Mixtures and classifiers").
em_falling_gains <- 2L

# Posteriors tau carried past the E step, away from the weights `used` of
# the last M step, and clipped back to probabilities: late in the EM the
# weights move on a straight line, so this takes fewer iterations to the
# same end (bench/RESULTS.md, "Mixtures and classifiers").
over_relaxed <- function(tau, used) {
  p <- pmin(pmax(tau + em_relax * (tau - used), 0), 1)
  p / rowSums(p)
}

# How far past the E step the quick phase carries the posteriors: 0.5 cut
# a fifth of the steps; 1 cut more but stopped the full phase lower
# (bench/RESULTS.md, "Mixtures and classifiers").
em_relax <- 0.5

# M steps as single fits from their default start, on the floored
# posteriors: with k = 1 the mixture is that fit, and in one dimension the
# exact estimate needs no start. The quick phase fits without rounds.
cold_m_steps <- function(x, settings) {
  list(fit = function(tau, fits, phase, fresh) {
         rounds <- if (phase == "quick") 0L else settings$control$rounds
         lapply(seq_len(ncol(tau)), function(j) {
           fit_component(x, component_weights(tau[, j], settings$weight_floor), rounds, settings)
         })
       },
       log_densities = function(fits) vapply(fits, predict, numeric(nrow(x)), x, log = TRUE),
       components = identity, resumable = function(fits) FALSE, kept = function(fits) FALSE,
       rounds = 1L, relaxes = FALSE)
}

# M steps that start each component's fit from its previous heights (the
# first from the Gaussians' log-densities), on the whitened distinct points
# shared by all components (the whitening does not depend on the weights).
# After the first iterations such a step costs a few exact steps or one
# driver run instead of a fit (bench/RESULTS.md, "Mixtures and
# classifiers"). The log-densities at the sample are the tents' heights
# (-Inf outside a component's own support).
warm_m_steps <- function(x, logf, settings) {
  mf <- mixture_frame(x)
  start <- lapply(seq_len(ncol(logf)), function(j) {
    list(heights = logf[mf$first, j] - mf$frame$log_det)
  })
  list(fit = function(tau, fits, phase, fresh) {
         p <- rowsum(tau, mf$rows, reorder = TRUE)
         max_steps <- if (is.null(fits)) em_first_steps else em_exact_steps[[phase]]
         if (is.null(fits)) fits <- start
         floor <- settings$weight_floor
         step_tol <- em_full_step_tol
         if (phase == "quick") {
           floor <- max(floor, em_quick_floor)
           step_tol <- em_quick_step_tol
         }
         patience <- em_patience[[phase]]
         lapply(seq_len(ncol(tau)), function(j) {
           warm_fit(mf, p[, j], fits[[j]], settings, fresh, floor, step_tol,
                    own_support = phase == "full", patience = patience, max_steps = max_steps)
         })
       },
       log_densities = function(fits) {
         vapply(fits, function(f) f$heights[mf$rows] + mf$frame$log_det, numeric(nrow(x)))
       },
       components = function(fits) lapply(fits, component_fit, mf = mf, settings = settings),
       # Exact steps that ended before their cap would take the same steps
       # again from where they stopped.
       resumable = function(fits) any(vapply(fits, `[[`, TRUE, "resumable")),
       kept = function(fits) all(vapply(fits, `[[`, TRUE, "kept")),
       rounds = warm_rounds(nrow(mf$z), ncol(x), settings$control),
       relaxes = exact_m_steps(nrow(mf$z), ncol(x), settings$control))
}

# The final M steps' floor: where the exact steps fit the components the
# hull vertices' weight can fall to 1e-8, which brings the EM to the
# unfloored estimate's log-likelihood; the driver's fits lose likelihood
# there, so they keep 1e-4 (bench/RESULTS.md, "Mixtures and classifiers").
default_weight_floor <- function(x, k, control) {
  D <- ncol(x)
  steps <- k > 1L && D > 1L && exact_m_steps(nrow(unique(x)), D, control)
  if (steps) 1e-8 else em_quick_floor
}

# Rounds of warm M steps: a fresh exact step is the same as any other, so
# where the steps apply one round ends the EM.
warm_rounds <- function(n, D, control) {
  if (exact_m_steps(n, D, control)) 1L else component_settings(control, D)$rounds
}

# Whether exact steps fit the components of n distinct points. Only their
# M steps are over-relaxed: the driver's, on 2000 points, took fewer
# iterations to a lower end in no less time (bench/RESULTS.md, "Mixtures
# and classifiers").
exact_m_steps <- function(n, D, control) {
  component_settings(control, D)$rounds > 0L && tent_mle_applies(n, D)
}

# The sample's distinct points whitened once, the rows they stand for, each
# one's first row, and the hull's facets and vertices.
mixture_frame <- function(x) {
  sample <- prepare_sample(x, NULL)
  frame <- whitening(sample$x)
  z <- whiten(sample$x, frame)
  facets <- hull_facets(z)
  list(x = sample$x, z = z, frame = frame, rows = sample$rows, n = sample$n,
       first = match(seq_len(nrow(z)), sample$rows),
       facet_normals = facets$normals, facet_offsets = facets$offsets,
       hull = hull_vertices(z))
}

# Rows of x that are vertices of its convex hull.
hull_vertices <- function(x) {
  if (ncol(x) == 1L) return(unique(c(which.min(x), which.max(x))))
  extreme_points(x)
}

# Cap on the exact steps of one M step, per phase: a warm start needs a
# few, and the next E step moves the weights more than the later steps
# gain; a capped M step that the EM rejects is resumed. 2 and 4 took two
# fifths fewer steps than 10 on seven samples; with the screened steps a
# full cap of 3 stopped gamma2_300_2 below EMmixlcd's end (bench/RESULTS.md,
# "Mixtures and classifiers").
em_exact_steps <- c(quick = 2L, full = 4L)

# Cap on the first M step's exact steps: its weights come from the
# Gaussians, which the next E step moves far. 4 cut a tenth of the EM's
# steps on ten samples at the same or a higher end; 2 and 3 took more
# (bench/RESULTS.md, "Mixtures and classifiers").
em_first_steps <- 4L

# The quick phase's bound on a step's predicted decrease (per unit of
# weight): the E step moves the weights by more than the smaller steps
# gain, so they only cost hulls (bench/RESULTS.md, "Mixtures and
# classifiers").
em_quick_step_tol <- 1e-6

# The full phase's: 1e-8 ended its M steps a step sooner than 1e-10 at ends
# within 2e-4 (bench/RESULTS.md, "Mixtures and classifiers").
em_full_step_tol <- 1e-8

# Small steps that end an M step. In the quick phase one: the further ones
# only certify the estimate of weights the next E step moves, and that M
# step starts from here anyway (a third of the steps). The full phase's end
# is the EM's: with one it stopped on a plateau 0.005 below the EM's fixed
# point, with two it passed it (bench/RESULTS.md, "Mixtures and classifiers").
em_patience <- c(quick = 1L, full = 2L)

# Floor of the quick phase's M steps: the sample's hull vertices at 1e-4
# cost a few exact steps, at the final floor many more; the final phase
# then starts from the quick phase's end (bench/RESULTS.md, "Mixtures and
# classifiers").
em_quick_floor <- 1e-4

# Times a rejected warm M step is resumed before its phase ends.
em_resumes <- 3L

# One component's M step from its previous fit and the posteriors p of the
# distinct points. Points below the floor are left out but for the hull's
# vertices, so the support stays the sample's hull; with `own_support` it
# shrinks to the hull of the points the component weighs, as in EMmixlcd
# (each sample point has a posterior of at least 1 / k somewhere, so some
# component keeps it). The exact steps run where they apply; elsewhere one
# driver run, from the previous tent's pieces when `fresh`.
warm_fit <- function(mf, p, previous, settings, fresh, floor = settings$weight_floor,
                     step_tol = tent_mle_settings$tol, own_support = FALSE,
                     patience = tent_mle_settings$patience,
                     max_steps = em_exact_steps[["full"]]) {
  started <- proc.time()[["elapsed"]]
  heights <- previous$heights
  D <- ncol(mf$z)
  fit_settings <- settings$components
  keep <- p >= floor
  own_support <- own_support && fit_settings$rounds > 0L && tent_mle_applies(sum(keep), D) &&
    affine_rank(mf$z[keep, , drop = FALSE]) == D
  if (!own_support) keep[mf$hull] <- TRUE
  z <- mf$z[keep, , drop = FALSE]
  w <- component_weights(p[keep], floor)
  w <- w / sum(w)
  y <- heights[keep]
  if (!is.null(previous$weights)) y <- rescaled_depths(y, previous$weights[keep], w, p[keep] <= floor)
  found <- NULL
  resumable <- TRUE
  if (fit_settings$rounds > 0L && tent_mle_applies(nrow(z), ncol(z))) {
    found <- tent_mle(z, w, y, settings = utils::modifyList(tent_mle_settings,
                                                            list(max_iter = max_steps,
                                                                 tol = step_tol)),
                      patience = patience)
    resumable <- is.null(found) || (!found$converged && found$iterations >= max_steps)
    # The search counts the step it stops at, so one means it took none:
    # its heights are then the previous ones moved by rescaled_depths(),
    # no estimate, and the previous fit stays.
    if (!is.null(found) && found$iterations == 1L && !is.null(previous$tri)) {
      previous[c("kept", "resumable", "iterations", "converged")] <-
        list(TRUE, FALSE, 1L, found$converged)
      return(previous)
    }
  }
  planes <- NULL
  if (is.null(found)) {
    inputs <- fit_inputs(z, w, start = FALSE)
    seed <- if (!fresh && !is.null(previous$planes)) {
      as.vector(previous$planes)
    } else {
      reseed_planes(z, y, fit_settings$max_planes)
    }
    fit <- driver_fit(inputs, seed, NULL, fit_settings)
    best <- normalized_fit(inputs, fit, fit_settings$gamma)
    planes <- best$planes
    found <- list(heights = best$tri$heights, converged = best$converged,
                  iterations = best$iterations)
  }
  weights <- numeric(nrow(mf$z))
  weights[keep] <- w
  # The search's last triangulation spares the normalisation its hull.
  facets <- NULL
  if (own_support) {
    tri <- normalized_triangulation(z, found$heights, simplices = found$simplices)
    support <- which(keep)
    facets <- support_facets(mf, support, z, previous)
    log_density <- support_heights(mf$z, keep, tri, facets)
  } else {
    # Every left-out point lies inside the hull of the kept ones, where the
    # tent is at least their lowest height, so these fall below it.
    all_heights <- rep(min(found$heights) - 1, nrow(mf$z))
    all_heights[keep] <- found$heights
    simplices <- if (!is.null(found$simplices)) {
      matrix(which(keep)[found$simplices], ncol = ncol(found$simplices))
    }
    tri <- normalized_triangulation(mf$z, all_heights, simplices = simplices)
    support <- seq_len(nrow(mf$z))
    log_density <- tri$heights
  }
  list(tri = tri, support = support, facets = facets, heights = log_density, weights = weights,
       resumable = resumable, kept = FALSE, converged = found$converged,
       iterations = found$iterations, planes = planes, runtime = proc.time()[["elapsed"]] - started)
}

# The facets of the hull of the distinct points `support` (whitened z):
# the sample's, or the previous M step's where its support was the same
# (late in the EM it seldom changes).
support_facets <- function(mf, support, z, previous) {
  if (length(support) == nrow(mf$z)) {
    list(normals = mf$facet_normals, offsets = mf$facet_offsets)
  } else if (identical(previous$support, support) && !is.null(previous$facets)) {
    previous$facets
  } else {
    hull_facets(z)
  }
}

# The normalised tent of the kept points (triangulation tri, hull facets
# `facets`) at every distinct point: its heights at the kept ones, inside
# their hull the least of its affine pieces (the tent is concave), outside
# it -Inf.
support_heights <- function(all_z, keep, tri, facets) {
  out <- rep(-Inf, nrow(all_z))
  out[keep] <- tri$heights
  rest <- which(!keep)
  if (length(rest)) {
    q <- all_z[rest, , drop = FALSE]
    beyond <- q %*% t(facets$normals) - rep(facets$offsets + support_slack, each = length(rest))
    inside <- rowSums(beyond > 0) == 0L
    out[rest[inside]] <- min_affine(q[inside, , drop = FALSE], tri$normals, tri$offsets)
  }
  out
}

# Points this far (whitened units) beyond a facet of the support's hull
# count as on it: Qhull's facets pass through the vertices to rounding.
support_slack <- 1e-9

# Start heights y of the floored points (`light`) for new weights w, from
# their previous weights: such a vertex's share of the mass falls like the
# inverse square of its depth H below the top of the tent (a simplex with
# one vertex H below the others holds about its flat mass over H), so its
# estimate's depth scales like 1 / sqrt(weight) (bench/RESULTS.md,
# "Mixtures and classifiers").
rescaled_depths <- function(y, old, w, light) {
  light <- light & old > 0
  top <- max(y)
  y[light] <- top - (top - y[light]) * sqrt(old[light] / w[light])
  y
}

# The settings of fit_logconcave() for the components: its defaults and
# the user's `control`, checked as the fit checks them.
component_settings <- function(control, D) {
  defaults <- formals(fit_logconcave)
  get <- function(name) if (is.null(control[[name]])) eval(defaults[[name]]) else control[[name]]
  settings <- c(check_fit_settings(get("gamma"), get("integral_tol"), get("decrease_tol"),
                                   get("prune_tol"), get("max_iter"), 0L),
                check_round_settings(get("rounds"), control$max_planes, get("round_gain")))
  if (is.null(settings$max_planes)) settings$max_planes <- em_max_planes(D)
  settings
}

# Start planes of a fresh M step: in 2-D the single fit's 1000 tripled the
# EM's time on 2000 points for 1.1 of log-likelihood over 500; 300 lost 2.2
# to 4.8 (bench/RESULTS.md, "Mixtures and classifiers").
em_max_planes <- function(D) if (D == 2L) 500L else default_max_planes(D)

# A component's last M step as an ordinary fit of its support's distinct
# points with the weights it used, in x's units (as fit_logconcave() returns it); its
# iterations and run time are that step's.
component_fit <- function(fit, mf, settings) {
  tri <- fit$tri
  s <- fit$support
  z <- mf$z[s, , drop = FALSE]
  check_normalised(z, tri)
  facets <- if (is.null(fit$facets)) support_facets(mf, s, z, NULL) else fit$facets
  weights <- fit$weights[s]
  inputs <- list(x = z, weights = weights, facet_normals = facets$normals,
                 facet_offsets = facets$offsets)
  best <- list(planes = unique(cbind(tri$normals, tri$offsets)), tri = tri,
               mean_loglik = sum(weights * tri$heights))
  result <- map_back(best, inputs, mf$frame, mf$x[s, , drop = FALSE])
  fit_settings <- settings$components
  structure(c(result, list(
    gamma = fit_settings$gamma, weights = weights, n = length(s), D = ncol(mf$z),
    rows = seq_len(length(s)), settings = c(fit_settings, list(start = "previous M step")),
    integral_before = exp(-tri$shift), iterations = fit$iterations, converged = fit$converged,
    rounds = NA_integer_, status = NULL, start_used = "previous M step", driver_timings = NULL,
    runtime = fit$runtime, timings = NULL,
    call = quote(fit_logconcave(x, weights = weights)))), class = "logconcave")
}

# The step from the old components to the new fits: all new components
# where that does not lower the log-likelihood; otherwise the new ones only
# where they raise their part of the expected complete-data log-likelihood
# (a generalised EM step), if that changes anything and does not lower it
# either; otherwise NULL, no step.
em_step <- function(components, logf, loglik, new, new_logf, proportions, tau) {
  all_new <- mixture_loglik(new_logf, proportions)
  if (all_new >= loglik) return(list(components = new, logf = new_logf, loglik = all_new))
  # A point of zero posterior adds nothing (also where both densities are 0).
  change <- tau * (new_logf - logf)
  change[tau == 0] <- 0
  better <- colSums(change) > 0
  if (!any(better)) return(NULL)
  components[better] <- new[better]
  logf[, better] <- new_logf[, better]
  mixed <- mixture_loglik(logf, proportions)
  if (mixed < loglik) return(NULL)
  list(components = components, logf = logf, loglik = mixed)
}

# The single fit, called from here alone: the mixture's and the
# classifier's components are ordinary fits, with the user's fit settings.
fit_component <- function(x, weights, rounds, settings) {
  args <- c(list(x = x, weights = weights), settings$control)
  if (!is.null(rounds)) args$rounds <- rounds
  args$threads <- settings$threads
  fit <- do.call(fit_logconcave, args)
  fit$call <- quote(fit_logconcave(x, weights = weights))
  fit
}

# A component's density is zero outside the hull of the points it gives
# weight to. Every point it keeps gets at least `floor` (a posterior
# probability or class indicator), and the sample's hull vertices are
# always kept, so every component's hull is the whole sample's.
component_weights <- function(p, floor) pmax(p, floor)

# Log of each Gaussian's density at the rows of x, one column per class.
gaussian_log_densities <- function(x, classes, k) {
  D <- ncol(x)
  vapply(seq_len(k), function(j) {
    members <- x[classes == j, , drop = FALSE]
    mu <- colMeans(members)
    sigma <- stats::cov(members)
    chol_sigma <- tryCatch(chol(sigma), error = function(e) NULL)
    if (is.null(chol_sigma)) {
      stop_arg("init", sprintf("gives class %d points that lie in a lower-dimensional ", j),
               "subspace, so no density can start from them; give other initial classes")
    }
    z <- backsolve(chol_sigma, t(x) - mu, transpose = TRUE)
    -0.5 * colSums(z^2) - sum(log(diag(chol_sigma))) - 0.5 * D * log(2 * pi)
  }, numeric(nrow(x)))
}

# Posterior probabilities from log-densities (n x k) and proportions; rows
# where every density is zero (or NA) come back NA.
posteriors <- function(logf, proportions) {
  lp <- weighted_log_densities(logf, proportions)
  top <- row_max(lp)
  p <- exp(lp - top)
  p <- p / rowSums(p)
  p[!is.finite(top), ] <- NA_real_
  p
}

# log(pi_j) + log f_j at each row (n x k), and each row's largest entry
# (NA where the row holds an NA), for the E steps and the log-likelihood.
weighted_log_densities <- function(logf, proportions) {
  logf + rep(log(proportions), each = nrow(logf))
}

row_max <- function(m) do.call(pmax, lapply(seq_len(ncol(m)), function(j) m[, j]))

# Log of the mixture density at each row: log sum_j pi_j f_j.
mixture_log_density <- function(logf, proportions) {
  lp <- weighted_log_densities(logf, proportions)
  top <- row_max(lp)
  out <- top + log(rowSums(exp(lp - ifelse(is.finite(top), top, 0))))
  out[is.infinite(top) & top < 0] <- -Inf
  out
}

mixture_loglik <- function(logf, proportions) sum(mixture_log_density(logf, proportions))

# Hard initial classes: Ward's hierarchical clustering or k-means of the
# standardised sample, or the user's vector.
initial_classes <- function(x, k, init) {
  if (!is.character(init)) return(init)
  z <- scale(x)
  z[, !is.finite(colSums(z))] <- 0
  if (init == "hclust") {
    as.integer(stats::cutree(stats::hclust(stats::dist(z), "ward.D2"), k))
  } else {
    as.integer(stats::kmeans(z, k)$cluster)
  }
}

check_init <- function(init, n, k, starts) {
  if (is.character(init) && length(init) == 2L && identical(init, c("hclust", "kmeans"))) {
    init <- "hclust"
  }
  if (is.character(init) && length(init) == 1L && init %in% c("hclust", "kmeans")) {
    if (init == "hclust" && starts > 1L) {
      stop_arg("starts", "must be 1 with init = \"hclust\", which gives one start; ",
               "use init = \"kmeans\" for several")
    }
    return(init)
  }
  if (!(is.numeric(init) || is.factor(init) || is.character(init)) || !is.null(dim(init)) ||
      length(init) != n) {
    stop_arg("init", sprintf(paste0("must be \"hclust\", \"kmeans\" or a vector of initial ",
                                    "classes with one value per point (length %d)"), n))
  }
  if (anyNA(init)) stop_arg("init", "must not contain NA")
  if (starts > 1L) stop_arg("starts", "must be 1 when `init` gives the initial classes")
  classes <- as.integer(factor(init))
  if (max(classes) != k) {
    stop_arg("init", sprintf("has %d distinct classes; `k` is %d", max(classes), k))
  }
  classes
}

check_weight_floor <- function(weight_floor) {
  check_scalar(weight_floor, "weight_floor", "a single number in (0, 0.01]",
               function(v) v > 0 && v <= 0.01)
}

# Settings passed on to fit_logconcave() for every component, by name;
# those the mixture sets itself are refused.
check_control <- function(control) {
  if (!is.list(control) || (length(control) && is.null(names(control))) ||
      any(!nzchar(names(control)))) {
    stop_arg("control", "must be a named list of fit_logconcave() settings")
  }
  allowed <- setdiff(names(formals(fit_logconcave)), c("x", "weights", "verbose", "threads"))
  unknown <- setdiff(names(control), allowed)
  if (length(unknown)) {
    stop_arg("control", "has entries that are not fit_logconcave() settings: ",
             paste(unknown, collapse = ", "), " (allowed: ", paste(allowed, collapse = ", "), ")")
  }
  control
}
