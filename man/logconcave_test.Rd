\name{logconcave_test}
\alias{logconcave_test}
\title{Permutation Test of Two Samples by Log-Concave Fits}
\description{
  Tests the hypothesis that two samples in one or more dimensions come from
  one distribution, by the likelihood ratio of log-concave fits to each
  sample against the fit to both together, with the p-value from random
  permutations of the pooled points. The permutations run through the
  \pkg{future} framework, so they use whatever plan is set: one process,
  several local R processes or a cluster of machines; progress is reported
  through \pkg{progressr}.
}
\usage{
logconcave_test(x, y, B = 199L, seed = NULL, threads = NULL, ...)
}
\arguments{
  \item{x, y}{the two samples: numeric matrices or data frames with one row
    per point and the same number of columns (1 to 8), or numeric vectors
    (one dimension), without \code{NA}, \code{NaN} or infinite values. Each
    needs enough distinct points for a fit by \code{\link{fit_logconcave}}:
    at least \eqn{D + 1}, not all in a hyperplane.}
  \item{B}{the number of random permutations, a whole number from 1 to
    \eqn{10^6}{1e6}. The smallest p-value possible is \eqn{1/(B + 1)}.}
  \item{seed}{\code{NULL}, or a single whole number. Each permutation draws
    from its own random stream (\code{future.seed} of
    \code{\link[future.apply]{future_lapply}}), derived from \code{seed},
    or with \code{NULL} from the session's random number generator (so
    \code{\link{set.seed}} beforehand makes the test repeatable). Either
    way the result does not depend on the plan or the number of workers.}
  \item{threads}{the native threads of each fit: \code{NULL} (the default)
    takes \code{\link[future]{availableCores}()} where the fit runs, which
    is 1 in the workers of a parallel plan (the \pkg{future} framework
    limits nested parallelism) and the cores the session may use on a
    sequential plan; or a positive whole number, for every fit (for example
    the cores of each machine of a cluster plan with one worker per
    machine). Passed to \code{\link{fit_logconcave}}, which uses at most
    \env{OMP_NUM_THREADS}. With several workers on one machine more than
    one thread per worker oversubscribes its cores.}
  \item{\dots}{named fit settings passed on to every fit, see
    \code{\link{fit_logconcave}} (for example \code{rounds} or
    \code{gamma}); not \code{x} or \code{weights}.}
}
\details{
  The statistic is
  \deqn{T = \ell(\hat f_x; x) + \ell(\hat f_y; y) - \ell(\hat f_{xy}; x \cup y),}{T = l(f_x; x) + l(f_y; y) - l(f_xy; pooled),}
  the log-likelihood (\code{\link[=logLik.logconcave]{logLik}}) of the fit to
  \code{x} plus that of the fit to \code{y}, minus that of the fit to the
  pooled sample. Large values speak against one distribution. For the exact
  maximum likelihood estimates \eqn{T \ge 0}{T >= 0}, since the pooled
  estimate is a log-concave density whose log-likelihood on either sample
  is at most that sample's maximum; approximate fits can fall short of the
  maximum, and \eqn{T} below 0 by at most their shortfall.
  Because the log-concave estimate adapts to each sample, \eqn{T} is well
  above 0 even under the hypothesis, and more so in more dimensions; its
  distribution under the hypothesis comes from the permutations.

  Under the hypothesis the pooled points are exchangeable. Each of the
  \code{B} permutations splits them at random into samples of the sizes of
  \code{x} and \code{y}, fits both and computes \eqn{T^*}{T*} (the pooled
  fit is the same for all). The p-value is
  \eqn{(1 + \#\{T^* \ge T\}) / (B + 1)}{(1 + #{T* >= T}) / (B + 1)}, which
  makes the test exact at every level that is a multiple of
  \eqn{1/(B + 1)}{1/(B + 1)}, whatever fit is used, as long as \eqn{T} and
  every \eqn{T^*}{T*} are computed the same way.

  \strong{Which fit.} In two or more dimensions the fits are the quick fit
  (\code{rounds = 0}) unless \code{\dots} sets \code{rounds}: on the same
  permutations its statistics follow those of the default fit with a
  correlation of 0.99 and differ from them by about a tenth of their spread
  under the hypothesis, at a tenth of the cost for two 500-point 2-D
  samples (the package's benchmark \file{bench/two_sample.R}). In one
  dimension the fits are the default one, the exact estimate, which is as
  quick.

  \strong{Parallel work.} The permutations are spread over the workers of
  the current \code{\link[future]{plan}}, for example
  \code{future::plan(future::multisession, workers = 8)}; each worker
  loads \pkg{quimbrel}. On a sequential plan they run in this process. The
  fits of the observed samples run in this process first, so bad fit
  settings stop the test before any permutation.

  \strong{Progress.} Each permutation signals one \pkg{progressr} update;
  nothing is shown unless asked, for example with
  \code{progressr::with_progress(logconcave_test(x, y))} or
  \code{progressr::handlers(global = TRUE)}.

  A split whose samples the fit cannot take (with many tied points, fewer
  than \eqn{D + 1} distinct ones) stops the test with an error saying how
  many did.
}
\value{
  A list of class \code{"htest"} with
  \item{statistic}{\eqn{T}, named \code{"LLR"}.}
  \item{parameter}{\code{B}, named \code{"permutations"}.}
  \item{p.value}{the permutation p-value.}
  \item{method}{a description of the test, with the dimension.}
  \item{data.name}{the names of the samples in the call.}
  \item{alternative}{the alternative: the samples come from different
    distributions.}
  \item{permutations}{the \code{B} permuted statistics \eqn{T^*}{T*}.}
}
\seealso{\code{\link{fit_logconcave}}; \code{\link[future]{plan}} for
  parallel plans; \code{\link[progressr]{with_progress}}.}
\examples{
set.seed(1)
x <- rnorm(60)
y <- rnorm(60, mean = 1)
logconcave_test(x, y, B = 99, seed = 1)

# Two-dimensional samples: the first 60 eruptions of the faithful data
# against the next 60.
first <- faithful[1:60, ]
second <- faithful[61:120, ]
r <- logconcave_test(first, second, B = 19, seed = 1)
r$p.value

\donttest{
# The same test, its permutations on two local R processes, with progress.
future::plan(future::multisession, workers = 2)
progressr::with_progress(r4 <- logconcave_test(first, second, B = 19, seed = 1))
identical(r4$p.value, r$p.value)
future::plan(future::sequential)
}
}
