\name{simulate.logconcave}
\alias{simulate.logconcave}
\title{Sample from a Fitted Log-Concave Density}
\description{
  Draws points exactly from the normalised density of a fit.
}
\usage{
\method{simulate}{logconcave}(object, nsim = 1, seed = NULL, ...)
}
\arguments{
  \item{object}{a fit from \code{\link{fit_logconcave}}.}
  \item{nsim}{the number of points to draw.}
  \item{seed}{\code{NULL}, or an integer for \code{\link{set.seed}}; the
    random number stream of the session is restored afterwards.}
  \item{\dots}{ignored.}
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
}
\value{
  A matrix with \code{nsim} rows and \eqn{D} columns, with attribute
  \code{"seed"} as for other \code{simulate} methods (the seed, or the state
  of the random number generator before the draws).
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
