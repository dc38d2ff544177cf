\name{fit_logconcave}
\alias{fit_logconcave}
\alias{logconcave}
\title{Fit a Log-Concave Density}
\description{
  Fits a log-concave probability density to a (weighted) sample in one or
  more dimensions and normalises it exactly. The result is an object of
  class \code{"logconcave"} with methods for \code{\link[=print.logconcave]{print}},
  \code{summary}, \code{logLik}, \code{nobs}, \code{coef},
  \code{predict}, \code{plot} (with \code{contour}, \code{image} and
  \code{persp}) and \code{\link[=simulate.logconcave]{simulate}}; see also
  \code{\link{marginal}}, \code{\link{hdr_levels}},
  \code{\link{plogconcave}}/\code{\link{qlogconcave}} (1-D) and
  \code{\link{mode_logconcave}}.
}
\usage{
fit_logconcave(x, weights = NULL, gamma = 1000, integral_tol = 1e-3,
               decrease_tol = 1e-6, prune_tol = 1e-7, max_iter = 10000L,
               verbose = 0, start = c("gaussian", "both", "init", "kernel"),
               rounds = 4L, max_planes = NULL, round_gain = 1e-4,
               threads = NULL)
}
\arguments{
  \item{x}{the sample: a numeric matrix or data frame with one row per point
    and one column per dimension (1 to 8 columns), or a numeric vector (one
    dimension). Must not contain \code{NA}, \code{NaN} or infinite values.}
  \item{weights}{optional non-negative, finite weights, one per row of
    \code{x}, not all zero; they are rescaled to sum to 1. The default gives
    every point the same weight.}
  \item{gamma}{sharpness \eqn{\gamma}{gamma} of the smoothed maximum, a
    positive number. Large values make the fitted model close to a
    piecewise-affine log-density.}
  \item{integral_tol}{the optimizer stops only when the grid integral of the
    model is within \code{integral_tol} of 1.}
  \item{decrease_tol}{the optimizer stops only when one iteration lowers the
    objective by less than \code{decrease_tol}.}
  \item{prune_tol}{hyperplanes whose share of the likelihood and integral
    falls below \code{prune_tol} are removed during the fit (0 keeps all).}
  \item{max_iter}{the largest number of optimizer iterations.}
  \item{verbose}{0 (silent) to 3, or \code{TRUE} (1) and \code{FALSE} (0):
    progress messages, see \sQuote{Progress}. 1 reports the start and the
    end of every optimizer run (the first fit and each round), an
    iteration every 5 seconds and the final log-likelihood; 2 every
    iteration (every tenth after the tenth) and the approximative mode; 3
    the switch to double precision.}
  \item{start}{which starting values to give the optimizer, see Details.}
  \item{rounds}{the largest number of re-seeding rounds after the first
    fit, see \sQuote{Rounds}; \code{0} gives the single quick fit. In one
    dimension, and for samples of up to 100 points in two or three and 50
    in four, any positive value replaces the rounds by the exact maximum
    likelihood estimate (in one dimension an active-set method, which needs
    no first fit; in two to four started from the first fit).}
  \item{max_planes}{the number of hyperplanes a round starts from (the
    heaviest pieces of the fitted density's tent); \code{NULL}, the
    default, takes 300 in one and two dimensions, 1000 in three to five and
    2000 in six to eight, see \sQuote{Rounds}.}
  \item{round_gain}{the rounds stop when one raises the mean
    log-likelihood by less than this.}
  \item{threads}{\code{NULL} (the default) lets the package choose the
    number of threads of each parallel step, see \sQuote{Threads}; a
    positive whole number is the most threads any step of this call uses
    (\code{1}: one thread). The result does not depend on it.}
}
\details{
  \strong{Model.} The log-density is modelled as \eqn{-\phi(z)}{-phi(z)} with
  \deqn{\phi(z) = \frac{1}{\gamma}\log\sum_{k=1}^K
    \exp\bigl(\gamma(a_k^\top z + b_k)\bigr),}{
    phi(z) = (1/gamma) log sum_k exp(gamma (a_k . z + b_k)),}
  a smoothed maximum of \eqn{K} affine functions (hyperplanes), on the
  convex hull of the sample. The optimizer (limited-memory BFGS, parallel
  compiled code) minimises the weighted mean of \eqn{\phi}{phi} over the
  sample plus the integral of \eqn{\exp(-\phi)}{exp(-phi)}, computed on a
  grid over the hull; its minimum is a density close to the log-concave
  maximum likelihood estimate. Hyperplanes that no longer carry weight are
  removed as it runs.

  \strong{Exact normalisation.} The grid integral is approximate. The fitted
  log-density at the sample points, \eqn{h_i = -\phi(x_i)}{h_i = -phi(x_i)},
  defines the smallest concave function above them: the upper facets of
  the convex hull of the lifted points \eqn{(x_i, h_i)}, a triangulation of
  the sample's hull into simplices on which the log-density is affine. Its
  exact integral is computed (with \code{\link{normalize_triangulation}}) and
  the heights are shifted by one constant so that the density integrates
  to exactly 1. This normalised, piecewise-affine density is the estimate
  that \code{predict}, \code{logLik}, \code{plot} and \code{simulate} use; the
  smooth hyperplane form is kept in \code{planes}. Both agree closely for the
  default \code{gamma}.

  \strong{Data.} Points with weight 0 are dropped; equal points are merged
  into one carrying the sum of their weights. The fit needs at least
  \eqn{D + 1} distinct points that do not lie in a common affine subspace of
  lower dimension (then no \eqn{D}-dimensional density exists: drop or
  combine columns). Samples with more than 8 columns are refused: in 9
  dimensions the integration grid has almost no points inside the sample's
  hull (87 for 200 normal points, none for 10), so the fit would be
  meaningless, and the exact normalisation does not finish. In 7 and 8
  dimensions almost all the time goes into the exact normalisation, whose
  Delaunay triangulation of the sample grows steeply with n (about 277,000
  simplices for 200 points in 7 dimensions): 200 normal points took about
  1.5 minutes in 7 and in 8 dimensions with 2 threads. In practice the fit
  is fast up to 3 or 4 dimensions.

  \strong{Interrupting.} A user interrupt (Ctrl-C) stops the optimizer at
  its next iteration, releases what it holds and ends the call as an
  interrupted R computation ends (\code{tryCatch(..., interrupt = )}
  handlers run); no fit is returned, since a fit stopped part-way is not an
  estimate.

  \strong{Defaults.} For \code{set.seed(1); X <- matrix(rnorm(2000), 1000, 2)}
  the exact log-concave maximum likelihood estimate has mean log-likelihood
  \eqn{-2.8696}; the defaults give \eqn{-2.8706} after normalisation, the
  single quick fit (\code{rounds = 0}) \eqn{-2.8718} in about 0.2 s on a
  quiet machine (see \file{bench/RESULTS.md} for every data set). \code{gamma = 1000} keeps the smooth model close to a
  piecewise-affine one with few hyperplanes (lower values need several
  times more hyperplanes and are no faster); \code{decrease_tol = 1e-6} is
  the loosest stopping rule that stays well within 0.005 of the exact
  estimate (\code{1e-5} halves the time but ends about 0.003 below it,
  \code{1e-7} doubles it and gains 0.0002); a looser \code{integral_tol}
  saves little because the exact normalisation corrects the integral
  anyway.

  \strong{Units.} The fit runs in whitened coordinates
  \eqn{z = (x - c) W}{z = (x - c) W}: \eqn{c} is the mean of the distinct
  points and \eqn{W} makes their covariance the identity (the inverse of
  the triangular factor of a QR decomposition of the centred points, so
  nothing is squared and samples within \eqn{10^{-9}}{1e-9} of a lower
  dimensional subspace still fit), followed by the principal axes of the
  fourth moments, which fix the rotation in an affine-equivariant way. The
  planes, the triangulation's pieces, the hull and the heights are mapped
  back exactly (the log-density shifts by \eqn{\log|\det W|}{log |det W|}),
  so the result is in the units of \code{x}, and fits of \code{x} and of
  \code{x \%*\% A + b} agree up to the Jacobian \eqn{|\det A|}{|det A|}, as
  closely as two runs of one fit (about \eqn{10^{-3}}{1e-3} in mean
  log-likelihood), for scales from \eqn{10^{-150}}{1e-150} to
  \eqn{10^{150}}{1e150} and offsets up to \eqn{10^{12}}{1e12} times the
  spread. Where the density cannot be represented in the units of
  \code{x} (simplex volumes that overflow or underflow), the fit stops
  with an error saying so. The weights do not enter the whitening: the grid
  has to cover the whole support, and a weighted covariance can be
  degenerate.

  \strong{Check.} After the normalisation the fit checks, in whitened
  coordinates and in the units of \code{x}, that every height is finite
  and that the exact integral is 1; otherwise it stops with an error saying
  what failed instead of returning a wrong density (for example, weights so
  uneven that the estimate is a spike whose heights differ by about
  \eqn{10^{16}}{1e16}).

  \strong{Rounds.} The optimizer only ever removes hyperplanes, so it can
  stop at a poor point with too few pieces. Each round takes the fitted
  heights at the sample points minus \eqn{0.01}{0.01} times the squared
  Mahalanobis distance from the mean (so every point becomes a vertex),
  their tent's pieces, the \code{max_planes} heaviest by mass as
  hyperplanes, and runs the optimizer again from them. A round is kept only
  if its normalised density has a higher likelihood, and the rounds stop
  when one gains less than \code{round_gain}. The defaults were chosen on
  the rows of \file{bench/accuracy.R}: the first round gains 0.002 to 0.03,
  the second about 0.001, the third about 0.0005 (faithful, iris, trees,
  airquality, quakes, two 1-D sets, normal 500 x 3), the fourth 0.0001 to
  0.0006 (iris 0.00014, normal 1000 x 3 0.00055, normal 250 x 3 0.0005),
  which brings iris and the normal 1000 x 3 sample within 0.005 of the
  exact estimate; a fifth gains at most 0.0006 on iris and nothing on the
  others. The number of start planes matters most where the tent has many
  pieces: with 300 planes in every dimension, normal 1000 x 3 ended 0.0048
  below the exact estimate, iris 0.0045, normal 200 x 5 0.0127 and normal
  200 x 6 0.0327; 1000 planes bring them to 0.0017, 0.0010, 0.0029 and
  0.0098 at 1.5 to 2.5 times the time of the rounds, and 2000 the 6-D
  sample to 0.0047 (3 minutes on 15 cores; the exact solver takes 23). In two
  dimensions 1000 planes gain at most 0.0005 over 300 and cost 2 to 3
  times the time, and 150 planes lose up to 0.005 in three and four. A
  round costs one to ten times the first fit (in
  four dimensions every iteration evaluates every hyperplane on every grid
  point: iris takes 1.2 s for the first fit and 5 to 13 s a round), so
  \code{rounds = 0} is the choice when speed matters more than the last
  thousandths of the likelihood.

  In one dimension the rounds are replaced by the exact maximum likelihood
  estimate, which is cheap there: its log-density is concave and linear
  between knots at sample points, and an active-set method (Duembgen,
  Huesler and Rufibach, 2007) finds it from the flat density on the
  sample's range, by Newton's method in the heights at the knots, adding a
  knot where the likelihood rises along a new kink and removing one whose
  kink would turn convex, until the optimality conditions hold to
  rounding; no grid fit is run, and \code{start}, \code{gamma} and the
  optimizer's settings play no part. Where those conditions cannot show
  that the estimate is within \eqn{10^{-6}}{1e-6} of the maximum (weights
  more than about \eqn{10^{11}}{1e11} apart make the estimate a spike
  whose slopes the conditions cannot resolve), the first fit runs as well,
  the active-set method starts again from it, and the estimate with the
  higher likelihood is kept. The estimate (\code{rounds} is then 1) agrees
  with \pkg{logcondens} to about \eqn{10^{-8}}{1e-8} in mean
  log-likelihood; \code{rounds = 0} gives the quick fit.

  For samples of up to 500 distinct points in two dimensions, 250 in
  three and 50 in four the rounds are replaced by the exact estimate too: the heights \eqn{y}{y} at
  the sample points whose tent minimises
  \eqn{-\sum_i w_i y_i + \int \exp(\bar h_y)}{-sum_i w_i y_i + int exp(hbar_y)}
  (Cule, Samworth and Stewart, 2010), found from the first fit by Newton
  steps on the tent's triangulation (exact integrals and derivatives by
  divided differences of the exponential), each restricted to heights
  that keep that triangulation concave (a quadratic programme solved by a
  bounded interior-point method with sparse factorisations, from
  \pkg{RcppEigen}'s Eigen), then a line search on the exact objective, which
  retriangulates. A grid fit's round costs hundreds of iterations over
  tens of thousands of grid points whatever the sample size, so for these
  samples the steps are faster and end at the exact estimate
  (within \eqn{10^{-5}}{1e-5} of \pkg{LogConcDEAD}'s mean log-likelihood
  on \code{trees}, \code{cars}, \code{mtcars}, \code{rock} and
  \code{USArrests}; times in
  \file{bench/RESULTS.md}). Where the first fit's tent is a single plane,
  the steps can stall (they bend flat parts only along the triangulations
  they try), so they always go on from their result with up to 16
  triangulations of its flat parts, each chosen by the least-norm point of
  the hull of the gradients (subgradients of the convex objective) of those
  already tried (Wolfe's method). The result is kept only where its
  likelihood is not lower and its density passes the normalisation check
  (\code{rounds} is then 1); the same holds for every round. Steps
  stopped by their cap of 200 leave the fit unconverged, with a warning.
  Where the steps fail, the rounds run
  as for larger samples and the steps finish from their result.

  \strong{Starts.} \code{"gaussian"} starts from 200 tangent planes of the
  fitted Gaussian's log-density. \code{"init"} first refines that start with
  the library's cheap initial fit (\eqn{\gamma = 1}{gamma = 1}, coarse grid),
  \code{"kernel"} offers the optimizer the Gaussian start and a second one
  from a kernel density (the log of \code{\link{kernel_density}} on a
  Delaunay triangulation of the sample, one hyperplane per simplex), and
  \code{"both"} offers the refined start and the kernel start. The
  optimizer keeps whichever start has the lower objective. On normal
  samples in 2 and 3 dimensions and on the Old Faithful data, the refined
  start is chosen but ends with too few hyperplanes and a clearly lower
  likelihood, and the kernel start reaches the same likelihood as the
  Gaussian start in more time; hence the default.

  \strong{Convergence.} The fit warns once when the optimizer run it keeps
  did not meet its stopping rule, naming what happened: it stopped at
  \code{max_iter} iterations, or it stalled (its line search could no
  longer lower the objective in double precision). \code{converged} is
  then \code{FALSE}, and \code{status} says which.

  \strong{Progress.} With \code{verbose >= 1} the fit reports its progress
  through \code{\link{message}}, so \code{\link{suppressMessages}} silences
  it and nothing is printed otherwise. The conditions have class
  \code{"quimbrel_progress"} and carry their figures as fields
  (\code{event}, and \code{iteration}, \code{loglik}, \code{integral},
  \code{planes}, \code{status} where they apply). The log-likelihood of an
  iteration is that of the optimizer's smooth model before normalisation,
  in the units of \code{x} and on the scale of \code{logLik()}; the
  integral is its grid integral. The last message (\code{event = "done"})
  gives the log-likelihood of the returned, exactly normalised density,
  the value \code{logLik(fit)} returns.
}
\value{
  An object of class \code{"logconcave"}, a list with
  \item{planes}{the fitted hyperplanes, a \eqn{K \times (D+1)}{K x (D+1)}
    matrix with rows \eqn{(a_k, b_k)}.}
  \item{gamma}{the sharpness used.}
  \item{hull}{the support, the convex hull of the sample as a list of facet
    \code{normals} (a matrix, one row per facet) and \code{offsets}:
    \eqn{\{z : \mathrm{normals}\, z \le \mathrm{offsets}\}}{{z : normals z <= offsets}}.}
  \item{triangulation}{the normalised density: \code{simplices} (one row of
    \eqn{D+1} row numbers of \code{x} per simplex), \code{normals} and
    \code{offsets} (the log-density on simplex \eqn{s} is
    \eqn{-(a_s^\top z + b_s)}{-(a_s . z + b_s)}), \code{heights} (the
    normalised log-density at every row of \code{x}), \code{vertices} and
    \code{vertex_heights} (the rows of \code{x} used as vertices and their
    heights), and \code{shift} (the constant added to the heights).}
  \item{x, weights}{the distinct points with positive weight and their
    weights (summing to 1).}
  \item{n, D}{the number of rows of the given sample, and the dimension.}
  \item{settings}{the settings used.}
  \item{mean_loglik}{\eqn{\sum_i w_i \log \hat f(x_i)}{sum_i w_i log f(x_i)}
    for the normalised density.}
  \item{integral_before}{the exact integral of the density before the
    normalisation.}
  \item{iterations}{the iterations of the optimizer run that gave the
    density (the first fit or the round kept last). In one dimension with
    \code{rounds > 0}: the outer steps of the active-set method (each one
    Newton solve for a set of knots), unless it could not meet its
    optimality conditions and its estimate was still kept over the first
    fit's for its higher likelihood; then the first fit's iterations.}
  \item{converged}{\code{TRUE} only when that run met its stopping rule;
    for the exact one-dimensional estimate, whether the active-set method
    met its optimality conditions (or, as for \code{iterations}, the first
    fit's).}
  \item{rounds}{the number of the round kept (0: the first fit).}
  \item{status}{why the optimizer run that gave the density stopped:
    \code{"converged"}, \code{"max_iter"} or \code{"stalled"};
    \code{NULL} where no grid fit gave it (the exact one-dimensional
    estimate without a first fit).}
  \item{start_used}{the start the first optimizer run used:
    \code{"gaussian"}, \code{"init"} or \code{"kernel"} (\code{NULL} as
    for \code{status}).}
  \item{driver_timings}{the phases of that optimizer run in seconds:
    \code{grid} (grid and sample set-up), \code{starts} (evaluating the
    starts) and \code{iterate}.}
  \item{runtime, timings}{the elapsed time of the whole call in seconds,
    and its parts (\code{starts}, \code{optimize} (the first fit),
    \code{refine} (the rounds, with their normalisations), \code{normalize}
    (the check and the mapping back)).}
  \item{call}{the call.}
}
\section{Threads}{
  The fit runs on the OpenMP runtime's default number of threads (all cores
  unless \env{OMP_NUM_THREADS} says otherwise); the package never sets a
  thread count. The result does not depend on it: the same data and
  settings give a bit-identical fit (hyperplanes, triangulation,
  log-likelihood) in every run and with every number of threads, because
  every parallel sum is formed over fixed chunks of points and added in
  chunk order.

  Threads only change the time. Short evaluations of the objective run on
  one thread. Longer ones are timed: each is run either by all threads or
  by one, whichever has recently been faster, and the other way is tried
  again now and then (the tries cost about 5\% of the time). On a machine
  whose cores are busy with other programs the fit therefore runs at about
  its one-thread speed instead of waiting for descheduled threads, and it
  uses all threads again when the cores free up.

  What users can set, before R starts (or with \code{Sys.setenv()} before
  the package is loaded): \env{OMP_NUM_THREADS} chooses the number of
  threads, \env{OMP_NUM_THREADS=1} runs everything on one thread. When
  \env{OMP_DYNAMIC} is set (to \code{true} or \code{false}), long
  evaluations always use the threads and the runtime sizes the team as
  \env{OMP_DYNAMIC} asks (\code{true}: by the machine's load average);
  \env{OMP_WAIT_POLICY=passive} makes idle threads sleep at once instead of
  spinning, which helps on busy machines: with a single other program
  holding one of 15 cores, the spinning team waits at every evaluation for
  the thread that shares that core (the optimizer phase of 100,000 points
  in 2 dimensions took 1.6 s on 15 threads, 0.39 s with
  \env{OMP_WAIT_POLICY=passive}, 0.36 s with 14 threads, and 3.0 s on one
  thread).
}
\references{
  Cule, M., Samworth, R. and Stewart, M. (2010). Maximum likelihood
  estimation of a multi-dimensional log-concave density. \emph{Journal of
  the Royal Statistical Society B} 72, 545--607.
  \doi{10.1111/j.1467-9868.2010.00753.x}

  Duembgen, L., Huesler, A. and Rufibach, K. (2007). Active set and EM
  algorithms for log-concave densities based on complete and censored
  data. \url{https://arxiv.org/abs/0707.4643}
}
\seealso{
  \code{\link{predict.logconcave}} and the other methods,
  \code{\link{simulate.logconcave}}, \code{\link{plot.logconcave}},
  \code{\link{marginal}}, \code{\link{plogconcave}}, and
  \code{vignette("quimbrel")}.
}
\examples{
fit <- fit_logconcave(faithful)
fit
summary(fit)

# Density at a few points; 0 outside the support.
predict(fit, rbind(c(3.5, 70), c(2, 55), c(10, 10)))

# One dimension, with weights.
fit1 <- fit_logconcave(c(0.3, 1.2, 1.9, 2.4, 3.8), weights = c(1, 2, 2, 1, 1))
predict(fit1, c(0, 1, 2, 3), log = TRUE)
}
\keyword{smooth}
\keyword{multivariate}
