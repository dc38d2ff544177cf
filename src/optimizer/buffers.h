// Zero-filled scratch allocation for the optimizer's drivers. A failure ends
// the call with an R error naming the routine; the drivers keep only plain
// malloc'd buffers, so nothing with a destructor is skipped by that jump.
#ifndef QUIMBREL_OPTIMIZER_BUFFERS_H
#define QUIMBREL_OPTIMIZER_BUFFERS_H

#include "host.h"

#include <cstddef>
#include <cstdlib>

namespace buffers {

// count elements of T, all bits zero (0.0 for doubles and floats). A count
// of zero still returns a valid, freeable block.
template <class T> T *zeroed(std::size_t count, const char *routine) {
    void *p = std::calloc(count > 0 ? count : 1, sizeof(T));
    if (p == nullptr)
        hostAllocFailed(routine);
    return static_cast<T *>(p);
}

} // namespace buffers

#endif
