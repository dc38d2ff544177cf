// The lifted upper hull of one height vector, and the points' hull volume,
// through Qhull's reentrant library: one Qhull state per run, freed by its
// owner on every path, errors caught by qh_new_qhull's own setjmp and
// returned as a status.
#include "host.h"
#include "hull.h"
#include "integral.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

extern "C" {
#include <libqhull_r/libqhull_r.h>
}

namespace {

constexpr int kMaxHullDim = 16;

// Qhull's error stream: a memory stream where the platform has one, so
// Qhull's messages come back as text and nothing reaches the console.
class ErrorStream {
  public:
    ErrorStream() {
#if defined(__unix__) || defined(__APPLE__)
        file_ = open_memstream(&text_, &size_);
#endif
        if (!file_)
            file_ = std::tmpfile();
    }
    ~ErrorStream() {
        if (file_)
            std::fclose(file_);
        std::free(text_);
    }
    ErrorStream(const ErrorStream &) = delete;
    ErrorStream &operator=(const ErrorStream &) = delete;
    FILE *file() const { return file_; }
    // The first line Qhull wrote ("" where none, or with a temporary file).
    std::string firstLine() {
        if (!file_ || !text_)
            return "";
        std::fflush(file_);
        std::string all(text_, size_);
        return all.substr(0, all.find('\n'));
    }

  private:
    FILE *file_ = nullptr;
    char *text_ = nullptr;
    size_t size_ = 0;
};

// One Qhull run on dim-dimensional row-major coordinates; the state and
// its memory are freed when the object goes.
class QhullRun {
  public:
    QhullRun() { qh_zero(&qh_, err_.file()); }
    ~QhullRun() {
        qh_freeqhull(&qh_, !qh_ALL);
        int curlong = 0, totlong = 0;
        qh_memfreeshort(&qh_, &curlong, &totlong);
    }
    QhullRun(const QhullRun &) = delete;
    QhullRun &operator=(const QhullRun &) = delete;
    // Qhull's exit code: 0 on success.
    int run(int dim, int n, double *coords, const char *options) {
        if (!err_.file())
            return qh_ERRmem;
        char command[64];
        std::snprintf(command, sizeof command, "qhull %s", options);
        return qh_new_qhull(&qh_, dim, n, coords, False, command, nullptr, err_.file());
    }
    qhT *state() { return &qh_; }
    std::string error() { return err_.firstLine(); }

