# Mixtures of log-concave densities fitted by EM, and the pieces they share
# with the classifier (R/classifier.R): the one call of the single fit, the
# weight floor that gives every component the sample's hull, posteriors and
# log-likelihoods from log-densities.

fit_lc_mixture <- function(x, k = 2L, init = c("hclust", "kmeans"), starts = 1L, tol = 1e-6,
                           max_iter = 50L, quick = TRUE, weight_floor = 1e-4, threads = NULL,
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
                   weight_floor = check_weight_floor(weight_floor),
                   threads = check_threads(threads),
                   progress = check_flag(progress, "progress"),
                   control = check_control(control))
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
# class. The M steps are approximate maximisers of a floored objective, so
# em_step falls back to a generalised EM step, and a step that still lowers
# the log-likelihood is not taken and ends its phase: the trace never
# falls. With `quick`, quick fits run until their gain stops, then full fits.
em_fit <- function(x, classes, k, settings) {
  logf <- gaussian_log_densities(x, classes, k)
  proportions <- tabulate(classes, k) / nrow(x)
  components <- NULL
  phase <- if (settings$quick) "quick" else "full"
  trace <- numeric()
  phases <- character()
  loglik <- -Inf
  converged <- FALSE
  while (length(trace) < settings$max_iter) {
    tau <- posteriors(logf, proportions)
    new_proportions <- colMeans(tau)
    rounds <- if (phase == "quick") 0L else settings$control$rounds
    new <- lapply(seq_len(k), function(j) {
      fit_component(x, component_weights(tau[, j], settings$weight_floor), rounds, settings)
    })
    new_logf <- vapply(new, function(f) predict(f, x, log = TRUE), numeric(nrow(x)))
    step <- if (is.null(components)) {
      list(components = new, logf = new_logf, loglik = mixture_loglik(new_logf, new_proportions))
    } else {
      em_step(components, logf, loglik, new, new_logf, new_proportions, tau)
    }
    taken <- !is.null(step)
    if (taken) {
      gain <- step$loglik - loglik
      components <- step$components
      logf <- step$logf
      proportions <- new_proportions
      loglik <- step$loglik
      trace <- c(trace, loglik)
      phases <- c(phases, phase)
      if (settings$progress) {
        message(sprintf("EM iteration %d (%s fit): log-likelihood %.6f", length(trace), phase, loglik))
      }
    }
    if (!taken || gain <= settings$tol * abs(loglik)) {
      if (phase == "quick") {
        phase <- "full"
      } else {
        converged <- TRUE
        break
      }
    }
  }
  tau <- posteriors(logf, proportions)
  list(components = components, proportions = proportions, posterior = tau,
       classification = max.col(tau, ties.method = "first"), loglik = loglik,
       trace = trace, phases = phases, iterations = length(trace), converged = converged,
       init = classes)
}

# The step from the old components to the new fits: all new components
# where that does not lower the log-likelihood; otherwise the new ones only
# where they raise their part of the expected complete-data log-likelihood
# (a generalised EM step), if that changes anything and does not lower it
# either; otherwise NULL, no step.
em_step <- function(components, logf, loglik, new, new_logf, proportions, tau) {
  all_new <- mixture_loglik(new_logf, proportions)
  if (all_new >= loglik) return(list(components = new, logf = new_logf, loglik = all_new))
  better <- colSums(tau * (new_logf - logf)) > 0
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
# weight to. Every point keeps at least `floor` (a posterior probability or
# class indicator), so every component's hull is the whole sample's and
# each sample point has a positive density under each component.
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
  lp <- sweep(logf, 2L, log(proportions), "+")
  top <- apply(lp, 1L, max)
  p <- exp(lp - top)
  p <- p / rowSums(p)
  p[!is.finite(top), ] <- NA_real_
  p
}

# Log of the mixture density at each row: log sum_j pi_j f_j.
mixture_log_density <- function(logf, proportions) {
  lp <- sweep(logf, 2L, log(proportions), "+")
  top <- apply(lp, 1L, max)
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
