# Identical input and settings give a bit-identical fit in every run and with
# every team size: the library adds its partial sums in a fixed order.
# This file is about threads, so its child processes use up to 7.

test_that("fits are bit-identical across runs and thread counts", {
  code <- c(
    "fits <- function(x) lapply(1:2, function(run) {",
    "  fit <- quimbrel::fit_logconcave(x)",
    "  list(planes = fit$planes, triangulation = fit$triangulation,",
    "       mean_loglik = fit$mean_loglik)",
    "})",
    "set.seed(3); x2 <- matrix(rnorm(1500 * 2), ncol = 2)",
    "set.seed(4); x3 <- matrix(rnorm(600 * 3), ncol = 3)",
    "result <- list(d2 = fits(x2), d3 = fits(x3))")
  runs <- lapply(c(1L, 2L, 7L), function(threads) {
    run_in_child(code, env = sprintf("OMP_NUM_THREADS=%d", threads))
  })
  want <- runs[[1]]
  for (threads in seq_along(runs)) {
    for (sample in c("d2", "d3")) {
      for (run in 1:2) {
        got <- runs[[threads]][[sample]][[run]]
        label <- sprintf("%s, %d threads, run %d", sample, c(1L, 2L, 7L)[threads], run)
        expect_identical(got$planes, want[[sample]][[1]]$planes, label = label)
        expect_identical(got$triangulation, want[[sample]][[1]]$triangulation, label = label)
        expect_identical(got$mean_loglik, want[[sample]][[1]]$mean_loglik, label = label)
      }
    }
  }
})

test_that("OMP_DYNAMIC set by the user changes the time, not the fit", {
  code <- c("set.seed(5); x <- matrix(rnorm(1500 * 2), ncol = 2)",
            "fit <- quimbrel::fit_logconcave(x)",
            "result <- list(planes = fit$planes, mean_loglik = fit$mean_loglik)")
  one <- run_in_child(code, env = "OMP_NUM_THREADS=1")
  dynamic <- run_in_child(code, env = c("OMP_NUM_THREADS=2", "OMP_DYNAMIC=false"))
  expect_identical(dynamic, one)
})
