#include "tent.h"

// Eigen's dense products would otherwise split over OpenMP threads of
// their own choosing; the steps' bits must not depend on the team.
#define EIGEN_DONT_PARALLELIZE
#include <Eigen/Cholesky>
#include <Eigen/Sparse>
#include <Eigen/SparseCholesky>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using SparseMatrix = Eigen::SparseMatrix<double>;
using Vector = Eigen::VectorXd;
using Triplet = Eigen::Triplet<double>;

// Point i's step in terms of the vertices' steps: one entry (itself) for a
// vertex, its tie's barycentric weights for a point that is no vertex.
struct Substitution {
    std::vector<int> position;               // n: column of a vertex, -1 otherwise
    std::vector<std::vector<std::pair<int, double>>> tie;  // n: vertex columns and weights
    int vertices = 0;
};

Substitution vertexSubstitution(const int *simplices, int n, int S, int D,
                                const ConstraintRows &ties) {
    Substitution sub;
    sub.position.assign(n, -1);
    sub.tie.resize(n);
    for (int k = 0; k < S * (D + 1); ++k)
        if (sub.position[simplices[k]] < 0)
            sub.position[simplices[k]] = 0;
    for (int i = 0; i < n; ++i)
        if (sub.position[i] == 0)
            sub.position[i] = sub.vertices++;
    for (int r = 0; r < ties.rows; ++r) {
        const int i = ties.index[r];
        for (int k = 1; k < ties.width; ++k) {
            const int v = sub.position[ties.index[r + ties.rows * k]];
            if (v >= 0)
                sub.tie[i].emplace_back(v, -ties.coef[r + ties.rows * k]);
        }
    }
    for (int i = 0; i < n; ++i)
        if (sub.position[i] >= 0)
            sub.tie[i].assign(1, {sub.position[i], 1.0});
    return sub;
}

// Rows of A (A x <= b) over the vertex columns, each fold's entries
// substituted through the ties.
SparseMatrix foldMatrix(const ConstraintRows &folds, const Substitution &sub) {
    std::vector<Triplet> entries;
    entries.reserve(static_cast<size_t>(folds.rows) * folds.width);
    for (int r = 0; r < folds.rows; ++r)
        for (int k = 0; k < folds.width; ++k) {
            const double c = folds.coef[r + folds.rows * k];
            for (const auto &[v, weight] : sub.tie[folds.index[r + folds.rows * k]])
                entries.emplace_back(r, v, c * weight);
        }
    SparseMatrix A(folds.rows, sub.vertices);
    A.setFromTriplets(entries.begin(), entries.end());
    return A;
}

double maxAbs(const Vector &v) { return v.size() ? v.cwiseAbs().maxCoeff() : 0.0; }

// Largest alpha in (0, 1] keeping v + alpha dv >= 0, shortened by `keep`.
double stepToBoundary(const Vector &v, const Vector &dv, double keep) {
    double alpha = 1.0;
    for (Eigen::Index i = 0; i < v.size(); ++i)
        if (dv[i] < 0)
            alpha = std::min(alpha, -keep * v[i] / dv[i]);
    return alpha;
}

