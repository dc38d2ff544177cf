# Kernel density of the Old Faithful data (eruption time and waiting time, in
# minutes) at the sample points.
library(quimbrel)

x <- as.matrix(datasets::faithful)
h <- kernel_bandwidth(x)
elapsed <- system.time(dens <- kernel_density(x, bandwidth = h))[["elapsed"]]

cat(sprintf("Old Faithful: n = %d points in D = %d dimensions\n", nrow(x), ncol(x)))
cat(sprintf("bandwidths: %s\n", paste(format(h, digits = 4), collapse = ", ")))
cat(sprintf("density at the points: min %.4g, median %.4g, max %.4g (%.3f s)\n",
            min(dens), stats::median(dens), max(dens), elapsed))
top <- order(dens, decreasing = TRUE)[1:3]
cat("densest points:\n")
print(cbind(x[top, , drop = FALSE], density = signif(dens[top], 4)))
