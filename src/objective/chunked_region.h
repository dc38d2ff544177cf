// One parallel region per objective evaluation, shared by the objective
// routines: fixed chunks of grid points (or boxes) and of samples are handed
// out one at a time, each chunk sums into its own slot of partial sums, and
// at the end the slots are folded into slot 0 in chunk order. The result is
// therefore independent of the team size and of which thread ran which chunk.
#ifndef QUIMBREL_CHUNKED_REGION_H
#define QUIMBREL_CHUNKED_REGION_H

#include "host.h"
#include "objective.h"

#include <cstddef>
#include <cstdlib>

namespace objective_internal {

// Chunks of one loop and their slots: chunk c sums into
// slots + c * width (width values, zeroed on entry).
template <typename Real> struct ChunkedLoop {
    Chunks chunks;
    Real *slots;
    std::size_t width;
    Real *slot(int c) const {
        return slots + static_cast<std::size_t>(c) * width;
    }
};

// The chunk slots of one evaluation over samples and grid points, each in
// fixed chunks of at least kPointsPerChunk points: a sample slot holds
// 1 + P sums (the likelihood term, then its gradient), a grid slot 1 + P + K
// (the density, the integral-gradient sums, the activity). Owns both blocks,
// zeroed; allocated() says whether both could be had.
constexpr int kPointsPerChunk = 256;
template <typename Real> struct PointSlots {
    ChunkedLoop<Real> samples, grid;
    PointSlots(int nSamples, int nGrid, int P, int K)
        : samples(slotsFor(nSamples, 1 + static_cast<std::size_t>(P))),
          grid(slotsFor(nGrid, 1 + static_cast<std::size_t>(P) + K)) {}
    ~PointSlots() {
        std::free(samples.slots);
        std::free(grid.slots);
    }
    PointSlots(const PointSlots &) = delete;
    PointSlots &operator=(const PointSlots &) = delete;
    bool allocated() const {
        return samples.slots && grid.slots;
    }
    // Whether a sample chunk holds more points than a grid chunk.
    bool samplesFirst() const {
        return samples.chunks.size > grid.chunks.size;
    }

  private:
    static ChunkedLoop<Real> slotsFor(int count, std::size_t width) {
        const Chunks chunks = fixedChunks(count, kPointsPerChunk);
        return {chunks, static_cast<Real *>(zeroedBlock(chunks.number * width, sizeof(Real))),
                width};
    }
};

// Runs gridChunk(first, last, slot, &scratch) for every chunk of `grid`,
// then sampleChunk likewise for `samples`, on the team the policy gives
// `region` for `work`, and folds both slot arrays on the calling thread.
// alloc/release(&scratch) run once per thread; a failed alloc makes it
// return false (that thread skips its chunks; no fold). The one barrier is
// the region's end, so a descheduled thread holds back only the chunks it
// drew; every thread meets both loops, as OpenMP requires. The longer
// chunks go first (the grid's unless samplesFirst) so the team ends close
// together; which thread runs a chunk changes no sum.
template <typename Scratch, typename Real, typename Alloc, typename Release, typename GridChunk,
          typename SampleChunk>
bool runChunked(HostRegion region, double work, const ChunkedLoop<Real> &grid,
                const ChunkedLoop<Real> &samples, Alloc alloc, Release release, GridChunk gridChunk,
                SampleChunk sampleChunk, bool samplesFirst = false) {
    int failed = 0;
    {
        const HostTeam team(region, work);
#pragma omp parallel num_threads(team.threads) if (team.threads > 1)
        {
            Scratch s;
            const bool mine = alloc(&s);
            if (!mine) {
#pragma omp atomic write
                failed = 1;
            }
            const auto gridLoop = [&] {
#pragma omp for schedule(dynamic, 1) nowait
                for (int c = 0; c < grid.chunks.number; ++c)
                    if (mine)
                        gridChunk(grid.chunks.begin(c), grid.chunks.end(c), grid.slot(c), &s);
            };
            const auto sampleLoop = [&] {
#pragma omp for schedule(dynamic, 1) nowait
                for (int c = 0; c < samples.chunks.number; ++c)
                    if (mine)
                        sampleChunk(samples.chunks.begin(c), samples.chunks.end(c), samples.slot(c),
                                    &s);
            };
            if (samplesFirst) {
                sampleLoop();
                gridLoop();
            } else {
                gridLoop();
                sampleLoop();
            }
            release(&s);
        }
    }
    if (failed)
        return false;
    foldSlots(grid.slots, grid.chunks.number, grid.width);
    foldSlots(samples.slots, samples.chunks.number, samples.width);
    return true;
}

} // namespace objective_internal

#endif
