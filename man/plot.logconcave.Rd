\name{plot.logconcave}
\alias{plot.logconcave}
\alias{contour.logconcave}
\alias{image.logconcave}
\alias{persp.logconcave}
\alias{hdr_levels}
\title{Plot a Fitted Log-Concave Density and Its Highest-Density Regions}
\description{
  Draws a fit from \code{\link{fit_logconcave}}: a curve in one
  dimension; an image with a colour key, a contour plot or a perspective
  view in two, with contours at highest-density levels; a pairs layout of
  marginal densities in three or more. \code{hdr_levels} gives the density
  levels of the highest-density regions.
}
\usage{
\method{plot}{logconcave}(x, type = c("image", "contour", "persp"),
     probs = c(0.25, 0.5, 0.75, 0.95), ngrid = NULL, points = TRUE,
     key = TRUE, add = FALSE, nsim = 2e4, seed = NULL, ...,
     logdensity = FALSE, prob)
\method{contour}{logconcave}(x, ...)
\method{image}{logconcave}(x, ...)
\method{persp}{logconcave}(x, ...)
hdr_levels(fit, probs = c(0.25, 0.5, 0.75, 0.95), nsim = 1e5, seed = NULL, prob)
}
\arguments{
  \item{x, fit}{a fit from \code{\link{fit_logconcave}}.}
  \item{type}{for \eqn{D = 2}: \code{"image"} (colours, a colour key,
    labelled highest-density contours, the support's edge and the sample),
    \code{"contour"} (the labelled contours, the support's edge dashed, the
    sample) or \code{"persp"} (a perspective view with
    \code{\link[graphics]{persp}}). \code{contour(fit)}, \code{image(fit)}
    and \code{persp(fit)} are the same as \code{plot} with that type.
    Ignored for other dimensions.}
  \item{probs}{the probabilities of the highest-density regions whose
    boundaries are drawn as contours, each strictly between 0 and 1.}
  \item{logdensity}{\code{TRUE} to show the log-density instead of the
    density (\eqn{D \le 2}{D <= 2}).}
  \item{prob}{deprecated name of \code{probs}: still accepted, with a
    warning.}
  \item{ngrid}{grid points per dimension: default 512 in 1-D (plus every
    sample point, so no kink of the curve is cut), 200 for images and
    contours, 60 for \code{persp}, and 50 per panel in the pairs layout.}
  \item{points}{whether to show the sample (a rug in 1-D).}
  \item{key}{whether the image has a colour key (\code{type = "image"}).}
  \item{add}{in 1-D, \code{TRUE} adds the curve to the current plot (for
    example over a \code{hist(..., freq = FALSE)}).}
  \item{nsim, seed}{the number of exact draws (and the seed, see
    \code{\link{simulate.logconcave}}) from which the marginals of the
    pairs layout (\eqn{D \ge 3}{D >= 3}) or the levels of
    \code{hdr_levels} (\eqn{D \ge 3}{D >= 3}) are computed.}
  \item{\dots}{graphics arguments, which win over the defaults: passed to
    \code{\link[graphics]{plot.default}} (or \code{\link[graphics]{lines}}
    with \code{add = TRUE}) in 1-D, and to \code{\link[graphics]{image}},
    \code{\link[graphics]{contour}} or \code{\link[graphics]{persp}} in
    2-D; so \code{main}, \code{xlab}, \code{ylab}, \code{xlim},
    \code{ylim}, \code{col} (the curve's colour, the image's palette, the
    contour lines' colour, the facets' colour), \code{lwd}, \code{lty},
    \code{theta}, \code{phi} and others work. \code{log = "x"},
    \code{"y"} or \code{"xy"} gives logarithmic axes, as in base
    graphics (not for \code{persp}); the logical \code{log = TRUE} of
    earlier versions still means \code{logdensity = TRUE}, with a
    deprecation warning. In the pairs layout \code{main} is the overall
    title and \code{col} the palette.}
}
\details{
  \strong{Highest-density regions.} The level for probability \eqn{p} is
  the density value \eqn{c_p} whose superlevel set
  \eqn{\{z : \hat f(z) \ge c_p\}}{{z : f(z) >= c_p}} holds mass \eqn{p}.
  For \eqn{D \le 2}{D <= 2} it is exact: the superlevel set of the
  piecewise-affine log-density is cut out of every simplex as a smaller
  simplex (or a simplex less one), whose mass has a closed form, and
  \eqn{c_p} is found by root finding to about \eqn{10^{-12}}{1e-12} in the
  log-density. For \eqn{D \ge 3}{D >= 3} it is the \eqn{1 - p} quantile of
  the density at \code{nsim} exact draws; the mass above it is then
  \eqn{p} up to a standard error of
  \eqn{\sqrt{p(1-p)/\mathrm{nsim}}}{sqrt(p (1 - p) / nsim)}, 0.0016 for
  \eqn{p = 0.5} and the default \code{nsim}. The contours are drawn from
  the density on the plot's grid, which places them to within a grid cell.

  \strong{Support.} The density is 0 outside the convex hull of the
  sample. Images are coloured from the fitted pieces up to the hull's edge
  and the outside is covered, so the edge is the hull polygon itself.
  Images are raster images where the device supports them (no seams
  between cells); contour labels are placed along the direction in which
  the contours lie farthest apart.

  \strong{Colour key.} The key takes the right part of the plot region.
  \code{par()} is as before afterwards, except that the user coordinates
  (\code{par("usr")}) are stretched over the whole region so that
  \code{points()} or \code{lines()} added next still land on the image.

  \strong{Three or more dimensions.} The pairs layout shows on its
  diagonal the 1-D marginal density of each coordinate; below it, the 2-D
  marginal of each pair (column coordinate horizontal) as an image
  coloured by highest-density region, that is by the share of the
  marginal's mass where it is denser, so that one key serves every panel
  whatever the units; above it, the same marginal's highest-density
  contours over the sample's projection. The marginals are those of
  \code{\link{marginal}} with \code{nsim} and \code{seed}. \code{par()}
  is restored when the layout is done.
}
\value{
  \code{plot} (and \code{contour}, \code{image}): the fit, invisibly; for
  \code{type = "persp"} the viewing transformation matrix of
  \code{\link[graphics]{persp}}, invisibly (for
  \code{\link[grDevices]{trans3d}}).
  \code{hdr_levels}: a named vector of density levels, one per
  probability.
}
\seealso{\code{\link{fit_logconcave}}, \code{\link{marginal}},
  \code{\link{predict.logconcave}}.}
\examples{
fit <- fit_logconcave(faithful)
plot(fit, main = "Old Faithful")
points(simulate(fit, 200, seed = 1), col = "blue", pch = 3, cex = 0.5)
contour(fit, col = "darkred")
plot(fit, type = "persp", theta = 30)
hdr_levels(fit)

# One dimension, over a histogram.
fit1 <- fit_logconcave(precip)
hist(precip, freq = FALSE)
plot(fit1, add = TRUE, col = "red", lwd = 2)

\donttest{
# Four dimensions: marginals in a pairs layout.
set.seed(1)
fit4 <- fit_logconcave(matrix(rnorm(800), 200, 4))
plot(fit4, nsim = 5000, seed = 1)
}
}
