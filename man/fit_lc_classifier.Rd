\name{fit_lc_classifier}
\alias{fit_lc_classifier}
\title{Classification by Log-Concave Class Densities}
\description{
  Fits one log-concave density per class of a labelled sample
  (\code{\link{fit_logconcave}}) and, with the classes' prior
  probabilities, predicts posterior probabilities and classes of new
  points: a discriminant analysis with log-concave in place of Gaussian
  class densities.
}
\usage{
fit_lc_classifier(x, class, prior = NULL, weight_floor = NULL, threads = NULL,
                  progress = TRUE, control = list())
}
\arguments{
  \item{x}{the labelled sample: a numeric matrix or data frame with one row
    per point (or a vector, for one dimension).}
  \item{class}{the points' classes: a factor, character, numeric or
    logical vector with one label per point and at least 2 distinct
    labels; each class needs at least \eqn{D + 1} points, and with the
    default \code{weight_floor} points that span the space.}
  \item{prior}{\code{NULL} for the classes' proportions in the sample, or
    one positive number per class (in the order of the levels of
    \code{factor(class)}, or named by class), scaled to sum to 1.}
  \item{weight_floor}{\code{NULL} (the default) to fit each class's density
    to its own points, or a number in (0, 0.01]: the weight the points of
    the other classes then have in a class's fit of the whole sample (its
    own points have weight 1); see Details.}
  \item{threads}{\code{NULL} (the fit's default) or the number of threads
    each class's fit uses.}
  \item{progress}{if \code{TRUE}, each class's fit is announced with
    \code{\link{message}()}.}
  \item{control}{a named list of further \code{\link{fit_logconcave}}
    settings used by every class's fit.}
}
\details{
  A log-concave fit is zero outside the convex hull of the points it gives
  weight to. By default each class's density is the ordinary fit of its
  own points, zero outside their hull: a point inside the hulls of several
  classes takes its posterior probabilities from their densities and the
  priors, a point inside one class's hull alone belongs to that class.

  With a \code{weight_floor}, each class's density is fitted to the whole
  sample, with weight 1 on its own points and \code{weight_floor} on the
  others, so all classes share the sample's hull and every point inside it
  has a positive density under every class. The floor shapes each class's
  tail where the other classes' points are, and the closer the fit comes to
  the estimate the more that tail decides the classes there: on samples
  from skewed three-dimensional mixtures the default's test error was
  lower.

  New points outside every class's hull (by default; with a floor,
  outside the hull of the whole labelled sample) have density zero under
  every class: \code{predict()} gives them density 0, and the
  posterior probabilities and class of the nearest point of the labelled
  sample, nearest in the sample's Mahalanobis distance (the distance
  after whitening by the sample's covariance, so the rule does not depend
  on the coordinates' units or rotation). Rows with missing or infinite
  coordinates get \code{NA}.
}
\value{
  An object of class \code{"lc_classifier"}, a list with
  \item{components}{the class densities, ordinary \code{"logconcave"} fits
    named by class.}
  \item{prior}{the prior probabilities, named by class.}
  \item{class, levels}{the training classes (a factor) and their levels.}
  \item{loglik}{\eqn{\sum_i \log f_{c_i}(x_i)}{sum_i log f_{c_i}(x_i)}, the
    log-likelihood of each point under its own class's density.}
  and \code{x}, \code{n}, \code{D}, \code{k}, \code{settings},
  \code{runtime} (seconds) and \code{call}.
}
\seealso{
  \code{\link{lc_mixture-methods}}; \code{\link{fit_lc_mixture}} for
  unlabelled data.
}
\examples{
train <- seq(1, 150, by = 2)
cl <- fit_lc_classifier(iris[train, 3:4], iris$Species[train], progress = FALSE,
                        control = list(rounds = 0))
cl
table(predicted = predict(cl, iris[-train, 3:4]), true = iris$Species[-train],
      useNA = "ifany")
}
\keyword{classif}
\keyword{multivariate}
