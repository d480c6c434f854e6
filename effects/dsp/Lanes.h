#pragma once

#include "dynamics/dsp/VectorMath.h"

#include <cmath>
#include <cstring>

namespace drovane::fx::lanes
{

/*  Small fixed-width vectors (GCC and Clang vector extensions) for loops that run the same
    scalar operations side by side. Every lane performs plain IEEE single- or double-precision
    arithmetic, so a lane gives exactly the result of the scalar expression it mirrors.
*/
using Float2 = float __attribute__((vector_size(8)));
using Float4 = qn::vectormath::Float4;
using Int4 = qn::vectormath::Int4;
using UInt4 = unsigned __attribute__((vector_size(16)));
using Double2 = double __attribute__((vector_size(16)));

using qn::vectormath::abs;
using qn::vectormath::load4;
using qn::vectormath::store4;

/** Two adjacent floats in one load. */
inline Float2 loadPair(const float* p) noexcept
{
    Float2 pair;
    std::memcpy(&pair, p, sizeof(pair));
    return pair;
}

/** Copies n samples with every non-finite one (exponent all ones) replaced by 0. */
inline void copyFinite(const float* in, float* out, int n) noexcept
{
    int i = 0;
    for (; i + 4 <= n; i += 4)
    {
        const Int4 bits = (Int4)load4(in + i);
        const Int4 finite = (bits & 0x7f800000) != 0x7f800000;
        store4(out + i, (Float4)(bits & finite));
    }
    for (; i < n; ++i)
        out[i] = std::isfinite(in[i]) ? in[i] : 0.0f;
}

/** sin of two doubles with |x| < 2^20: reduction by pi in two pieces (the product of the
    rounded multiple with the leading 33-bit piece is exact), then the Taylor series to the
    17th power, whose truncation error stays below 5e-14 on [-pi/2, pi/2]. */
inline Double2 sin2(Double2 x) noexcept
{
    constexpr double inversePi = 0.31830988618379067154;
    constexpr double roundingShift = 6755399441055744.0; // 1.5 x 2^52: adding it rounds to an integer
    constexpr double piHigh = 3.1415926534682512;
    constexpr double piLow = 1.2154201013012384e-10;

    const Double2 shifted = x * inversePi + roundingShift;
    const Double2 n = shifted - roundingShift;
    const Double2 r = (x - n * piHigh) - n * piLow;
    const Double2 r2 = r * r;
    const Double2 series =
        r + r * r2 *
                (-1.0 / 6.0 +
                 r2 * (1.0 / 120.0 +
                       r2 * (-1.0 / 5040.0 +
                             r2 * (1.0 / 362880.0 + r2 * (-1.0 / 39916800.0 +
                                                          r2 * (1.0 / 6227020800.0 +
                                                                r2 * (-1.0 / 1307674368000.0 +
                                                                      r2 * (1.0 / 355687428096000.0))))))));

    // An odd multiple of pi flips the sign: n sits in the low word of each lane of `shifted`.
    const Int4 bits = (Int4)shifted;
    const Int4 sign = __builtin_shufflevector(bits << 31, Int4{}, 4, 0, 4, 2);
    return (Double2)((Int4)series ^ sign);
}

/** std::sin of four floats with |x| < 2^20, each within 2 ulp of the sine rounded once to float
    (glibc's vector sinf where it exists; otherwise the double-precision series above, correctly
    rounded). Each lane's result depends on that lane's argument only. */
inline Float4 sin4(Float4 x) noexcept
{
#if QN_GLIBC_VECTOR_MATH
    return (Float4)_ZGVbN4v_sinf((__m128)x);
#else
    const Double2 lo = sin2(__builtin_convertvector(__builtin_shufflevector(x, x, 0, 1), Double2));
    const Double2 hi = sin2(__builtin_convertvector(__builtin_shufflevector(x, x, 2, 3), Double2));
    return __builtin_shufflevector(__builtin_convertvector(lo, Float2), __builtin_convertvector(hi, Float2),
                                   0, 1, 2, 3);
#endif
}

} // namespace drovane::fx::lanes
