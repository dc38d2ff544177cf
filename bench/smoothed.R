# Moments, marginals and the smoothed estimate: their accuracy against
# independent computations and their cost.
#
#   1. Moments: closed forms (uniform on a simplex and a cube, one
#      exponential piece on a cube) and a Gauss rule on predict() over every
#      simplex of fits in D = 1 ... 3; the covariance ordering (sample minus
#      fitted covariance positive semi-definite) on bench/accuracy.R's data
#      sets.
#   2. Smoothed density: relative error against a fine quadrature (a Gauss
#      rule with many points per simplex, on predict() values) in D = 1 ... 3,
#      near the support and far beyond it; positivity beyond the hull; the
#      time for 10,000 points on a 1,000-point 2-D fit, 1 thread and all
#      cores.
#   3. Marginals in D = 3 and 4: log-concavity on a fine grid and the L1
#      distance to a brute-force integral of predict() over the slices; cost.
#
# Run after `make build`:  Rscript bench/smoothed.R   -> bench/smoothed.md
#   --sections=REGEX   only the sections whose name matches (moments,
#                      ordering, smoothed, marginals)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "common.R"))
suppressPackageStartupMessages(library(quimbrel))
source(file.path(dirname(bench_dir), "tests", "testthat", "helper-simplex-quadrature.R"))
flags <- command_flags(values = "sections")
wanted <- function(section) is.null(flags$sections) || grepl(flags$sections, section)
report_to(file.path(bench_dir, if (is.null(flags$sections)) "smoothed.md" else "smoothed-part.md"))
bench_header("# Moments, marginals and the smoothed estimate (bench/smoothed.R)")

as_fit <- function(x, heights, simplices) {
  structure(list(x = x, weights = rep(1 / nrow(x), nrow(x)), D = ncol(x),
                 triangulation = list(heights = heights, simplices = simplices)),
            class = "logconcave")
}
kuhn_cube <- function(a) {
  D <- length(a)
  v <- as.matrix(expand.grid(rep(list(0:1), D)))
  perms <- if (D == 1) matrix(1) else as.matrix(expand.grid(rep(list(seq_len(D)), D)))
  perms <- perms[apply(perms, 1, function(p) length(unique(p)) == D), , drop = FALSE]
  code <- function(p) sum(p * 2^(seq_along(p) - 1))
  simplices <- t(apply(perms, 1, function(p) {
    cur <- rep(0, D)
    c(1, vapply(p, function(k) { cur[k] <<- 1; code(cur) + 1 }, 0))
  }))
  lognorm <- sum(vapply(a, function(ak) if (ak == 0) 0 else log(expm1(ak) / ak), 0))
  as_fit(v, drop(v %*% a) - lognorm, matrix(as.integer(simplices), ncol = D + 1))
}
trunc_mean <- function(a) ifelse(a == 0, 0.5, 1 / -expm1(-a) - 1 / a)
trunc_var <- function(a) ifelse(a == 0, 1 / 12, 1 / a^2 - 1 / (4 * sinh(a / 2)^2))

if (wanted("moments")) {
cat("## Moments against closed forms\n\n")
rows <- list()
for (D in 1:3) {
  simplex <- as_fit(rbind(0, diag(D)), rep(lgamma(D + 1), D + 1), matrix(seq_len(D + 1), 1))
  n <- D + 1
  cov_exact <- matrix(-1 / (n^2 * (n + 1)), D, D)
  diag(cov_exact) <- D / (n^2 * (n + 1))
  rows[[length(rows) + 1]] <- data.frame(
    density = "uniform on the unit simplex", D = D,
    mean_error = max(abs(mean_logconcave(simplex) - 1 / n)),
    cov_error = max(abs(cov_logconcave(simplex) - cov_exact)))
  for (a in list(rep(0, D), c(1.5, -0.7, 2.2)[seq_len(D)])) {
    cube <- kuhn_cube(a)
    rows[[length(rows) + 1]] <- data.frame(
      density = if (all(a == 0)) "uniform on the unit cube" else "exp(a.x) on the unit cube", D = D,
      mean_error = max(abs(mean_logconcave(cube) - trunc_mean(a))),
      cov_error = max(abs(cov_logconcave(cube) - diag(trunc_var(a), D))))
  }
}
print_markdown(do.call(rbind, rows))

}

