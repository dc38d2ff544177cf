// Exact steps towards the log-concave maximum likelihood estimate: the
// masses of a tent's simplices with their derivatives in the heights,
// Newton's step for sigma on one triangulation, constrained so that the
// triangulation stays concave, the rows that step reads (folds, ties,
// neighbours), and sigma at trial heights.

// Layouts shared by every routine below (zero-based, column-major as R
// stores matrices):
//   points     n * D doubles, point i's coordinates at points[i + n * k]
//              (an n x D R matrix), k = 0 ... D-1
//   heights    n doubles, y_i at point i
//   simplices  S * (D + 1) ints, vertex j of simplex s at
//              simplices[s + S * j] (an S x (D + 1) R matrix), each in
//              0 ... n-1

//   pairs      the (D + 1)(D + 2) / 2 vertex pairs (a, b), a <= b, of a
//              simplex, in the order (0,0), (0,1), ..., (0,D), (1,1), ...
// The mass of simplex s is the integral of exp of the affine interpolant
// of its heights over it, |det E_s| exp[y_0, ..., y_D] (E_s its edge
// matrix, exp[...] the divided difference of order D,
// expDividedDifference); its derivative in y_a is
// |det E_s| exp[y_0 .. y_D, y_a], its second derivative in y_a, y_b
// |det E_s| exp[y_0 .. y_D, y_a, y_b], twice that for a = b
// (Hermite-Genocchi with repeated nodes).

#ifndef QUIMBREL_TENT_H
#define QUIMBREL_TENT_H

#include <cmath>
#include <vector>

// simplexMassTerms
//   points, heights, simplices  in   the tent (layouts above), n points,
//                                    S simplices, dimension D >= 1
//   mass                        out  S doubles, the masses
//   gradient                    out  S * (D + 1) doubles (S x (D + 1)),
//                                    d mass_s / d y_{vertex j}; nullptr
//                                    skips the derivatives

//   hessian                     out  S * pairs doubles (S x pairs),
//                                    d2 mass_s / d y_a d y_b in the pairs'
//                                    order; nullptr skips it
// Each simplex on its own (in parallel over simplices): the results do not
// depend on the team size.
void simplexMassTerms(const double *points, const double *heights, const int *simplices, int n,
                      int S, int D, double *mass, double *gradient, double *hessian);

// SupernodalCholesky: P M P' = L L' for a symmetric positive definite n x n
// matrix M, its lower triangle in compressed columns: colStart n + 1
// offsets, rowIndex each column's rows (the diagonal among them), values
// in the same slots. analyse() orders the columns (AMD, then the
// elimination tree's postorder) and groups L's columns of one pattern
// into supernodes, each a dense block that Eigen's kernels factorise;
// factorise() then takes any values on that pattern (false where M is not
// positive definite), and solve() overwrites b (n doubles) with M^-1 b.

class SupernodalCholesky {
  public:
    bool analyse(int n, const int *colStart, const int *rowIndex);
    bool factorise(const double *values);
    void solve(double *b) const;
    double work() const { return work_; }  // sum_j |L_j|^2, L_j with its diagonal
    int supernodes() const { return static_cast<int>(first_.size()) - 1; }

  private:
    int n_ = 0;
    bool ready_ = false, factored_ = false;
    double work_ = 0;
    std::vector<int> order_;                 // order_[new] = old column
    std::vector<int> first_, owner_;         // supernode J: columns first_[J] ...
    std::vector<int> rowStart_, rows_;       // J's rows, its own columns first
    std::vector<long> blockStart_, slot_;    // J's block (rows x columns); M's slots in them
    std::vector<double> values_;
};

// How the interior point factorises its systems: by their fill (automatic:
// supernodal or dense Cholesky), or always the simplicial LDL', the dense
// Cholesky or the supernodal one (the same solve, for checks).
enum class Factorisation { automatic = 0, sparse = 1, dense = 2, supernodal = 3 };

// Settings of the constrained step's interior-point solver (defaults and
// accepted ranges; checkStepSettings() clamps nothing, it reports).
struct StepSettings {
    int maxIter = 100;          // interior-point iterations, 1 ... 10000
    double tolerance = 1e-12;   // scaled residuals and gap, (0, 1e-3]
    double ridge = 1e-12;       // times the largest curvature, [0, 1e-3]
    int patience = 4;           // iterations without a better iterate, 1 ... 100
    int correctors = 0;         // centrality correctors per iteration, 0 ... 10
    double screen = INFINITY;   // (0, inf]: the first solve leaves out folds no
                                // step of max |d| up to it breaks (inf: none)
    Factorisation factorisation = Factorisation::automatic;
};
bool checkStepSettings(const StepSettings &settings);

