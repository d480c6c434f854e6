#include "effects/dsp/ExactTanh.h"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define DROVANE_TANH_X86 1
#endif

namespace drovane::fx
{
namespace
{
// tanh(|x|) = E / (E + 2) with E = expm1(2|x|) = 2^n (expm1(r) + 1) - 1, where 2|x| = n ln2 + r
// and |r| <= ln2 / 2; expm1(r) = r + r^2 P(r) with P the Taylor series of (e^r - 1 - r) / r^2
// to r^10 (truncation below 1e-16 relative). From |x| = 10 on, the rounded result is 1.
// Every form below performs exactly the same double operations in the same order, without fused
// multiply-adds, so they agree bit for bit.
constexpr double largest = 10.0;
constexpr double inverseLn2 = 0x1.71547652b82fep0;
constexpr double ln2High = 0x1.62e42fee00000p-1; // n * ln2High is exact for every n used here
constexpr double ln2Low = 0x1.a39ef35793c76p-33;

// P(r) = sum of r^k / (k + 2)! for k = 0 ... 10, evaluated in Estrin's scheme: a short chain of
// dependent operations, so that many values are in flight at once. V is double or a vector of
// doubles (GCC and Clang apply scalar constants to every lane). Always inlined, so that the
// vector forms get it in their own instruction set (and references keep the wide vectors out of
// any calling convention).
template <typename V>
[[gnu::always_inline]] inline void taylorTail(const V& r, V& result) noexcept
{
    const V r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
    const V q0 = 0x1.0p-1 + 0x1.5555555555555p-3 * r;               // 1/2!, 1/3!
    const V q1 = 0x1.5555555555555p-5 + 0x1.1111111111111p-7 * r;   // 1/4!, 1/5!
    const V q2 = 0x1.6c16c16c16c17p-10 + 0x1.a01a01a01a01ap-13 * r; // 1/6!, 1/7!
    const V q3 = 0x1.a01a01a01a01ap-16 + 0x1.71de3a556c734p-19 * r; // 1/8!, 1/9!
    const V q4 = 0x1.27e4fb7789f5cp-22 + 0x1.ae64567f544e4p-26 * r; // 1/10!, 1/11!
    const V s0 = q0 + q1 * r2;
    const V s1 = q2 + q3 * r2;
    const V s2 = q4 + 0x1.1eed8eff8d898p-29 * r2; // 1/12!
    result = (s0 + s1 * r4) + s2 * r8;
}

#if DROVANE_TANH_X86
// Two values at a time; SSE2 is part of every x86-64 processor.
void blockSse2(const float* in, float* out, std::size_t count) noexcept
{
    const __m128d limit = _mm_set1_pd(largest), two = _mm_set1_pd(2.0), one = _mm_set1_pd(1.0);
    const __m128d invLn2 = _mm_set1_pd(inverseLn2), half = _mm_set1_pd(0.5);
    const __m128d high = _mm_set1_pd(ln2High), low = _mm_set1_pd(ln2Low);
    const __m128 signMask = _mm_set1_ps(-0.0f);
    const __m128i bias = _mm_set_epi32(0, 1023, 0, 1023);
    for (std::size_t i = 0; i + 2 <= count; i += 2)
    {
        const __m128 xf = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(in + i)));
        const __m128d a = _mm_min_pd(_mm_cvtps_pd(_mm_andnot_ps(signMask, xf)), limit);
        const __m128d y = _mm_mul_pd(two, a);
        const __m128i n = _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(y, invLn2), half));
        const __m128d nd = _mm_cvtepi32_pd(n);
        const __m128d r = _mm_sub_pd(_mm_sub_pd(y, _mm_mul_pd(nd, high)), _mm_mul_pd(nd, low));
        __m128d tail;
        taylorTail(r, tail);
        const __m128d expm1r = _mm_add_pd(r, _mm_mul_pd(_mm_mul_pd(r, r), tail));
        const __m128d scale = _mm_castsi128_pd(
            _mm_slli_epi64(_mm_add_epi64(_mm_unpacklo_epi32(n, _mm_setzero_si128()), bias), 52));
        const __m128d e = _mm_add_pd(_mm_mul_pd(scale, expm1r), _mm_sub_pd(scale, one));
        const __m128 t = _mm_cvtpd_ps(_mm_div_pd(e, _mm_add_pd(e, two)));
        _mm_store_sd(reinterpret_cast<double*>(out + i),
                     _mm_castps_pd(_mm_or_ps(t, _mm_and_ps(signMask, xf))));
    }
}

