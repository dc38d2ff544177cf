# Log-concave mixtures by EM and classifiers: the EM's log-likelihood
# trace, k = 1 against the single fit, known classes recovered, the
# methods, and the argument checks.

# Two skewed (gamma) clusters, far apart, 40 points each.
separated <- local({
  set.seed(11)
  truth <- rep(1:2, each = 40)
  x <- cbind(a = rgamma(80, 2), b = rgamma(80, 3))
  x[truth == 2, ] <- 15 - x[truth == 2, ]
  list(x = x, truth = truth)
})

# Two overlapping clusters: EM takes several steps.
overlapping <- local({
  set.seed(12)
  truth <- rep(1:2, c(50, 40))
  x <- cbind(a = rgamma(90, 2), b = rgamma(90, 2))
  x[truth == 2, ] <- 6 - x[truth == 2, ]
  x
})

# The quick fit throughout keeps the file fast; the full fit's rounds are
# exercised by the k = 1 case.
quick <- list(rounds = 0L)

same_partition <- function(a, b) {
  length(unique(paste(a, b))) == length(unique(a)) && length(unique(a)) == length(unique(b))
}

test_that("EM never lowers the log-likelihood and reports the mixture's own", {
  # The quick fit's M steps (one optimizer run each) and the default ones
  # (exact steps from the previous heights).
  for (control in list(quick, list())) {
    m <- fit_lc_mixture(overlapping, 2, progress = FALSE, control = control)
    label <- paste("rounds", if (length(control)) control$rounds else "default")
    expect_gt(length(m$trace), 2L)
    expect_true(all(diff(m$trace) >= 0), label = label)
    expect_identical(m$loglik, m$trace[length(m$trace)])
    expect_true(m$converged, label = label)
    # The log-likelihood from the components' log-densities, computed
    # anew. With the quick fit every component is positive at every sample
    # point (finite log-density: the floored hull vertices' densities may
    # underflow); the exact steps' components keep their own supports, so
    # a point may lie outside some, but never outside all, and a component
    # that is zero at a point gives it posterior zero.
    lf <- vapply(m$components, function(fit) predict(fit, overlapping, log = TRUE), numeric(90))
    if (length(control)) expect_true(all(is.finite(lf)), label = label)
    expect_true(all(rowSums(is.finite(lf)) >= 1L), label = label)
    expect_true(all(m$posterior[!is.finite(lf)] == 0), label = label)
    lp <- sweep(lf, 2L, log(m$proportions), "+")
    top <- apply(lp, 1L, max)
    expect_equal(m$loglik, sum(top + log(rowSums(exp(lp - top)))), tolerance = 1e-12)
    expect_equal(as.numeric(logLik(m)), m$loglik)
    expect_equal(nobs(m), 90L)
    expect_equal(rowSums(m$posterior), rep(1, 90))
    expect_true(all(vapply(m$components, inherits, TRUE, "logconcave")))
  }
  # The default floor and own supports of the exact steps' M steps end at
  # the unfloored EM: LogConcDEAD 1.6.12 EMmixlcd() from the same Gaussian
  # start ends at -280.775662 (15 iterations); the 1e-4 floor throughout
  # ends at -281.08, the sample's hull for every component at -280.7794.
  expect_gt(m$loglik, -280.775662 - 0.002)
})

