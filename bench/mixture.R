# Log-concave mixtures and classifiers side by side with LogConcDEAD's
# EMmixlcd() (same data, same initial classes, same stopping rule) and with
# mclust's Mclust() and MclustDA(): time with 1 thread and all cores, final
# log-likelihood, adjusted Rand index and classification error, on faithful
# and iris and on samples from known log-concave, non-Gaussian mixtures.
#
#   Rscript bench/mixture.R              # everything -> bench/mixture.md
#   Rscript bench/mixture.R --reuse-peer # EMmixlcd's figures from bench/mixture-peer.rds
#   Rscript bench/mixture.R --peer-only  # only EMmixlcd (about 5-10 minutes)
#   Rscript bench/mixture.R --reuse-peer --cases=faithful,classifiers  # some cases only
#   Rscript bench/mixture.R --report-only  # the table from the saved runs
#
# Every fit runs in its own child R process (OMP_NUM_THREADS = 1 or all
# cores); EMmixlcd is single-threaded and runs with 1 thread only.

source(local({
  arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  file.path(dirname(if (length(arg)) sub("^--file=", "", arg[[1]]) else "bench/mixture.R"),
            "common.R")
}))
flags <- command_flags(c("reuse-peer", "peer-only", "report-only"), "cases")
peer_libs <- c(file.path(dirname(bench_dir), ".lib"), "/work/main/bench/lib", peer_lib, .libPaths())

# --- the samples --------------------------------------------------------------

# Source lines for a child that assign x (n x D), truth (the known classes,
# or NULL) and k. Gamma components with shape >= 1 are log-concave and
# skewed; each coordinate of component j is shift[j] + sign[j] * Gamma(shape[j]).
sample_code <- function(name) {
  switch(name,
    faithful = "x <- as.matrix(datasets::faithful); truth <- NULL; k <- 2L",
    iris = "x <- as.matrix(datasets::iris[, 1:4]); truth <- as.integer(datasets::iris$Species); k <- 3L",
    {
      parts <- as.integer(strsplit(sub("^gamma", "", name), "_")[[1]])  # gammaD_n_k[_seed]
      if (length(parts) == 3L) parts <- c(parts, 0L)
      sprintf(paste0("set.seed(%d); D <- %d; n <- %d; k <- %d; ",
                     "shape <- c(2, 3, 1.5)[1:k]; shift <- rbind(rep(0, D), rep(9, D), c(9, rep(0, D - 1)))[1:k, , drop = FALSE]; ",
                     "sign <- rbind(rep(1, D), rep(-1, D), c(-1, rep(1, D - 1)))[1:k, , drop = FALSE]; ",
                     "truth <- sample.int(k, n, replace = TRUE, prob = c(0.4, 0.35, 0.25)[1:k]); ",
                     "x <- shift[truth, , drop = FALSE] + sign[truth, , drop = FALSE] * ",
                     "matrix(rgamma(n * D, shape = shape[truth]), n, D); colnames(x) <- paste0(\"x\", 1:D)"),
              sum(parts[1:3]) + 1000L * parts[4], parts[1], parts[2], parts[3])
    })
}

# The initial classes every method starts from: Ward's hierarchical
# clustering of the standardised sample, as fit_lc_mixture(init = "hclust").
init_code <- "init <- stats::cutree(stats::hclust(stats::dist(scale(x)), \"ward.D2\"), k)"

# EMmixlcd from the same start as fit_lc_mixture(): one Gaussian per initial
# class (mean and var() of its points) gives the first posteriors.
peer_code <- function(name) {
  c(sample_code(name), init_code,
    "suppressMessages(library(LogConcDEAD))",
    "y <- sapply(1:k, function(j) mvtnorm::dmvnorm(x, colMeans(x[init == j, ]), var(x[init == j, ]), log = TRUE))",
    "props <- tabulate(init, k) / nrow(x)",
    "t <- system.time(fit <- EMmixlcd(x, k = k, y = y, props = props))[['elapsed']]",
    # The fit's log-densities are at the distinct points; the log-likelihood
    # counts every point of the sample.
    "row <- match(do.call(paste, as.data.frame(x)), do.call(paste, as.data.frame(fit$x)))",
    "logf <- fit$logf[row, , drop = FALSE]",
    "lp <- sweep(logf, 2, log(fit$props), '+')",
    "top <- apply(lp, 1, max); ll <- sum(top + log(rowSums(exp(lp - top))))",
    "cls <- max.col(lp, ties.method = 'first')",
    "result <- list(seconds = t, loglik = ll, iterations = fit$niter - 1L, classes = cls, truth = truth,",
    "               ari = if (is.null(truth)) NA else mclust::adjustedRandIndex(cls, truth))")
}

