# Ctrl-C during a long native fit: a child R process gets SIGINT while the
# driver iterates, and must end the fit promptly with R's interrupt.

# Starts `code` in a child Rscript (2 threads) without waiting; the child
# writes its process id to `pid_file` before it runs the code. Returns the
# files the parent reads.
start_child <- function(code) {
  dir <- tempfile("child")
  dir.create(dir)
  files <- list(script = file.path(dir, "run.R"), pid = file.path(dir, "pid"),
                log = file.path(dir, "log"), done = file.path(dir, "done"))
  writeLines(c(sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(files$pid)),
               code,
               sprintf("writeLines(result, %s)", deparse(files$done))), files$script)
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  system2(file.path(R.home("bin"), "Rscript"), shQuote(files$script),
          env = c(sprintf("R_LIBS=%s", shQuote(libs)), "OMP_NUM_THREADS=2"),
          stdout = files$log, stderr = files$log, wait = FALSE)
  files
}

wait_for <- function(path, seconds) {
  deadline <- Sys.time() + seconds
  while (!file.exists(path) && Sys.time() < deadline) Sys.sleep(0.1)
  file.exists(path)
}

test_that("SIGINT ends a long fit promptly and reaches the caller as an interrupt", {
  skip_on_os("windows")
  files <- start_child(c(
    "library(quimbrel)",
    "set.seed(1); x <- matrix(rnorm(4e4), 2e4, 2)",
    # decrease_tol and integral_tol this small keep the fit iterating for
    # minutes: only the interrupt ends it early.
    # The driver's progress records go to the log as they come.
    "result <- tryCatch(withCallingHandlers({",
    "  fit_logconcave(x, decrease_tol = 1e-300, integral_tol = 1e-300, max_iter = 1e6,",
    "                 verbose = 2)",
    "  'finished'",
    "}, quimbrel_progress = function(m) {",
    "  cat(m$event, '\\n', sep = '')",
    "  invokeRestart('muffleMessage')",
    "}), interrupt = function(e) 'interrupted')"))
  expect_true(wait_for(files$pid, 60))
  pid <- as.integer(readLines(files$pid))
  on.exit(tools::pskill(pid, tools::SIGKILL), add = TRUE)
  # Let the R side prepare the sample and the native fit start iterating.
  Sys.sleep(8)
  expect_false(file.exists(files$done))
  signalled <- Sys.time()
  tools::pskill(pid, tools::SIGINT)
  expect_true(wait_for(files$done, 30))
  expect_lt(as.numeric(difftime(Sys.time(), signalled, units = "secs")), 30)
  expect_equal(readLines(files$done), "interrupted")
  # The driver was iterating when it came, and returned without an ending
  # of its own ("end": it was not R code before or after the call).
  events <- readLines(files$log)
  expect_true("iteration" %in% events)
  expect_false("end" %in% events)
})

test_that("without an interrupt the fit returns as before and prints nothing", {
  set.seed(2)
  x <- matrix(rnorm(200), 100, 2)
  out <- capture.output(fit <- fit_logconcave(x, max_iter = 50), type = "output")
  expect_identical(out, character())
  expect_s3_class(fit, "logconcave")
})
