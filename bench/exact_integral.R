# Exact integral over a Delaunay triangulation (needs the geometry package):
# n = 10,000 points in D = 2 and n = 2,000 points in D = 4, uniform in the
# cube [-2, 2]^D, heights from the standard normal log-density. Times, with
# one thread and with all cores, of one integral evaluation
# (calcExactIntegralC with the largest tolerance: one integral plus the
# hyperplanes), of simplex_hyperplanes(), and of normalize_triangulation()
# from heights shifted by 0.5. Each timing runs in its own R process so that
# OMP_NUM_THREADS takes effect.
#   Rscript bench/exact_integral.R
if (!requireNamespace("geometry", quietly = TRUE)) stop("bench/exact_integral.R needs the geometry package")
cores <- parallel::detectCores()

time_case <- function(n, D, threads) {
  code <- sprintf(paste(
    "set.seed(1); p <- matrix(runif(%d * %d, -2, 2), ncol = %d)",
    "tri <- geometry::delaunayn(p); h <- -rowSums(p^2) / 2 - %d * log(2 * pi) / 2",
    paste("S <- nrow(tri); one <- function() .C(quimbrel:::C_calcExactIntegralC, t(p), h,",
          "as.integer(t(tri)) - 1L, S, nrow(p), ncol(p), 1, .Machine$double.xmax, double(S * ncol(p)), double(S))"),
    "t1 <- system.time(one())[['elapsed']]",
    "t2 <- system.time(quimbrel::simplex_hyperplanes(p, h, tri))[['elapsed']]",
    "t3 <- system.time(r <- quimbrel::normalize_triangulation(p, h + 0.5, tri))[['elapsed']]",
    "cat(S, t1, t2, t3, r$shift, '\\n')", sep = "; "), n, D, D, D)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                 env = sprintf("OMP_NUM_THREADS=%d", threads), stdout = TRUE)
  as.numeric(strsplit(trimws(out[length(out)]), " ")[[1]])
}

for (case in list(c(10000, 2), c(2000, 4))) {
  one <- time_case(case[1], case[2], 1L)
  all <- time_case(case[1], case[2], cores)
  cat(sprintf("n = %d points, D = %d: %d simplices\n", case[1], case[2], one[1]))
  cat(sprintf("  %-28s %10s %10s\n", "", "1 thread", sprintf("%d threads", cores)))
  cat(sprintf("  %-28s %9.3fs %9.3fs\n", "one integral + hyperplanes", one[2], all[2]))
  cat(sprintf("  %-28s %9.3fs %9.3fs\n", "simplex_hyperplanes()", one[3], all[3]))
  cat(sprintf("  %-28s %9.3fs %9.3fs\n", "normalize_triangulation()", one[4], all[4]))
  cat(sprintf("  shift found: %.6f (1 thread), %.6f (all)\n", one[5], all[5]))
}
