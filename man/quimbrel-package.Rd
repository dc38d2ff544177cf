\name{quimbrel-package}
\alias{quimbrel-package}
\alias{quimbrel}
\docType{package}
\title{Fast Multivariate Log-Concave Density Estimation}
\description{
  quimbrel fits log-concave probability densities to weighted samples in
  one or more dimensions with compiled, parallel code. The log-density is
  modelled as minus a smoothed maximum of affine functions, whose
  parameters are fitted by a limited-memory BFGS optimizer.

  \code{\link{fit_logconcave}} fits and exactly normalises the density;
  the fit has methods \code{print}, \code{summary}, \code{logLik},
  \code{\link[=predict.logconcave]{predict}}, \code{plot} and
  \code{\link[=simulate.logconcave]{simulate}} (exact sampling). Also
  available: \code{\link{kernel_density}} and \code{\link{kernel_bandwidth}}
  (Gaussian kernel density at the sample points and its bandwidths), and
  \code{\link{simplex_hyperplanes}} and \code{\link{normalize_triangulation}}
  (hyperplanes and exact normalisation of a triangulated log-density).

  The native code runs in parallel with OpenMP; the number of threads
  follows the standard OpenMP settings such as \env{OMP_NUM_THREADS}.
}
\examples{
fit <- fit_logconcave(faithful)
summary(fit)
head(simulate(fit, 5, seed = 1))
}
\keyword{package}
