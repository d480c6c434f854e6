/*
 * Designs normalised second-order coefficient sets (high-pass, low-pass, both shelves, peaking
 * bell and band-pass) and bounds the rate, frequency, Q and gain they take. Each design gets sin
 * and cos of w0 from trigFor, builds unnormalised b and a terms, and hands them to normalised. The
 * bound functions turn a non-finite value into a floor and clamp into range.
 */
#include "eq/dsp/SmoothedBiquad.h"

#include "framework/dsp/SampleRate.h"

#include <algorithm>

namespace drovane
{
namespace
{
// Floor of boundFrequency, what a non-finite frequency becomes, and the point at and below which
// trigFor uses its constant product.
constexpr float lowestFrequency = 10.0f;
// What a non-finite gain becomes; at or below it shelfAmplitude returns a fixed amplitude instead
// of calling pow.
constexpr float lowestGainDb = -36.0f;

struct Trig
{
    float sn, cs;
};

// At the 10 Hz floor w0 comes from the constant 10 * 2pi, so the floor designs the same set
// whatever rounding the product would have taken.
Trig trigFor(float f, float fs) noexcept
{
    const float w0 = f <= lowestFrequency ? 62.831856f / fs : 6.2831855f * f / fs;
    return { std::sin(w0), std::cos(w0) };
}

float shelfAmplitude(float gainDb) noexcept
{
    // A = 10^(dB/40), the square root of the linear gain: 6 dB gives about 1.413. NaN fails the
    // comparison and also takes the fixed value.
    return gainDb > lowestGainDb ? std::pow(10.0f, gainDb / 40.0f) : 0.12589255f;
}

float twoQ(float q) noexcept
{
    // Q below 0.1 is held at 0.1, so alpha = sin(w0) / (2Q) never divides by zero or a negative; Q
    // = 1 gives 2.
    return 2.0f * std::max(q, 0.1f);
}

SmoothedBiquad::Coefficients normalised(float b0, float b1, float b2, float a0, float a1, float a2) noexcept
{
    // Dividing every term by a0 leaves the section with a0 = 1, so only five coefficients are
    // kept.
    return { b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0 };
}
} // namespace

SmoothedBiquad::Coefficients SmoothedBiquad::highPass(float f, float fs, float alphaDivisor) noexcept
{
    const auto [sn, cs] = trigFor(f, fs);
    // The caller's divisor sets the resonance: alpha = sin(w0) / alphaDivisor.
    const float alpha = sn / alphaDivisor;
    const float b = (1.0f + cs) / 2.0f;
    return normalised(b, -(1.0f + cs), b, 1.0f + alpha, -2.0f * cs, 1.0f - alpha);
}

SmoothedBiquad::Coefficients SmoothedBiquad::lowPass(float f, float fs, float alphaDivisor) noexcept
{
    const auto [sn, cs] = trigFor(f, fs);
    const float alpha = sn / alphaDivisor;
    const float b = (1.0f - cs) / 2.0f;
    return normalised(b, 1.0f - cs, b, 1.0f + alpha, -2.0f * cs, 1.0f - alpha);
}

SmoothedBiquad::Coefficients SmoothedBiquad::lowShelf(float f, float gainDb, float fs) noexcept
{
    const auto [sn, cs] = trigFor(f, fs);
    const float A = shelfAmplitude(gainDb);
    // Both shelves use this one fixed slope, so neither design takes a Q.
    const float alpha = sn * 1.4142135f * 0.5f;
    const float beta = 2.0f * std::sqrt(A) * alpha;
    return normalised(A * ((A + 1.0f) - (A - 1.0f) * cs + beta), 2.0f * A * ((A - 1.0f) - (A + 1.0f) * cs),
                      A * ((A + 1.0f) - (A - 1.0f) * cs - beta), (A + 1.0f) + (A - 1.0f) * cs + beta,
                      -2.0f * ((A - 1.0f) + (A + 1.0f) * cs), (A + 1.0f) + (A - 1.0f) * cs - beta);
}

SmoothedBiquad::Coefficients SmoothedBiquad::highShelf(float f, float gainDb, float fs) noexcept
{
    const auto [sn, cs] = trigFor(f, fs);
    const float A = shelfAmplitude(gainDb);
    const float alpha = sn * 1.4142135f * 0.5f;
    const float beta = 2.0f * std::sqrt(A) * alpha;
    return normalised(A * ((A + 1.0f) + (A - 1.0f) * cs + beta), -2.0f * A * ((A - 1.0f) + (A + 1.0f) * cs),
                      A * ((A + 1.0f) + (A - 1.0f) * cs - beta), (A + 1.0f) - (A - 1.0f) * cs + beta,
                      2.0f * ((A - 1.0f) - (A + 1.0f) * cs), (A + 1.0f) - (A - 1.0f) * cs - beta);
}

SmoothedBiquad::Coefficients SmoothedBiquad::peaking(float f, float q, float gainDb, float fs) noexcept
{
    const auto [sn, cs] = trigFor(f, fs);
    const float A = shelfAmplitude(gainDb);
    const float alpha = sn / twoQ(q);
    return normalised(1.0f + alpha * A, -2.0f * cs, 1.0f - alpha * A, 1.0f + alpha / A, -2.0f * cs,
                      1.0f - alpha / A);
}

SmoothedBiquad::Coefficients SmoothedBiquad::bandPass(float f, float q, float fs) noexcept
{
    const auto [sn, cs] = trigFor(f, fs);
    const float alpha = sn / twoQ(q);
    // The peak gain is 0 dB at f, so the detector reads the band's level unscaled.
    return normalised(alpha, 0.0f, -alpha, 1.0f + alpha, -2.0f * cs, 1.0f - alpha);
}

float SmoothedBiquad::boundRate(double fs) noexcept
{
    return static_cast<float>(quenlow::boundedRate(fs));
}

float SmoothedBiquad::boundFrequency(float f, float boundedRate) noexcept
{
    if (! std::isfinite(f))
        f = lowestFrequency;
    // Upper bound is 45% of the rate, capped at 30 kHz: 48 kHz gives 21600 Hz, 96 kHz gives 30000
    // Hz.
    const float fmax = std::min(0.45f * boundedRate, 30000.0f);
    return std::max(std::min(f, fmax), lowestFrequency);
}

float SmoothedBiquad::boundQ(float q) noexcept
{
    if (! std::isfinite(q))
        q = 0.1f;
    // Only the top is held here; twoQ holds the bottom at 0.1.
    return std::min(q, 12.0f);
}

float SmoothedBiquad::boundGain(float gainDb) noexcept
{
    if (! std::isfinite(gainDb))
        gainDb = lowestGainDb;
    // Only the top is clamped; low gains reach shelfAmplitude, which stops at -36 dB.
    return std::min(gainDb, 36.0f);
}

} // namespace drovane