// M = H + A' diag(w) A for changing w on one fixed pattern: the lower
// triangle (all the factorisation reads), with the slot of every product
// a_rj a_rk of every row r found once, so that each assembly is a scatter
// of |row|(|row| + 1) / 2 multiply-adds per row.
class NormalMatrix {
  public:
    NormalMatrix(const SparseMatrix &H, const SparseMatrix &A) {
        const int n = static_cast<int>(H.rows());
        const Eigen::SparseMatrix<double, Eigen::RowMajor> rows = A;
        // Column j's rows: H's below the diagonal and, for every fold row
        // holding j, that row's columns from j on; a marker per row keeps
        // each once, and each column is then sorted (Eigen's CSC order).
        std::vector<int> outer(n + 1, 0), inner, mark(n, -1);
        for (int j = 0; j < n; ++j) {
            const size_t from = inner.size();
            for (SparseMatrix::InnerIterator it(H, j); it; ++it)
                if (it.row() >= j && mark[it.row()] != j) {
                    mark[it.row()] = j;
                    inner.push_back(static_cast<int>(it.row()));
                }
            for (SparseMatrix::InnerIterator r(A, j); r; ++r)
                for (RowIterator k(rows, r.row()); k; ++k)
                    if (k.col() >= j && mark[k.col()] != j) {
                        mark[k.col()] = j;
                        inner.push_back(static_cast<int>(k.col()));
                    }
            std::sort(inner.begin() + from, inner.end());
            outer[j + 1] = static_cast<int>(inner.size());
        }
        M_ = Eigen::Map<const SparseMatrix>(n, n, static_cast<Eigen::Index>(inner.size()),
                                           outer.data(), inner.data(),
                                           std::vector<double>(inner.size(), 0.0).data());
        M_.makeCompressed();
        base_.assign(M_.nonZeros(), 0.0);
        // Slots through a dense position of each row in the current column.
        std::vector<int> position(n, -1);
        start_.assign(1, 0);
        for (int r = 0; r < rows.outerSize(); ++r)
            start_.push_back(start_.back() + pairsIn(rows, r));
        slot_.assign(start_.back(), 0);
        product_.assign(start_.back(), 0.0);
        for (int j = 0; j < n; ++j) {
            for (int t = outer[j]; t < outer[j + 1]; ++t)
                position[inner[t]] = t;
            for (SparseMatrix::InnerIterator it(H, j); it; ++it)
                if (it.row() >= j)
                    base_[position[it.row()]] += it.value();
            for (SparseMatrix::InnerIterator r(A, j); r; ++r) {
                // Row r's pairs (a, b), a <= b in its column order, a the
                // entry of column j: offset sum_{i < a} (L - i) + (b - a).
                int a = 0, L = 0;
                for (RowIterator k(rows, r.row()); k; ++k, ++L)
                    if (k.col() < j)
                        ++a;
                int t = start_[r.row()] + a * L - a * (a - 1) / 2;
                for (RowIterator k(rows, r.row()); k; ++k)
                    if (k.col() >= j) {
                        slot_[t] = position[k.col()];
                        product_[t] = r.value() * k.value();
                        ++t;
                    }
            }
        }
    }
    const SparseMatrix &pattern() const { return M_; }
    const SparseMatrix &assemble(const Vector &w) {
        double *value = M_.valuePtr();
        std::copy(base_.begin(), base_.end(), value);
        for (Eigen::Index r = 0; r < w.size(); ++r)
            for (int t = start_[r]; t < start_[r + 1]; ++t)
                value[slot_[t]] += w[r] * product_[t];
        return M_;
    }

  private:
    using RowIterator = Eigen::SparseMatrix<double, Eigen::RowMajor>::InnerIterator;
    static int pairsIn(const Eigen::SparseMatrix<double, Eigen::RowMajor> &rows, int r) {
        const int L = static_cast<int>(rows.outerIndexPtr()[r + 1] - rows.outerIndexPtr()[r]);
        return L * (L + 1) / 2;
    }
    SparseMatrix M_;
    std::vector<double> base_, product_;
    std::vector<int> slot_, start_;
};