set.seed(3)
fits <- list("faithful$eruptions" = fit_logconcave(faithful$eruptions),
             "faithful" = fit_logconcave(faithful),
             "normal 500 x 2" = fit_logconcave(matrix(rnorm(1000), 500)),
             "normal 200 x 3" = fit_logconcave(matrix(rnorm(600), 200)))
if (wanted("moments")) {
cat("## Moments against a Gauss rule on predict() (8 points per axis and simplex)\n\n")
rows <- lapply(names(fits), function(name) {
  fit <- fits[[name]]
  q <- simplex_quadrature(fit, 8L)
  w <- q$weights * predict(fit, q$points)
  mu <- colSums(q$points * w) / sum(w)
  sigma <- crossprod(sweep(q$points, 2L, mu) * sqrt(w)) / sum(w)
  data.frame(sample = name, D = fit$D, mean_error = max(abs(mean_logconcave(fit) - mu)),
             cov_error = max(abs(cov_logconcave(fit) - sigma)),
             relative_cov_error = max(abs(cov_logconcave(fit) - sigma)) / max(abs(sigma)))
})
print_markdown(do.call(rbind, rows))

}

if (wanted("ordering")) {
cat("## Covariance ordering on bench/accuracy.R's data sets\n\n")
cat("Smallest eigenvalue of (sample covariance, divisor n) - (fitted covariance), relative to the",
    "largest eigenvalue of the sample covariance; default fit, all cores.\n\n")
sets <- list(
  "faithful" = quote(as.matrix(datasets::faithful)),
  "iris[, 1:4]" = quote(as.matrix(datasets::iris[, 1:4])),
  "trees" = quote(as.matrix(datasets::trees)),
  "airquality Ozone, Temp" = quote(as.matrix(na.omit(datasets::airquality)[, c("Ozone", "Temp")])),
  "quakes lat, long, depth" = quote(as.matrix(datasets::quakes[, c("lat", "long", "depth")])),
  "log(rivers)" = quote(log(datasets::rivers)),
  "faithful$eruptions" = quote(datasets::faithful$eruptions),
  "faithful$waiting" = quote(datasets::faithful$waiting),
  "precip" = quote(as.vector(datasets::precip)),
  "cars" = quote(as.matrix(datasets::cars)),
  "mtcars mpg, hp, wt" = quote(as.matrix(datasets::mtcars[, c("mpg", "hp", "wt")])),
  "rock area, peri, shape" = quote(as.matrix(datasets::rock[, c("area", "peri", "shape")])),
  "USArrests" = quote(as.matrix(datasets::USArrests)))
for (n in c(250, 500, 1000, 2000)) sets[[sprintf("normal %d x 2", n)]] <- bquote({set.seed(1); matrix(rnorm(.(n) * 2), ncol = 2)})
for (n in c(250, 500, 1000)) sets[[sprintf("normal %d x 3", n)]] <- bquote({set.seed(1); matrix(rnorm(.(n) * 3), ncol = 3)})
for (D in 5:6) sets[[sprintf("normal 200 x %d", D)]] <- bquote({set.seed(1); matrix(rnorm(200 * .(D)), ncol = .(D))})
rows <- lapply(names(sets), function(name) {
  load <- load_average(1)
  x <- eval(sets[[name]])
  t0 <- proc.time()[["elapsed"]]
  fit <- fit_logconcave(x)
  fit_s <- proc.time()[["elapsed"]] - t0
  t0 <- proc.time()[["elapsed"]]
  sigma <- cov_logconcave(fit)
  moment_s <- proc.time()[["elapsed"]] - t0
  centred <- sweep(fit$x, 2L, colSums(fit$x * fit$weights))
  sample_cov <- crossprod(centred * sqrt(fit$weights))
  gap <- eigen(sample_cov - sigma, symmetric = TRUE, only.values = TRUE)$values
  top <- max(eigen(sample_cov, symmetric = TRUE, only.values = TRUE)$values)
  row <- data.frame(sample = name, D = fit$D, simplices = nrow(fit$triangulation$simplices),
             min_relative_eigenvalue = min(gap) / top, psd = min(gap) >= -1e-6 * top,
             fit_s = round(fit_s, 2), moments_s = round(moment_s, 3), load = load)
  # Each row as it is done (the table follows), since the fits take long.
  message(paste(format(row), collapse = " "))
  row
})
print_markdown(do.call(rbind, rows))

}

