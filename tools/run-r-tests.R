# Runs the testthat suite against the installed package and ends with a
# one-line count; fails when any expectation fails or errors.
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