// The factorisation of M = H + A' diag(w) A, all of one pattern:
// supernodal Cholesky (AMD order), or a dense blocked Cholesky where the
// sparse factor's work sum_j |L_j|^2 is over a third of the dense V^3 / 3
// (bench/RESULTS.md, "Exact steps"). The choice reads only the pattern,
// so it is the same each time. A supernodal factorisation that meets a
// non-positive pivot (rounding in a near-singular M) is redone as the
// simplicial LDL', which takes such pivots.
class NormalFactor {
  public:
    NormalFactor(const SparseMatrix &pattern, Factorisation choice) : pattern_(pattern) {
        if (choice == Factorisation::dense) {
            kind_ = Kind::dense;
        } else if (choice == Factorisation::sparse) {
            useSimplicial();
        } else if (!supernodal_.analyse(static_cast<int>(pattern.rows()), pattern.outerIndexPtr(),
                                        pattern.innerIndexPtr())) {
            useSimplicial();
        } else {
            const double V = static_cast<double>(pattern.rows());
            const bool dense = choice == Factorisation::automatic &&
                               V * V * V / 3 < 3 * supernodal_.work();
            kind_ = dense ? Kind::dense : Kind::supernodal;
        }
    }
    bool factorize(const SparseMatrix &M) {
        if (kind_ == Kind::supernodal) {
            if (supernodal_.factorise(M.valuePtr()))
                return true;
            useSimplicial();
        }
        if (kind_ == Kind::simplicial) {
            sparse_.factorize(M);
            return sparse_.info() == Eigen::Success;
        }
        // M holds its lower triangle (column j's rows from j on).
        full_.setZero(M.rows(), M.cols());
        for (Eigen::Index j = 0; j < M.outerSize(); ++j)
            for (SparseMatrix::InnerIterator it(M, j); it; ++it)
                full_(it.row(), j) = it.value();
        dense_factor_.compute(full_);
        return dense_factor_.info() == Eigen::Success;
    }
    Vector solve(const Vector &rhs) const {
        if (kind_ == Kind::supernodal) {
            Vector x = rhs;
            supernodal_.solve(x.data());
            return x;
        }
        return kind_ == Kind::dense ? Vector(dense_factor_.solve(rhs)) : Vector(sparse_.solve(rhs));
    }

  private:
    enum class Kind { supernodal, simplicial, dense };
    void useSimplicial() {
        kind_ = Kind::simplicial;
        sparse_.analyzePattern(pattern_);
    }
    const SparseMatrix &pattern_;
    Kind kind_ = Kind::supernodal;
    SupernodalCholesky supernodal_;
    Eigen::SimplicialLDLT<SparseMatrix> sparse_;
    Eigen::MatrixXd full_;
    Eigen::LLT<Eigen::MatrixXd, Eigen::Lower> dense_factor_;
};