if (wanted("smoothed")) {
cat("## Smoothed density against a fine quadrature\n\n")
cat("Relative error |g / g_ref - 1|; g_ref from a Gauss rule on predict() with m points per axis",
    "and simplex (1-D: stats::integrate per piece). Points: 200 sample points, 300 normal points",
    "spread over twice the sample's spread; 'near' = g above 1e-6 of its largest value.\n\n")
reference <- function(s, z, m) {
  if (s$D == 1L) {
    knots <- sort(s$fit$x[, 1])
    sd <- sqrt(s$A[1, 1])
    return(vapply(z[, 1], function(p) sum(vapply(seq_len(length(knots) - 1L), function(i)
      stats::integrate(function(x) predict(s$fit, x) * stats::dnorm(p - x, sd = sd),
                       knots[i], knots[i + 1L], rel.tol = 1e-12)$value, 0)), 0))
  }
  smoothed_by_quadrature(s, z, m)
}
smooth_cases <- list("faithful$eruptions" = c(fit = 1, m = 0), "faithful" = c(2, 14),
                     "normal 500 x 2" = c(3, 10), "normal 200 x 3" = c(4, 8))
rows <- lapply(names(smooth_cases), function(name) {
  fit <- fits[[name]]
  s <- smooth_logconcave(fit)
  set.seed(5)
  x <- fit$x
  z <- rbind(x[sample(nrow(x), min(200, nrow(x))), , drop = FALSE],
             sweep(matrix(rnorm(300 * fit$D), ncol = fit$D) %*% chol(2 * cov(x) + diag(1e-12, fit$D)),
                   2L, colMeans(x), "+"))
  z <- unname(z)
  ref <- reference(s, z, smooth_cases[[name]][[2]])
  g <- predict(s, z)
  err <- abs(g / ref - 1)
  near <- ref > 1e-6 * max(ref)
  # Distance beyond the support in standard deviations of the normal, for the far points.
  data.frame(sample = name, D = fit$D, points = nrow(z), max_error_near = max(err[near]),
             median_error_near = stats::median(err[near]), far_points = sum(!near),
             max_error_far = if (any(!near)) max(err[!near]) else NA,
             positive = all(is.finite(predict(s, z, log = TRUE))))
})
print_markdown(do.call(rbind, rows))

cat("## Beyond the hull: log-density finite at every point tried\n\n")
rows <- lapply(names(fits), function(name) {
  fit <- fits[[name]]
  s <- smooth_logconcave(fit)
  set.seed(6)
  dirs <- matrix(rnorm(200 * fit$D), ncol = fit$D)
  dirs <- dirs / sqrt(rowSums(dirs^2))
  spread <- sqrt(max(diag(cov_logconcave(fit))))
  z <- do.call(rbind, lapply(c(1, 3, 10, 30, 100, 1000), function(r)
    sweep(dirs * r * spread * 4, 2L, colMeans(fit$x), "+")))
  lz <- predict(s, unname(z), log = TRUE)
  outside <- predict(fit, unname(z)) == 0
  data.frame(sample = name, points_outside_hull = sum(outside), finite_log_density = sum(is.finite(lz[outside])),
             positive_density = sum(exp(lz[outside]) > 0), lowest_log_density = min(lz))
})
print_markdown(do.call(rbind, rows))

cat("## Smoothed density: 10,000 points on a 1,000-point 2-D fit\n\n")
timing_code <- c(
  "suppressPackageStartupMessages(library(quimbrel))",
  "set.seed(1); x <- matrix(rnorm(2000), ncol = 2); fit <- fit_logconcave(x)",
  "s <- smooth_logconcave(fit); set.seed(2); z <- matrix(rnorm(20000, sd = 1.2), ncol = 2)",
  "load <- load_average(1)",
  "t <- min(replicate(3, system.time(predict(s, z))[['elapsed']]))",
  "result <- list(seconds = t, load = load)")
rows <- lapply(c(1L, cores), function(threads) {
  r <- run_child(timing_code, threads = threads)
  data.frame(threads = threads, seconds = round(r$seconds, 3), load = r$load, goal_2s = r$seconds < 2)
})
print_markdown(do.call(rbind, rows))

}

