#include "meter/dsp/LoudnessMeter.h"

#include "framework/dsp/StateGuard.h"

#include <algorithm>
#include <cfloat>

namespace dvn::master
{
namespace
{
// K-weighting cancels its own gain at 1 kHz through this offset, so a 1 kHz tone reads its level.
constexpr double loudnessOffset = -0.691;
constexpr double quietestPower = 1e-20;
constexpr double absoluteGateLufs = -70.0;
constexpr double relativeGateLu = -10.0;
constexpr double binWidthLu = 0.1;
constexpr double binsPerLu = 10.0;

// Squared and summed in double precision over years of gating blocks, even the largest float stays
// far from overflow: every finite sample enters the filters as it arrived.
constexpr double loudestInput = FLT_MAX;

double boundRate(double fs) noexcept
{
    if (! std::isfinite(fs))
        fs = 48000.0;
    return std::clamp(fs, 8000.0, 384000.0);
}

// Both stages are bilinear transforms of the same analogue responses, pre-warped so that every
// rate gets the response that BS.1770 tabulates at 48 kHz.
LoudnessMeter::Biquad highShelfStage(double fs) noexcept
{
    const double K = std::tan(5284.078578647628 / fs);
    const double Q = 0.7071752369554196;
    const double Vh = 1.5848647011302448;
    const double Vb = 1.2587209302323186;
    const double a0 = 1.0 + K / Q + K * K;

    LoudnessMeter::Biquad s;
    s.b0 = (Vh + Vb * K / Q + K * K) / a0;
    s.b1 = 2.0 * (K * K - Vh) / a0;
    s.b2 = (Vh - Vb * K / Q + K * K) / a0;
    s.a1 = 2.0 * (K * K - 1.0) / a0;
    s.a2 = (1.0 - K / Q + K * K) / a0;
    return s;
}

// The high-pass keeps a numerator of 1, -2, 1: its passband gain stays a little above unity,
// which the loudness offset accounts for.
LoudnessMeter::Biquad highPassStage(double fs) noexcept
{
    const double K = std::tan(119.8061151453059 / fs);
    const double Q = 0.5003270373253953;
    const double a0 = 1.0 + K / Q + K * K;

    LoudnessMeter::Biquad s;
    s.b0 = 1.0;
    s.b1 = -2.0;
    s.b2 = 1.0;
    s.a1 = 2.0 * (K * K - 1.0) / a0;
    s.a2 = (1.0 - K / Q + K * K) / a0;
    return s;
}

std::uint64_t samplesFor(double seconds, double fs) noexcept
{
    return static_cast<std::uint64_t>(std::llround(seconds * fs));
}

} // namespace

void LoudnessMeter::prepare(double newSampleRate)
{
    sampleRate = boundRate(newSampleRate);

    momentaryLength = std::max<std::uint64_t>(1, samplesFor(0.4, sampleRate));
    shortTermLength = std::max(momentaryLength, samplesFor(3.0, sampleRate));
    hopLength = std::max<std::uint64_t>(1, samplesFor(0.1, sampleRate));

    // Room for the longest window and the stretch being written, in whole stretches.
    const std::uint64_t stretches = shortTermLength / stretchLength + 1;
    powerHistory.assign(static_cast<std::size_t>(stretches * stretchLength), 0.0);
    stretchPower.assign(static_cast<std::size_t>(stretches), 0.0);

    preFilter[0] = preFilter[1] = highShelfStage(sampleRate);
    rlbFilter[0] = rlbFilter[1] = highPassStage(sampleRate);

    reset();
}

void LoudnessMeter::reset() noexcept
{
    writeIndex = 0;
    samplesSeen = 0;
    samplesUntilBlock = momentaryLength;
    openStretchPower = 0.0;
    samplePeak = 0.0f;

    for (auto* section : { &preFilter[0], &preFilter[1], &rlbFilter[0], &rlbFilter[1] })
        section->z1 = section->z2 = 0.0;

    histogramCounts.fill(0);
    histogramPower.fill(0.0);
}

void LoudnessMeter::process(const float* left, const float* right, int numSamples) noexcept
{
    if (powerHistory.empty() || numSamples <= 0)
        return;

    if (right == nullptr)
        measure<true>(left, left, static_cast<std::uint64_t>(numSamples));
    else
        measure<false>(left, right, static_cast<std::uint64_t>(numSamples));
}

// Left and right of one frame side by side: both channels run the same sections, so one vector
// operation does the same arithmetic on each channel as two scalar ones would, bit for bit.
using ChannelPair = double __attribute__((vector_size(16)));

// The per-sample recurrences run on locals, so that filter states, the open stretch's sum and the
// peak stay in registers; they go back to the members only where a gating block reads them and at
// the end of the block. Between a stretch's end and a gating block nothing else happens, so the
// inner loop has no decisions to make.
template <bool mono>
void LoudnessMeter::measure(const float* left, const float* right, std::uint64_t numSamples) noexcept
{
    auto both = [](double x) { return ChannelPair{ x, x }; };
    const ChannelPair preB0 = both(preFilter[0].b0), preB1 = both(preFilter[0].b1),
                      preB2 = both(preFilter[0].b2), preA1 = both(preFilter[0].a1),
                      preA2 = both(preFilter[0].a2);
    const ChannelPair rlbB0 = both(rlbFilter[0].b0), rlbB1 = both(rlbFilter[0].b1),
                      rlbB2 = both(rlbFilter[0].b2), rlbA1 = both(rlbFilter[0].a1),
                      rlbA2 = both(rlbFilter[0].a2);
    ChannelPair pre1{ preFilter[0].z1, preFilter[1].z1 }, pre2{ preFilter[0].z2, preFilter[1].z2 };
    ChannelPair rlb1{ rlbFilter[0].z1, rlbFilter[1].z1 }, rlb2{ rlbFilter[0].z2, rlbFilter[1].z2 };
    double open = openStretchPower;
    float peak = samplePeak;
    std::uint64_t index = writeIndex;
    double* const ring = powerHistory.data();

    for (std::uint64_t done = 0; done < numSamples;)
    {
        const std::uint64_t run =
            std::min({ numSamples - done, stretchLength - index % stretchLength, samplesUntilBlock });
        const float* const l = left + done;
        const float* const r = right + done;
        double* const powers = ring + index;

        for (std::uint64_t i = 0; i < run; ++i)
        {
            const float x = l[i], y = mono ? 0.0f : r[i];

            // The peak reports what arrived; only a non-finite value counts as silence.
            const float absLeft = std::fabs(x), absRight = std::fabs(y);
            const float heardLeft = absLeft <= FLT_MAX ? absLeft : 0.0f;
            const float heardRight = absRight <= FLT_MAX ? absRight : 0.0f;
            const float louder = heardLeft < heardRight ? heardRight : heardLeft;
            peak = peak < louder ? louder : peak;

            const ChannelPair in{ quenlow::guardState(static_cast<double>(x), loudestInput),
                                  quenlow::guardState(static_cast<double>(y), loudestInput) };
            const ChannelPair shelved = preB0 * in + pre1;
            pre1 = preB1 * in - preA1 * shelved + pre2;
            pre2 = preB2 * in - preA2 * shelved;
            const ChannelPair weighted = rlbB0 * shelved + rlb1;
            rlb1 = rlbB1 * shelved - rlbA1 * weighted + rlb2;
            rlb2 = rlbB2 * shelved - rlbA2 * weighted;

            const ChannelPair squares = weighted * weighted;
            const double p = squares[0] + squares[1];
            powers[i] = p;
            open += p;
        }

        done += run;
        index += run;
        samplesSeen += run;
        samplesUntilBlock -= run;

        if (index % stretchLength == 0)
        {
            stretchPower[index / stretchLength - 1] = open;
            open = 0.0;
            if (index == powerHistory.size())
                index = 0;
        }

        // Gating blocks of 400 ms fall every 100 ms, the first once the first full window is in.
        if (samplesUntilBlock == 0)
        {
            writeIndex = index;
            openStretchPower = open;
            samplesUntilBlock = hopLength;
            addGatingBlock();
        }
    }

    preFilter[0].z1 = pre1[0];
    preFilter[1].z1 = pre1[1];
    preFilter[0].z2 = pre2[0];
    preFilter[1].z2 = pre2[1];
    rlbFilter[0].z1 = rlb1[0];
    rlbFilter[1].z1 = rlb1[1];
    rlbFilter[0].z2 = rlb2[0];
    rlbFilter[1].z2 = rlb2[1];
    openStretchPower = open;
    samplePeak = peak;
    writeIndex = index;
}

// Sums the last `length` powers: what the window holds of its oldest stretch, the whole stretches,
// then the open one. Only stretches written since the reset are read: the window is full. The
// shortest window (400 ms at 8 kHz) is far longer than a stretch, so it always reaches back past
// the open one.
double LoudnessMeter::windowPower(std::uint64_t length) const noexcept
{
    const std::uint64_t size = powerHistory.size(), stretches = stretchPower.size();
    const std::uint64_t start = writeIndex >= length ? writeIndex - length : writeIndex + size - length;
    const std::uint64_t open = writeIndex / stretchLength;

    double sum = 0.0;
    std::uint64_t stretch = start / stretchLength;
    if (start % stretchLength != 0)
    {
        const std::uint64_t end = (stretch + 1) * stretchLength;
        for (std::uint64_t i = start; i < end; ++i)
            sum += powerHistory[i];
        stretch = stretch + 1 == stretches ? 0 : stretch + 1;
    }
    for (; stretch != open; stretch = stretch + 1 == stretches ? 0 : stretch + 1)
        sum += stretchPower[stretch];
    return sum + openStretchPower;
}

// Loudness of the mean power over a full window, or noValue when the window is not full yet or
// holds (near) silence.
float LoudnessMeter::windowLoudness(std::uint64_t length) const noexcept
{
    if (samplesSeen < length)
        return noValue;

    const double m = windowPower(length) / static_cast<double>(length);
    return m > quietestPower ? static_cast<float>(10.0 * std::log10(m) + loudnessOffset) : noValue;
}

void LoudnessMeter::addGatingBlock() noexcept
{
    const double m = windowPower(momentaryLength) / static_cast<double>(momentaryLength);
    if (! (m > quietestPower))
        return;

    const double loudness = 10.0 * std::log10(m) + loudnessOffset;
    if (loudness < absoluteGateLufs)
        return;

    // Blocks above the top of the scale still add their real power to the top bin.
    const int bin =
        std::clamp(static_cast<int>((loudness - absoluteGateLufs) * binsPerLu), 0, histogramBins - 1);
    histogramCounts[static_cast<std::size_t>(bin)] += 1;
    histogramPower[static_cast<std::size_t>(bin)] += m;
}

LoudnessMeter::Reading LoudnessMeter::read() const noexcept
{
    Reading r;

    if (samplePeak > quietestPower)
        r.samplePeakDb = static_cast<float>(20.0 * std::log10(static_cast<double>(samplePeak)));

    r.momentaryLufs = windowLoudness(momentaryLength);
    r.shortTermLufs = windowLoudness(shortTermLength);

    std::uint64_t count = 0;
    double power = 0.0;
    for (int i = 0; i < histogramBins; ++i)
    {
        count += histogramCounts[static_cast<std::size_t>(i)];
        power += histogramPower[static_cast<std::size_t>(i)];
    }
    if (count == 0)
        return r;

    // The relative gate is judged on each bin's centre; the result is the loudness of the mean
    // power of the blocks that pass, not of the bin centres. The top bin also holds every block
    // above the scale, so its centre says nothing of them: it always passes. Its blocks are the
    // loudest, and the loudest block always passes the gate (it is at least the mean power), so
    // however loud what arrived was, it raises the reading instead of gating everything out.
    const double gate =
        10.0 * std::log10(power / static_cast<double>(count)) + loudnessOffset + relativeGateLu;

    std::uint64_t gatedCount = 0;
    double gatedPower = 0.0;
    for (int i = 0; i < histogramBins; ++i)
    {
        const double centre = (i + 0.5) * binWidthLu + absoluteGateLufs;
        if (centre >= gate || i == histogramBins - 1)
        {
            gatedCount += histogramCounts[static_cast<std::size_t>(i)];
            gatedPower += histogramPower[static_cast<std::size_t>(i)];
        }
    }
    if (gatedCount == 0)
        return r;

    const double mean = gatedPower / static_cast<double>(gatedCount);
    if (mean > quietestPower)
        r.integratedLufs = static_cast<float>(10.0 * std::log10(mean) + loudnessOffset);
    return r;
}

} // namespace dvn::master