// min q.x + x'Hx/2 subject to A x <= b by Mehrotra's predictor-corrector
// method with Gondzio's centrality correctors: slacks s = b - A x and
// multipliers l stay positive, and each iteration solves (H + A' diag(l /
// s) A) dx = rhs, whose pattern is the same every time (one symbolic
// analysis), for 2 + `correctors` right-hand sides at most. Ends at
// `maxIter` iterations whatever the residuals, or `patience` iterations
// after the best one.
StepStatus interiorPoint(const SparseMatrix &H, const Vector &q, const SparseMatrix &A,
                         const Vector &b, const StepSettings &settings,
                         bool (*interrupted)(void), Vector &x, int &iterations) {
    const Eigen::Index m = A.rows();
    x = Vector::Zero(H.rows());
    if (m == 0) {
        Eigen::SimplicialLDLT<SparseMatrix> solver;
        solver.compute(H);
        if (solver.info() != Eigen::Success)
            return StepStatus::failed;
        x = solver.solve(-q);
        iterations = 1;
        return StepStatus::converged;
    }
    const SparseMatrix At = A.transpose();
    Vector s = b.cwiseMax(1.0);
    Vector l = Vector::Ones(m);
    const double scaleD = std::max(1.0, maxAbs(q));
    const double scaleP = std::max(1.0, maxAbs(b));
    NormalMatrix normal(H, A);
    NormalFactor factor(normal.pattern(), settings.factorisation);
    // Residuals stop falling near rounding level while the gap keeps
    // shrinking, and the systems then degrade (the dual residual climbs
    // back as l / s spreads over 30 orders): the iterate with the least
    // scaled residual is the one returned, and a run that has not bettered
    // it for `patience` iterations ends there (stalled).
    Vector best = x;
    double bestMerit = INFINITY;
    int bestAt = 0;
    StepStatus status = StepStatus::maxIter;
    for (iterations = 0; iterations < settings.maxIter; ++iterations) {
        if (interrupted != nullptr && interrupted()) {
            status = StepStatus::interrupted;
            break;
        }
        const Vector rd = H * x + q + At * l;
        const Vector rp = A * x + s - b;
        const double mu = s.dot(l) / m;
        const double merit = std::max({maxAbs(rd) / scaleD, maxAbs(rp) / scaleP, mu / scaleD});
        if (merit < bestMerit) {
            bestMerit = merit;
            best = x;
            bestAt = iterations;
        }
        if (iterations - bestAt > settings.patience) {
            status = StepStatus::stalled;
            break;
        }
        if (merit <= settings.tolerance) {
            status = StepStatus::converged;
            break;
        }
        const Vector weight = l.cwiseQuotient(s);
        if (!factor.factorize(normal.assemble(weight))) {
            status = StepStatus::failed;
            break;
        }
        // With rc the wanted complementarity residual s.l - target:
        //   dx = M^-1 (-rd - A'((-rc + l.rp) / s)), ds = -rp - A dx,
        //   dl = (-rc - l.ds) / s.
        auto direction = [&](const Vector &rc, Vector &dx, Vector &ds, Vector &dl) {
            const Vector t = (l.cwiseProduct(rp) - rc).cwiseQuotient(s);
            dx = factor.solve(-rd - At * t);
            ds = -rp - A * dx;
            dl = (-rc - l.cwiseProduct(ds)).cwiseQuotient(s);
        };
        // Gondzio's centrality corrector: aiming at a longer step, pull the
        // products s.l it would reach into [target / 10, 10 target] by a
        // further solve with the same factor (rd and rp are already met);
        // kept only where it lengthens the step by 1% at least.
        auto centralityCorrection = [&](double target, double &alpha, Vector &dx, Vector &ds,
                                        Vector &dl) {
            const double aim = std::min(1.0, alpha + 0.3);
            const Vector reach = (s + aim * ds).cwiseProduct(l + aim * dl);
            const Vector pull = reach.cwiseMax(0.1 * target).cwiseMin(10 * target) - reach;
            const Vector correction = pull.cwiseMax(-10 * target);
            const Vector cx = dx + factor.solve(-(At * correction.cwiseQuotient(s)));
            const Vector cs = -rp - A * cx;
            const Vector cl = dl + (correction - l.cwiseProduct(cs - ds)).cwiseQuotient(s);
            const double longer = std::min(stepToBoundary(s, cs, 0.995), stepToBoundary(l, cl, 0.995));
            if (!(longer >= 1.01 * alpha) || !cx.allFinite() || !cl.allFinite())
                return false;
            dx = cx;
            ds = cs;
            dl = cl;
            alpha = longer;
            return true;
        };
        Vector dx, ds, dl;
        direction(s.cwiseProduct(l), dx, ds, dl);
        const double ap = stepToBoundary(s, ds, 1.0), ad = stepToBoundary(l, dl, 1.0);
        const double muAffine = (s + ap * ds).dot(l + ad * dl) / m;
        const double centring = std::pow(muAffine / mu, 3);
        Vector rc = s.cwiseProduct(l) + ds.cwiseProduct(dl);
        rc.array() -= centring * mu;
        direction(rc, dx, ds, dl);
        if (!dx.allFinite() || !ds.allFinite() || !dl.allFinite()) {
            status = StepStatus::failed;
            break;
        }
        // One length for both: H couples x into the dual residual, which
        // then falls by the factor 1 - alpha like the primal one.
        double alpha = std::min(stepToBoundary(s, ds, 0.995), stepToBoundary(l, dl, 0.995));
        for (int k = 0; k < settings.correctors && alpha < 0.99; ++k)
            if (!centralityCorrection(centring * mu, alpha, dx, ds, dl))
                break;
        x += alpha * dx;
        s += alpha * ds;
        l += alpha * dl;
    }
    x = best;
    // A solver that broke down after reaching a usable iterate still
    // gives a step (the line search on sigma judges it).
    if (status == StepStatus::failed && bestMerit <= std::sqrt(settings.tolerance))
        status = StepStatus::maxIter;
    return status;
}

