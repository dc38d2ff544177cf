# Runs the testthat suite against the installed package and ends with a
# one-line count; fails when any expectation fails or errors. Like
# tests/testthat.R, it runs with at most two OpenMP threads: the runtime
# reads OMP_NUM_THREADS when R starts, so without a setting of two or fewer
# the script reruns itself in a child R that has one.
threads <- suppressWarnings(as.integer(Sys.getenv("OMP_NUM_THREADS")))
if (is.na(threads) || threads > 2L) {
  Sys.setenv(OMP_NUM_THREADS = "2",
             R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  quit(save = "no", status = system2(file.path(R.home("bin"), "Rscript"),
                                     "tools/run-r-tests.R"))
}

library(testthat)
results <- as.data.frame(test_dir("tests/testthat", package = "quimbrel",
                                  load_package = "installed",
                                  reporter = SummaryReporter$new(show_praise = FALSE),
                                  stop_on_failure = FALSE))
failed <- sum(results$failed) + sum(results$error)
passed <- sum(results$passed)
skipped <- sum(results$skipped)
cat(sprintf("testthat: %d passed, %d failed, %d skipped\n", passed, failed, skipped))
if (failed > 0) quit(status = 1)
