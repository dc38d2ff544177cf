# Settings far from the defaults: a warning where the fit loses accuracy
# (outside the gamma range measured in bench/settings_range.R), none where
# the exact estimate replaces the grid fit's result.

test_that("gamma outside the measured range warns unless the exact estimate is computed", {
  far <- "`gamma` = %s is outside 10 to 1e+06, the range in which fits were measured"
  warned <- list(
    list(quote(fit_logconcave(faithful, gamma = 1e9, rounds = 0)), "1e+09"),
    list(quote(fit_logconcave(faithful, gamma = 1, rounds = 0)), "1"),
    list(quote(fit_logconcave(trees, gamma = 1e7, rounds = 0)), "1e+07")
  )
  for (case in warned) {
    expect_warning(eval(case[[1]]), sprintf(far, case[[2]]), fixed = TRUE,
                   info = deparse(case[[1]]))
  }
  # The exact steps (trees: 31 points in 3-D) and the exact 1-D estimate
  # do not depend on gamma; inside the range nothing is said.
  quiet <- list(quote(fit_logconcave(trees, gamma = 1e9)),
                quote(fit_logconcave(faithful$eruptions, gamma = 1e-3)),
                quote(fit_logconcave(faithful, gamma = 1e5, rounds = 0)))
  for (call in quiet) expect_no_warning(eval(call), message = "gamma")
})
