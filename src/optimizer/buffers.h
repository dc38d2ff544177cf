// Scratch memory of the optimizer's drivers. Every buffer has one owner, an
// Owned<T>, that frees it when the owner goes out of scope; the drivers run
// inside hostGuardedCall, so an allocation failure (an exception there)
// unwinds every owner before the R error is raised, and no error path
// leaks. Internal to the optimizer.
#ifndef QUIMBREL_OPTIMIZER_BUFFERS_H
#define QUIMBREL_OPTIMIZER_BUFFERS_H

#include "host.h"

#include <cstddef>
#include <cstdlib>
#include <utility>

namespace buffers {

// A malloc'd block of T. slot() hands the pointer's address to routines that
// allocate or reallocate the block in place (the grid builder, pruning, the
// active-list builder); the owner frees whatever the pointer holds at the
// end. Move-only.
template <class T> class Owned {
  public:
    Owned() = default;
    ~Owned() {
        std::free(p_);
    }
    Owned(Owned &&other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Owned &operator=(Owned &&other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;

    T *get() const {
        return p_;
    }
    operator T *() const {
        return p_;
    }
    T **slot() {
        return &p_;
    }

  private:
    T *p_ = nullptr;
};

// count elements of T, all bits zero (0.0 for doubles and floats). A count
// of zero still returns a valid, freeable block. A failure raises "Memory
// allocation failed in <routine>" (an exception inside a guarded call).
template <class T> Owned<T> zeroed(std::size_t count, const char *routine) {
    Owned<T> owned;
    *owned.slot() = static_cast<T *>(hostCalloc(count > 0 ? count : 1, sizeof(T)));
    if (owned.get() == nullptr)
        hostAllocFailed(routine);
    return owned;
}

} // namespace buffers

#endif
