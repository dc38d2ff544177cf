#include "tent.h"

// Eigen's dense products would otherwise split over OpenMP threads of
// their own choosing; the factor's bits must not depend on the team.
#define EIGEN_DONT_PARALLELIZE
#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/OrderingMethods>
#include <Eigen/SparseCore>

#include <algorithm>
#include <new>

namespace {

using Matrix = Eigen::MatrixXd;
using Panel = Eigen::Map<Matrix, 0, Eigen::OuterStride<>>;
using ConstPanel = Eigen::Map<const Matrix, 0, Eigen::OuterStride<>>;

// Updates with fewer multiply-adds than this run as plain loops: Eigen's
// product kernels cost more to set up than such small blocks take.
constexpr long smallUpdate = 2048;

// The upper triangle of P M P' (order[new] = old) in compressed columns,
// from M's lower triangle; each entry's new (row, column) of the lower
// triangle is kept per original slot.
struct Permuted {
    std::vector<int> start, rows, lowRow, lowCol;
};

Permuted permutePattern(int n, const int *colStart, const int *rowIndex,
                        const std::vector<int> &order) {
    std::vector<int> inverse(n);
    for (int k = 0; k < n; ++k)
        inverse[order[k]] = k;
    const int nnz = colStart[n];
    Permuted p;
    p.start.assign(n + 1, 0);
    p.rows.resize(nnz);
    p.lowRow.resize(nnz);
    p.lowCol.resize(nnz);
    for (int c = 0; c < n; ++c)
        for (int t = colStart[c]; t < colStart[c + 1]; ++t) {
            const int a = inverse[rowIndex[t]], b = inverse[c];
            p.lowRow[t] = std::max(a, b);
            p.lowCol[t] = std::min(a, b);
            ++p.start[p.lowRow[t] + 1];
        }
    for (int k = 0; k < n; ++k)
        p.start[k + 1] += p.start[k];
    std::vector<int> next(p.start.begin(), p.start.end() - 1);
    for (int t = 0; t < nnz; ++t)
        p.rows[next[p.lowRow[t]]++] = p.lowCol[t];
    return p;
}

// The elimination tree and the column counts of L below the diagonal
// (each row's subtree walked up to a node already marked for it).
void eliminationTree(int n, const Permuted &p, std::vector<int> &parent,
                     std::vector<int> &count) {
    parent.assign(n, -1);
    count.assign(n, 0);
    std::vector<int> flag(n, -1);
    for (int k = 0; k < n; ++k) {
        flag[k] = k;
        for (int t = p.start[k]; t < p.start[k + 1]; ++t)
            for (int i = p.rows[t]; i < k && flag[i] != k; i = parent[i]) {
                if (parent[i] < 0)
                    parent[i] = k;
                ++count[i];
                flag[i] = k;
            }
    }
}

// The tree's nodes in postorder, children in ascending order: a chain of
// columns of one pattern then has consecutive numbers.
std::vector<int> postorder(int n, const std::vector<int> &parent) {
    std::vector<int> head(n, -1), next(n, -1), post, stack;
    for (int j = n - 1; j >= 0; --j)
        if (parent[j] >= 0) {
            next[j] = head[parent[j]];
            head[parent[j]] = j;
        }
    post.reserve(n);
    for (int root = 0; root < n; ++root) {
        if (parent[root] >= 0)
            continue;
        stack.push_back(root);
        while (!stack.empty()) {
            const int j = stack.back();
            if (head[j] >= 0) {
                const int child = head[j];
                head[j] = next[child];
                stack.push_back(child);
            } else {
                stack.pop_back();
                post.push_back(j);
            }
        }
    }
    return post;
}

} // namespace

