\name{smooth_logconcave}
\alias{smooth_logconcave}
\alias{print.smoothed_logconcave}
\alias{predict.smoothed_logconcave}
\alias{simulate.smoothed_logconcave}
\alias{plot.smoothed_logconcave}
\title{Smoothed Log-Concave Density Estimate}
\description{
  The fitted log-concave density convolved with a normal density whose
  covariance is the sample covariance minus the fitted density's
  covariance: a density that is positive everywhere, smooth and
  log-concave, with the sample's mean and covariance.
}
\usage{
smooth_logconcave(fit)
\method{print}{smoothed_logconcave}(x, ...)
\method{predict}{smoothed_logconcave}(object, newdata = object$fit$x, log = FALSE, ...)
\method{simulate}{smoothed_logconcave}(object, nsim = 1, seed = NULL, ...)
\method{plot}{smoothed_logconcave}(x, ngrid = NULL, ...)
}
\arguments{
  \item{fit}{a fit from \code{\link{fit_logconcave}}.}
  \item{x, object}{a smoothed density from \code{smooth_logconcave}.}
  \item{newdata}{points to evaluate at, as for
    \code{\link{predict.logconcave}}: a matrix or data frame with the
    fit's columns (matched by name when both have names), or a vector (one
    point of a multivariate fit, or points of a 1-D fit); by default the
    fit's distinct sample points. Rows with \code{NA} give \code{NA}.}
  \item{log}{\code{TRUE} for the log-density.}
  \item{nsim, seed}{the number of draws and an optional seed, as for
    \code{\link{simulate.logconcave}}.}
  \item{ngrid}{grid points per axis for \code{plot}: by default 512 in one
    dimension and 120 in two.}
  \item{\dots}{for \code{plot}, graphics arguments passed on to
    \code{\link[graphics]{plot}} (1-D) or \code{\link[graphics]{contour}}
    (2-D); for \code{print}, passed to \code{print} of the matrix; otherwise
    ignored.}
}
\details{
  With \eqn{\hat f}{f} the fitted density and \eqn{A = \hat\Sigma -
  \Sigma_{\hat f}}{A = S - cov(f)} (the weighted sample covariance with
  divisor \eqn{n} minus \code{\link{cov_logconcave}(fit)}), the smoothed
  density is \eqn{\tilde f(z) = \int \hat f(x) \phi_A(z - x)\,dx}{g(z) =
  int f(x) phi_A(z - x) dx}, as proposed by Duembgen and Rufibach (2009)
  in one dimension and Cule, Samworth and Stewart (2010) in several. For
  the exact estimate \eqn{A} is positive semi-definite. Eigenvalues of
  \eqn{A} below \eqn{10^{-6}}{1e-6} times the largest eigenvalue of the
  sample covariance are rounding (and the fit's small distance from the
  exact estimate) and are set to 0, with a warning when one is clearly
  negative. If all are 0 the smoothed density is the fit itself; if only
  some are, the convolution has no density and \code{smooth_logconcave}
  stops.

  \strong{One dimension:} closed form. On each piece the fit is
  \eqn{\exp(y_i + s_i (x - v_i))}{exp(y_i + s_i (x - v_i))}, and its
  convolution with the normal is a normal probability of the piece's
  interval times an exponential, summed in logs, so the log-density is
  accurate to rounding far into the tails.

  \strong{Two or more dimensions:} quadrature. Each simplex is cut (by
  halving its longest edge) until every cell is at most one standard
  deviation of the normal long, in the normal's whitened coordinates, and
  the fitted log-density changes by at most 1 across it; each cell carries
  a 3-point-per-axis Gauss rule, and the weights of a simplex are scaled to
  its exact mass, so the smoothed density integrates to 1. The value at
  \eqn{z} is the sum of the normal densities at the rule's points, in
  logs, leaving out terms below \eqn{e^{-36}}{exp(-36)} of the largest.
  Measured against a fine quadrature on normal samples and Old Faithful, the relative
  error is below \eqn{10^{-5}}{1e-5} inside the sample's hull (typically
  1e-6); beyond it, it grows with the distance \eqn{d} from the hull in
  standard deviations of the normal: about \eqn{10^{-4}}{1e-4} at
  \eqn{d = 2}, \eqn{10^{-3}}{1e-3} at \eqn{d = 5} and 1\% at
  \eqn{d = 15}, where the density is below \eqn{e^{-100}}{exp(-100)} of its
  largest value. The log-density is finite at every finite point (the
  density itself underflows to 0 far enough out).
  Evaluation runs in parallel over the points, each point
  summed by one thread in a fixed order, so results do not depend on the
  number of threads.

  \strong{Draws} are exact: a draw of the fit
  (\code{\link{simulate.logconcave}}) plus an independent normal draw.
}
\value{
  \code{smooth_logconcave}: an object of class \code{"smoothed_logconcave"},
  a list with \code{fit}, \code{A} (the normal's covariance), \code{mean}
  (the fitted, and the smoothed, mean), \code{D} and internal fields.
  \code{predict}: one value per row of \code{newdata}. \code{simulate}: an
  \code{nsim} by \eqn{D} matrix of draws with the \code{"seed"}
  attribute. \code{plot}, \code{print}: \code{x}, invisibly (\code{plot}
  returns what the graphics function returns).
}
\references{
  Duembgen, L. and Rufibach, K. (2009). Maximum likelihood estimation of a
  log-concave density and its distribution function: basic properties and
  uniform consistency. \emph{Bernoulli} 15, 40--68.

  Cule, M., Samworth, R. and Stewart, M. (2010). Maximum likelihood
  estimation of a multi-dimensional log-concave density. \emph{Journal of
  the Royal Statistical Society B} 72, 545--607.
}
\seealso{\code{\link{cov_logconcave}}, \code{\link{predict.logconcave}}.}
\examples{
fit <- fit_logconcave(faithful$eruptions)
s <- smooth_logconcave(fit)
s
predict(s, c(0, 1, 3.5, 7))   # positive beyond the sample's range
predict(fit, c(0, 1, 3.5, 7))
plot(s)

s2 <- smooth_logconcave(fit_logconcave(faithful))
predict(s2, data.frame(eruptions = c(1, 3), waiting = c(40, 70)), log = TRUE)
head(simulate(s2, 5, seed = 1))
}