test_that("M steps that end at their first small step reach the exact estimate when chained", {
  # Fixed weights: M steps from a Gaussian's heights, each ending at its
  # first small step and the next starting from it, against a cold search
  # from flat heights and a certifying search from where they end.
  q <- asNamespace("quimbrel")
  mf <- q$mixture_frame(overlapping)
  gauss <- q$gaussian_log_densities(overlapping, rep(1:2, c(50, 40)), 2L)
  p <- rowsum(q$posteriors(gauss, c(5, 4) / 9), mf$rows, reorder = TRUE)[, 2]
  previous <- list(heights = gauss[mf$first, 2] - mf$frame$log_det)
  settings <- q$component_settings(list(), 2L)
  steps <- integer()
  heights <- list()
  for (i in 1:7) {
    # Capped at 3 steps: capped at 4 the chain settles 9e-7 short.
    previous <- q$warm_fit(mf, p, previous, list(control = list(), components = settings),
                           fresh = TRUE, floor = 1e-8, patience = 1L, max_steps = 3L)
    steps[i] <- previous$iterations
    heights[[i]] <- previous$heights
  }
  keep <- p >= 1e-8
  keep[mf$hull] <- TRUE
  w <- q$component_weights(p[keep], 1e-8)
  w <- w / sum(w)
  mean_loglik <- function(y) sum(w * q$normalized_triangulation(mf$z[keep, ], y)$heights)
  chained <- sum(w * previous$heights[keep])
  expect_gte(chained, mean_loglik(q$tent_mle(mf$z[keep, ], w, rep(0, sum(keep)))$heights) - 1e-9)
  certified <- q$tent_mle(mf$z[keep, ], w, previous$heights[keep])
  expect_true(certified$converged)
  expect_lte(mean_loglik(certified$heights), chained + 1e-9)
  # The chain settles within four M steps (where exactly moves with the
  # steps' rounding); from there each takes one step.
  expect_identical(steps[5:7], rep(1L, 3))
  # A search that takes no step keeps the previous fit, not its start
  # heights (those moved by the rescaled depths).
  expect_true(previous$kept)
  expect_identical(heights[[7]], heights[[5]])
})

test_that("an M step normalises on the exact steps' last triangulation", {
  # Against the upper hull built anew: the same tent (flat parts may be
  # cut differently), so the same normalised heights and integral shift.
  q <- asNamespace("quimbrel")
  mf <- q$mixture_frame(overlapping)
  w <- rep(1 / nrow(mf$z), nrow(mf$z))
  start <- q$gaussian_log_densities(overlapping, rep(1L, 90), 1L)[mf$first, 1]
  for (steps in c(1L, 3L, 40L)) {
    found <- q$tent_mle(mf$z, w, start, utils::modifyList(q$tent_mle_settings,
                                                         list(max_iter = steps)))
    expect_true(is.matrix(found$simplices), label = paste(steps, "steps"))
    given <- q$normalized_triangulation(mf$z, found$heights, simplices = found$simplices)
    built <- q$normalized_triangulation(mf$z, found$heights)
    expect_equal(given$heights, built$heights, tolerance = 1e-12, label = paste(steps, "steps"))
    expect_equal(given$shift, built$shift, tolerance = 1e-12, label = paste(steps, "steps"))
  }
})

test_that("the over-relaxed quick phase ends where plain EM ends", {
  relaxed <- fit_lc_mixture(overlapping, 2, progress = FALSE)
  relax <- quimbrel:::em_relax
  on.exit(assignInNamespace("em_relax", relax, "quimbrel"), add = TRUE)
  assignInNamespace("em_relax", 0, "quimbrel")
  plain <- fit_lc_mixture(overlapping, 2, progress = FALSE)
  expect_true(all(diff(relaxed$trace) >= 0))
  expect_equal(relaxed$loglik, plain$loglik, tolerance = 1e-5)
  expect_identical(relaxed$classification, plain$classification)
})

test_that("the quick phase ends early only where its gains fall geometrically", {
  # Gains halving: the next one is half the last, against the bound.
  ends <- asNamespace("quimbrel")$quick_phase_ends
  cases <- list(list(c(4, 2, 1), 0.5, TRUE), list(c(4, 2, 1), 0.49, FALSE),
                list(c(Inf, 2, 1), 0.5, FALSE), list(c(1, 2, 1), 0.5, FALSE),
                list(c(2, 1), 0.5, FALSE), list(c(8, 4, 2, 1), 0.5, TRUE))
  for (case in cases) {
    expect_identical(ends(case[[1]], case[[2]]), case[[3]],
                     label = paste(paste(case[[1]], collapse = ", "), "bound", case[[2]]))
  }
  # Ending the quick phase so changes the M steps the full phase starts
  # from, not its end: faithful's EM ends within 1e-3 of the EM without
  # the rule, both above LogConcDEAD 1.6.12 EMmixlcd()'s -1062.583665 from
  # the same start (bench/mixture.R).
  x <- as.matrix(datasets::faithful)
  init <- stats::cutree(stats::hclust(stats::dist(scale(x)), "ward.D2"), 2)
  early <- fit_lc_mixture(x, 2, init = init, progress = FALSE)
  falls <- quimbrel:::em_falling_gains
  on.exit(assignInNamespace("em_falling_gains", falls, "quimbrel"), add = TRUE)
  assignInNamespace("em_falling_gains", 0L, "quimbrel")
  late <- fit_lc_mixture(x, 2, init = init, progress = FALSE)
  expect_true(all(diff(early$trace) >= 0))
  expect_lte(sum(early$phases == "quick"), sum(late$phases == "quick"))
  expect_equal(early$loglik, late$loglik, tolerance = 1e-3 / 1062)
  expect_gt(early$loglik, -1062.583665)
  expect_identical(early$classification, late$classification)
})

