\name{marginal}
\alias{marginal}
\alias{print.logconcave_marginal}
\alias{plot.logconcave_marginal}
\title{Marginal Densities of a Fitted Log-Concave Density}
\description{
  The marginal density of one or two coordinates of a fit from
  \code{\link{fit_logconcave}}, on a grid, computed by integrating the
  fitted density over the other coordinates.
}
\usage{
marginal(fit, dims, ngrid = NULL, method = c("auto", "exact", "sample"),
         nsim = 1e5, seed = NULL)
\method{print}{logconcave_marginal}(x, ...)
\method{plot}{logconcave_marginal}(x, probs = c(0.25, 0.5, 0.75, 0.95), ..., prob)
}
\arguments{
  \item{fit}{a fit from \code{\link{fit_logconcave}}.}
  \item{dims}{one or two different coordinate numbers (columns of the
    fitted sample).}
  \item{ngrid}{grid points per coordinate: by default 256 for one
    coordinate, 80 for two. The grid spans the sample's range in each.}
  \item{method}{\code{"exact"} integrates the fitted pieces in closed form
    (possible for all coordinates of a fit, and for one coordinate of a
    2-D fit); \code{"sample"} smooths exact draws; \code{"auto"} takes the
    exact method where it is possible.}
  \item{nsim, seed}{the number of exact draws for \code{"sample"}, and the
    seed (see \code{\link{simulate.logconcave}}).}
  \item{x}{a marginal from \code{marginal}.}
  \item{probs}{probabilities of the highest-density contours drawn for a
    2-D marginal.}
  \item{prob}{deprecated name of \code{probs}, accepted with a warning.}
  \item{\dots}{graphics arguments for \code{plot} (for a 2-D marginal
    passed to \code{\link[graphics]{image}}, \code{col} being the palette);
    ignored by \code{print}.}
}
\details{
  \strong{Exact.} For one coordinate \eqn{j} of a 2-D fit, the marginal
  density at \eqn{t} is the integral of the fitted density along the line
  \eqn{z_j = t}: the line crosses each triangle of the fit in a segment,
  on which the density is the exponential of an affine function, with a
  closed-form integral. The values are exact to rounding at the grid
  points (checked against a fine numerical integration along the lines to
  \eqn{10^{-4}}{1e-4}). When \code{dims} are all coordinates the
  \dQuote{marginal} is the fitted density itself.

  \strong{Sampled.} Otherwise \code{nsim} exact draws from the fit
  (\code{\link{simulate.logconcave}}) are counted on the grid and smoothed
  with a Gaussian kernel (bandwidth \eqn{0.9\,\sigma\,n^{-1/5}}{0.9 sd n^(-1/5)}
  for one coordinate, \eqn{\sigma\,n^{-1/6}}{sd n^(-1/6)} for two, at least
  one grid step), set to 0 outside the support's projection and scaled to
  integrate to 1 on the grid. The result is an estimate of the marginal,
  not the marginal itself: on the Old Faithful fit, with the default
  \code{nsim = 1e5}, its \eqn{L_1}{L1} distance to the exact marginal is
  about 0.02 (the tests require below 0.05), the largest errors being at
  the ends of the support, where the marginal of a fit in two or more
  dimensions falls to 0 at a vertex of the hull and the kernel smooths
  that drop. The sampling error shrinks as \code{nsim} grows (about as
  \eqn{\mathrm{nsim}^{-2/5}}{nsim^(-2/5)}).
}
\value{
  An object of class \code{"logconcave_marginal"}: a list with \code{dims}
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

set.seed(1)
fit3 <- fit_logconcave(matrix(rnorm(300), 100, 3))
plot(marginal(fit3, c(1, 2), nsim = 2e4, seed = 1))
}