// The rows of A (and b) listed in `keep`, ascending, in the same
// compressed columns: each column's kept entries keep their order.
void selectRows(const SparseMatrix &A, const Vector &b, const std::vector<int> &keep,
                SparseMatrix &subset, Vector &bound) {
    std::vector<int> position(A.rows(), -1);
    bound.resize(static_cast<Eigen::Index>(keep.size()));
    for (size_t k = 0; k < keep.size(); ++k) {
        position[keep[k]] = static_cast<int>(k);
        bound[static_cast<Eigen::Index>(k)] = b[keep[k]];
    }
    std::vector<int> outer(A.cols() + 1, 0), inner;
    std::vector<double> values;
    for (Eigen::Index j = 0; j < A.outerSize(); ++j) {
        for (SparseMatrix::InnerIterator it(A, j); it; ++it)
            if (position[it.row()] >= 0) {
                inner.push_back(position[it.row()]);
                values.push_back(it.value());
            }
        outer[j + 1] = static_cast<int>(inner.size());
    }
    subset = Eigen::Map<const SparseMatrix>(static_cast<Eigen::Index>(keep.size()), A.cols(),
                                            static_cast<Eigen::Index>(inner.size()), outer.data(),
                                            inner.data(), values.data());
}

// The interior point on the folds that can bind: fold r cannot be broken
// by a step with max |x| below its reach b_r / |a_r|_1. The first solve
// keeps the folds of reach up to `screen`; where its step breaks a
// left-out fold (within a tenth of the bound), the next one adds every
// left-out fold the step takes past half its bound. A relaxed problem's
// solution that keeps every fold solves the full one (convexity); after
// `rounds` solves all folds are kept (bench/RESULTS.md, "Exact steps").
StepStatus screenedInteriorPoint(const SparseMatrix &H, const Vector &q, const SparseMatrix &A,
                                 const Vector &b, const StepSettings &settings,
                                 bool (*interrupted)(void), Vector &x, int &iterations) {
    const int m = static_cast<int>(A.rows());
    if (!(settings.screen < INFINITY) || m == 0)
        return interiorPoint(H, q, A, b, settings, interrupted, x, iterations);
    constexpr int rounds = 4;
    constexpr double broken = 0.9, added = 0.5;
    std::vector<double> norm(m, 0.0);
    for (Eigen::Index j = 0; j < A.outerSize(); ++j)
        for (SparseMatrix::InnerIterator it(A, j); it; ++it)
            norm[it.row()] += std::fabs(it.value());
    std::vector<char> kept(m, 0);
    for (int r = 0; r < m; ++r)
        kept[r] = norm[r] > 0 && b[r] <= settings.screen * norm[r];
    iterations = 0;
    StepStatus status = StepStatus::failed;
    for (int round = 0; round <= rounds; ++round) {
        std::vector<int> keep;
        for (int r = 0; r < m; ++r)
            if (kept[r] || round == rounds)
                keep.push_back(r);
        SparseMatrix subset;
        Vector bound;
        selectRows(A, b, keep, subset, bound);
        int used = 0;
        status = interiorPoint(H, q, subset, bound, settings, interrupted, x, used);
        iterations += used;
        if (static_cast<int>(keep.size()) == m || status == StepStatus::failed ||
            status == StepStatus::interrupted)
            break;
        const Vector fold = A * x;
        bool kept_all = true;
        for (int r = 0; r < m; ++r)
            kept_all = kept_all && (kept[r] || fold[r] <= broken * b[r]);
        if (kept_all)
            break;
        for (int r = 0; r < m; ++r)
            kept[r] = kept[r] || fold[r] > added * b[r];
    }
    return status;
}

} // namespace