// Four values at a time on processors with AVX (chosen at run time; no fused multiply-adds).
__attribute__((target("avx"))) void blockAvx(const float* in, float* out, std::size_t count) noexcept
{
    const __m256d limit = _mm256_set1_pd(largest), two = _mm256_set1_pd(2.0), one = _mm256_set1_pd(1.0);
    const __m256d invLn2 = _mm256_set1_pd(inverseLn2), half = _mm256_set1_pd(0.5);
    const __m256d high = _mm256_set1_pd(ln2High), low = _mm256_set1_pd(ln2Low);
    const __m128 signMask = _mm_set1_ps(-0.0f);
    const __m128i bias = _mm_set_epi32(0, 1023, 0, 1023);
    for (std::size_t i = 0; i + 4 <= count; i += 4)
    {
        const __m128 xf = _mm_loadu_ps(in + i);
        const __m256d a = _mm256_min_pd(_mm256_cvtps_pd(_mm_andnot_ps(signMask, xf)), limit);
        const __m256d y = _mm256_mul_pd(two, a);
        const __m128i n = _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(y, invLn2), half));
        const __m256d nd = _mm256_cvtepi32_pd(n);
        const __m256d r = _mm256_sub_pd(_mm256_sub_pd(y, _mm256_mul_pd(nd, high)), _mm256_mul_pd(nd, low));
        __m256d tail;
        taylorTail(r, tail);
        const __m256d expm1r = _mm256_add_pd(r, _mm256_mul_pd(_mm256_mul_pd(r, r), tail));
        const __m128i zero = _mm_setzero_si128();
        const __m128d scaleLow =
            _mm_castsi128_pd(_mm_slli_epi64(_mm_add_epi64(_mm_unpacklo_epi32(n, zero), bias), 52));
        const __m128d scaleHigh =
            _mm_castsi128_pd(_mm_slli_epi64(_mm_add_epi64(_mm_unpackhi_epi32(n, zero), bias), 52));
        const __m256d scale = _mm256_insertf128_pd(_mm256_castpd128_pd256(scaleLow), scaleHigh, 1);
        const __m256d e = _mm256_add_pd(_mm256_mul_pd(scale, expm1r), _mm256_sub_pd(scale, one));
        const __m128 t = _mm256_cvtpd_ps(_mm256_div_pd(e, _mm256_add_pd(e, two)));
        _mm_storeu_ps(out + i, _mm_or_ps(t, _mm_and_ps(signMask, xf)));
    }
}

// Eight values at a time on processors with AVX-512 (chosen at run time): the same operations as
// the four-wide form on twice the lanes, half the instructions per value. The target enables
// fused multiply-adds for the wide registers, so contraction is switched off here explicitly.
// GCC 12's AVX-512 headers start their conversions from an undefined register and warn about
// it; the unused lanes of those are never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f"), optimize("fp-contract=off"))) void blockAvx512(const float* in, float* out,
                                                                                 std::size_t count) noexcept
{
    const __m512d limit = _mm512_set1_pd(largest), two = _mm512_set1_pd(2.0), one = _mm512_set1_pd(1.0);
    const __m512d invLn2 = _mm512_set1_pd(inverseLn2), half = _mm512_set1_pd(0.5);
    const __m512d high = _mm512_set1_pd(ln2High), low = _mm512_set1_pd(ln2Low);
    const __m512i bias = _mm512_set1_epi64(1023);
    const __m256 signMask = _mm256_set1_ps(-0.0f);
    for (std::size_t i = 0; i + 8 <= count; i += 8)
    {
        const __m256 xf = _mm256_loadu_ps(in + i);
        const __m512d a = _mm512_min_pd(_mm512_cvtps_pd(_mm256_andnot_ps(signMask, xf)), limit);
        const __m512d y = _mm512_mul_pd(two, a);
        const __m256i n = _mm512_cvttpd_epi32(_mm512_add_pd(_mm512_mul_pd(y, invLn2), half));
        const __m512d nd = _mm512_cvtepi32_pd(n);
        const __m512d r = _mm512_sub_pd(_mm512_sub_pd(y, _mm512_mul_pd(nd, high)), _mm512_mul_pd(nd, low));
        __m512d tail;
        taylorTail(r, tail);
        const __m512d expm1r = _mm512_add_pd(r, _mm512_mul_pd(_mm512_mul_pd(r, r), tail));
        // n is never negative, so widening it with sign extension equals the zero extension above.
        const __m512d scale =
            _mm512_castsi512_pd(_mm512_slli_epi64(_mm512_add_epi64(_mm512_cvtepi32_epi64(n), bias), 52));
        const __m512d e = _mm512_add_pd(_mm512_mul_pd(scale, expm1r), _mm512_sub_pd(scale, one));
        const __m256 t = _mm512_cvtpd_ps(_mm512_div_pd(e, _mm512_add_pd(e, two)));
        _mm256_storeu_ps(out + i, _mm256_or_ps(t, _mm256_and_ps(signMask, xf)));
    }
}
#pragma GCC diagnostic pop

bool processorHasAvx512() noexcept
{
    static const bool hasAvx512 = []
    {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") != 0;
    }();
    return hasAvx512;
}

bool processorHasAvx() noexcept
{
    static const bool hasAvx = []
    {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx") != 0;
    }();
    return hasAvx;
}
#endif
} // namespace

float exactTanh(float x) noexcept
{
    if (std::isnan(x))
        return x;
    const double y = 2.0 * std::min(std::fabs(static_cast<double>(x)), largest);
    const int n = static_cast<int>(y * inverseLn2 + 0.5);
    const double nd = static_cast<double>(n);
    const double r = (y - nd * ln2High) - nd * ln2Low;
    double tail;
    taylorTail(r, tail);
    const double expm1r = r + (r * r) * tail;
    const double scale = std::ldexp(1.0, n); // exact, as the bit construction of the block forms
    const double e = scale * expm1r + (scale - 1.0);
    return std::copysign(static_cast<float>(e / (e + 2.0)), x);
}

void exactTanhBlock(const float* in, float* out, std::size_t count) noexcept
{
    std::size_t done = 0;
#if DROVANE_TANH_X86
    if (processorHasAvx512())
    {
        done = count - count % 8;
        blockAvx512(in, out, done);
    }
    if (processorHasAvx())
    {
        const std::size_t quads = (count - done) - (count - done) % 4;
        blockAvx(in + done, out + done, quads);
        done += quads;
    }
    const std::size_t pairs = (count - done) - (count - done) % 2;
    blockSse2(in + done, out + done, pairs);
    done += pairs;
#endif
    for (; done < count; ++done)
        out[done] = exactTanh(in[done]);
}

} // namespace drovane::fx
