\name{predict.logconcave}
\alias{predict.logconcave}
\alias{print.logconcave}
\alias{summary.logconcave}
\alias{print.summary.logconcave}
\alias{logLik.logconcave}
\alias{plot.logconcave}
\title{Methods for Fitted Log-Concave Densities}
\description{
  Evaluate, summarise and draw a density fitted by
  \code{\link{fit_logconcave}}.
}
\usage{
\method{predict}{logconcave}(object, newdata, log = FALSE, ...)
\method{print}{logconcave}(x, ...)
\method{summary}{logconcave}(object, ...)
\method{print}{summary.logconcave}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{logLik}{logconcave}(object, ...)
\method{plot}{logconcave}(x, log = FALSE, ngrid = 200L, points = TRUE, ...)
}
\arguments{
  \item{object, x}{a fit from \code{\link{fit_logconcave}} (or its summary
    for \code{print.summary.logconcave}).}
  \item{newdata}{points to evaluate at: a numeric matrix or data frame with
    the fit's number of columns, a vector of points when \eqn{D = 1}, or a
    vector of length \eqn{D} for a single point; checked like the sample.}
  \item{log}{\code{TRUE} for the log-density instead of the density.}
  \item{digits}{significant digits in the summary.}
  \item{ngrid}{number of grid points per dimension of the plot.}
  \item{points}{whether the plot shows the sample (a rug when
    \eqn{D = 1}).}
  \item{\dots}{further arguments: passed to \code{plot} (\eqn{D = 1}) or
    \code{image} (\eqn{D = 2}); ignored by the other methods.}
}
\details{
  \code{predict} evaluates the normalised, piecewise-affine density of the
  fit's triangulation, not the smooth hyperplane model: inside the hull of
  the sample the log-density is
  \eqn{\log\hat f(z) = -\max_s (a_s^\top z + b_s)}{log f(z) = -max_s (a_s . z + b_s)}
  over the simplices \eqn{s}, which equals the affine piece of the simplex
  containing \eqn{z}, because the normalised log-density is concave and
  hence the minimum of its affine pieces. Outside the hull the density is
  0 and the log-density \code{-Inf}.

  \code{logLik} returns \eqn{n \sum_i w_i \log\hat f(x_i)}{n sum_i w_i log f(x_i)},
  with \eqn{n} the number of rows of the fitted sample and the weights
  rescaled to sum to 1: for equal weights the ordinary log-likelihood
  \eqn{\sum_i \log\hat f(x_i)}{sum_i log f(x_i)}. With weights it is the
  log-likelihood of \eqn{n} observations distributed as the weights say;
  for frequency weights use \code{sum(weights) * fit$mean_loglik} instead.
  Its \code{df} attribute is \code{NA}: the estimate is nonparametric, and
  the number of hyperplanes left by the optimizer is not a model dimension,
  so \code{AIC} and \code{BIC} give \code{NA}.

  \code{summary} reports the sample size (and number of distinct points),
  the dimension, the hyperplanes and simplices, the log-likelihood, the
  exact integral before and after normalisation, the iterations and the run
  time.

  \code{plot} draws the density (or log-density) on a grid over the
  sample's bounding box: a curve with a rug of the sample for \eqn{D = 1},
  an image with contours and the sample points for \eqn{D = 2}. For more
  dimensions it stops with an error; evaluate \code{predict} on a slice.
}
\value{
  \code{predict}: a numeric vector, one value per row of \code{newdata}.
  \code{summary}: an object of class \code{"summary.logconcave"}.
  \code{logLik}: an object of class \code{"logLik"}.
  \code{print} and \code{plot}: their argument, invisibly.
}
\seealso{\code{\link{fit_logconcave}}, \code{\link{simulate.logconcave}}.}
\examples{
fit <- fit_logconcave(faithful)
summary(fit)
logLik(fit)
predict(fit, data.frame(eruptions = c(2, 4.5), waiting = c(55, 80)))
predict(fit, c(100, 100), log = TRUE)  # outside the support
plot(fit)
plot(fit, log = TRUE)

fit1 <- fit_logconcave(precip)
plot(fit1)
}
