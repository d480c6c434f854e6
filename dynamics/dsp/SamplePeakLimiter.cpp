#include "dynamics/dsp/SamplePeakLimiter.h"

namespace dvn::master
{
namespace
{
constexpr float minus24Db = 0.063095726f;
constexpr double pi = 3.141592653589793;

int lookaheadFor(double rate) noexcept
{
    return std::max(1, static_cast<int>(std::ceil(0.005 * rate)));
}

float releaseCoefficientFor(float milliseconds, double rate) noexcept
{
    return static_cast<float>(std::exp(-1.0 / (milliseconds * rate * 0.001)));
}

// Zeroth-order modified Bessel function by its power series, always with exactly 30 terms so
// that the window is the same on every platform.
double besselI0Series(double x) noexcept
{
    double term = 1.0, sum = 1.0;
    for (int k = 1; k < 30; ++k)
    {
        const double r = x / (2.0 * k);
        term *= r * r;
        sum += term;
    }
    return sum;
}
} // namespace

void SamplePeakLimiter::prepare(double newSampleRate)
{
    if (! std::isfinite(newSampleRate))
        newSampleRate = 48000.0;
    sampleRate = std::min(std::max(newSampleRate, 8000.0), 384000.0);

    lookahead = lookaheadFor(sampleRate);
    const auto L = static_cast<std::size_t>(lookahead);
    delayLeft.assign(L + 1, 0.0f);
    delayRight.assign(L + 1, 0.0f);
    segmentPeaks.assign(L + 1, 0.0f);
    suffixPeaks.assign(L + 2, 0.0f);

    releaseCoefficient = releaseCoefficientFor(releaseMs, sampleRate);
    designInterpolator();

    segmentPeak = 0.0f;
    delayPosition = 0;
    gain = 1.0f;
    inputGain = inputGainTarget;
    rampRemaining = 0;
    historyPosition = 0;
    historyStale = false;
    for (auto& channel : history)
        std::fill(std::begin(channel), std::end(channel), 0.0f);
}

void SamplePeakLimiter::setInputGainDb(float decibels) noexcept
{
    if (! std::isfinite(decibels))
        decibels = 0.0f;
    const float target = decibels < -24.0f ? minus24Db : std::pow(10.0f, std::min(decibels, 24.0f) * 0.05f);
    if (target == inputGainTarget)
        return;

    inputGainTarget = target;
    rampRemaining = lookaheadFor(sampleRate);
    inputGainStep = (target - inputGain) / static_cast<float>(rampRemaining);
}

void SamplePeakLimiter::setCeilingDb(float decibels) noexcept
{
    if (! std::isfinite(decibels))
        decibels = 0.0f;
    ceiling = decibels < -24.0f ? minus24Db : std::pow(10.0f, std::min(decibels, 0.0f) * 0.05f);
}

void SamplePeakLimiter::setReleaseMs(float milliseconds) noexcept
{
    if (! std::isfinite(milliseconds))
        milliseconds = 0.0f;
    milliseconds = std::min(std::max(milliseconds, 5.0f), 2000.0f);
    if (milliseconds == releaseMs)
        return;

    releaseMs = milliseconds;
    releaseCoefficient = releaseCoefficientFor(milliseconds, sampleRate);
}

void SamplePeakLimiter::setTruePeak(bool on) noexcept
{
    truePeak = on;
}

// A windowed sinc for four-times interpolation (cut-off at the input Nyquist frequency, Kaiser
// window with beta 7), split into four phases of twelve taps; each phase is normalised to unity
// gain at DC so that steady levels are estimated exactly.
void SamplePeakLimiter::designInterpolator() noexcept
{
    constexpr double centre = 23.5;
    constexpr double windowNormaliser = 168.59390851028974; // besselI0Series (7)

    double prototype[interpolatorTaps];
    for (int i = 0; i < interpolatorTaps; ++i)
    {
        const double a = i - centre;
        const double x = pi * a * 0.25;
        const double sinc = std::fabs(a * 0.25) < 1e-12 ? 1.0 : std::sin(x) / x;
        const double r = a / centre;
        const double window = besselI0Series(7.0 * std::sqrt(std::max(0.0, 1.0 - r * r))) / windowNormaliser;
        prototype[i] = sinc * window;
    }

    double phaseSum[interpolatorPhases]{};
    for (int p = 0; p < interpolatorPhases; ++p)
        for (int j = 0; j < interpolatorTapsPerPhase; ++j)
            phaseSum[p] += prototype[interpolatorPhases * j + p];

    for (int i = 0; i < interpolatorTaps; ++i)
        taps[i] = static_cast<float>(prototype[i] / phaseSum[i % interpolatorPhases]);
}

} // namespace dvn::master
