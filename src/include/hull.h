// The lifted upper hull: the least concave function above heights at
// sample points, as the simplices of the upper facets of the convex hull of
// the lifted points (x_i, h_i), through Qhull's reentrant library.

// Shared layouts (R's column-major matrices, passed as they are):
//   points     n x D doubles, coordinate d of point i at i + d * n
//   heights    n doubles; a batch takes n x K, vector k at column k
//   simplices  S x (D + 1) ints, vertex j (1-based) of simplex s at s + j * S
//   volumes    S doubles, |det E_s| / D! (pivotedAbsDeterminant)

// Every routine builds and frees its own Qhull state, touches no R or global
// state and reports Qhull failures as a status: safe on any thread, and a
// batch gives the single calls' results in input order for any team.
#ifndef QUIMBREL_HULL_H
#define QUIMBREL_HULL_H

#include <string>
#include <vector>

// Settings of one hull, with their defaults and allowed ranges.
struct HullSettings {
    // Volumes of the upper simplices that add up to the points' hull volume
    // within this relative error tile it; otherwise the joggled hull is
    // taken. [0, 1e-2].
    double tilingTol = 1e-10;
    // Simplices below this share of the total volume are slivers and are
    // dropped. [0, 1e-2].
    double sliverShare = 1e-12;
    // Heights whose least-squares affine residuals stay within this share
    // of 1 + max |h| are affine (one flat piece). [0, 1e-2].
    double affineTol = 1e-10;
    // Go straight to the joggled hull (D >= 2 only), starting at ten times
    // Qhull's first joggle, which heights with coplanar groups outgrow.
    bool joggle = false;
    // The volume of the points' hull when known (> 0); 0: computed where
    // the tiling check needs it. [0, inf).
    double hullVolume = 0.0;
};

// nullptr when every setting is in its range, else what is wrong.
const char *hullSettingsError(const HullSettings &s);

// degenerate: no simplex of positive volume (the points span no
// D-dimensional hull), reported rather than an empty triangulation.
enum class HullStatus { ok, qhullError, noMemory, badInput, degenerate };

// "ok", "qhull_error", "no_memory", "bad_input", "degenerate".
const char *hullStatusName(HullStatus status);

struct UpperHull {
    std::vector<int> simplices; // S x (D + 1), layout above
    std::vector<double> volumes;
    int count = 0;        // S
    bool joggled = false; // the joggled hull was taken
    HullStatus status = HullStatus::ok;
    std::string message;  // Qhull's first error line, or what failed
};

// liftedUpperHull: on entry points (n x D) and heights (n), D from 1 to 16,
// n >= D + 1, all finite. On exit *out holds the upper simplices without
// vertical facets or slivers, with their volumes, and status ok; or an empty
// result and the failure. Affine heights give a triangulation of the points.

// Qhull sees the heights centred and scaled to a largest deviation of 1
// (same pieces), triangulated ("Qt"), and joggled ("QJ") where that fails or
// the simplices do not tile the hull: "Qt" splits facets coplanar only to
// Qhull's tolerance, whose projections can overlap.
void liftedUpperHull(const double *points, int n, int D, const double *heights,
                     const HullSettings &s, UpperHull *out);

// liftedUpperHullBatch: the hulls of one point set under K height vectors
// (heights n x K), out[k] as liftedUpperHull gives it for column k, on a
// team sized by the library's policy. The points' hull volume, where
// needed and not given, is computed once first. On exit out has K entries.
void liftedUpperHullBatch(const double *points, int n, int D, const double *heights, int K,
                          const HullSettings &s, std::vector<UpperHull> *out);

// groupHullVertices: for G groups of rows of points, group g's rows
// (0-based) at members[start[g]] .. members[start[g + 1] - 1], on exit
// vertex[k] = 1 where members[k] is a vertex of its group's hull (Qhull,
// "Qt"), else 0. In one dimension the group's first smallest and first
// largest row; a group of at most D + 1 rows, or one Qhull cannot build (a
// flat group), marks all its rows. Groups run in parallel on up to
// hostMaxTeam() threads (at most G), each writing only its own entries.
void groupHullVertices(const double *points, int n, int D, const int *members, const int *start, int G,
                       int *vertex);

// hullBatchTeam: the team a batch of `count` hulls runs on now: the
// threads the free cores allow (hostFreeTeam), at most count, at least 1.
// Call it on R's thread.
int hullBatchTeam(int count);

// The convex hull of a point set: the support's facets, the hull vertices
// and the volume the tiling check compares with.
struct PointsHull {
    // F x (D + 1), column-major: facet f's outward unit normal in columns
    // 0 .. D - 1 and its offset o in column D, so that a.z + o <= 0 inside
    // (Qhull's convention). A facet Qhull triangulates repeats its plane.
    std::vector<double> planes;
    int count = 0;             // F
    std::vector<int> vertices; // 1-based rows of the hull's vertices, increasing
    double volume = 0.0;
    HullStatus status = HullStatus::ok;
    std::string message;
};

// pointsHull: on entry points (n x D), D from 2 to 16, n >= D + 1, finite.
// On exit *out holds the hull's facets, vertices and volume from one Qhull
// run ("Qt FA"), status ok; or empty and the failure: degenerate where the
// points lie in a hyperplane (Qhull finds no full-dimensional simplex).
void pointsHull(const double *points, int n, int D, PointsHull *out);

// pointsHullVolume: the volume of the convex hull of points (n x D, D >= 2)
// by Qhull ("Qt FA"); on failure -1 and the status and message in *out's
// fields (simplices untouched).
double pointsHullVolume(const double *points, int n, int D, UpperHull *failure);

#endif
