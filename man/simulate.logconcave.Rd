\name{simulate.logconcave}
\alias{simulate.logconcave}
\alias{print.logconcave_draws}
\title{Sample from a Fitted Log-Concave Density}
\description{
  Draws points exactly from the normalised density of a fit.
}
\usage{
\method{simulate}{logconcave}(object, nsim = 1, seed = NULL, ...)
\method{print}{logconcave_draws}(x, ...)
}
\arguments{
  \item{object}{a fit from \code{\link{fit_logconcave}}.}
  \item{x}{draws from \code{simulate}.}
  \item{nsim}{the number of points to draw.}
  \item{seed}{\code{NULL}, or a single number for \code{\link{set.seed}};
    the random number stream of the session is then restored afterwards.
    Anything else (for example \code{1:3}) is an error.}
  \item{\dots}{ignored by \code{simulate}; passed to \code{print} for the matrix.}
}
\details{
  The normalised density is \eqn{\exp}{exp} of an affine function on each
  simplex of the fit's triangulation (see \code{\link{predict.logconcave}}).
  Each draw picks a simplex with probability equal to its mass, computed
  exactly from its volume and the divided difference of the exponential at
  its vertex heights, and then a point in it by accept-reject: uniform
  points of the simplex are accepted with probability
  \eqn{\exp(\ell(z) - \max_j y_j)}{exp(l(z) - max_j y_j)}, \eqn{\ell}{l}
  the log-density and \eqn{y_j} its values at the vertices. The draws follow
  the fitted density exactly; no approximation is involved.

  The acceptance probability of every simplex is known beforehand (its
  mass over its volume times \eqn{\exp(\max_j y_j)}{exp(max_j y_j)}), so
  the expected work is known before any candidate is drawn: a call that
  would need more than \eqn{2 \times 10^9}{2e9} candidate points (about a
  minute; only a fit with extremely steep pieces comes near) stops with an
  error naming the worst simplex, and so does a fit whose pieces do not
  integrate to 1 (a failed normalisation). The accept-reject rounds are
  bounded accordingly.
}
\value{
  A matrix with \code{nsim} rows and \eqn{D} columns (named like the
  fitted sample's), with attribute \code{"seed"} as for other
  \code{simulate} methods: the seed (with the generator's kind), or the
  state of the random number generator before the draws, which repeats
  them when assigned to \code{.Random.seed}. The matrix has class
  \code{"logconcave_draws"} (after \code{"matrix"}) only so that printing
  shows the numbers and not this state; subsetting gives a plain matrix,
  and \code{unclass()} one that keeps the attribute.
}
\seealso{\code{\link{fit_logconcave}}.}
\examples{
fit <- fit_logconcave(faithful)
draws <- simulate(fit, 500, seed = 1)
plot(fit)
points(draws, col = "blue", pch = 3, cex = 0.5)
colMeans(draws)
colMeans(faithful)
}
