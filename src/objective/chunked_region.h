// One parallel region per objective evaluation, shared by the objective
// routines: fixed chunks of grid points (or boxes) and of samples are handed
// out one at a time, each chunk sums into its own slot of partial sums, and
// at the end the slots are folded into slot 0 in chunk order. The result is
// therefore independent of the team size and of which thread ran which chunk.
#ifndef QUIMBREL_CHUNKED_REGION_H
#define QUIMBREL_CHUNKED_REGION_H

#include "objective.h"

#include <cstddef>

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

// Runs gridChunk(first, last, slot, &scratch) for every chunk of `grid` and
// then sampleChunk(first, last, slot, &scratch) for every chunk of
// `samples`, on the team when `team` is true, and folds both slot arrays.
// alloc(&scratch) and release(&scratch) run once per thread; when any
// thread's alloc fails no chunk runs and false is returned.
template <typename Scratch, typename Real, typename Alloc, typename Release, typename GridChunk,
          typename SampleChunk>
bool runChunked(bool team, const ChunkedLoop<Real> &grid, const ChunkedLoop<Real> &samples,
                Alloc alloc, Release release, GridChunk gridChunk, SampleChunk sampleChunk) {
    int failed = 0;
#pragma omp parallel if (team)
    {
        Scratch s;
        if (teamAllocated(alloc(&s), &failed)) {
            // The grid chunks are the longer ones: they go out first, and the
            // sample chunks fill in behind them without a barrier between.
#pragma omp for schedule(dynamic, 1) nowait
            for (int c = 0; c < grid.chunks.number; ++c)
                gridChunk(grid.chunks.begin(c), grid.chunks.end(c), grid.slot(c), &s);
#pragma omp for schedule(dynamic, 1)
            for (int c = 0; c < samples.chunks.number; ++c)
                sampleChunk(samples.chunks.begin(c), samples.chunks.end(c), samples.slot(c), &s);
            foldSlots(grid.slots, grid.chunks.number, grid.width);
            foldSlots(samples.slots, samples.chunks.number, samples.width);
        }
        release(&s);
    }
    return failed == 0;
}

} // namespace objective_internal

#endif
