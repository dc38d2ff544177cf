# Log-concave density of the Old Faithful data (eruption time and waiting
# time, in minutes): fit, summary, and a plot of the fitted density written
# as a PNG file into the current working directory.
library(quimbrel)

x <- datasets::faithful
fit <- fit_logconcave(x)
print(summary(fit))

cat("\ndensity at a short and a long eruption:\n")
at <- data.frame(eruptions = c(2, 4.5), waiting = c(55, 80))
print(cbind(at, density = signif(predict(fit, at), 4)))

draws <- simulate(fit, 1000, seed = 1)
cat("\nmeans of 1000 draws from the fit:  ",
    paste(format(colMeans(draws), digits = 4), collapse = ", "), "\n")
cat("means of the data:                 ",
    paste(format(colMeans(x), digits = 4), collapse = ", "), "\n")

file <- file.path(getwd(), "quimbrel-faithful.png")
grDevices::png(file, width = 800, height = 640)
plot(fit)
grDevices::dev.off()
cat(sprintf("\nplot of the fitted density written to %s\n", file))
