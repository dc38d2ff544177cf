\name{marginal}
\alias{marginal}
\alias{print.logconcave_marginal}
\alias{plot.logconcave_marginal}
\title{Marginal Densities of a Fitted Log-Concave Density}
\description{
  The marginal density of one or two coordinates of a fit from
  \code{\link{fit_logconcave}}, on a grid or at given points, computed by
  integrating the fitted density over the other coordinates exactly.
}
\usage{
marginal(fit, dims, ngrid = NULL, method = c("auto", "exact", "sample"),
         nsim = 1e5, seed = NULL, at = NULL)
\method{print}{logconcave_marginal}(x, ...)
\method{plot}{logconcave_marginal}(x, probs = c(0.25, 0.5, 0.75, 0.95), ..., prob)
}
\arguments{
  \item{fit}{a fit from \code{\link{fit_logconcave}}.}
  \item{dims}{one or two different coordinates: numbers (columns of the
    fitted sample) or column names. Their order is the order of the
    result's axes.}
  \item{ngrid}{grid points per coordinate, at most 5000: by default 256 for
    one coordinate, 200 for two. The grid spans the sample's range in each.}
  \item{method}{\code{"exact"} (and \code{"auto"}, the default) integrates
    the fitted pieces in closed form, in any dimension; \code{"sample"}
    smooths exact draws instead (grids only).}
  \item{nsim, seed}{the number of exact draws for \code{"sample"}, and the
    seed (see \code{\link{simulate.logconcave}}).}
  \item{at}{points at which to give the marginal density instead of a
    grid: a numeric vector for one coordinate, a two-column matrix (or a
    single point as a vector of length 2) for two. Points outside the
    support's projection, infinite ones included, have density 0.}
  \item{x}{a marginal from \code{marginal}.}
  \item{probs}{probabilities of the highest-density contours drawn for a
    2-D marginal.}
  \item{prob}{deprecated name of \code{probs}, accepted with a warning.}
  \item{\dots}{graphics arguments for \code{plot} (for a 2-D marginal
    passed to \code{\link[graphics]{image}}, \code{col} being the palette);
    ignored by \code{print}.}
}
\details{
  \strong{Exact.} The marginal density of coordinate \eqn{j} at \eqn{t} is
  the integral of the fitted density over the slice \eqn{z_j = t} of its
  support. The slice of each simplex is the product of two simplices (its
  vertices below and above \eqn{t}), cut into simplices without new
  vertices (the staircase triangulation); the fitted density is the
  exponential of an affine function on each, whose integral is a divided
  difference of the exponential at its heights. Two coordinates slice
  twice. The values are exact to rounding in every dimension (checked
  against closed forms for uniform and exponential densities on simplices
  and cubes to \eqn{10^{-12}}{1e-12}, and against brute-force integrals of
  \code{predict()} over the slices), so the marginal is log-concave and
  continuous, as every marginal of a log-concave density is. When
  \code{dims} are all coordinates the \dQuote{marginal} is the fitted
  density itself.

  \strong{Sampled.} With \code{method = "sample"}, \code{nsim} exact draws
  from the fit (\code{\link{simulate.logconcave}}) are counted on the grid
  and smoothed with a Gaussian kernel (bandwidth
  \eqn{0.9\,\sigma\,n^{-1/5}}{0.9 sd n^(-1/5)} for one coordinate,
  \eqn{\sigma\,n^{-1/6}}{sd n^(-1/6)} for two, at least one grid step), set
  to 0 outside the support's projection and scaled to integrate to 1 on
  the grid: an estimate of the marginal (\eqn{L_1}{L1} distance about 0.02
  on the Old Faithful fit with \code{nsim = 1e5}), kept for comparison.
}
\value{
  With \code{at}: a numeric vector, the marginal density at each point.
  Otherwise an object of class \code{"logconcave_marginal"}: a list with \code{dims}
  and \code{names} (the coordinates), \code{x} (the grid), and for one
  coordinate \code{y} (the density on the grid) or for two \code{y} (the
  second grid) and \code{z} (the density, a matrix with rows along
  \code{x}), \code{support} (the support's projection: an interval or a
  polygon), \code{method} and \code{nsim}.
}
\seealso{\code{\link{plot.logconcave}}, which draws all marginals of a fit
  in three or more dimensions.}
\examples{
fit <- fit_logconcave(faithful)
m <- marginal(fit, 1)        # exact
hist(faithful$eruptions, freq = FALSE, border = "grey")
lines(m$x, m$y, lwd = 2)

marginal(fit, "waiting", at = c(55, 80))

set.seed(1)
fit3 <- fit_logconcave(matrix(rnorm(150), 50, 3))
plot(marginal(fit3, c(1, 2), ngrid = 100))
}