  private:
    ErrorStream err_; // before qh_: Qhull writes to it until qh_ is freed
    qhT qh_;
};

void fail(UpperHull *out, HullStatus status, const std::string &message) {
    out->simplices.clear();
    out->volumes.clear();
    out->count = 0;
    out->status = status;
    out->message = message;
}

std::string qhullMessage(QhullRun &q, int code) {
    std::string line = q.error();
    if (line.empty())
        line = "Qhull exit code " + std::to_string(code);
    return line;
}

// Rows of simplices (0-based, row-major, width D + 1) in a growing list.
struct Rows {
    std::vector<int> v;
    int width;
    int count() const { return static_cast<int>(v.size()) / width; }
};

// The simplices of the facets of a finished run that `keep` accepts and
// whose D + 1 vertices are input points (below n).
template <class Keep> void collectFacets(qhT *qh, int n, int width, Keep keep, Rows *rows) {
    facetT *facet;
    vertexT *vertex, **vertexp;
    FORALLfacets {
        if (!keep(facet) || qh_setsize(qh, facet->vertices) != width)
            continue;
        const size_t start = rows->v.size();
        bool inside = true;
        FOREACHvertex_(facet->vertices) {
            const int id = qh_pointid(qh, vertex->point);
            inside = inside && id >= 0 && id < n;
            rows->v.push_back(id);
        }
        if (!inside)
            rows->v.resize(start);
    }
}

// |det E_s| / D! of every row, E_s's layout as simplexVolumes builds it,
// so the volumes are the library's to the bit.
std::vector<double> rowVolumes(const double *points, int n, int D, const Rows &rows) {
    std::vector<double> vol(rows.count());
    const double scale = 1.0 / factorial(D);
    double e[kMaxHullDim * kMaxHullDim];
    for (int s = 0; s < rows.count(); ++s) {
        const int *v = rows.v.data() + static_cast<size_t>(s) * rows.width;
        for (int r = 0; r < D; ++r)
            for (int j = 0; j < D; ++j)
                e[r * D + j] = points[v[j + 1] + static_cast<size_t>(r) * n] - points[v[0] + static_cast<size_t>(r) * n];
        vol[s] = pivotedAbsDeterminant(e, D) * scale;
    }
    return vol;
}

// Whether the heights are an affine function of the points: the largest
// least-squares residual on (1, x) within tol (1 + max |h|), as R's lm.fit
// gives it. Householder QR; a column whose remaining norm falls below 1e-7
// of its own (lm.fit's rank tolerance) adds nothing to the fit.
bool affineHeights(const double *points, int n, int D, const double *h, double tol) {
    if (n <= D + 1)
        return true;
    const int p = D + 1;
    std::vector<double> a(static_cast<size_t>(n) * p), r(h, h + n);
    for (int i = 0; i < n; ++i)
        a[i] = 1.0;
    std::copy(points, points + static_cast<size_t>(n) * D, a.begin() + n);
    struct Reflector {
        const double *col;
        int row;
        double v0, vv;
    };
    // y <- (I - 2 v v' / v'v) y with v = (v0, col[row + 1:]) from row on.
    auto reflect = [n](const Reflector &f, double *y) {
        double dot = f.v0 * y[f.row];
        for (int i = f.row + 1; i < n; ++i)
            dot += f.col[i] * y[i];
        const double g = 2.0 * dot / f.vv;
        y[f.row] -= g * f.v0;
        for (int i = f.row + 1; i < n; ++i)
            y[i] -= g * f.col[i];
    };
    std::vector<Reflector> used;
    int row = 0; // rows 0 .. row - 1 hold the fitted part
    for (int c = 0; c < p && row < n; ++c) {
        double *col = a.data() + static_cast<size_t>(c) * n;
        double full = 0.0, rest = 0.0;
        for (int i = 0; i < n; ++i)
            full += col[i] * col[i];
        for (int i = row; i < n; ++i)
            rest += col[i] * col[i];
        if (!(rest > 1e-14 * full))
            continue;
        const double alpha = col[row] > 0 ? -std::sqrt(rest) : std::sqrt(rest);
        const double v0 = col[row] - alpha;
        const Reflector f{col, row, v0, rest - col[row] * col[row] + v0 * v0};
        for (int c2 = c + 1; c2 < p; ++c2)
            reflect(f, a.data() + static_cast<size_t>(c2) * n);
        reflect(f, r.data());
        used.push_back(f);
        ++row;
    }
    // The residual is Q (0, r[row:]).
    std::fill(r.begin(), r.begin() + row, 0.0);
    for (auto f = used.rbegin(); f != used.rend(); ++f)
        reflect(*f, r.data());
    double worst = 0.0, top = 0.0;
    for (int i = 0; i < n; ++i) {
        worst = std::max(worst, std::fabs(r[i]));
        top = std::max(top, std::fabs(h[i]));
    }
    return worst <= tol * (1.0 + top);
}

// Coordinates for Qhull, row-major: the points, then (lifted) the heights
// centred and scaled to a largest deviation of 1.
std::vector<double> rowMajor(const double *points, int n, int D, const double *heights) {
    const int dim = heights ? D + 1 : D;
    std::vector<double> c(static_cast<size_t>(n) * dim);
    for (int i = 0; i < n; ++i)
        for (int d = 0; d < D; ++d)
            c[static_cast<size_t>(i) * dim + d] = points[i + static_cast<size_t>(d) * n];
    if (heights) {
        double mean = 0.0;
        for (int i = 0; i < n; ++i)
            mean += heights[i];
        mean /= n;
        double top = 0.0;
        for (int i = 0; i < n; ++i)
            top = std::max(top, std::fabs(heights[i] - mean));
        for (int i = 0; i < n; ++i)
            c[static_cast<size_t>(i) * dim + D] = (heights[i] - mean) / top;
    }
    return c;
}

// Qhull's own first joggle for dim-dimensional row-major coordinates (its
// rounding bound times 30000), ten times over: on a smoothed maximum's
// lifted heights the first one fails and Qhull starts the whole hull again,
// up to three times (bench/RESULTS.md, "Threads: Qhull's joggle retries").
double startJoggle(const std::vector<double> &c, int n, int dim) {
    double maxabs = 0.0, sumabs = 0.0;
    for (int d = 0; d < dim; ++d) {
        double top = 0.0;
        for (int i = 0; i < n; ++i)
            top = std::max(top, std::fabs(c[static_cast<size_t>(i) * dim + d]));
        maxabs = std::max(maxabs, top);
        sumabs += top;
    }
    const double eps = std::numeric_limits<double>::epsilon();
    const double dist = std::min(std::sqrt(static_cast<double>(dim)) * maxabs, sumabs);
    const double round = eps * (dim * dist * 1.01 + maxabs);
    return 10.0 * 30000.0 * std::max(round, eps);
}

// The upper facets' simplices with `options`, and, where that run fails,
// with the joggled "QJ Q5". false with *out failed when both do.
bool upperFacets(const std::vector<double> &lifted, int n, int D, const char *options, Rows *rows,
                 bool *joggled, UpperHull *out) {
    // Qhull may scale its input in place: every run gets a copy.
    std::vector<double> copy = lifted;
    {
        QhullRun q;
        const int code = q.run(D + 1, n, copy.data(), options);
        if (code == 0) {
            collectFacets(q.state(), n, D + 1, [D](facetT *f) { return f->normal[D] > 0; }, rows);
            *joggled = std::strncmp(options, "QJ", 2) == 0;
            return true;
        }
    }
    copy = lifted;
    QhullRun q;
    const int code = q.run(D + 1, n, copy.data(), "QJ Q5");
    if (code != 0) {
        fail(out, code == qh_ERRmem ? HullStatus::noMemory : HullStatus::qhullError, qhullMessage(q, code));
        return false;
    }
    collectFacets(q.state(), n, D + 1, [D](facetT *f) { return f->normal[D] > 0; }, rows);
    *joggled = true;
    return true;
}

// A triangulation of the points' hull for affine heights.
bool affineTriangulation(const double *points, int n, int D, Rows *rows, UpperHull *out) {
    if (D == 1) {
        std::vector<int> order(n);
        for (int i = 0; i < n; ++i)
            order[i] = i;
        std::stable_sort(order.begin(), order.end(), [points](int a, int b) { return points[a] < points[b]; });
        for (int i = 0; i + 1 < n; ++i) {
            rows->v.push_back(order[i]);
            rows->v.push_back(order[i + 1]);
        }
        return true;
    }
    if (n == D + 1) {
        for (int i = 0; i < n; ++i)
            rows->v.push_back(i);
        return true;
    }
    std::vector<double> c = rowMajor(points, n, D, nullptr);
    QhullRun q;
    const int code = q.run(D, n, c.data(), "d Qt Qbb Qc Qz");
    if (code != 0) {
        fail(out, code == qh_ERRmem ? HullStatus::noMemory : HullStatus::qhullError, qhullMessage(q, code));
        return false;
    }
    collectFacets(q.state(), n, D + 1, [](facetT *f) { return !f->upperdelaunay; }, rows);
    return true;
}

// The kept rows (finite, above the sliver share of the total) into *out,
// column-major and 1-based.
void keepSimplices(const Rows &rows, const std::vector<double> &vol, double share, UpperHull *out) {
    double total = 0.0;
    for (double v : vol)
        if (std::isfinite(v))
            total += v;
    std::vector<int> kept;
    for (int s = 0; s < rows.count(); ++s)
        if (std::isfinite(vol[s]) && vol[s] > share * total)
            kept.push_back(s);
    if (kept.empty())
        return fail(out, HullStatus::degenerate, "the points span no full-dimensional hull");
    const int S = static_cast<int>(kept.size()), W = rows.width;
    out->count = S;
    out->simplices.assign(static_cast<size_t>(S) * W, 0);
    out->volumes.resize(S);
    for (int k = 0; k < S; ++k) {
        for (int j = 0; j < W; ++j)
            out->simplices[k + static_cast<size_t>(j) * S] = rows.v[static_cast<size_t>(kept[k]) * W + j] + 1;
        out->volumes[k] = vol[kept[k]];
    }
    out->status = HullStatus::ok;
    out->message.clear();
}

bool allFinite(const double *v, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (!std::isfinite(v[i]))
            return false;
    return true;
}

void upperHullBody(const double *points, int n, int D, const double *heights, const HullSettings &s,
                   UpperHull *out) {
    out->joggled = false;
    if (const char *why = hullSettingsError(s))
        return fail(out, HullStatus::badInput, why);
    if (D < 1 || D > kMaxHullDim || n < D + 1)
        return fail(out, HullStatus::badInput, "need D from 1 to 16 and at least D + 1 points");
    if (!allFinite(points, static_cast<size_t>(n) * D) || !allFinite(heights, n))
        return fail(out, HullStatus::badInput, "points and heights must be finite");
    Rows rows{{}, D + 1};
    if (affineHeights(points, n, D, heights, s.affineTol)) {
        // The lifted points lie in one hyperplane: any triangulation of the
        // points carries the same affine function.
        if (!affineTriangulation(points, n, D, &rows, out))
            return;
        return keepSimplices(rows, rowVolumes(points, n, D, rows), s.sliverShare, out);
    }
    const std::vector<double> lifted = rowMajor(points, n, D, heights);
    // Q5 skips Qhull's final pass over the outer planes, which are not used.
    const bool joggle = s.joggle && D >= 2;
    bool joggled = false;
    char options[48] = "Qt Q5";
    if (joggle)
        std::snprintf(options, sizeof options, "QJ%.17g Q5", startJoggle(lifted, n, D + 1));
    if (!upperFacets(lifted, n, D, options, &rows, &joggled, out))
        return;
    std::vector<double> vol = rowVolumes(points, n, D, rows);
    // "Qt" triangulates merged facets that are planar only to Qhull's
    // tolerance; their projections can overlap, and then the volumes add up
    // to more than the hull's. The joggled hull has simplicial facets only.
    if (D >= 2 && !joggled) {
        double volume = s.hullVolume;
        if (!(volume > 0)) {
            volume = pointsHullVolume(points, n, D, out);
            if (volume < 0)
                return;
        }
        double total = 0.0;
        for (double v : vol)
            total += v;
        if (!(std::fabs(total / volume - 1.0) <= s.tilingTol)) {
            rows.v.clear();
            if (!upperFacets(lifted, n, D, "QJ Q5", &rows, &joggled, out))
                return;
            vol = rowVolumes(points, n, D, rows);
        }
    }
    out->joggled = joggled;
    keepSimplices(rows, vol, s.sliverShare, out);
}

// groupHullVertices for one group of m rows (its entries of members and
// of the flags); false where Qhull cannot build its hull.
bool markGroupVertices(const double *points, int n, int D, const int *rows, int m, int *flag) {
    std::fill(flag, flag + m, 0);
    if (D == 1) {
        int lo = 0, hi = 0;
        for (int k = 1; k < m; ++k) {
            lo = points[rows[k]] < points[rows[lo]] ? k : lo;
            hi = points[rows[k]] > points[rows[hi]] ? k : hi;
        }
        flag[lo] = flag[hi] = 1;
        return true;
    }
    if (m <= D + 1)
        return false;
    std::vector<double> c(static_cast<size_t>(m) * D);
    for (int k = 0; k < m; ++k)
        for (int d = 0; d < D; ++d)
            c[static_cast<size_t>(k) * D + d] = points[rows[k] + static_cast<size_t>(d) * n];
    QhullRun q;
    if (q.run(D, m, c.data(), "Qt") != 0)
        return false;
    qhT *qh = q.state();
    vertexT *vertex;
    FORALLvertices {
        const int id = qh_pointid(qh, vertex->point);
        if (id >= 0 && id < m)
            flag[id] = 1;
    }
    return true;
}

} // namespace

