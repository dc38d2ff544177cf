// Working-buffer and chunking helpers shared by the objective routines.
#include "host.h"
#include "objective.h"

#include <cstdlib>

namespace objective_internal {

void *zeroedBlock(std::size_t count, std::size_t size) {
    // calloc(0) may return null; one element keeps null meaning failure.
    return std::calloc(count > 0 ? count : 1, size);
}

bool teamAllocated(bool mine, int *flag) {
    if (!mine) {
#pragma omp atomic write
        *flag = 1;
    }
#pragma omp barrier
    int any;
#pragma omp atomic read
    any = *flag;
    return any == 0;
}

Chunks fixedChunks(int count, int minSize) {
    const int least = minSize > 0 ? minSize : 1;
    int number = count > 0 ? (count + least - 1) / least : 1;
    number = number < kMaxChunks ? number : kMaxChunks;
    const int size = count > 0 ? (count + number - 1) / number : 1;
    return {count, size, number};
}

namespace {

// Entries folded per piece of the worksharing loop: the slots of one piece
// stay in cache while they are added, and a thread holds little of the fold
// when it is descheduled.
constexpr std::size_t kFoldBlock = 1024;

template <typename Real> void foldInto(Real *slots, int number, std::size_t width) {
    const long long pieces = static_cast<long long>((width + kFoldBlock - 1) / kFoldBlock);
#pragma omp for schedule(dynamic, 1)
    for (long long piece = 0; piece < pieces; ++piece) {
        const std::size_t first = static_cast<std::size_t>(piece) * kFoldBlock;
        const std::size_t last = first + kFoldBlock < width ? first + kFoldBlock : width;
        // Slot order per entry: ((s0 + s1) + s2) + ..., whoever runs the piece.
        for (int c = 1; c < number; ++c) {
            const Real *from = slots + static_cast<std::size_t>(c) * width;
            for (std::size_t j = first; j < last; ++j)
                slots[j] += from[j];
        }
    }
}

} // namespace

void foldSlots(double *slots, int number, std::size_t width) {
    foldInto(slots, number, width);
}

void foldSlots(float *slots, int number, std::size_t width) {
    foldInto(slots, number, width);
}

} // namespace objective_internal
