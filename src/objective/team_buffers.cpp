// Working-buffer helpers shared by the objective routines.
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

} // namespace objective_internal
