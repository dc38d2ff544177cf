\name{predict.logconcave}
\alias{predict.logconcave}
\alias{fitted.logconcave}
\alias{print.logconcave}
\alias{summary.logconcave}
\alias{print.summary.logconcave}
\alias{logLik.logconcave}
\alias{nobs.logconcave}
\alias{coef.logconcave}
\title{Methods for Fitted Log-Concave Densities}
\description{
  Evaluate and summarise a density fitted by \code{\link{fit_logconcave}}.
  Plots are described in \code{\link{plot.logconcave}}, sampling in
  \code{\link{simulate.logconcave}}.
}
\usage{
\method{predict}{logconcave}(object, newdata, log = FALSE, ...)
\method{fitted}{logconcave}(object, log = FALSE, ...)
\method{print}{logconcave}(x, ...)
\method{summary}{logconcave}(object, ...)
\method{print}{summary.logconcave}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{logLik}{logconcave}(object, ...)
\method{nobs}{logconcave}(object, ...)
\method{coef}{logconcave}(object, ...)
}
\arguments{
  \item{object, x}{a fit from \code{\link{fit_logconcave}} (or its summary
    for \code{print.summary.logconcave}).}
  \item{newdata}{points to evaluate at: a numeric matrix or data frame, a
    vector of points when \eqn{D = 1}, or a vector of length \eqn{D} for a
    single point. Omitted, the rows of the data the fit was given, in
    their order (see Details). Columns are matched by name when both
    \code{newdata} and the fitted sample have column names (extra columns
    are ignored; a missing one, or one of the fit's names given twice, is
    an error naming it), and by position otherwise (then \code{newdata}
    must have \eqn{D} columns). Matrices from \code{cbind()} or
    \code{expand.grid()} carry names of their own: remove them with
    \code{unname()} to match by position.}
  \item{log}{\code{TRUE} for the log-density instead of the density.}
  \item{digits}{significant digits in the summary.}
  \item{\dots}{ignored.}
}
\details{
  \code{predict} evaluates the normalised, piecewise-affine density of the
  fit's triangulation, not the smooth hyperplane model: inside the hull of
  the sample the log-density is
  \eqn{\log\hat f(z) = -\max_s (a_s^\top z + b_s)}{log f(z) = -max_s (a_s . z + b_s)}
  over the simplices \eqn{s}, which equals the affine piece of the simplex
  containing \eqn{z}, because the normalised log-density is concave and
  hence the minimum of its affine pieces. Outside the hull the density is
  0 and the log-density \code{-Inf}; so is a point with an infinite
  coordinate. A row with an \code{NA} or \code{NaN} coordinate gives
  \code{NA}.

  Without \code{newdata}, \code{predict} gives one value per row of the
  data passed to \code{\link{fit_logconcave}}, in row order, named by its
  row names as \code{predict(object, data)} would be: the fit merges equal
  rows into one point and keeps the map from rows to points. Rows of
  weight 0 took no part in the fit and give \code{NA} (evaluate them with
  \code{newdata}). \code{fitted} is \code{predict} without
  \code{newdata}. (Fits saved by versions that did not keep the map give
  one value per distinct point, \code{object$x}.)

  \code{logLik} returns \eqn{n \sum_i w_i \log\hat f(x_i)}{n sum_i w_i log f(x_i)},
  with \eqn{n} the number of rows of the fitted sample and the weights
  rescaled to sum to 1: for equal weights the ordinary log-likelihood
  \eqn{\sum_i \log\hat f(x_i)}{sum_i log f(x_i)}. With weights it is the
  log-likelihood of \eqn{n} observations distributed as the weights say;
  for frequency weights use \code{sum(weights) * fit$mean_loglik} instead.
  Its \code{nobs} attribute (and \code{nobs()}) is \eqn{n}. Its \code{df}
  attribute is \code{NA}: the estimator is nonparametric and has no
  defensible count of parameters. The number of affine pieces (the rows
  of \code{coef(object)}) grows with the sample and usually exceeds it
  (366 pieces for the 272 points of \code{faithful}), so an information
  criterion built on it would penalise the fit beyond meaning. Hence
  \code{print(logLik(object))} shows \code{df=NA}, and \code{AIC()} and
  \code{BIC()} return \code{NA} (also as rows of a comparison table);
  compare fits by their log-likelihood on the same data, or by held-out
  log-likelihood (\code{predict(object, newdata, log = TRUE)}).

  \code{coef} gives the distinct affine pieces: a matrix with one row
  \eqn{(a, b)} per piece, the log-density being the minimum of
  \eqn{-(a^\top z + b)}{-(a . z + b)} over the rows, inside the support: simplices whose
  hyperplanes agree (to \eqn{10^{-7}}{1e-7} of the log-density's range, at
  the corners of the sample's bounding box) are one piece.

  \code{print} and \code{summary} report the sample size (and number of
  distinct points), the dimension, the hyperplanes, simplices and affine
  pieces, the log-likelihood, the exact integral before and after
  normalisation, the iterations, whether the optimizer converged (or
  stopped at \code{max_iter} or stalled; \dQuote{not recorded} for fits
  that do not carry this) and the run time; \code{summary} adds the
  optimizer's stop reason and the start it kept, where the fit records
  them.
}
\value{
  \code{predict}: a numeric vector, one value per row of \code{newdata}
  (or of the fitted data), named by its row names where it has them.
  \code{fitted}: the same as \code{predict} without \code{newdata}.
  \code{summary}: an object of class \code{"summary.logconcave"}.
  \code{logLik}: an object of class \code{"logLik"}.
  \code{nobs}: an integer. \code{coef}: a matrix.
  \code{print}: its argument, invisibly.
}
\seealso{\code{\link{fit_logconcave}}, \code{\link{plot.logconcave}},
  \code{\link{simulate.logconcave}}, \code{\link{marginal}},
  \code{\link{plogconcave}}.}
\examples{
fit <- fit_logconcave(faithful)
summary(fit)
logLik(fit)  # df = NA: no parameter count, so AIC(fit) is NA
length(predict(fit))  # one value per row of faithful
# Columns are matched by name.
predict(fit, data.frame(waiting = c(55, 80), eruptions = c(2, 4.5)))
predict(fit, c(100, 100), log = TRUE)  # outside the support
predict(fit, rbind(c(3, 70), c(NA, 70)))  # NA row gives NA
head(coef(fit))
}
