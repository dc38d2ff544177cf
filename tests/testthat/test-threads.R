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

test_that("fits are bit-identical while the team size changes from region to region", {
  # set_team_cycle(k) runs every region the policy would time on 1, 2, ...,
  # k threads in turn, whatever the machine's load.
  samples <- list(faithful = list(x = faithful, rounds = 4L),
                  `normal 1500 x 2` = list(x = local({ set.seed(3); matrix(rnorm(3000), ncol = 2) }),
                                           rounds = 0L),
                  `normal 300 x 3` = list(x = local({ set.seed(4); matrix(rnorm(900), ncol = 3) }),
                                          rounds = 0L),
                  # The exact steps: masses on blocking threads, hulls built ahead.
                  `normal 200 x 3, steps` = list(
                    x = local({ set.seed(6); matrix(rnorm(600), ncol = 3) }), rounds = 4L),
                  # Repeated rows to merge, and enough rows for the hull's filter.
                  `normal 8000 x 2, rounded` = list(
                    x = local({ set.seed(5); round(matrix(rnorm(16000), ncol = 2), 2) }),
                    rounds = 0L))
  keep <- function(f) list(planes = f$planes, triangulation = f$triangulation,
                           mean_loglik = f$mean_loglik)
  for (name in names(samples)) {
    s <- samples[[name]]
    one <- keep(fit_logconcave(s$x, rounds = s$rounds, threads = 1))
    old <- quimbrel:::set_team_cycle(7L)
    cycled <- tryCatch(keep(fit_logconcave(s$x, rounds = s$rounds)),
                       finally = quimbrel:::set_team_cycle(old))
    expect_identical(cycled, one, label = sprintf("%s, teams of 1 to 7 threads", name))
  }
})

test_that("the smoothed density, moments and marginals are bit-identical whatever the team", {
  set.seed(4)
  fit <- fit_logconcave(matrix(rnorm(900), ncol = 3), rounds = 0, threads = 2)
  z <- matrix(rnorm(300), ncol = 3)
  summaries <- function() {
    s <- smooth_logconcave(fit)
    list(smoothed = predict(s, z, log = TRUE), mean = mean_logconcave(fit),
         cov = cov_logconcave(fit), marginal = marginal(fit, dims = 1:2, ngrid = 20)$density)
  }
  old <- quimbrel:::set_thread_cap(1L)
  one <- tryCatch(summaries(), finally = quimbrel:::set_thread_cap(old))
  old <- quimbrel:::set_team_cycle(7L)
  cycled <- tryCatch(summaries(), finally = quimbrel:::set_team_cycle(old))
  expect_identical(cycled, one)
})
