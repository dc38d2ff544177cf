#include "optimizer.h"

#include <sys/time.h>

#include <climits>
#include <cstddef>
#include <cstdlib>

extern "C" void copyVector(double *dst, const double *src, int count, int negate) {
    // Unary minus flips only the sign bit of an IEEE double, zeros and NaNs
    // included.
    if (negate == 1)
        for (int i = 0; i < count; ++i)
            dst[i] = -src[i];
    else
        for (int i = 0; i < count; ++i)
            dst[i] = src[i];
}

extern "C" double calcLambdaSq(const double *x, const double *y, int dim, int nHyperplanes) {
    const long long P = static_cast<long long>(nHyperplanes) * (dim + 1);
    // One running sum in index order, so the value does not depend on the
    // build or the team size.
    double r = 0.0;
    for (long long i = 0; i < P; ++i)
        r = r - y[i] * x[i];
    return r;
}

extern "C" void sumVec(double *out, const double *a, const double *b, int count) {
    for (int i = 0; i < count; ++i)
        out[i] = a[i] + b[i];
}

extern "C" void sumGrad(double *out, const double *a, const double *b, int count) {
    sumVec(out, a, b, count);
}

extern "C" void resetGradient(double *g1, double *g2, double *s1, double *s2, int count) {
    for (int i = 0; i < count; ++i) {
        g1[i] = 0.0;
        g2[i] = 0.0;
    }
    *s1 = 0.0;
    *s2 = 0.0;
}

extern "C" void cumsum(int *out, const int *in, int count) {
    out[0] = 0;
    // out has count + 1 entries: with no inputs out[1] does not exist.
    for (int k = 0; k < count; ++k)
        out[k + 1] = out[k] + in[k];
}

extern "C" int compare(const void *first, const void *second) {
    const long long a = static_cast<const int *>(first)[1];
    const long long b = static_cast<const int *>(second)[1];
    // The difference of two ints needs 33 bits; saturating keeps its sign
    // where a plain int subtraction would wrap and reverse the order.
    const long long diff = a - b;
    if (diff > INT_MAX)
        return INT_MAX;
    if (diff < INT_MIN)
        return INT_MIN;
    return static_cast<int>(diff);
}

extern "C" double cpuSecond(void) {
    struct timeval tp;
    gettimeofday(&tp, nullptr);
    return static_cast<double>(tp.tv_sec) + static_cast<double>(tp.tv_usec) * 1e-6;
}

extern "C" void *alloc_aligned_mem(int count, int alignment, void **out) {
    *out = nullptr;
    if (alignment <= 0 || (alignment & (alignment - 1)) != 0)
        return nullptr;
    // posix_memalign wants a power-of-two multiple of sizeof(void *); a larger
    // power of two is a multiple of every smaller one, so rounding up still
    // honours the requested alignment.
    std::size_t align = static_cast<std::size_t>(alignment);
    if (align < sizeof(void *))
        align = sizeof(void *);
    const std::size_t bytes = count > 0 ? static_cast<std::size_t>(count) * 4 : 0;
    void *block = nullptr;
    if (posix_memalign(&block, align, bytes) != 0)
        return nullptr;
    *out = block;
    return block;
}

extern "C" void free_aligned_mem(void *block) {
    std::free(block);
}
