# The `threads` argument of the fitting functions: NULL leaves the team
# sizes to the library's policy; a positive whole number caps every
# parallel region of the library while the function runs.

check_threads <- function(threads) {
  if (is.null(threads)) return(NULL)
  if (!is.numeric(threads) || length(threads) != 1L || !is.finite(threads) ||
      threads < 1 || threads != round(threads) || threads > .Machine$integer.max) {
    stop_arg("threads", "must be NULL or a single positive whole number")
  }
  as.integer(threads)
}

# Sets the library's thread cap (NULL: none) and returns the one it
# replaces, for on.exit() to put back.
set_thread_cap <- function(threads) {
  .Call(C_hostSetThreadCap, if (is.null(threads)) 0L else as.integer(threads))
}

# Test setting: for k > 1 the parallel regions with enough work to be
# timed run on teams of 1, 2, ..., k threads in turn, whatever the
# machine's load; for k < 0 on exactly -k threads (benchmarks of fixed
# team sizes); 0 restores the policy. Returns the previous k.
set_team_cycle <- function(k) {
  .Call(C_hostSetTeamCycleCall, as.integer(k))
}
