# The permutation two-sample test. Its statistic is the log-likelihood
# ratio of the two separate log-concave fits against the fit to the pooled
# sample; under H0 (one distribution) the pooled points are exchangeable,
# so the statistic of random splits of the pool into samples of the two
# sizes gives its null distribution. The pooled fit is the same for every
# split, so each permutation costs the two fits of its halves.

logconcave_test <- function(x, y, B = 199L, seed = NULL, threads = NULL, ...) {
  data_name <- paste(deparse1(substitute(x)), "and", deparse1(substitute(y)))
  x <- check_test_sample(x, "x")
  y <- check_test_sample(y, "y")
  if (ncol(x) != ncol(y)) {
    stop_arg("y", sprintf("must have as many columns as `x` (%d), not %d", ncol(x), ncol(y)))
  }
  B <- as.integer(check_scalar(B, "B", "a single whole number from 1 to 1e6",
                               function(v) v >= 1 && v <= 1e6 && v == round(v)))
  future_seed <- check_test_seed(seed)
  threads <- check_threads(threads)
  settings <- test_fit_settings(list(...), ncol(x))

  pooled <- rbind(x, y)
  nx <- nrow(x)
  ll_pooled <- fit_loglik(pooled, settings, threads)
  observed <- fit_loglik(x, settings, threads) + fit_loglik(y, settings, threads) - ll_pooled

  progress <- progressr::progressor(steps = B)
  split_loglik <- function(i) {
    idx <- sample.int(nrow(pooled))
    value <- tryCatch(
      fit_loglik(pooled[idx[seq_len(nx)], , drop = FALSE], settings, threads) +
        fit_loglik(pooled[idx[-seq_len(nx)], , drop = FALSE], settings, threads),
      error = function(e) conditionMessage(e))
    progress()
    value
  }
  splits <- future.apply::future_lapply(seq_len(B), split_loglik, future.seed = future_seed,
                                        future.packages = "quimbrel")
  failed <- !vapply(splits, is.numeric, logical(1))
  if (any(failed)) {
    stop(sprintf("the fit failed on %d of the B = %d permuted samples (first: %s); ",
                 sum(failed), B, splits[[which(failed)[1L]]]),
         "the pooled sample has too few distinct points for splits of these sizes",
         call. = FALSE)
  }
  permuted <- unlist(splits) - ll_pooled

  # Permuted statistics equal to the observed one up to rounding count as
  # at least as large, so near-ties never make the test liberal.
  tol <- 1e-9 * max(1, abs(ll_pooled))
  structure(list(
    statistic = c(LLR = observed),
    parameter = c(permutations = B),
    p.value = (1 + sum(permuted >= observed - tol)) / (B + 1),
    method = sprintf("Permutation test of equal distributions by log-concave fits (D = %d)",
                     ncol(x)),
    data.name = data_name,
    alternative = "the samples come from different distributions",
    permutations = permuted),
    class = "htest")
}

# Log-likelihood of the fit to sample z, with `threads` native threads
# (NULL: as many as the process may use where the fit runs: one in a
# worker of a parallel plan, which future limits to one core).
fit_loglik <- function(z, settings, threads) {
  if (is.null(threads)) threads <- future::availableCores()
  fit <- do.call(fit_logconcave, c(list(z), settings, threads = unname(threads)))
  as.numeric(logLik(fit))
}

# One sample for the test: a numeric matrix, data frame or vector that the
# fit accepts (enough distinct points spanning its dimensions). The fit's
# own check is reused and its message made to name the argument.
check_test_sample <- function(z, arg) {
  z <- as_sample_matrix(z, arg)
  tryCatch(prepare_sample(z, NULL), error = function(e) {
    stop(sub("^`x`", sprintf("`%s`", arg), conditionMessage(e)), call. = FALSE)
  })
  z
}

# NULL (the session's random stream, so set.seed() applies) or one whole
# number; either way future gives each permutation its own stream, the
# same on every plan.
check_test_seed <- function(seed) {
  if (is.null(seed)) return(TRUE)
  as.integer(check_scalar(seed, "seed", "NULL or a single whole number",
                          function(v) v == round(v) && abs(v) < 2^31))
}

# Fit settings for every fit of the test, passed on to fit_logconcave().
# The sample and its weights are the test's own, and the threads its own
# argument. Without a `rounds` setting, fits in two or more dimensions are
# the quick fit: its statistic follows the default fit's (correlation 0.99
# over permutations) at a tenth of the cost (bench/RESULTS.md, two-sample
# test). In one dimension the default fit is exact and as cheap.
test_fit_settings <- function(settings, D) {
  if (length(settings) && (is.null(names(settings)) || any(names(settings) == ""))) {
    stop_arg("...", "must be named fit settings of fit_logconcave()")
  }
  allowed <- setdiff(names(formals(fit_logconcave)), c("x", "weights", "threads"))
  bad <- setdiff(names(settings), allowed)
  if (length(bad)) {
    stop_arg("...", sprintf("has %s, which %s not a fit setting of fit_logconcave() (one of %s)",
                            paste0("`", bad, "`", collapse = ", "),
                            if (length(bad) == 1L) "is" else "are",
                            paste(allowed, collapse = ", ")))
  }
  if (anyDuplicated(names(settings))) stop_arg("...", "names a fit setting twice")
  if (D > 1L && is.null(settings$rounds)) settings$rounds <- 0L
  settings
}