void groupHullVertices(const double *points, int n, int D, const int *members, const int *start, int G,
                       int *vertex) {
    // Every group is needed, so the policy's room, not only free cores.
    const int most = hostMaxTeam();
    const int team = G < most ? (G > 1 ? G : 1) : most;
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
    for (int g = 0; g < G; ++g) {
        const int m = start[g + 1] - start[g];
        int *out = vertex + start[g];
        bool built = false;
        try {
            built = markGroupVertices(points, n, D, members + start[g], m, out);
        } catch (const std::bad_alloc &) {
            built = false;
        }
        if (!built)
            std::fill(out, out + m, 1);
    }
}

const char *hullSettingsError(const HullSettings &s) {
    if (!(s.tilingTol >= 0 && s.tilingTol <= 1e-2))
        return "tilingTol must lie in [0, 1e-2]";
    if (!(s.sliverShare >= 0 && s.sliverShare <= 1e-2))
        return "sliverShare must lie in [0, 1e-2]";
    if (!(s.affineTol >= 0 && s.affineTol <= 1e-2))
        return "affineTol must lie in [0, 1e-2]";
    if (!(s.hullVolume >= 0) || std::isinf(s.hullVolume))
        return "hullVolume must be finite and >= 0";
    return nullptr;
}

const char *hullStatusName(HullStatus status) {
    switch (status) {
    case HullStatus::ok: return "ok";
    case HullStatus::qhullError: return "qhull_error";
    case HullStatus::noMemory: return "no_memory";
    case HullStatus::badInput: return "bad_input";
    case HullStatus::degenerate: return "degenerate";
    }
    return "bad_input";
}