test_that("progress comes as messages and can be silenced", {
  expect_message(fit_lc_mixture(separated$x, 2, max_iter = 1L, control = quick), "EM iteration 1") |>
    expect_warning("max_iter = 1")
  expect_silent(suppressWarnings(fit_lc_mixture(separated$x, 2, max_iter = 1L, progress = FALSE, control = quick)))
})

test_that("a mixture with one component is the single fit", {
  m <- fit_lc_mixture(separated$x, 1, progress = FALSE)
  single <- fit_logconcave(separated$x)
  expect_identical(m$components[[1]]$triangulation$heights, single$triangulation$heights)
  expect_equal(m$loglik, as.numeric(logLik(single)), tolerance = 1e-12)
  expect_identical(unname(m$proportions), 1)
})

test_that("well-separated components give their classes back", {
  # A given start a quarter wrong: EM moves the points to their component.
  given <- separated$truth
  given[c(1:10, 41:50)] <- 3L - given[c(1:10, 41:50)]
  for (init in list("hclust", "kmeans", given)) {
    set.seed(3)
    m <- fit_lc_mixture(separated$x, 2, init = init, progress = FALSE, control = quick)
    expect_true(same_partition(m$classification, separated$truth), label = format(init)[1])
  }
  set.seed(4)
  several <- fit_lc_mixture(separated$x, 2, init = "kmeans", starts = 3, progress = FALSE, control = quick)
  expect_length(several$start_logliks, 3L)
  expect_identical(several$loglik, max(several$start_logliks))
  expect_true(same_partition(several$classification, separated$truth))
})

test_that("the classifier recovers separated classes, also beyond the sample's hull", {
  labels <- c("left", "right")[separated$truth]
  cl <- fit_lc_classifier(separated$x, labels, progress = FALSE, control = quick)
  expect_identical(as.character(predict(cl)), labels)
  expect_equal(unname(cl$prior), c(0.5, 0.5))
  # Columns by name; the last three points lie outside the sample's hull
  # (beyond each class, and one with an infinite coordinate).
  new <- data.frame(b = c(3, 12, 100, -50, Inf), a = c(2, 13, 100, -50, 1))
  expect_identical(as.character(predict(cl, new)), c("left", "right", "right", "left", NA))
  p <- predict(cl, new, type = "posterior")
  expect_equal(dim(p), c(5L, 2L))
  expect_equal(rowSums(p[1:4, ]), rep(1, 4))
  expect_true(all(is.na(p[5, ])))
  expect_identical(predict(cl, new, type = "density")[3:5], c(0, 0, 0))
  # Beyond the hull every density is zero; a point there takes the
  # posterior of the nearest sample point in the sample's Mahalanobis
  # distance (overlapping classes, so the posteriors are not all 0 or 1).
  mixed <- fit_lc_classifier(overlapping, rep(1:2, c(50, 40)), progress = FALSE, control = quick)
  far <- rbind(c(a = 20, b = -5), c(a = -4, b = 1), c(a = 3, b = 15))
  expect_identical(predict(mixed, far, type = "density"), c(0, 0, 0))
  nearest <- apply(far, 1L, function(q) which.min(mahalanobis(overlapping, q, cov(overlapping))))
  expect_equal(predict(mixed, far, type = "posterior"),
               predict(mixed, overlapping[nearest, ], type = "posterior"))
  # Priors move the boundary where the classes' hulls overlap: a point
  # between the classes goes to the class given almost all the prior.
  mid <- c(a = 3, b = 3)
  for (favoured in 1:2) {
    prior <- replace(c(1e-12, 1e-12), favoured, 1)
    tilted <- fit_lc_classifier(overlapping, rep(1:2, c(50, 40)), prior = prior,
                                progress = FALSE, control = quick)
    expect_identical(as.character(predict(tilted, mid)), as.character(favoured))
  }
  expect_equal(as.numeric(logLik(cl)),
               sum(log(predict(cl$components$left, separated$x[labels == "left", ]))) +
                 sum(log(predict(cl$components$right, separated$x[labels == "right", ]))))
})

