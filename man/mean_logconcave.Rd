\name{mean_logconcave}
\alias{mean_logconcave}
\alias{cov_logconcave}
\title{Mean and Covariance of a Fitted Log-Concave Density}
\description{
  The exact mean vector and covariance matrix of the density fitted by
  \code{\link{fit_logconcave}} (not of the estimator: for the sample's
  moments use \code{colMeans} and \code{cov}).
}
\usage{
mean_logconcave(fit)
cov_logconcave(fit)
}
\arguments{
  \item{fit}{a fit from \code{\link{fit_logconcave}}.}
}
\details{
  On each simplex of the fit the density is the exponential of an affine
  function. The integrals of the coordinates and of their products against
  it are divided differences of the exponential at the simplex's heights
  with one or two heights repeated (the derivatives of the simplex's mass
  in its heights, by the Hermite-Genocchi formula), so both moments are
  exact sums over the simplices, taken about the sample's weighted mean
  so that large offsets cost no digits. They agree with closed forms for
  uniform densities on simplices and cubes and for exponential densities
  on cubes to \eqn{10^{-12}}{1e-12}, and with numerical integrals of
  \code{predict()} to \eqn{10^{-8}}{1e-8} in one to three dimensions.

  For the log-concave maximum likelihood estimate the sample covariance
  (divisor \eqn{n}, with the weights) minus the fitted covariance is
  positive semi-definite (Duembgen, Samworth and Schuhmacher, 2011); this
  difference is the covariance of the normal that
  \code{\link{smooth_logconcave}} convolves the fit with.
}
\value{
  \code{mean_logconcave}: a named vector of length \eqn{D}.
  \code{cov_logconcave}: a symmetric \eqn{D \times D}{D x D} matrix with
  the fit's column names.
}
\references{
  Duembgen, L., Samworth, R. and Schuhmacher, D. (2011). Approximation by
  log-concave distributions, with applications to regression.
  \emph{Annals of Statistics} 39, 702--730.
}
\seealso{\code{\link{mode_logconcave}}, \code{\link{smooth_logconcave}}.}
\examples{
fit <- fit_logconcave(faithful)
mean_logconcave(fit)
colMeans(faithful)
cov_logconcave(fit)
# the covariance ordering: non-negative eigenvalues
eigen(cov(faithful) * 271 / 272 - cov_logconcave(fit))$values
}