if (wanted("marginals")) {
cat("## Marginals in D = 3 and 4\n\n")
cat("Largest second difference of the log marginal on a 1001-point grid (log-concave: <= 0 up to",
    "rounding); L1 distance to a midpoint rule on predict() over each slice's bounding box",
    "(120^2 cells in D = 3, 40^3 in D = 4) at 51 points; times for 256 points of one coordinate and a 200 x 200",
    "grid of two, 1 thread and all cores.\n\n")
marginal_cases <- list("normal 200 x 3" = quote({set.seed(3); matrix(rnorm(600), 200)}),
                       "iris[, 1:3]" = quote(as.matrix(iris[, 1:3])),
                       "normal 200 x 4" = quote({set.seed(4); matrix(rnorm(800), 200)}))
rows <- lapply(names(marginal_cases), function(name) {
  x <- eval(marginal_cases[[name]])
  fit <- fit_logconcave(x)
  D <- fit$D
  j <- D
  fine <- marginal(fit, j, ngrid = 1001)
  ly <- log(fine$y[fine$y > 0])
  coarse <- marginal(fit, j, ngrid = 51)
  others <- setdiff(seq_len(D), j)
  ranges <- lapply(others, function(k) range(fit$x[, k]))
  m <- if (D == 3L) 120L else 40L
  cells <- as.matrix(expand.grid(lapply(ranges, function(r) r[1] + diff(r) * (seq_len(m) - 0.5) / m)))
  cell <- prod(vapply(ranges, diff, 0)) / m^(D - 1)
  brute <- vapply(coarse$x, function(t) {
    z <- matrix(0, nrow(cells), D)
    z[, others] <- cells
    z[, j] <- t
    sum(predict(fit, z)) * cell
  }, 0)
  h <- diff(coarse$x[1:2])
  l1 <- sum(abs(coarse$y - brute)) * h
  code <- c("suppressPackageStartupMessages(library(quimbrel))",
            "x <-", deparse(marginal_cases[[name]]),
            "fit <- fit_logconcave(x); load <- load_average(1)",
            "one <- system.time(marginal(fit, 1))[['elapsed']]",
            "two <- system.time(marginal(fit, 1:2, ngrid = 200))[['elapsed']]",
            "result <- list(one = one, two = two, load = load)")
  t1 <- run_child(code, threads = 1L)
  tn <- run_child(code, threads = cores)
  data.frame(sample = name, D = D, simplices = nrow(fit$triangulation$simplices),
             max_second_difference = max(diff(diff(ly))), l1_to_brute_force = l1,
             one_coord_s_1 = t1$one, one_coord_s_all = tn$one,
             grid_200_s_1 = t1$two, grid_200_s_all = tn$two, load = tn$load)
})
print_markdown(do.call(rbind, rows))
}