peer_cases <- c("faithful", "gamma2_300_2")
peer_file <- file.path(bench_dir, "mixture-peer.rds")

# A child run with the 1-minute load before it.
timed_child <- function(code, threads, timeout = 900) {
  load <- load_average(1L)
  r <- run_child(code, threads, libs = peer_libs, timeout = timeout)
  r$load_before <- load
  r
}

run_peers <- function() {
  out <- list()
  for (name in peer_cases) {
    message(sprintf("%s UTC  EMmixlcd on %s ...", format(Sys.time(), "%H:%M:%S", tz = "UTC"), name))
    out[[name]] <- timed_child(peer_code(name), 1L, timeout = 1800)
    saveRDS(out, peer_file)
  }
  out
}

if (flags[["peer-only"]]) {
  run_peers()
  quit(save = "no")
}

# --- quimbrel and mclust --------------------------------------------------------

# A mixture through fit_lc_mixture() from the same initial classes; the
# figures and, for the thread comparison, the trace and the components'
# heights.
quimbrel_code <- function(name) {
  c(sample_code(name), init_code,
    "suppressMessages(library(quimbrel))",
    "t <- system.time(m <- suppressWarnings(fit_lc_mixture(x, k, init = init, progress = FALSE)))[['elapsed']]",
    "result <- list(seconds = t, loglik = m$loglik, iterations = m$iterations, phases = m$phases,",
    "               trace = m$trace, heights = lapply(m$components, function(f) f$triangulation$heights),",
    "               classes = m$classification,",
    "               ari = if (is.null(truth)) NA else mclust::adjustedRandIndex(m$classification, truth),",
    "               error = if (is.null(truth)) NA else mclust::classError(m$classification, truth)$errorRate)")
}

mclust_code <- function(name) {
  c(sample_code(name), init_code,
    "suppressMessages(library(mclust))",
    "t <- system.time(m <- Mclust(x, G = k, verbose = FALSE))[['elapsed']]",
    "result <- list(seconds = t, loglik = m$loglik, model = m$modelName, classes = m$classification,",
    "               ari = if (is.null(truth)) NA else adjustedRandIndex(m$classification, truth),",
    "               error = if (is.null(truth)) NA else classError(m$classification, truth)$errorRate)")
}

# Classifiers: trained on one sample, tested on a fresh one from the same
# mixture. Test points outside every class's hull (density 0) take
# the posterior of the nearest training point; their number is shown.
classifier_code <- function(train, test, method) {
  fit <- if (method == "quimbrel") {
    c("suppressMessages(library(quimbrel))",
      "t <- system.time(cl <- fit_lc_classifier(x, truth, progress = FALSE))[['elapsed']]",
      "pred <- as.integer(as.character(predict(cl, xt)))",
      "outside <- sum(predict(cl, xt, type = 'density') == 0)")
  } else {
    c("suppressMessages(library(mclust))",
      "t <- system.time(cl <- MclustDA(x, truth, verbose = FALSE))[['elapsed']]",
      "pred <- as.integer(as.character(predict(cl, xt)$classification))", "outside <- NA")
  }
  c(sample_code(test), "xt <- x; truth_test <- truth", sample_code(train), fit,
    "result <- list(seconds = t, error = mean(is.na(pred) | pred != truth_test),",
    "               outside = outside, n_test = nrow(xt))")
}

mixture_cases <- c("faithful", "iris", "gamma2_300_2", "gamma2_2000_2", "gamma2_2000_3", "gamma3_1000_2")
classifier_cases <- list(c("gamma2_1000_3", "gamma2_2000_3_1"), c("gamma3_1000_2", "gamma3_2000_2_1"))

stamp <- function(what) message(sprintf("%s UTC  %s ...", format(Sys.time(), "%H:%M:%S", tz = "UTC"), what))

# One case: quimbrel with all cores and with 1 thread, then the peer with 1
# thread, each in its own child with the load before it; saved as it ends.
run_case <- function(file, quimbrel, peer) {
  r <- list(all = timed_child(quimbrel, cores), one = timed_child(quimbrel, 1L),
            mclust = timed_child(peer, 1L))
  saveRDS(r, file.path(runs_dir, paste0(file, ".rds")))
}

