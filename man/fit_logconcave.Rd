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
    dimension). Must not contain \code{NA}, \code{NaN} or infinite values.
    Column names, if any, must be distinct and none \code{NA}:
    \code{predict} and \code{marginal} match columns by them (where one
    is empty, as \code{cbind(t, 2 * t)} makes, columns are matched by
    position).}
  \item{weights}{optional non-negative, finite weights, one per row of
    \code{x}, not all zero; they are rescaled to sum to 1. The default gives
    every point the same weight.}
  \item{gamma}{sharpness \eqn{\gamma}{gamma} of the smoothed maximum, a
    positive number. Large values make the fitted model close to a
    piecewise-affine log-density. Outside 10 to \eqn{10^6}{1e6} the fit
    warns that it loses accuracy, see \sQuote{Settings far from the
    defaults}.}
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
    dimension, and for samples of up to 500 points in two or three
    dimensions and 150 in four, any positive value replaces the rounds by the exact maximum
    likelihood estimate (in one dimension an active-set method, which needs
    no first fit; in two to four the exact steps, from the weighted
    Gaussian's log-density or from the first fit, see Details).}
  \item{max_planes}{the number of hyperplanes a round starts from (the
    heaviest pieces of the fitted density's tent, or beyond 5000 points
    planes touching the optimizer's function); \code{NULL}, the
    default, takes 300 in one dimension and in two beyond 5000 points,
    1000 in two to five (500 in four beyond 5000 points) and 2000 in six
    to eight, see
    \sQuote{Rounds}.}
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
  convex hull of the sample. The package's compiled optimizer
  (limited-memory BFGS in parallel C++) minimises the weighted mean of
  \eqn{\phi}{phi} over the sample plus the integral of
  \eqn{\exp(-\phi)}{exp(-phi)}, computed on a grid over the hull; its
  minimum is a density close to the log-concave maximum likelihood
  estimate. Hyperplanes that no longer carry weight are removed as it
  runs.

  \strong{Exact normalisation.} The grid integral is approximate. The fitted
  log-density at the sample points, \eqn{h_i = -\phi(x_i)}{h_i = -phi(x_i)},
  defines the smallest concave function above them (their \dQuote{tent}):
  the upper facets of the convex hull of the lifted points
  \eqn{(x_i, h_i)}, a triangulation of the sample's hull into simplices on
  which the log-density is affine. Its integral is computed exactly (see
  \code{\link{normalize_triangulation}}) and the heights are shifted by one
  constant so that the density integrates to 1. This piecewise-affine
  density is the estimate that \code{predict}, \code{logLik}, \code{plot}
  and \code{simulate} use; the smooth form is kept in \code{planes}. A fit
  whose normalised density has a height that is not finite or does not
  integrate to 1 is an error, never a result.

  \strong{Data.} Points with weight 0 are dropped; equal points are merged
  into one carrying the sum of their weights. The fit needs at least
  \eqn{D + 1} distinct points that do not lie in a common affine subspace of
  lower dimension (then no \eqn{D}-dimensional density exists: drop or
  combine columns). More than 8 columns are refused: in 9 dimensions the
  integration grid has almost no points inside the sample's hull. In 7 and
  8 dimensions most of the time goes into the exact normalisation, whose
  triangulation grows steeply with \eqn{n} (a minute or two for 200
  points); the fit is fast up to 3 or 4 dimensions.

  \strong{Units.} The fit runs in whitened coordinates (centred at the
  mean of the distinct points, with identity covariance and a rotation
  fixed by their fourth moments) and is mapped back exactly, so the result
  is in the units of \code{x}, and fits of \code{x} and of
  \code{x \%*\% A + b} agree up to the Jacobian \eqn{|\det A|}{|det A|},
  for scales from \eqn{10^{-150}}{1e-150} to \eqn{10^{150}}{1e150} and
  offsets up to \eqn{10^{12}}{1e12} times the spread. The optimizer sees
  the whitened sample rounded to \eqn{2^{-26}}{2^-26} and in a fixed order,
  so where \code{x \%*\% A + b} holds the same points to that precision
  (offsets up to about \eqn{10^3}{1e3} times the spread) the two fits have
  the same log-likelihood after \eqn{\log|\det A|}{log|det A|}, to
  rounding. Where the density
  cannot be represented in the units of \code{x} the fit stops with an
  error saying so.

  \strong{Defaults.} The defaults bring the mean log-likelihood within
  about 0.005 of the exact estimate's on the package's benchmark data sets
  (for 1000 normal points in 2 dimensions, \eqn{-2.8706} against
  \eqn{-2.8696}; the single quick fit, \code{rounds = 0}, \eqn{-2.8718}).
  Lower \code{gamma} needs more hyperplanes and is no faster; a looser
  \code{decrease_tol} (\code{1e-5}) halves the optimizer's time and loses
  about 0.003; a looser \code{integral_tol} saves little, as the exact
  normalisation corrects the integral anyway.

  \strong{Rounds.} The optimizer only ever removes hyperplanes, so it can
  stop with too few pieces. Each round restarts it from the
  \code{max_planes} heaviest pieces of the current tent, whose heights are
  first lowered by 0.01 times each point's squared Mahalanobis distance
  from the mean so that every sample point becomes a vertex. A round is
  kept only if its normalised density has a higher likelihood, and the
  rounds stop when one gains less than \code{round_gain}. Beyond 5000
  points, where the exact normalisation costs more than a round of the
  optimizer, the rounds follow one another from the optimizer's own
  heights: each starts from the planes of the round before and, in place
  of the tent's pieces, from \code{max_planes} planes touching the
  optimizer's function, raised by the same squared distance, at sample
  points spread over its heights. They are compared by the optimizer's
  grid estimate of the likelihood, and one that gains less than
  \code{round_gain} there ends them and is not kept; only the last kept
  is normalised, and kept only if its likelihood is above the first fit's;
  in four dimensions
  their optimizer runs stop at ten times \code{decrease_tol}. The first round
  typically gains 0.002 to 0.03 in mean log-likelihood, later ones a
  thousandth or less; more start planes help where the tent has many
  pieces (three or more dimensions). A round costs one to ten times the
  first fit, so \code{rounds = 0} is the choice when speed matters more
  than the last thousandths of the likelihood.

  \strong{Exact estimate for small samples.} In one dimension the rounds
  are replaced by the exact maximum likelihood estimate, found by an
  active-set method (Duembgen, Huesler and Rufibach, 2007): Newton's method
  in the heights at a set of knots, adding or removing knots until the
  optimality conditions hold to rounding; \code{start}, \code{gamma} and
  the optimizer's settings then play no part. It agrees with
  \pkg{logcondens} to about \eqn{10^{-8}}{1e-8} in mean log-likelihood.
  Where the conditions cannot be verified (weights more than about
  \eqn{10^{11}}{1e11} apart), the grid fit runs too and the estimate with
  the higher likelihood is kept.

  For up to 500 distinct points in two or three dimensions and 150 in four,
  the rounds are replaced by the exact estimate too: the heights \eqn{y}
  at the sample points whose tent minimises
  \eqn{-\sum_i w_i y_i + \int \exp(\bar h_y)}{-sum_i w_i y_i + int exp(hbar_y)}
  (Cule, Samworth and Stewart, 2010), found by Newton
  steps on the tent's triangulation, each kept to heights that leave that
  triangulation concave by a quadratic programme (a bounded interior-point
  method on sparse factorisations from \pkg{RcppEigen}'s Eigen), then a
  line search on the exact objective. Further triangulations of the flat
  parts, chosen by least-norm subgradients, take the steps on where they
  stall. The result is kept only where its likelihood is not lower and its
  density passes the normalisation check (\code{rounds} is then 1); steps
  stopped by their cap of 200 leave the fit unconverged, with a warning;
  where the steps fail, the rounds run as for larger samples. The steps
  start from the log-density of the Gaussian with the sample's weighted
  mean and covariance, with no grid fit (\code{status} and
  \code{start_used} are then \code{NULL}); where they fail or stop
  unconverged from there, and for weights more than 100 times apart, they
  start from the first fit.
  Beyond 500 points in three dimensions, up to 1000, and for up to 200
  points in five and six, at most 30 such steps (10 in five and six
  dimensions) follow the rounds, from
  the rounds' fit, on the whitened points as the optimizer sees them (so
  that \code{x} and \code{x \%*\% A + b} give the same fit), and are kept
  where their normalised likelihood is higher: the rounds alone end up to
  0.0044 below the exact estimate there, the steps within about 3e-4 in
  three dimensions and 0.0013 in five and six (they need not converge, and
  no warning is given where they stop at their cap). There the rounds stop
  once one gains less than the larger of \code{round_gain} and 0.002 in
  three dimensions, 0.001 in five and six. In three dimensions a first
  fit of at least 20 planes goes to up to 30 such steps in place of the
  rounds (\code{rounds} is then 1); from first fits of fewer planes the
  steps fall short and the rounds run.

  \strong{Starts.} \code{"gaussian"} starts from 200 tangent planes of the
  fitted Gaussian's log-density. \code{"init"} first refines that start by
  a cheap initial fit (\eqn{\gamma = 1}{gamma = 1}, coarse grid);
  \code{"kernel"} offers the optimizer the Gaussian start and one from a
  kernel density (\code{\link{kernel_density}}, one hyperplane per simplex
  of a Delaunay triangulation of the sample); \code{"both"} offers the
  refined and the kernel start. The optimizer keeps the start with the
  lower objective. The refined start tends to end with too few hyperplanes
  and a lower likelihood, and the kernel start reaches the Gaussian
  start's likelihood in more time; hence the default.

  \strong{Interrupting.} A user interrupt (Ctrl-C) stops the optimizer at
  its next iteration, releases what it holds and ends the call as an
  interrupted R computation ends (\code{tryCatch(..., interrupt = )}
  handlers run); no fit is returned, since a fit stopped part-way is not an
  estimate.

  \strong{Settings far from the defaults.} Measured on \code{faithful}
  and \code{trees} against the exact estimate, fits with \code{gamma}
  from 10 to \eqn{10^6}{1e6} stay within 0.013 of it in mean
  log-likelihood; the quick fit loses 0.025 at \code{gamma = 1} and
  \eqn{10^7}{1e7} (it can end with a single hyperplane), and 0.1 to 15
  below 0.1, where it also takes minutes. Outside that range the fit warns
  once, except where the exact estimate replaces the grid fit's result
  (\code{rounds > 0} in one dimension and for the small samples above),
  which does not depend on \code{gamma}. The other settings are not
  checked this way; see \sQuote{Defaults} for what \code{decrease_tol}
  costs or gains.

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
    heights), \code{shift} (the constant added to the heights), and
    \code{support} (the support used to tell which points have positive
    density: the sample's convex hull as
    \eqn{\{u : \mathrm{normals}\, u + \mathrm{offsets} \le
    \mathrm{tolerance}\}}{{u : normals u + offsets <= tolerance}}, one
    row and tolerance per facet, in the coordinates
    \eqn{u = (z - \mathrm{centre}) / \mathrm{scale}}{u = (z - centre) / scale}
    of its \code{frame}, which map the sample's bounding box to
    \eqn{[-1, 1]^D}).}
  \item{x, weights}{the distinct points with positive weight and their
    weights (summing to 1).}
  \item{n, D}{the number of rows of the given sample, and the dimension.}
  \item{rows}{for each row of the given sample, its row of \code{x} (equal
    rows share one), \code{NA} for rows of weight 0; named by the sample's
    row names. \code{predict} without \code{newdata} uses it.}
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
    fit's for its higher likelihood; then the first fit's iterations. In
    two to four dimensions, where the exact steps reach the estimate
    without a first fit: the exact steps.}
  \item{converged}{\code{TRUE} only when that run met its stopping rule;
    for the exact one-dimensional estimate, whether the active-set method
    met its optimality conditions (or, as for \code{iterations}, the first
    fit's).}
  \item{rounds}{the number of the round kept (0: the first fit).}
  \item{status}{why the optimizer run that gave the density stopped:
    \code{"converged"}, \code{"max_iter"} or \code{"stalled"};
    \code{NULL} where no grid fit gave it (the exact estimate without a
    first fit).}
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
  The result does not depend on the number of threads: the same data and
  settings give a bit-identical fit (hyperplanes, triangulation,
  log-likelihood) in every run, with every number of threads and while the
  team sizes change, because every parallel sum is formed over fixed chunks
  of points and added in chunk order.

  Threads only change the time, and the package chooses them itself. Each
  parallel step (the objective's evaluations, the active lists, the
  optimizer's direction, the kernel density, the masses and the planes of
  the simplices, and those of \code{smooth_logconcave()},
  \code{mean_logconcave()}, \code{cov_logconcave()} and
  \code{marginal()}) with enough work is timed: for each candidate team size
  (1, 2, 4, 6, 8, 12, 16, \dots threads, up to the most allowed) the step
  keeps its recent cost per unit of work, runs on the cheapest, tries an
  untried neighbouring size once and the timed neighbours again now and
  then (the tries cost about 5\% of the time), so it follows the machine's
  load. The most allowed is the OpenMP maximum (all cores, or
  \env{OMP_NUM_THREADS}), within \code{threads}, and no more than the
  cores that other programs leave free (read from \file{/proc/stat} on
  Linux), though at least half of the cores: where other programs keep
  every core busy, the system shares the cores among all running threads.
  Work is handed out in fixed chunks one at a time, so a thread on a busy
  core holds back little of it. Short steps run on one thread, and so does
  any step one thread finishes within 4 milliseconds: the idle threads of a
  team keep spinning for several milliseconds after a step, taking cores
  from the rest of the fit and from other programs. The exact steps build
  the hulls of a line search's trial steps ahead, side by side, only on
  cores that other programs leave free, on threads that sleep as soon as
  their hulls are built.

  What users can set: \code{threads} caps every step of the call;
  \env{OMP_NUM_THREADS} (set before R starts) caps them the same way, and
  \env{OMP_NUM_THREADS=1} runs everything on one thread. With
  \env{OMP_DYNAMIC=true} the steps ask for the most allowed threads and
  the OpenMP runtime sizes the team as it does by that setting.
  \env{OMP_WAIT_POLICY} keeps its meaning (\code{passive}: idle threads
  sleep at once instead of spinning). The package never sets a thread count.
  In a process forked after the package has run threads
  (\code{parallel::mclapply()}, the multicore plan of \pkg{future}) the
  package runs on one thread: the OpenMP runtime of the parent cannot be
  used in the child.
}
\references{
  Cule, M., Samworth, R. and Stewart, M. (2010). Maximum likelihood
  estimation of a multi-dimensional log-concave density. \emph{Journal of
  the Royal Statistical Society B} 72(5), 545--607.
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
