test_that("print, summary and logLik report the fit", {
  fit <- fit_logconcave(faithful)
  out <- capture.output(print(fit))
  expect_match(out[1], "n = 272 points in D = 2 dimensions")
  s <- summary(fit)
  expect_s3_class(s, "summary.logconcave")
  expect_equal(s$integral_after, 1, tolerance = 1e-8)
  expect_equal(s$integral_before, fit$integral_before)
  expect_equal(s$loglik, 272 * fit$mean_loglik)
  text <- capture.output(print(s))
  for (label in c("points (distinct):", "hyperplanes:", "simplices (affine pieces):",
                  "log-likelihood:", "integral before normalisation:",
                  "integral after normalisation:", "iterations:", "converged:", "run time:")) {
    expect_true(any(startsWith(text, label)), info = label)
  }
  ll <- logLik(fit)
  expect_s3_class(ll, "logLik")
  expect_equal(attr(ll, "nobs"), 272L)
  expect_equal(nobs(fit), 272L)
  expect_equal(s$pieces, nrow(coef(fit)))
  # Weighted: n times the weighted mean.
  wfit <- fit_logconcave(faithful, weights = rep(1:2, 136))
  expect_equal(as.numeric(logLik(wfit)), 272 * sum(wfit$weights * predict(wfit, wfit$x, log = TRUE)))
})

test_that("the pieces counted as degrees of freedom are the distinct affine pieces", {
  # In 1-D the pieces are the intervals between sample points; consecutive
  # intervals with equal slopes are one piece. Counted here from the
  # heights alone, with slopes equal to 1e-10 (more pieces) and to 1e-4
  # (fewer pieces) of the height range per unit; the count lies between.
  set.seed(8)
  fit <- fit_logconcave(rnorm(300))
  o <- order(fit$x[, 1])
  slopes <- diff(fit$triangulation$heights[o]) / diff(fit$x[o, 1])
  unit <- diff(range(fit$triangulation$heights)) / diff(range(fit$x))
  changes <- function(tol) 1L + sum(abs(diff(slopes)) > tol * unit)
  expect_gte(nrow(coef(fit)), changes(1e-4))
  expect_lte(nrow(coef(fit)), changes(1e-10))
  expect_lt(changes(1e-4), changes(1e-10) + 1)
  # Each piece reproduces the log-density where it is the smallest.
  pieces <- coef(fit)
  g <- seq(min(fit$x), max(fit$x), length.out = 101)
  expect_equal(apply(-(outer(g, pieces[, 1]) + rep(pieces[, 2], each = 101)), 1, min),
               predict(fit, g, log = TRUE), tolerance = 1e-6)
  # Two points: one affine piece.
  expect_equal(nrow(coef(fit_logconcave(c(0, 1)))), 1L)
})

test_that("logLik has no degrees of freedom, so AIC and BIC are NA rather than misleading", {
  # The affine pieces (830 for these 600 points) are no parameter count.
  set.seed(1)
  fit <- fit_logconcave(matrix(rnorm(1200), 600, 2))
  ll <- logLik(fit)
  expect_identical(attr(ll, "df"), NA_integer_)
  expect_gt(nrow(coef(fit)), nobs(fit))
  expect_equal(capture.output(print(ll)), sprintf("'log Lik.' %s (df=NA)", format(as.numeric(ll))))
  expect_identical(AIC(fit), NA_real_)
  expect_identical(BIC(fit), NA_real_)
  other <- fit
  table <- AIC(fit, other)
  expect_true(all(is.na(table$df)))
  expect_true(all(is.na(table$AIC)))
})

test_that("print and summary say whether the optimizer converged", {
  # The grid fit alone: faithful's default fit takes the exact steps only,
  # with no optimizer's ending to report.
  fit <- fit_logconcave(faithful, rounds = 0)
  yes <- fit
  yes$converged <- TRUE
  no <- fit
  no$converged <- FALSE
  no$settings$max_iter <- 5L
  expect_match(capture.output(print(yes)), "optimizer converged after", all = FALSE)
  expect_match(capture.output(print(no)), "did NOT converge: stopped at max_iter = 5", all = FALSE)
  expect_match(capture.output(print(summary(no))), "converged: +NO \\(stopped at max_iter\\)", all = FALSE)
  # The optimizer's stop reason and the start it kept, where the fit records them.
  stalled <- no
  stalled$status <- "stalled"
  stalled$start_used <- "gaussian"
  stalled$iterations <- 40L
  expect_match(capture.output(print(stalled)), "did NOT converge: it stalled after 40 iterations",
               all = FALSE)
  text <- capture.output(print(summary(stalled)))
  for (line in c("converged: +NO \\(stalled\\)", "stop reason: +stalled", "start used: +gaussian")) {
    expect_match(text, line, all = FALSE, info = line)
  }
  expect_match(capture.output(print(summary(fit))), "stop reason: +converged", all = FALSE)
  saved_before <- no
  saved_before$status <- NULL
  saved_before$start_used <- NULL
  expect_false(any(grepl("stop reason|start used", capture.output(print(summary(saved_before))))))
  fit$converged <- NULL
  expect_match(capture.output(print(fit)), "convergence not recorded", all = FALSE)
})

test_that("the divided differences of exp match closed forms and stay accurate for close values", {
  dd <- quimbrel:::exp_divided_differences
  # Two values: (e^b - e^a) / (b - a); equal values: e^a / D!.
  expect_equal(dd(rbind(c(0, 2), c(-1, -1 + 1e-9))),
               c((exp(2) - 1) / 2, exp(-1 + 0.5e-9)), tolerance = 1e-14)
  expect_equal(dd(matrix(c(-3, -3, -3, -3), 1)), exp(-3) / 6, tolerance = 1e-14)
  # Three values, against the explicit formula sum_j e^y_j / prod_{k != j}(y_j - y_k).
  y <- rbind(c(-2, 0.5, 1.7), c(0.1, 0.3, -0.4), c(-5, -5.01, -5.3))
  explicit <- apply(y, 1, function(v) {
    sum(vapply(1:3, function(j) exp(v[j]) / prod(v[j] - v[-j]), 0))
  })
  expect_equal(dd(y), explicit, tolerance = 1e-9)
  # Close but distinct values: the series, against high-order Taylor in the
  # spread: exp[t, t + e, t + 2e] = e^t (1/2 + e/2 + 7 e^2 / 24 + ...).
  e <- 1e-6
  expect_equal(dd(matrix(c(0, e, 2 * e), 1)), 0.5 + e / 2 + 7 * e^2 / 24, tolerance = 1e-13)
})
