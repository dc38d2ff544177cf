test_that("exactly the six .C routines are registered, with their argument counts", {
  routines <- getDLLRegisteredRoutines("quimbrel")
  # Beside them, the package's own .Call entry points.
  calls <- vapply(routines$.Call, function(r) r$numParameters, integer(1))
  mine <- c(quimbrel_fit = 14L, quimbrel_init_fit = 7L, quimbrel_smooth_max = 3L,
            quimbrel_exp_dd_parts = 1L, quimbrel_exp_moments = 3L,
            hostSetThreadCap = 1L, hostSetTeamCycleCall = 1L,
            quimbrel_density_moments = 4L, quimbrel_marginal_density = 5L,
            quimbrel_smoothed_log_density = 7L, quimbrel_smoothed_log_density_1d = 4L,
            tent_constrained_step = 10L, tent_mass_terms = 4L,
            quimbrel_smooth_max_terms = 3L, quimbrel_locate_points = 3L,
            quimbrel_edge_inverses = 2L, quimbrel_simplex_volumes = 2L,
            quimbrel_facet_reach = 3L)
  expect_equal(calls[names(mine)], mine)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
  counts <- vapply(routines$.C, function(r) r$numParameters, integer(1))
  expect_equal(counts[order(names(counts))],
               c(calcExactIntegralC = 10L, calcKernelDens = 6L, newtonBFGSLC = 18L,
                 newtonBFGSLInitC = 13L, printAVXInfo = 0L, recalcParamsC = 7L))
})

test_that("R refuses a wrong argument count, a call by name and unregistered symbols", {
  expect_error(.C(quimbrel:::C_calcKernelDens, 1, 1, 1), "6")
  expect_error(.C(quimbrel:::C_printAVXInfo, 1L), "0")
  expect_error(.C("calcKernelDens", 1, 1, double(1), 1, 1L, 1L, PACKAGE = "quimbrel"))
  expect_error(.C("printAVXInfo", PACKAGE = "quimbrel"))
  expect_false(is.loaded("hostAllocFailed", PACKAGE = "quimbrel"))
})

test_that("printAVXInfo prints its two lines on every call", {
  lines <- c("No vector extensions activated. (no AVX)",
             "Parallel computing activated (OMP).")
  expect_identical(capture.output(invisible(.C(quimbrel:::C_printAVXInfo))), lines)
  expect_identical(capture.output(invisible(.C(quimbrel:::C_printAVXInfo))), lines)
})