bool checkStepSettings(const StepSettings &settings) {
    return settings.maxIter >= 1 && settings.maxIter <= 10000 && settings.tolerance > 0 &&
           settings.tolerance <= 1e-3 && settings.ridge >= 0 && settings.ridge <= 1e-3 &&
           settings.patience >= 1 && settings.patience <= 100 && settings.correctors >= 0 &&
           settings.correctors <= 10 && settings.screen > 0;
}

StepResult constrainedNewtonStep(const double *points, const double *weights,
                                 const double *heights, const int *simplices, int n, int S, int D,
                                 const ConstraintRows &ties, const ConstraintRows &folds,
                                 const double *bounds, const StepSettings &settings,
                                 bool (*interrupted)(void)) {
    const int D1 = D + 1;
    const int pairs = D1 * (D1 + 1) / 2;
    std::vector<double> mass(S), gradient(static_cast<size_t>(S) * D1),
        hessian(static_cast<size_t>(S) * pairs);
    simplexMassTerms(points, heights, simplices, n, S, D, mass.data(), gradient.data(),
                     hessian.data());

    StepResult result;
    result.gradient.assign(n, 0.0);
    for (int i = 0; i < n; ++i)
        result.gradient[i] = -weights[i];
    for (int j = 0; j < D1; ++j)
        for (int s = 0; s < S; ++s)
            result.gradient[simplices[s + S * j]] += gradient[s + S * j];

    const Substitution sub = vertexSubstitution(simplices, n, S, D, ties);
    std::vector<Triplet> entries;
    entries.reserve(static_cast<size_t>(S) * D1 * D1 + sub.vertices);
    int p = 0;
    for (int a = 0; a < D1; ++a)
        for (int b = a; b < D1; ++b, ++p)
            for (int s = 0; s < S; ++s) {
                const int va = sub.position[simplices[s + S * a]];
                const int vb = sub.position[simplices[s + S * b]];
                const double h = hessian[s + S * p];
                entries.emplace_back(va, vb, h);
                if (a != b)
                    entries.emplace_back(vb, va, h);
            }
    SparseMatrix H(sub.vertices, sub.vertices);
    H.setFromTriplets(entries.begin(), entries.end());
    // One scale for the whole problem: curvatures of order 1 keep the
    // interior-point tolerances meaningful whatever the sample's weights.
    const double top = H.diagonal().size() ? H.diagonal().maxCoeff() : 0.0;
    if (!(top > 0) || !std::isfinite(top)) {
        result.status = StepStatus::failed;
        return result;
    }
    H /= top;
    for (int v = 0; v < sub.vertices; ++v)
        H.coeffRef(v, v) += settings.ridge;
    Vector q = Vector::Zero(sub.vertices);
    for (int i = 0; i < n; ++i)
        for (const auto &[v, weight] : sub.tie[i])
            q[v] += weight * result.gradient[i] / top;
    const SparseMatrix A = foldMatrix(folds, sub);
    const Vector b = Eigen::Map<const Vector>(bounds, folds.rows);

    Vector x;
    // In two dimensions the supernodes stay a few columns wide and the
    // simplicial LDL' is as fast (bench/RESULTS.md, "Exact steps").
    StepSettings solver = settings;
    if (solver.factorisation == Factorisation::automatic && D <= 2)
        solver.factorisation = Factorisation::sparse;
    result.status = screenedInteriorPoint(H, q, A, b, solver, interrupted, x, result.iterations);
    result.direction.assign(n, 0.0);
    for (int i = 0; i < n; ++i)
        for (const auto &[v, weight] : sub.tie[i])
            result.direction[i] += weight * x[v];
    result.decrease = 0.0;
    for (int i = 0; i < n; ++i)
        result.decrease -= result.gradient[i] * result.direction[i];
    return result;
}
