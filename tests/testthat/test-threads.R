test_that("`threads` refuses what is not a positive whole number", {
  bad <- list(0, -1, 1.5, NA, "2", c(1, 2), Inf)
  for (value in bad) {
    expect_error(fit_logconcave(faithful, threads = value),
                 "`threads` must be NULL or a single positive whole number", fixed = TRUE,
                 info = deparse(value))
  }
})

test_that("a fit gives the same result whatever `threads` caps the team at", {
  fits <- lapply(list(NULL, 1, 2), function(k) fit_logconcave(faithful, rounds = 0, threads = k))
  for (f in fits[-1]) {
    expect_identical(f$planes, fits[[1]]$planes)
    expect_identical(f$triangulation$heights, fits[[1]]$triangulation$heights)
    expect_identical(f$mean_loglik, fits[[1]]$mean_loglik)
  }
  # The cap lasts for the call only, also when the call fails.
  expect_identical(quimbrel:::set_thread_cap(NULL), 0L)
  expect_error(fit_logconcave(faithful, threads = 2, gamma = -1))
  expect_identical(quimbrel:::set_thread_cap(NULL), 0L)
})

test_that("fits in processes forked after a threaded fit finish (one thread each)", {
  skip_on_os("windows")
  # The parent's team has run (kernel density and the objective) before the
  # fork; a child that started a team of its own would wait for ever.
  code <- c("library(quimbrel)",
            "f <- fit_logconcave(faithful)",
            "r <- parallel::mclapply(1:2, function(i) fit_logconcave(faithful)$mean_loglik,",
            "                        mc.cores = 2)",
            "result <- c(f$mean_loglik, unlist(r))")
  out <- suppressWarnings(run_in_child(code, env = "OMP_NUM_THREADS=2", timeout = 60))
  expect_identical(out[2:3], rep(out[1], 2))
})
