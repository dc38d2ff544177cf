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

  Available now: \code{\link{kernel_density}} (Gaussian kernel density at
  the sample points) and \code{\link{kernel_bandwidth}} (its default
  bandwidths).

  The native code runs in parallel with OpenMP; the number of threads
  follows the standard OpenMP settings such as \env{OMP_NUM_THREADS}.
}
\keyword{package}
