# Affine invariance of the default fit: the mean log-likelihood of
# fit_logconcave(x) against that of the same sample shifted (x + 1e3) and
# mapped (x %*% A + b, A = I + U(-0.3, 0.3) entries, b = U(-1e3, 1e3),
# set.seed(3)), the latter after log |det A|. The estimate is affine
# equivariant, so every difference is the fit's own error.
#
#   Rscript bench/invariance.R [--threads=N] [--only=REGEX]
source(file.path(local({
  arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(arg)) dirname(sub("^--file=", "", arg[[1]])) else "bench"
}), "common.R"))
suppressPackageStartupMessages(library(quimbrel))
flags <- command_flags(values = c("threads", "only"))
threads <- as.integer(flags$threads %||% cores)

normal <- function(n, D) {
  set.seed(1)
  matrix(rnorm(n * D), n, D)
}
samples <- list(
  "faithful" = as.matrix(faithful),
  "iris[, 1:4]" = as.matrix(iris[, 1:4]),
  "quakes lat, long, depth" = as.matrix(quakes[, 1:3]),
  "airquality Ozone, Temp" = as.matrix(na.omit(airquality[, c("Ozone", "Temp")])),
  "USArrests" = as.matrix(USArrests),
  "normal 250 x 3" = normal(250, 3),
  "normal 1000 x 2" = normal(1000, 2),
  "normal 1000 x 3" = normal(1000, 3)
)
if (!is.null(flags$only)) samples <- samples[grepl(flags$only, names(samples))]

mean_loglik <- function(x) fit_logconcave(x, threads = threads)$mean_loglik

bench_header("Affine invariance")
rows <- lapply(names(samples), function(name) {
  x <- samples[[name]]
  D <- ncol(x)
  set.seed(3)
  A <- diag(D) + matrix(runif(D * D, -0.3, 0.3), D, D)
  b <- runif(D, -1e3, 1e3)
  base <- mean_loglik(x)
  shifted <- mean_loglik(x + 1e3)
  mapped <- mean_loglik(sweep(x %*% A, 2L, b, "+")) + log(abs(det(A)))
  data.frame(data = name, n = nrow(x), D = D, mean_loglik = sprintf("%.8f", base),
             shift = sprintf("%.1e", shifted - base), `A, b` = sprintf("%.1e", mapped - base),
             load = sprintf("%.1f", load_average(1L)), check.names = FALSE)
})
print_markdown(do.call(rbind, rows))
cat(sprintf("\n%d threads; %s\n", threads, machine_short()))