bool SupernodalCholesky::analyse(int n, const int *colStart, const int *rowIndex) {
    try {
        n_ = n;
        ready_ = false;
        // Eigen's AMD on the pattern, as its simplicial factorisations use.
        const int nnz = colStart[n];
        Eigen::SparseMatrix<double> lower(n, n);
        lower.resizeNonZeros(nnz);
        std::copy(colStart, colStart + n + 1, lower.outerIndexPtr());
        std::copy(rowIndex, rowIndex + nnz, lower.innerIndexPtr());
        std::fill(lower.valuePtr(), lower.valuePtr() + nnz, 1.0);
        Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int> amd;
        Eigen::AMDOrdering<int>()(lower, amd);
        std::vector<int> first(amd.indices().data(), amd.indices().data() + n);
        Permuted p = permutePattern(n, colStart, rowIndex, first);
        std::vector<int> parent, count;
        eliminationTree(n, p, parent, count);
        const std::vector<int> post = postorder(n, parent);
        order_.resize(n);
        for (int k = 0; k < n; ++k)
            order_[k] = first[post[k]];
        p = permutePattern(n, colStart, rowIndex, order_);
        eliminationTree(n, p, parent, count);

        // Supernodes: runs of columns j - 1, j with j the parent of j - 1
        // and one row fewer below the diagonal, so of one pattern; then a
        // run is merged with the next where that holds its last column's
        // parent and the merged block stays mostly nonzero (relaxed as
        // CHOLMOD's defaults relax: bigger blocks, fewer scatters).
        std::vector<int> chain(1, 0);
        for (int j = 1; j < n; ++j)
            if (!(parent[j - 1] == j && count[j - 1] == count[j] + 1))
                chain.push_back(j);
        chain.push_back(n);
        first_.assign(1, 0);
        double width = 0, nonzeros = 0;
        for (size_t J = 0; J + 1 < chain.size(); ++J) {
            for (int j = chain[J]; j < chain[J + 1]; ++j)
                nonzeros += count[j] + 1;
            width += chain[J + 1] - chain[J];
            const int last = chain[J + 1] - 1;
            if (J + 2 < chain.size() && parent[last] >= 0 && parent[last] < chain[J + 2]) {
                double merged = width + (chain[J + 2] - chain[J + 1]), extra = 0;
                for (int j = chain[J + 1]; j < chain[J + 2]; ++j)
                    extra += count[j] + 1;
                const double below = count[chain[J + 2] - 1];
                const double zeros = 1 - (nonzeros + extra) / (merged * (merged + 1) / 2 + merged * below);
                if (merged <= 4 || (merged <= 16 && zeros < 0.8) || (merged <= 48 && zeros < 0.1) ||
                    zeros < 0.05)
                    continue;
            }
            first_.push_back(chain[J + 1]);
            width = nonzeros = 0;
        }
        const int S = static_cast<int>(first_.size()) - 1;
        owner_.resize(n);
        rowStart_.assign(1, 0);
        blockStart_.assign(1, 0);
        work_ = 0;
        for (int J = 0; J < S; ++J) {
            const int w = first_[J + 1] - first_[J], m = w + count[first_[J + 1] - 1];
            for (int j = first_[J]; j < first_[J + 1]; ++j) {
                owner_[j] = J;
                const double below = count[j];
                work_ += (below + 1) * (below + 1);
            }
            rowStart_.push_back(rowStart_.back() + m);
            blockStart_.push_back(blockStart_.back() + static_cast<long>(m) * w);
        }
        // Each supernode's rows: its columns, then its last column's rows
        // below the diagonal (each row k reaches the columns of its subtree).
        rows_.resize(rowStart_.back());
        std::vector<int> fill(S), flag(n, -1);
        for (int J = 0; J < S; ++J) {
            fill[J] = rowStart_[J];
            for (int j = first_[J]; j < first_[J + 1]; ++j)
                rows_[fill[J]++] = j;
        }
        for (int k = 0; k < n; ++k) {
            flag[k] = k;
            for (int t = p.start[k]; t < p.start[k + 1]; ++t)
                for (int i = p.rows[t]; i < k && flag[i] != k; i = parent[i]) {
                    flag[i] = k;
                    if (i == first_[owner_[i] + 1] - 1)
                        rows_[fill[owner_[i]]++] = k;
                }
        }
        // Where each of M's slots lands in its supernode's block.
        slot_.resize(nnz);
        std::vector<int> position(n, -1), byCol(nnz), colHead(n + 1, 0);
        for (int t = 0; t < nnz; ++t)
            ++colHead[p.lowCol[t] + 1];
        for (int k = 0; k < n; ++k)
            colHead[k + 1] += colHead[k];
        for (int t = 0; t < nnz; ++t)
            byCol[colHead[p.lowCol[t]]++] = t;
        int u = 0;
        for (int J = 0; J < S; ++J) {
            const int m = rowStart_[J + 1] - rowStart_[J];
            for (int t = 0; t < m; ++t)
                position[rows_[rowStart_[J] + t]] = t;
            for (; u < nnz && owner_[p.lowCol[byCol[u]]] == J; ++u) {
                const int t = byCol[u];
                if (position[p.lowRow[t]] < 0 || rows_[rowStart_[J] + position[p.lowRow[t]]] != p.lowRow[t])
                    return false;
                slot_[t] = blockStart_[J] + static_cast<long>(p.lowCol[t] - first_[J]) * m +
                           position[p.lowRow[t]];
            }
        }
        values_.assign(blockStart_.back(), 0.0);
        ready_ = true;
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool SupernodalCholesky::factorise(const double *values) {
    if (!ready_)
        return false;
    factored_ = false;
    const int S = supernodes();
    std::fill(values_.begin(), values_.end(), 0.0);
    for (size_t t = 0; t < slot_.size(); ++t)
        values_[slot_[t]] += values[t];
    // Left-looking: supernode K, once factored, waits in the list of the
    // supernode holding its next row below those already applied (next[K]),
    // and updates it when that one's turn comes.
    std::vector<int> head(S, -1), link(S, -1), next(S, 0), position(n_, -1);
    std::vector<double> update;
    for (int J = 0; J < S; ++J) {
        const int f = first_[J], l = first_[J + 1] - 1, w = l - f + 1;
        const int m = rowStart_[J + 1] - rowStart_[J];
        const int *rowsJ = rows_.data() + rowStart_[J];
        for (int t = 0; t < m; ++t)
            position[rowsJ[t]] = t;
        double *block = values_.data() + blockStart_[J];
        for (int K = head[J]; K >= 0;) {
            const int following = link[K];
            const int mK = rowStart_[K + 1] - rowStart_[K], wK = first_[K + 1] - first_[K];
            const int *rowsK = rows_.data() + rowStart_[K];
            const int p = next[K];
            int q = p;
            while (q < mK && rowsK[q] <= l)
                ++q;
            const int k1 = q - p, k2 = mK - p;
            const double *LK = values_.data() + blockStart_[K];
            // W = L_K(p .., :) L_K(p .. q, :)', scattered into the block.
            if (update.size() < static_cast<size_t>(k1) * k2)
                update.resize(static_cast<size_t>(k1) * k2);
            Eigen::Map<Matrix> W(update.data(), k2, k1);
            if (static_cast<long>(k1) * k2 * wK < smallUpdate) {
                std::fill(update.begin(), update.begin() + static_cast<long>(k1) * k2, 0.0);
                for (int k = 0; k < wK; ++k) {
                    const double *a = LK + static_cast<long>(k) * mK + p;
                    for (int c = 0; c < k1; ++c) {
                        const double factor = a[c];
                        double *to = update.data() + static_cast<long>(c) * k2;
                        for (int r = c; r < k2; ++r)
                            to[r] += a[r] * factor;
                    }
                }
            } else {
                // Only W's lower trapezoid is scattered: its top square as a
                // triangular product, the rows below it as a general one.
                const ConstPanel LKp(LK, mK, wK, Eigen::OuterStride<>(mK));
                const auto columns = LKp.middleRows(p, k1);
                W.topRows(k1).triangularView<Eigen::Lower>() = columns * columns.transpose();
                if (k2 > k1)
                    W.bottomRows(k2 - k1).noalias() = LKp.middleRows(q, k2 - k1) * columns.transpose();
            }
            for (int c = 0; c < k1; ++c) {
                double *column = block + static_cast<long>(rowsK[p + c] - f) * m;
                for (int r = c; r < k2; ++r)
                    column[position[rowsK[p + r]]] -= W(r, c);
            }
            next[K] = q;
            if (q < mK) {
                const int target = owner_[rowsK[q]];
                link[K] = head[target];
                head[target] = K;
            }
            K = following;
        }
        Panel B(block, m, w, Eigen::OuterStride<>(m));
        Eigen::Ref<Matrix> diagonal(B.topRows(w));
        Eigen::LLT<Eigen::Ref<Matrix>, Eigen::Lower> llt(diagonal);
        if (llt.info() != Eigen::Success)
            return false;
        if (m > w) {
            auto below = B.bottomRows(m - w);
            diagonal.triangularView<Eigen::Lower>().transpose().solveInPlace<Eigen::OnTheRight>(
                below);
            next[J] = w;
            const int target = owner_[rowsJ[w]];
            link[J] = head[target];
            head[target] = J;
        }
    }
    factored_ = true;
    return true;
}

void SupernodalCholesky::solve(double *b) const {
    const int S = supernodes();
    Eigen::VectorXd y(n_), gathered;
    for (int k = 0; k < n_; ++k)
        y[k] = b[order_[k]];
    for (int J = 0; J < S; ++J) {
        const int f = first_[J], w = first_[J + 1] - f, m = rowStart_[J + 1] - rowStart_[J];
        const ConstPanel B(values_.data() + blockStart_[J], m, w, Eigen::OuterStride<>(m));
        auto x = y.segment(f, w);
        B.topRows(w).triangularView<Eigen::Lower>().solveInPlace(x);
        if (m > w) {
            gathered.noalias() = B.bottomRows(m - w) * x;
            for (int t = 0; t < m - w; ++t)
                y[rows_[rowStart_[J] + w + t]] -= gathered[t];
        }
    }
    for (int J = S - 1; J >= 0; --J) {
        const int f = first_[J], w = first_[J + 1] - f, m = rowStart_[J + 1] - rowStart_[J];
        const ConstPanel B(values_.data() + blockStart_[J], m, w, Eigen::OuterStride<>(m));
        auto x = y.segment(f, w);
        if (m > w) {
            gathered.resize(m - w);
            for (int t = 0; t < m - w; ++t)
                gathered[t] = y[rows_[rowStart_[J] + w + t]];
            x.noalias() -= B.bottomRows(m - w).transpose() * gathered;
        }
        B.topRows(w).triangularView<Eigen::Lower>().transpose().solveInPlace(x);
    }
    for (int k = 0; k < n_; ++k)
        b[order_[k]] = y[k];
}
