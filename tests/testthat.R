# The suite runs with at most two OpenMP threads, as a CRAN check machine
# allows; only tests about threads start child processes with other counts.
# OpenMP reads OMP_NUM_THREADS once, when R starts, so without a setting of
# two or fewer the suite reruns in a child R that has one (child processes
# of the tests inherit it).
threads <- suppressWarnings(as.integer(Sys.getenv("OMP_NUM_THREADS")))
if (is.na(threads) || threads > 2L) {
  Sys.setenv(OMP_NUM_THREADS = "2",
             R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  status <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", "testthat.R"))
  quit(save = "no", status = status)
}

library(testthat)
library(quimbrel)

test_check("quimbrel")
