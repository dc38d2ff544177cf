# Classification by one log-concave density per class of a labelled sample
# and the classes' prior probabilities. By default a class's density is
# the fit of its own points: fitted to the whole sample, the other classes'
# points at a floor weight, its tail there follows the floor, and the
# nearer the fit comes to that estimate the more test points it
# misclassifies (bench/RESULTS.md, "Mixtures and classifiers").

fit_lc_classifier <- function(x, class, prior = NULL, weight_floor = NULL, threads = NULL,
                              progress = TRUE, control = list()) {
  call <- match.call()
  started <- proc.time()[["elapsed"]]
  x <- as_sample_matrix(x, "x")
  n <- nrow(x)
  if (missing(class) || is.null(class) || !is.null(dim(class)) ||
      !(is.factor(class) || is.character(class) || is.numeric(class) || is.logical(class))) {
    stop_arg("class", "must be a vector (factor, character or numeric) of class labels")
  }
  if (length(class) != n) {
    stop_arg("class", sprintf("must have one label per point (length %d), not length %d",
                              n, length(class)))
  }
  if (anyNA(class)) stop_arg("class", "must not contain NA")
  class <- droplevels(as.factor(class))
  levels <- levels(class)
  if (length(levels) < 2L) stop_arg("class", "must have at least 2 distinct classes")
  sizes <- tabulate(class, length(levels))
  small <- sizes < ncol(x) + 1L
  if (any(small)) {
    stop_arg("class", sprintf("has too few points in class %s: a density in %d dimension%s ",
                              paste0("\"", levels[small], "\"", collapse = ", "), ncol(x),
                              if (ncol(x) == 1L) "" else "s"),
             sprintf("needs at least %d", ncol(x) + 1L))
  }
  prior <- check_prior(prior, levels, sizes)
  if (is.null(weight_floor)) check_class_spans(x, class, levels)
  settings <- list(weight_floor = if (!is.null(weight_floor)) check_weight_floor(weight_floor),
                   threads = check_threads(threads),
                   progress = check_flag(progress, "progress"),
                   control = check_control(control))
  old_cap <- set_thread_cap(settings$threads)
  on.exit(set_thread_cap(old_cap), add = TRUE)
  components <- lapply(seq_along(levels), function(j) {
    if (settings$progress) {
      message(sprintf("fitting class %s (%d of %d)", levels[j], j, length(levels)))
    }
    member <- as.integer(class) == j
    if (is.null(settings$weight_floor)) {
      fit <- fit_component(x[member, , drop = FALSE], NULL, NULL, settings)
      fit$call <- quote(fit_logconcave(x))
      fit
    } else {
      fit_component(x, component_weights(as.numeric(member), settings$weight_floor), NULL, settings)
    }
  })
  names(components) <- levels
  logf <- vapply(components, function(f) predict(f, x, log = TRUE), numeric(n))
  loglik <- sum(logf[cbind(seq_len(n), as.integer(class))])
  structure(list(components = components, prior = prior, class = class, levels = levels,
                 x = x, n = n, D = ncol(x), k = length(levels), loglik = loglik,
                 settings = settings, runtime = proc.time()[["elapsed"]] - started,
                 call = call),
            class = "lc_classifier")
}

# A class fitted on its own points needs them to span the space.
check_class_spans <- function(x, class, levels) {
  flat <- vapply(seq_along(levels), function(j) {
    affine_rank(x[as.integer(class) == j, , drop = FALSE]) < ncol(x)
  }, TRUE)
  if (any(flat)) {
    stop_arg("class", sprintf("has class %s whose points lie in a lower-dimensional subspace, ",
                              paste0("\"", levels[flat], "\"", collapse = ", ")),
             "so no density can be fitted to them alone; give a `weight_floor` to fit ",
             "every class on the whole sample")
  }
}

# Prior probabilities: the class proportions, or the user's (one per class,
# by name where named), scaled to sum to 1.
check_prior <- function(prior, levels, sizes) {
  if (is.null(prior)) return(stats::setNames(sizes / sum(sizes), levels))
  if (!is.numeric(prior) || !is.null(dim(prior)) || length(prior) != length(levels)) {
    stop_arg("prior", sprintf("must be NULL or a numeric vector with one value per class (%d)",
                              length(levels)))
  }
  if (anyNA(prior) || any(!is.finite(prior)) || any(prior <= 0)) {
    stop_arg("prior", "must be positive and finite")
  }
  if (!is.null(names(prior))) {
    if (!setequal(names(prior), levels)) {
      stop_arg("prior", "has names that are not the classes (",
               paste(levels, collapse = ", "), ")")
    }
    prior <- prior[levels]
  }
  stats::setNames(as.double(prior) / sum(prior), levels)
}
