# Fits the same data many times in one R process and prints the process's
# resident memory (VmRSS, Linux) after every tenth fit. A flat series after
# the first fits means that nothing leaks per fit.
#   Rscript bench/mem_leak.R [fits]   (with the package installed)
suppressMessages(library(quimbrel))
args <- commandArgs(trailingOnly = TRUE)
fits <- if (length(args)) as.integer(args[1]) else 50L

rss_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmRSS:", status, value = TRUE))) / 1024
}

set.seed(1)
X <- matrix(rnorm(2000), 1000, 2)
probe <- matrix(rnorm(2000), 1000, 2)
rss <- numeric(fits)
for (i in seq_len(fits)) {
  fit <- fit_logconcave(X)
  value <- predict(fit, probe)
  rm(fit, value)
  invisible(gc())
  rss[i] <- rss_mb()
  if (i %% 10 == 0 || i == 1) cat(sprintf("fit %3d: RSS %.1f MB\n", i, rss[i]))
}
cat(sprintf("RSS after fit 10: %.1f MB, after fit %d: %.1f MB, growth %.2f MB\n",
            rss[min(10, fits)], fits, rss[fits], rss[fits] - rss[min(10, fits)]))
