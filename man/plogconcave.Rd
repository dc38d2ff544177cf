\name{plogconcave}
\alias{plogconcave}
\alias{qlogconcave}
\alias{quantile.logconcave}
\alias{mode_logconcave}
\title{Distribution Function, Quantiles and Mode of a Fitted Density}
\description{
  For a one-dimensional fit from \code{\link{fit_logconcave}}, the
  distribution function and the quantile function of the fitted density,
  both exact; and for a fit in any dimension, its mode.
}
\usage{
plogconcave(q, fit)
qlogconcave(p, fit)
\method{quantile}{logconcave}(x, probs = seq(0, 1, 0.25), names = TRUE, ...)
mode_logconcave(fit)
}
\arguments{
  \item{q}{a numeric vector of points.}
  \item{p, probs}{a numeric vector of probabilities in \eqn{[0, 1]}.}
  \item{fit, x}{a fit from \code{\link{fit_logconcave}}; one-dimensional
    for all but \code{mode_logconcave}.}
  \item{names}{whether to name the quantiles by their percentages.}
  \item{\dots}{ignored.}
}
\details{
  The names follow R's \code{p}/\code{q} convention for distributions
  (\code{pnorm}, \code{qnorm}; the \pkg{ks} package's \code{pkde},
  \code{qkde}); the \code{quantile} method gives the quantiles of the
  fitted distribution, as \code{quantile} does for an
  \code{\link[stats]{ecdf}}.

  The fitted log-density is linear between consecutive sample points, so
  the density is exponential there and its integral has a closed form:
  \code{plogconcave} is exact to rounding, and \code{qlogconcave} inverts
  it in closed form (a logarithm on the interval holding the quantile).
  \code{plogconcave} is 0 below the smallest and 1 from the largest sample
  point on; \code{qlogconcave(0)} and \code{qlogconcave(1)} are those
  points. \code{NA} gives \code{NA}.

  The mode of a concave piecewise-affine log-density is at a vertex of its
  pieces: \code{mode_logconcave} returns the sample point with the largest
  fitted density (the first if several share it, as on a flat top).
}
\value{
  \code{plogconcave}, \code{qlogconcave}: numeric vectors like their first
  argument. \code{quantile}: the quantiles, named if \code{names}.
  \code{mode_logconcave}: a point (a named numeric vector of length
  \eqn{D}).
}
\seealso{\code{\link{predict.logconcave}} for the density,
  \code{\link{simulate.logconcave}} for draws,
  \code{\link{marginal}} for marginal densities in more dimensions.}
\examples{
fit <- fit_logconcave(precip)
plogconcave(c(20, 40, 60), fit)
quantile(fit, c(0.05, 0.5, 0.95))
qlogconcave(plogconcave(30, fit), fit)
mode_logconcave(fit)
}