// Why the solver stopped.
enum class StepStatus { converged = 0, maxIter = 1, interrupted = 2, failed = 3, stalled = 4 };

// Linear constraints on the step d over the heights, R rows of `width`
// entries each (row r's entries at index[r + R * k], coef[r + R * k]):
//   ties   row: (i, v_1 .. v_{D+1}) with coef (1, -lambda): d_i equals
//          sum lambda_j d_{v_j}, for a point i that is no vertex
//   folds  row: (e, v_1 .. v_{D+1}) with coef (1, -lambda) and a bound:
//          sum coef d <= bound (bound >= 0; the fold of the heights across
//          an interior ridge stays concave)
struct ConstraintRows {
    const int *index = nullptr;
    const double *coef = nullptr;
    int rows = 0;
    int width = 0;
};

struct StepResult {
    std::vector<double> direction;  // n doubles, the step d
    std::vector<double> gradient;   // n doubles, sigma's gradient at y
    double decrease = 0;            // -gradient . d
    int iterations = 0;             // interior-point iterations used
    StepStatus status = StepStatus::converged;
};

// constrainedNewtonStep: minimises g.d + d'Hd/2 (g, H sigma's gradient and
// Hessian at y on `simplices`, point i weighing w_i) subject to the ties and
// folds, by a primal-dual interior point on the vertices' heights (ties
// eliminate the rest), one factorisation an iteration (supernodal Cholesky,
// dense where the fill makes it cheaper; Gondzio's correctors on request;
// screened folds, re-solved with those a step breaks: the same step).
// `converged`: scaled residuals and gap below the tolerance; `stalled`:
// they stopped falling first (rounding), the best iterate is returned.
// `interrupted` (or nullptr) is polled once an iteration on the calling thread.
StepResult constrainedNewtonStep(const double *points, const double *weights,
                                 const double *heights, const int *simplices, int n, int S, int D,
                                 const ConstraintRows &ties, const ConstraintRows &folds,
                                 const double *bounds, const StepSettings &settings,
                                 bool (*interrupted)(void));

// What one constrained step needs from a triangulation (every array
// zero-based, R's column-major layout; F interior ridges, L points that
// are no vertex, width D + 2):
//   neighbours  S * (D + 1): the simplex across the facet opposite vertex j
//               of simplex s at [s + S * j], -1 on the hull's boundary

//   fold        F: the fold of the heights across each interior ridge, in
//               the order of the neighbours' matrix read column by column
//               (each ridge from its lower-numbered simplex s): with e the
//               vertex of the other simplex that is not in s and lambda the
//               barycentric coordinates of z_e in s, y_e - sum lambda_j y_j,
//               <= 0 exactly where the tent is concave across the ridge
//   foldIndex, foldCoef  F x width: the fold as a linear function of the
//               heights, (e, vertices of s) times (1, -lambda)

//   tieIndex, tieCoef    L x width: for point i (ascending) that is no
//               vertex, (i, vertices of the simplex that holds it) times
//               (1, -lambda), its barycentric coordinates there (the
//               simplex whose least coordinate is largest, as locatePoints
//               finds it)
struct StepRows {
    std::vector<int> neighbours, foldIndex, tieIndex;
    std::vector<double> fold, foldCoef, tieCoef;
    int folds = 0;
    int ties = 0;
};

// tentStepRows: the rows above for the triangulation `simplices` of the
// points with heights (tent layouts). false when D > 16, memory ran out or
// a point that is no vertex lies in no simplex of finite coordinates.
bool tentStepRows(const double *points, const double *heights, const int *simplices, int n, int S,
                  int D, StepRows &rows);

// tentSigma: sigma(y) = -sum w_i y_i + sum of the simplices' masses, with
// every point that is no vertex raised onto the tent where it lies below
// (the least of the pieces' affine functions, the tent being concave).
//   points, weights, heights, simplices  in   the upper hull's tent
//   raised                               out  n doubles, the heights raised
// Returns sigma (NaN for D > 16 or when memory ran out); sums are taken in
// extended precision in point and simplex order, so the result does not
// depend on the team size.
double tentSigma(const double *points, const double *weights, const double *heights,
                 const int *simplices, int n, int S, int D, double *raised);

#endif
