\name{quimbrel-package}
\alias{quimbrel-package}
\alias{quimbrel}
\docType{package}
\title{Fast Multivariate Log-Concave Density Estimation}
\description{
  quimbrel fits log-concave probability densities to weighted samples in
  one or more dimensions with compiled, parallel code. The log-density is
  modelled as minus a smoothed maximum of affine functions, whose
  parameters are fitted by a limited-memory BFGS optimizer; the result is
  normalised exactly on a triangulation of the sample's convex hull, the
  support of the estimate.
}
\section{Fitting and using a fit}{
  \describe{
    \item{\code{\link{fit_logconcave}}}{fits and exactly normalises the
      density; the fit has methods \code{print}, \code{summary},
      \code{logLik}, \code{nobs}, \code{coef} and
      \code{\link[=predict.logconcave]{predict}}.}
    \item{\code{\link[=plot.logconcave]{plot}}, \code{contour},
      \code{image}, \code{persp}}{draw it (1-D curve; 2-D image, contour
      or perspective view with highest-density contours; pairs layout of
      marginals in 3 or more dimensions).}
    \item{\code{\link{hdr_levels}}}{density levels of highest-density
      regions.}
    \item{\code{\link[=simulate.logconcave]{simulate}}}{exact draws.}
    \item{\code{\link{marginal}}}{marginal densities of one or two
      coordinates.}
    \item{\code{\link{plogconcave}}, \code{qlogconcave},
      \code{quantile}, \code{\link{mode_logconcave}}}{distribution
      function and quantiles of a 1-D fit, and the mode.}
  }
}
\section{Low-level functions}{
  Building blocks of the fit, exported for users who work with
  triangulated log-densities or kernel densities directly:
  \describe{
    \item{\code{\link{simplex_hyperplanes}}, \code{\link{normalize_triangulation}}}{the
      affine pieces and the exact normalisation of a log-density given by
      its heights on a triangulation.}
    \item{\code{\link{kernel_density}}, \code{\link{kernel_bandwidth}}}{a
      Gaussian product-kernel density at the sample points and its
      default bandwidths.}
  }
}
\section{Threads}{
  The native code runs in parallel with OpenMP; the number of threads
  follows the standard OpenMP settings such as \env{OMP_NUM_THREADS}.
}
\seealso{\code{vignette("quimbrel")} walks through examples in one, two
  and four dimensions; \code{citation("quimbrel")}.}
\examples{
fit <- fit_logconcave(faithful)
summary(fit)
head(simulate(fit, 5, seed = 1))
}
\keyword{package}
