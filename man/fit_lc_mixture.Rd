\name{fit_lc_mixture}
\alias{fit_lc_mixture}
\title{Mixture of Log-Concave Densities Fitted by EM}
\description{
  Fits a finite mixture of \code{k} log-concave densities to a sample by
  the EM algorithm: each M step is a weighted log-concave fit per
  component, with the posterior probabilities as weights, started from
  that component's previous fit; each E step computes the posterior
  probabilities from the components' densities.
  The result clusters the sample (\code{predict(type = "class")}) and
  estimates its density.
}
\usage{
fit_lc_mixture(x, k = 2L, init = c("hclust", "kmeans"), starts = 1L, tol = 1e-6,
               max_iter = 50L, quick = TRUE, weight_floor = NULL, threads = NULL,
               progress = TRUE, control = list())
}
\arguments{
  \item{x}{the sample: a numeric matrix or data frame with one row per
    point (or a vector, for one dimension); no missing or infinite values.}
  \item{k}{number of components, a whole number of at least 1; each
    component needs at least \eqn{D + 2} points of the sample to start
    from.}
  \item{init}{initial classes: \code{"hclust"} (the default, Ward's
    hierarchical clustering, \code{hclust(dist(scale(x)), "ward.D2")} cut
    into \code{k} groups), \code{"kmeans"} (\code{kmeans(scale(x), k)},
    which uses R's random number generator: call \code{set.seed()} first
    for a repeatable result), or a vector with one class label per point
    and \code{k} distinct labels.}
  \item{starts}{number of starts, each from a fresh \code{kmeans()}
    clustering; the run with the highest final log-likelihood is kept.
    Must be 1 unless \code{init = "kmeans"}.}
  \item{tol}{the EM stops when an iteration raises the log-likelihood by
    at most \code{tol} times its absolute value (the rule of
    \code{LogConcDEAD::EMmixlcd}).}
  \item{max_iter}{largest number of EM iterations; reaching it gives a
    warning.}
  \item{quick}{if \code{TRUE}, the M steps use the quick fit (each
    component's optimizer goes on from its previous planes) until the
    log-likelihood stops rising by \code{tol}, then the full fit (see
    Details).}
  \item{weight_floor}{points whose posterior probability for a component
    is below this number are left out of that component's fit, a number in
    (0, 0.01], or \code{NULL}: \code{1e-8} where the exact steps fit the
    components (see Details), \code{1e-4} elsewhere. The quick phase's M
    steps use at least \code{1e-4}; see Details.}
  \item{threads}{\code{NULL} (the fit's default) or the number of threads
    each component's fit uses.}
  \item{progress}{if \code{TRUE}, each iteration's log-likelihood is
    reported with \code{\link{message}()} (silence it with
    \code{suppressMessages()} or \code{progress = FALSE}).}
  \item{control}{a named list of further \code{\link{fit_logconcave}}
    settings (\code{gamma}, \code{rounds}, \code{max_iter} and so on) used
    by every component's fit; \code{x}, \code{weights}, \code{verbose} and
    \code{threads} are set by the mixture.}
}
\details{
  \emph{Start.} One Gaussian density per initial class (the mean and
  covariance of its points) and the class proportions give the first
  posterior probabilities, as in \code{LogConcDEAD::EMmixlcd}.

  \emph{M steps.} Each component's fit starts from its own previous fit
  (the first from the Gaussian), on the sample's distinct points. Where
  the exact steps of \code{\link{fit_logconcave}} apply (up to 500 points
  of a component in 2 dimensions, 500 in 3, 150 in 4) an M step is at most
  2 of them from the previous heights in the quick phase, 4 in the full
  phase (the first M step at most 4); a component whose search takes no
  step keeps its previous fit, and a quick phase whose components all
  keep theirs ends; so does one whose gains fell twice in a row and whose
  next gain, at the last fall's rate, would be at most \code{tol} times the
  log-likelihood. The quick phase floors the weights at \code{1e-4} at least, ends
  a step's search sooner (the next E step moves the weights by more than
  its last steps gain) and at its first step that gains next to nothing,
  and over-relaxes the posterior probabilities: each M step's weights are
  the E step's carried half as far again past the previous M step's
  weights (clipped to probabilities), which takes fewer iterations to the
  same end. The full phase is plain EM: it floors the weights at
  \code{weight_floor}, fits each component on its own support (below),
  ends a step's search at its second step that gains next to nothing, and
  one full phase ends the EM. Elsewhere an M
  step is one optimizer run: in the quick phase from the previous
  planes; in the full phase in rounds as in \code{fit_logconcave}, each
  round's first iteration starting from the pieces of the previous tent,
  at most \code{rounds} (of \code{control}) rounds, and a round that
  raises the log-likelihood by at most \code{tol} in its first iteration
  ends the EM. With \code{control = list(rounds = 0)} the exact steps and
  rounds are left out. With \code{k = 1}, and in one dimension, each M step
  is a \code{fit_logconcave()} from its default start.

  \emph{Points outside a component's support.} A log-concave fit is zero
  outside the convex hull of the points it gives weight to, so a point
  whose posterior probability for a component were zero could fall outside
  every component's support and get likelihood zero. A component's fit
  leaves out the points whose posterior probability is below
  \code{weight_floor} (they add almost nothing to its likelihood and slow
  the fit down). In the quick phase, and wherever the exact steps do not
  fit the component, it keeps the vertices of the sample's convex hull with
  a weight of at least \code{weight_floor}: all components share the whole
  sample's hull, and every sample point has a positive density (a finite
  log-density) under every component (the left-out points get the
  component's density at their place). A floored vertex's log-density
  lies far below the component's top (its depth grows like one over the
  square root of its weight), so its density may be zero in double
  precision while its log-density, which the E steps and
  \code{predict(type = "posterior")} use, stays finite. In the full phase
  of the exact steps a component's support is the hull of the points it
  keeps, as in \code{LogConcDEAD::EMmixlcd}: a sample point outside it has
  density zero there, and posterior probability zero for that component
  from then on. No sample point is outside every support, since some
  component's posterior probability for it is at least \eqn{1/k}{1/k}.
  With the default floor \code{1e-8} the EM then ends at or above the
  log-likelihood of \code{EMmixlcd} from the same start
  (bench/RESULTS.md); the whole hull costs its components likelihood.
  New points (in \code{predict()}) outside every component's support
  (outside the sample's hull, or with the own supports in gaps between
  them) have density zero under every component: their mixture
  density is 0, and their posterior probabilities and class are those of
  the nearest sample point in the sample's Mahalanobis distance (see
  \code{\link{fit_lc_classifier}}).

  \emph{Monotone log-likelihood.} The M steps are approximate maximisers
  (the fit is not the exact estimate, and the floor changes its target), so
  an M step could lower the log-likelihood. A step with all new components
  is taken only when it does not lower the log-likelihood; otherwise only
  the components whose fit raises their part of the expected complete-data
  log-likelihood are replaced (a generalised EM step), and if that lowers
  the log-likelihood too the step is not taken: an over-relaxed step is
  redone from the E step's own posterior probabilities; other steps' fits
  are taken up again (up to three times) on the same posterior
  probabilities, and then the phase (quick or full) ends. The recorded
  trace never falls.

  With \code{k = 1} the result is the single fit of \code{x}.
}
\value{
  An object of class \code{"lc_mixture"}, a list with
  \item{components}{the \code{k} components, ordinary \code{"logconcave"}
    fits (see \code{\link{fit_logconcave}}) with all their methods; each
    holds the sample's distinct points of its support (all of them where
    it has the sample's hull) and the weights its last M step used (0 for
    the points it left out).}
  \item{proportions}{the mixing proportions.}
  \item{posterior}{the \eqn{n \times k}{n x k} matrix of posterior
    probabilities of the sample points.}
  \item{classification}{each point's component of highest posterior
    probability.}
  \item{loglik}{the final log-likelihood, \eqn{\sum_i \log \sum_j \pi_j
    f_j(x_i)}{sum_i log sum_j pi_j f_j(x_i)}.}
  \item{trace, phases}{the log-likelihood after each EM iteration and
    whether that iteration used the quick or the full fit.}
  \item{iterations, converged}{the number of EM iterations and whether the
    stopping rule was met before \code{max_iter}.}
  \item{init}{the initial classes of the kept start;}
  \item{start_logliks}{each start's final log-likelihood;}
  and \code{x}, \code{n}, \code{D}, \code{k}, \code{settings},
  \code{runtime} (seconds) and \code{call}.
}
\seealso{
  \code{\link{lc_mixture-methods}} for \code{predict}, \code{logLik},
  \code{simulate}, \code{plot} and the others;
  \code{\link{fit_lc_classifier}} for classification from labelled data.
}
\examples{
m <- fit_lc_mixture(faithful, k = 2, progress = FALSE, control = list(rounds = 0))
m
table(predict(m))
head(predict(m, type = "posterior"))
}
\keyword{cluster}
\keyword{multivariate}