test_that("a class's density is the fit of its own points, or with a weight floor of the whole sample", {
  labels <- rep(1:2, c(50, 40))
  own <- fit_lc_classifier(overlapping, labels, progress = FALSE, control = quick)
  alone <- fit_logconcave(overlapping[labels == 2, ], rounds = 0L)
  expect_equal(predict(own$components[["2"]], overlapping, log = TRUE),
               predict(alone, overlapping, log = TRUE))
  # Outside a class's own hull its density is zero, so a point inside the
  # other class's hull alone belongs to that class whatever the priors.
  only_first <- which(predict(own$components[["2"]], overlapping) == 0)
  expect_gt(length(only_first), 0L)
  p <- predict(own, overlapping[only_first, ], type = "posterior")
  expect_equal(unname(p[, 1]), rep(1, length(only_first)))
  # With a floor every class has the whole sample's hull.
  floored <- fit_lc_classifier(overlapping, labels, weight_floor = 1e-4, progress = FALSE,
                               control = quick)
  expect_true(all(predict(floored$components[["2"]], overlapping) > 0))
  expect_equal(floored$components[["2"]]$n, nrow(overlapping))
})

test_that("the methods print, summarise, simulate and plot", {
  m <- fit_lc_mixture(separated$x, 2, progress = FALSE, control = quick)
  expect_output(print(m), "Log-concave mixture: 2 components")
  expect_output(print(summary(m)), "EM iterations")
  d1 <- simulate(m, 50, seed = 9)
  expect_identical(simulate(m, 50, seed = 9), d1)
  expect_named(d1, c("a", "b", "component"))
  expect_true(all(predict(m, d1, type = "density") > 0))
  set.seed(1)
  before <- runif(1)
  set.seed(1)
  simulate(m, 5, seed = 2)
  expect_identical(runif(1), before)
  cl <- fit_lc_classifier(separated$x, separated$truth, progress = FALSE, control = quick)
  expect_s3_class(simulate(cl, 10, seed = 1)$class, "factor")
  expect_output(print(summary(cl)), "prior")
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(m))
  expect_invisible(plot(cl, prob = 0.9))
  set.seed(5)
  x3 <- rbind(matrix(rgamma(60, 2), ncol = 3), 12 - matrix(rgamma(60, 2), ncol = 3))
  expect_invisible(plot(fit_lc_mixture(x3, 2, progress = FALSE, control = quick)))
})

test_that("the mixture is the same with 1 and 2 threads", {
  code <- c("library(quimbrel)", "set.seed(12)",
            "x <- cbind(rgamma(90, 2), rgamma(90, 2)); x[51:90, ] <- 6 - x[51:90, ]",
            "m <- fit_lc_mixture(x, 2, progress = FALSE, control = list(rounds = 0L))",
            "result <- list(trace = m$trace, heights = lapply(m$components, function(f) f$triangulation$heights))")
  one <- run_in_child(code, env = "OMP_NUM_THREADS=1")
  two <- run_in_child(code, env = "OMP_NUM_THREADS=2")
  expect_identical(one, two)
  by_argument <- lapply(1:2, function(threads) {
    fit_lc_mixture(overlapping, 2, threads = threads, progress = FALSE, control = quick)$trace
  })
  expect_identical(by_argument[[1]], by_argument[[2]])
  # The default M steps: exact steps, own supports in the full phase.
  exact <- lapply(1:2, function(threads) {
    m <- fit_lc_mixture(overlapping, 2, threads = threads, progress = FALSE)
    list(m$trace, lapply(m$components, function(f) f$triangulation$heights))
  })
  expect_identical(exact[[1]], exact[[2]])
})

