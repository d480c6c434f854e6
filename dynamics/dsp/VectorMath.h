#pragma once

#include <algorithm>

#if defined(__GLIBC__) && defined(__x86_64__)
#define QN_GLIBC_VECTOR_MATH 1
#include <emmintrin.h>

// glibc's vector math library (libmvec): four-lane SSE2 forms of log2f, exp10f and sinf, within
// 2 ulp of the scalar functions and several times faster than calling those one value at a time.
extern "C" __m128 _ZGVbN4v_log2f(__m128) noexcept;
extern "C" __m128 _ZGVbN4v_exp10f(__m128) noexcept;
extern "C" __m128 _ZGVbN4v_sinf(__m128) noexcept;
#else
#define QN_GLIBC_VECTOR_MATH 0
#endif

#include <cmath>
#include <cstring>

namespace qn::vectormath
{

/** Four neighbouring floats side by side (GCC and Clang vector extensions). Every lane performs
    exactly the scalar operation, so a pass written with it gives the per-sample results bit for
    bit, and runs over a short block without a remainder loop. */
using Float4 = float __attribute__((vector_size(16)));
using Int4 = int __attribute__((vector_size(16)));

inline Float4 load4(const float* p) noexcept
{
    Float4 v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

inline void store4(float* p, Float4 v) noexcept
{
    std::memcpy(p, &v, sizeof(v));
}

inline Float4 splat(float x) noexcept
{
    return Float4{ x, x, x, x };
}

/** The magnitude of every lane: the sign bit cleared, as std::fabs does. */
inline Float4 abs(Float4 x) noexcept
{
    return (Float4)((Int4)x & 0x7fffffff);
}

/** out[i] = f (in[i]) for i in [0, n), four lanes at a time (out may be in). A last group of fewer
    than four values is padded, so that every value goes through the same vector code whatever n
    is: the result of a sample never depends on how the block was cut. */
#if QN_GLIBC_VECTOR_MATH
template <typename FourLanes>
inline void inGroupsOfFour(const float* in, float* out, int n, FourLanes&& f) noexcept
{
    int i = 0;
    for (; i + 4 <= n; i += 4)
        _mm_storeu_ps(out + i, f(_mm_loadu_ps(in + i)));
    if (i < n)
    {
        alignas(16) float rest[4] = { 1.0f, 1.0f, 1.0f, 1.0f };
        std::copy(in + i, in + n, rest);
        _mm_store_ps(rest, f(_mm_load_ps(rest)));
        std::copy(rest, rest + (n - i), out + i);
    }
}
#endif

/** out[i] = sin (in[i]) (out may be in). With glibc's vector sinf a value may differ from
    std::sin by up to 2 ulp; it is the same whatever n is and wherever the value sits. */
inline void sines(const float* in, float* out, int n) noexcept
{
#if QN_GLIBC_VECTOR_MATH
    inGroupsOfFour(in, out, n, [](__m128 x) { return _ZGVbN4v_sinf(x); });
#else
    for (int i = 0; i < n; ++i)
        out[i] = std::sin(in[i]);
#endif
}

/** The sine of one value exactly as sines() gives it. */
inline float sine(float x) noexcept
{
    sines(&x, &x, 1);
    return x;
}

} // namespace qn::vectormath