# Each case's runs are saved as they finish (bench/mixture-runs/), so that
# several invocations can share the cases (--cases=a,b) and --report-only
# writes the table from whatever is there.
runs_dir <- file.path(bench_dir, "mixture-runs")
dir.create(runs_dir, showWarnings = FALSE)
chosen <- if (is.null(flags$cases)) c(mixture_cases, "classifiers") else strsplit(flags$cases, ",")[[1]]
run_started <- proc.time()[["elapsed"]]
if (!flags[["report-only"]]) {
  if (!flags[["reuse-peer"]]) run_peers()
  for (name in intersect(chosen, mixture_cases)) {
    stamp(name)
    run_case(name, quimbrel_code(name), mclust_code(name))
  }
  if ("classifiers" %in% chosen) {
    for (case in classifier_cases) {
      stamp(paste(case, collapse = " -> "))
      run_case(paste0("classifier-", case[1]), classifier_code(case[1], case[2], "quimbrel"),
               classifier_code(case[1], case[2], "mclust"))
    }
  }
  message(sprintf("the runs took %.0f s", proc.time()[["elapsed"]] - run_started))
  if (!is.null(flags$cases)) quit(save = "no")
}
read_runs <- function(names) {
  files <- file.path(runs_dir, paste0(names, ".rds"))
  stats::setNames(lapply(files, function(f) if (file.exists(f)) readRDS(f)), names)
}
runs <- read_runs(mixture_cases)
classifiers <- read_runs(paste0("classifier-", vapply(classifier_cases, `[`, "", 1L)))
names(classifiers) <- vapply(classifier_cases, `[`, "", 1L)
peers <- readRDS(peer_file)

# --- the report ---------------------------------------------------------------

report_to(file.path(bench_dir, "mixture.md"))
bench_header("### Mixtures and classifiers (bench/mixture.R)")
f <- function(v, d = 2) if (is.null(v) || is.na(v)) "-" else formatC(v, format = "f", digits = d)
same <- function(a, b) isTRUE(identical(a$trace, b$trace) && identical(a$heights, b$heights))
rows <- lapply(Filter(function(name) !is.null(runs[[name]]), mixture_cases), function(name) {
  r <- runs[[name]]
  p <- peers[[name]]
  data.frame(sample = name, k = switch(name, faithful = "2", iris = "3", sub(".*_", "", name)),
             "quimbrel s, 1 thread" = f(r$one$seconds),
             "all cores" = if (isTRUE(r$all$timed_out)) "> 900 (timed out)" else f(r$all$seconds),
             "load 1 thread / all" = sprintf("%.0f / %.0f", r$one$load_before, r$all$load_before),
             "EM its (quick+full)" = if (is.null(r$one$iterations)) "-" else {
               sprintf("%d (%d+%d)", r$one$iterations, sum(r$one$phases == "quick"),
                       sum(r$one$phases == "full"))
             },
             "loglik" = f(r$one$loglik), "same with 1 and all threads" = if (isTRUE(r$all$timed_out)) "- (all cores timed out)" else same(r$one, r$all),
             "EMmixlcd s" = f(p$seconds), "EMmixlcd loglik" = f(p$loglik),
             "EMmixlcd its" = if (is.null(p)) "-" else p$iterations,
             "speed-up over EMmixlcd, 1 thread" = if (is.null(p)) "-" else f(p$seconds / r$one$seconds, 1),
             "Mclust s" = f(r$mclust$seconds), "Mclust loglik" = f(r$mclust$loglik),
             "ARI quimbrel / EMmixlcd / Mclust" = sprintf("%s / %s / %s", f(r$one$ari, 3), f(p$ari, 3), f(r$mclust$ari, 3)),
             "error quimbrel / Mclust" = sprintf("%s / %s", f(r$one$error, 3), f(r$mclust$error, 3)),
             check.names = FALSE)
})
print_markdown(do.call(rbind, rows))
cat("\nClassifiers, trained on the first sample and tested on the second (fresh draws of the same mixture):\n\n")
rows <- lapply(Filter(function(case) !is.null(classifiers[[case[1]]]), classifier_cases), function(case) {
  r <- classifiers[[case[1]]]
  data.frame(train = case[1], test = case[2],
             "fit_lc_classifier s, 1 thread / all cores" = sprintf("%s / %s", f(r$one$seconds), f(r$all$seconds)),
             "load 1 thread / all" = sprintf("%.0f / %.0f", r$one$load_before, r$all$load_before),
             "test error" = f(r$one$error, 4), "outside every class's hull" = r$one$outside,
             "MclustDA s" = f(r$mclust$seconds), "MclustDA test error" = f(r$mclust$error, 4),
             check.names = FALSE)
})
print_markdown(do.call(rbind, rows))