namespace {

void failHull(PointsHull *out, HullStatus status, const std::string &message) {
    *out = PointsHull{};
    out->status = status;
    out->message = message;
}

void pointsHullBody(const double *points, int n, int D, PointsHull *out) {
    *out = PointsHull{};
    if (D < 2 || D > kMaxHullDim || n < D + 1)
        return failHull(out, HullStatus::badInput, "need D from 2 to 16 and at least D + 1 points");
    if (!allFinite(points, static_cast<size_t>(n) * D))
        return failHull(out, HullStatus::badInput, "points must be finite");
    std::vector<double> c = rowMajor(points, n, D, nullptr);
    QhullRun q;
    const int code = q.run(D, n, c.data(), "Qt FA");
    if (code != 0) {
        // Qhull reports a flat initial simplex as singular input.
        const HullStatus status = code == qh_ERRmem        ? HullStatus::noMemory
                                  : code == qh_ERRsingular ? HullStatus::degenerate
                                                           : HullStatus::qhullError;
        return failHull(out, status, qhullMessage(q, code));
    }
    qhT *qh = q.state();
    facetT *facet;
    vertexT *vertex;
    int F = 0;
    FORALLfacets ++F;
    out->count = F;
    out->planes.assign(static_cast<size_t>(F) * (D + 1), 0.0);
    int f = 0;
    FORALLfacets {
        for (int d = 0; d < D; ++d)
            out->planes[f + static_cast<size_t>(d) * F] = facet->normal[d];
        out->planes[f + static_cast<size_t>(D) * F] = facet->offset;
        ++f;
    }
    FORALLvertices {
        const int id = qh_pointid(qh, vertex->point);
        if (id >= 0 && id < n)
            out->vertices.push_back(id + 1);
    }
    std::sort(out->vertices.begin(), out->vertices.end());
    out->volume = qh->totvol;
}

} // namespace

void pointsHull(const double *points, int n, int D, PointsHull *out) {
    try {
        pointsHullBody(points, n, D, out);
    } catch (const std::bad_alloc &) {
        failHull(out, HullStatus::noMemory, "out of memory");
    }
}

double pointsHullVolume(const double *points, int n, int D, UpperHull *failure) {
    PointsHull hull;
    pointsHull(points, n, D, &hull);
    if (hull.status != HullStatus::ok) {
        fail(failure, hull.status, hull.message);
        return -1.0;
    }
    return hull.volume;
}

void liftedUpperHull(const double *points, int n, int D, const double *heights, const HullSettings &s,
                     UpperHull *out) {
    try {
        upperHullBody(points, n, D, heights, s, out);
    } catch (const std::bad_alloc &) {
        fail(out, HullStatus::noMemory, "out of memory");
    }
}
