\name{kernel_density}
\alias{kernel_density}
\alias{kernel_bandwidth}
\title{Gaussian Kernel Density at the Sample Points}
\description{
  Evaluates a weighted Gaussian product-kernel density estimate at every
  point of a sample, the points themselves serving as the kernel centres.
  \code{kernel_bandwidth} gives the default bandwidths.
}
\usage{
kernel_density(x, weights = NULL, bandwidth = NULL)
kernel_bandwidth(x, weights = NULL)
}
\arguments{
  \item{x}{the sample: a numeric matrix or data frame with one row per point
    and one column per dimension, or a numeric vector (one dimension).
    Must not contain \code{NA}, \code{NaN} or infinite values.}
  \item{weights}{optional non-negative, finite weights, one per point, not
    all zero. They are used as given: the result integrates to
    \code{sum(weights)}. The default gives every point the weight
    \code{1/n}, so that the result is a density.}
  \item{bandwidth}{optional vector of strictly positive, finite bandwidths,
    one per column of \code{x}: the standard deviation of the normal kernel
    in that dimension. The default is \code{kernel_bandwidth(x, weights)}.}
}
\details{
  The value at point \eqn{x_i} is
  \deqn{\hat f(x_i) = \sum_{j=1}^n w_j \prod_{k=1}^D \frac{1}{h_k}\,
    \phi\!\left(\frac{x_{ik} - x_{jk}}{h_k}\right),}{
    f(x_i) = sum_j w_j prod_k dnorm(x_ik, mean = x_jk, sd = h_k),}
  the sum including the point's own kernel. The cost is \eqn{n^2}
  exponentials, computed in parallel with OpenMP (the number of threads
  follows \env{OMP_NUM_THREADS}); the result does not depend on the number
  of threads.

  The default bandwidth is the normal-reference rule for a Gaussian product
  kernel in \eqn{D} dimensions,
  \deqn{h_k = \hat\sigma_k \left(\frac{4}{(D + 2)\, n_e}\right)^{1/(D + 4)},}{
    h_k = sigma_k * (4 / ((D + 2) * n_e))^(1 / (D + 4)),}
  with \eqn{\hat\sigma_k}{sigma_k} the weighted standard deviation of column
  \eqn{k} and \eqn{n_e = (\sum w_j)^2 / \sum w_j^2}{n_e = (sum w)^2 / sum w^2}
  the effective sample size (\eqn{n} for equal weights). In one dimension
  this is \eqn{1.06\,\hat\sigma n^{-1/5}}{1.06 sigma n^(-1/5)}. It needs at
  least two points with positive weight and some spread in every column;
  otherwise supply \code{bandwidth}.

  A sample with no rows gives \code{numeric(0)}. A matrix with no columns is
  refused: a point needs at least one coordinate.
}
\value{
  \code{kernel_density}: a numeric vector with one density value per point,
  in the order of the rows of \code{x}.
  \code{kernel_bandwidth}: a numeric vector of \eqn{D} bandwidths.
}
\examples{
x <- as.matrix(faithful)
dens <- kernel_density(x)
summary(dens)
kernel_bandwidth(x)

# Wider kernels give a smoother, flatter estimate.
summary(kernel_density(x, bandwidth = 2 * kernel_bandwidth(x)))

# Weighted, one-dimensional.
kernel_density(c(0, 1, 3), weights = c(0.5, 0.25, 0.25), bandwidth = 1)
}
