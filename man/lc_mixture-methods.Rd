\name{lc_mixture-methods}
\alias{lc_mixture-methods}
\alias{print.lc_mixture}
\alias{summary.lc_mixture}
\alias{logLik.lc_mixture}
\alias{nobs.lc_mixture}
\alias{predict.lc_mixture}
\alias{simulate.lc_mixture}
\alias{plot.lc_mixture}
\alias{print.lc_classifier}
\alias{summary.lc_classifier}
\alias{logLik.lc_classifier}
\alias{nobs.lc_classifier}
\alias{predict.lc_classifier}
\alias{simulate.lc_classifier}
\alias{plot.lc_classifier}
\alias{print.summary.lc_model}
\title{Methods for Log-Concave Mixtures and Classifiers}
\description{
  Printing, summaries, log-likelihood, prediction, simulation and plots of
  the models fitted by \code{\link{fit_lc_mixture}} and
  \code{\link{fit_lc_classifier}}. Their components
  (\code{object$components}) are ordinary \code{"logconcave"} fits with
  the methods of a single fit (\code{\link{predict.logconcave}} and others).
}
\usage{
\method{print}{lc_mixture}(x, ...)
\method{summary}{lc_mixture}(object, ...)
\method{logLik}{lc_mixture}(object, ...)
\method{nobs}{lc_mixture}(object, ...)
\method{predict}{lc_mixture}(object, newdata = object$x,
        type = c("class", "posterior", "density"), log = FALSE, ...)
\method{simulate}{lc_mixture}(object, nsim = 1, seed = NULL, ...)
\method{plot}{lc_mixture}(x, prob = c(0.5, 0.95), ngrid = 100L, col = NULL, ...)

\method{print}{lc_classifier}(x, ...)
\method{summary}{lc_classifier}(object, ...)
\method{logLik}{lc_classifier}(object, ...)
\method{nobs}{lc_classifier}(object, ...)
\method{predict}{lc_classifier}(object, newdata = object$x,
        type = c("class", "posterior", "density"), log = FALSE, ...)
\method{simulate}{lc_classifier}(object, nsim = 1, seed = NULL, ...)
\method{plot}{lc_classifier}(x, prob = c(0.5, 0.95), ngrid = 100L, col = NULL, ...)

\method{print}{summary.lc_model}(x, digits = max(3L, getOption("digits") - 3L), ...)
}
\arguments{
  \item{x, object}{a fitted \code{"lc_mixture"} or \code{"lc_classifier"}
    (or, for \code{print}, its summary).}
  \item{newdata}{points to predict at: a numeric matrix, data frame or
    vector, its columns matched to the fitted sample's by name where both
    have names (extra columns are ignored), by position otherwise.}
  \item{type}{\code{"class"}: each point's component (an integer) or class
    (a factor) of highest posterior probability; \code{"posterior"}: the
    matrix of posterior probabilities, one column per component or class;
    \code{"density"}: the mixture density \eqn{\sum_j w_j f_j}{sum_j w_j
    f_j} with the mixing proportions or the priors as weights.}
  \item{log}{for \code{type = "density"}: the log-density.}
  \item{nsim}{number of points to draw.}
  \item{seed}{\code{NULL} or a number for \code{set.seed()}; as for
    \code{\link{simulate}}, a given seed leaves the caller's random number
    stream as it was.}
  \item{prob}{probabilities of the highest-density regions whose contours
    are drawn for each component (\code{\link{hdr_levels}}), in 2-D.}
  \item{ngrid}{grid points per axis for the contours (2-D) or the curves
    (1-D).}
  \item{col}{one colour per component or class; the default is the
    Okabe-Ito palette.}
  \item{digits}{significant digits to print.}
  \item{...}{passed on to the plotting function (\code{plot} in 1-D and
    2-D, \code{pairs} in 3 or more dimensions); ignored by the others.}
}
\details{
  Points outside every component's support (outside the sample's hull,
  between a mixture's components' own supports, or outside every class's
  hull) have
  density zero under every component: \code{predict()} gives them density
  0, and the posterior probabilities and class of the nearest sample
  point in the sample's Mahalanobis distance (see
  \code{\link{fit_lc_classifier}}); rows of \code{newdata} with missing or
  infinite coordinates are \code{NA}.

  \code{logLik()} gives the degrees of freedom as the sum of the
  components' (as \code{logLik()} of a single fit counts them) and the
  free weights (\eqn{k - 1} proportions, or estimated priors).

  \code{plot()} draws in one dimension the weighted component densities
  (dashed) and the mixture density, with the points as a rug coloured by
  class; in two dimensions the points coloured by class with each
  component's highest-density contours in its colour; in three or more a
  \code{pairs()} plot of the points coloured by class. It changes no
  graphical parameters.
}
\value{
  \code{predict()}: see \code{type}. \code{simulate()}: a data frame of
  \code{nsim} draws with a column per coordinate and the column
  \code{component} (mixtures, integer) or \code{class} (classifiers,
  factor) telling where each was drawn from, with the random number state
  in attribute \code{"seed"}. \code{logLik()}: an object of class
  \code{"logLik"}. \code{summary()}: an object of class
  \code{"summary.lc_model"} with a table of the components. \code{plot()}
  and \code{print()}: their argument, invisibly.
}
\seealso{\code{\link{fit_lc_mixture}}, \code{\link{fit_lc_classifier}}}
\examples{
m <- fit_lc_mixture(faithful, k = 2, progress = FALSE, control = list(rounds = 0))
summary(m)
logLik(m)
predict(m, data.frame(waiting = c(50, 80), eruptions = c(2, 4.5)), type = "posterior")
head(simulate(m, 5, seed = 1))
plot(m)
}
\keyword{methods}