test_that("bad arguments stop with a message naming the argument", {
  x <- separated$x
  cases <- list(
    list(quote(fit_lc_mixture(letters)), "`x` must be a numeric"),
    list(quote(fit_lc_mixture(x, k = 0)), "`k` must be a single whole number"),
    list(quote(fit_lc_mixture(x, k = 2.5)), "`k` must be a single whole number"),
    list(quote(fit_lc_mixture(x, k = 30)), "`k` is too large"),
    list(quote(fit_lc_mixture(x, init = "ward")), "`init` must be \"hclust\", \"kmeans\""),
    list(quote(fit_lc_mixture(x, init = rep(1:2, 10))), "`init` must be .*length 80"),
    list(quote(fit_lc_mixture(x, init = rep(1:3, length.out = 80))), "`init` has 3 distinct classes"),
    list(quote(fit_lc_mixture(x, init = c(NA, rep(1:2, length.out = 79)))), "`init` must not contain NA"),
    list(quote(fit_lc_mixture(x, starts = 2)), "`starts` must be 1 with init = \"hclust\""),
    list(quote(fit_lc_mixture(x, init = rep(1:2, 40), starts = 2)), "`starts` must be 1 when"),
    list(quote(fit_lc_mixture(x, starts = 0)), "`starts` must be a single whole number"),
    list(quote(fit_lc_mixture(x, tol = -1)), "`tol` must be a single positive"),
    list(quote(fit_lc_mixture(x, max_iter = 0)), "`max_iter` must be a single whole number"),
    list(quote(fit_lc_mixture(x, quick = NA)), "`quick` must be TRUE or FALSE"),
    list(quote(fit_lc_mixture(x, weight_floor = 0)), "`weight_floor` must be a single number in"),
    list(quote(fit_lc_mixture(x, weight_floor = 0.5)), "`weight_floor` must be a single number in"),
    list(quote(fit_lc_mixture(x, threads = 0)), "`threads` must be NULL or a single"),
    list(quote(fit_lc_mixture(x, progress = "yes")), "`progress` must be TRUE or FALSE"),
    list(quote(fit_lc_mixture(x, control = list(weights = 1))), "`control` has entries .*: weights"),
    list(quote(fit_lc_mixture(x, control = list(1))), "`control` must be a named list"),
    list(quote(fit_lc_classifier(x)), "`class` must be a vector"),
    list(quote(fit_lc_classifier(x, rep(1:2, 10))), "`class` must have one label per point"),
    list(quote(fit_lc_classifier(x, rep(1, 80))), "`class` must have at least 2"),
    list(quote(fit_lc_classifier(x, c(NA, rep(1:2, length.out = 79)))), "`class` must not contain NA"),
    list(quote(fit_lc_classifier(x, c(1, 1, rep(2, 78)))), "`class` has too few points in class \"1\""),
    list(quote(fit_lc_classifier(x, separated$truth, prior = c(1, 2, 3))), "`prior` must be NULL or"),
    list(quote(fit_lc_classifier(x, separated$truth, prior = c(0, 1))), "`prior` must be positive"),
    list(quote(fit_lc_classifier(x, separated$truth, prior = c(a = 1, b = 1))), "`prior` has names"),
    list(quote(fit_lc_classifier(x, separated$truth, weight_floor = -1)), "`weight_floor` must be"),
    list(quote(fit_lc_classifier(rbind(x, cbind(a = 1:3, b = 1:3)), c(separated$truth, 3, 3, 3))),
         "`class` has class \"3\" whose points lie in a lower-dimensional subspace")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  m <- fit_lc_mixture(x, 2, progress = FALSE, control = quick)
  expect_error(predict(m, x, type = "classes"), "should be one of")
  expect_error(predict(m, x[, 1, drop = FALSE]), "`newdata` lacks the column \"b\"")
  expect_error(predict(m, x, log = NA), "`log` must be TRUE or FALSE")
  expect_error(simulate(m, -1), "`nsim` must be")
  expect_error(plot(m, prob = 2), "`prob` must be probabilities")
  expect_error(plot(m, col = "red"), "`col` must give one colour per component")
})
