# Runs R code in a fresh child R process that sees the same libraries, with
# extra environment variables, and returns the value of `result`. With
# `seconds` > 0 the child is killed at that deadline, which is an error.
run_in_child <- function(code, env = character(), seconds = 0) {
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  on.exit(unlink(c(script, out)), add = TRUE)
  writeLines(c(code, sprintf("saveRDS(result, %s)", deparse(out))), script)
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  log <- system2(file.path(R.home("bin"), "Rscript"), shQuote(script),
                 env = c(sprintf("R_LIBS=%s", shQuote(libs)), env),
                 stdout = TRUE, stderr = TRUE, timeout = seconds)
  status <- attr(log, "status")
  if (!is.null(status) && status != 0) {
    stop("child R process failed:\n", paste(log, collapse = "\n"))
  }
  readRDS(out)
}
