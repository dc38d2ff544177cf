#include "optimizer.h"

#include <cstddef>

namespace {

// Writes the normals in the requested form and the offsets, converting each
// value to the element type of the output (a plain copy for double, rounding
// to nearest for float).
template <typename T>
void unzipInto(const double *params, T *normals, T *offsets, int D, int K, int form) {
    // Offsets in std::size_t: D * K and c * K + k may pass the int range for
    // large models although every single index of the vector is valid.
    const std::size_t k0 = static_cast<std::size_t>(K > 0 ? K : 0);
    const std::size_t d0 = static_cast<std::size_t>(D > 0 ? D : 0);
    for (std::size_t c = 0; c < d0; ++c)
        for (std::size_t k = 0; k < k0; ++k) {
            const std::size_t out = form == 1 ? k * d0 + c : c * k0 + k;
            normals[out] = static_cast<T>(params[c * k0 + k]);
        }
    for (std::size_t k = 0; k < k0; ++k)
        offsets[k] = static_cast<T>(params[d0 * k0 + k]);
}

} // namespace

extern "C" void unzipParams(const double *params, double *normals, double *offsets, int dim,
                            int nHyperplanes, int form) {
    unzipInto(params, normals, offsets, dim, nHyperplanes, form);
}

extern "C" void unzipParamsFloat(const double *params, float *normals, float *offsets, int dim,
                                 int nHyperplanes, int form) {
    unzipInto(params, normals, offsets, dim, nHyperplanes, form);
}
