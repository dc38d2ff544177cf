\name{simplex_hyperplanes}
\alias{simplex_hyperplanes}
\alias{normalize_triangulation}
\title{Hyperplanes and Exact Normalisation of a Triangulated Log-Density}
\description{
  For a log-density given on a triangulation, affine on every simplex and
  described by its values (heights) at the vertices,
  \code{simplex_hyperplanes} computes the affine function of every simplex,
  and \code{normalize_triangulation} adds one constant to all heights so that
  the exact integral of the density over the triangulation reaches a target
  value, returning the shifted heights with their hyperplanes.
}
\usage{
simplex_hyperplanes(vertices, heights, simplices)
normalize_triangulation(vertices, heights, simplices, target = 1,
                        tolerance = 1e-10 * target)
}
\arguments{
  \item{vertices}{the vertices: a numeric matrix or data frame with one row
    per vertex and one column per dimension \eqn{D}, or a numeric vector
    (\eqn{D = 1}). Must be finite.}
  \item{heights}{a finite numeric vector with one value per vertex: the
    log-density at that vertex.}
  \item{simplices}{a numeric matrix with one row per simplex and
    \eqn{D + 1} columns holding the numbers of its vertices (the rows of
    \code{vertices}, counted from 1), as \code{geometry::delaunayn} returns
    it. The order of the vertices within a row does not matter.}
  \item{target}{the wanted value of the integral, a positive finite number;
    1 makes the result a probability density on the triangulated region.}
  \item{tolerance}{the accepted absolute difference between the integral
    and \code{target}, a non-negative finite number (0 is allowed).}
}
\details{
  On simplex \eqn{s} the log-density is \eqn{-(a_s^\top x + b_s)}{-(a_s . x + b_s)}:
  the normal \eqn{a_s} and offset \eqn{b_s} solve
  \eqn{a_s^\top v + b_s = -y_v}{a_s . v + b_s = -y_v} at the \eqn{D + 1}
  vertices \eqn{v} of the simplex with heights \eqn{y_v}.

  The integral of \eqn{\exp(-(a_s^\top x + b_s))}{exp(-(a_s . x + b_s))}
  over a simplex is computed exactly, as \eqn{|\det E_s|}{|det E_s|} times
  the divided difference of order \eqn{D} of the exponential at its heights,
  \eqn{E_s} being the matrix of its edge vectors. \code{normalize_triangulation}
  first moves the heights by the log of their exact integral (summed from
  the simplices' log masses, so that nothing overflows or underflows), then
  refines the constant by Newton steps on the relative discrepancy
  (halving a step until the discrepancy shrinks) until it is within
  \code{tolerance}, and adds \eqn{\log}{log} \code{target} last, so every
  representable target is reached alike. The integral of the returned
  heights is checked: where it differs from \code{target} by more than
  \code{tolerance} (relative to \code{target}) or \eqn{10^{-6}}{1e-6},
  whichever is larger, the call stops with an error naming \code{heights}
  instead of returning them. That happens for heights so large in magnitude
  (\eqn{\pm 10^{300}}{+-1e300}, say) that the shift they need is below
  their rounding, for heights whose differences exceed the largest double
  (about \eqn{1.8 \times 10^{308}}{1.8e308}; also refused by
  \code{simplex_hyperplanes}) and for a triangulation whose simplices are
  all flat.

  A flat simplex (its vertices lie in a common hyperplane, so it has no
  volume) has no well-defined hyperplane: when the linear system of a
  simplex is singular, its normal and offset are \code{NaN} and a warning
  names its row. Nearly flat simplices give very large coefficients. In
  the integral, flat simplices contribute nothing.

  Both functions run in parallel with OpenMP (the number of threads follows
  \env{OMP_NUM_THREADS}). The hyperplanes do not depend on the number of
  threads; the integral can differ in its last bits.
}
\value{
  \code{simplex_hyperplanes}: a list with
  \item{normals}{a matrix with one row per simplex and \eqn{D} columns, the
    normal \eqn{a_s} of each simplex (column names from \code{vertices}).}
  \item{offsets}{a numeric vector, the offset \eqn{b_s} of each simplex.}
  \code{normalize_triangulation}: a list with \code{heights} (the shifted
  heights), \code{shift} (the constant added to them), and \code{normals}
  and \code{offsets} of the shifted heights as above.
}
\examples{
# The unit square cut along its diagonal, heights from -(x + 2 y).
vertices <- cbind(x = c(0, 1, 0, 1), y = c(0, 0, 1, 1))
simplices <- rbind(c(1, 2, 4), c(1, 4, 3))
heights <- -(vertices[, "x"] + 2 * vertices[, "y"])
simplex_hyperplanes(vertices, heights, simplices)

# Normalised, the heights drop by the log of the integral,
# (1 - exp(-1)) * (1 - exp(-2)) / 2.
dens <- normalize_triangulation(vertices, heights, simplices)
dens$shift
-log((1 - exp(-1)) * (1 - exp(-2)) / 2)

# A Delaunay triangulation of scattered points in the unit square.
if (requireNamespace("geometry", quietly = TRUE)) {
  set.seed(1)
  p <- rbind(c(0, 0), c(1, 0), c(0, 1), c(1, 1), matrix(runif(40), ncol = 2))
  tri <- geometry::delaunayn(p)
  h <- -rowSums((p - 0.5)^2)
  str(normalize_triangulation(p, h, tri))
}
}
