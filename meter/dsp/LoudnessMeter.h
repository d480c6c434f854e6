#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace dvn::master
{

/*  Programme-loudness measurement after ITU-R BS.1770: K-weighting, momentary loudness over
    400 ms, short-term over 3 s, gated integrated loudness since the last reset, and the
    highest absolute sample value (sample peak, not true peak).

    Filtering, power sums and gating run in double precision. Integrated loudness keeps a fixed
    histogram of 0.1 LU bins instead of every gating block, so memory and time per sample stay
    bounded however long a measurement runs.

    Audio thread only: prepare() may allocate (the 3 s power ring); process(), read() and reset()
    never allocate or lock. Inputs are sanitised: a non-finite sample counts as 0 for loudness
    and peak. The owner flushes denormals around processing (as every processBlock does): in
    silence after a signal the double filter states would otherwise settle into a subnormal
    cycle, harmless to the readings but slow on some processors.
*/
class LoudnessMeter
{
public:
    /** Transposed direct form II, a0 normalised to 1. Default-constructed, it passes its input. */
    struct Biquad
    {
        double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
        double z1 = 0.0, z2 = 0.0;

        double process(double in) noexcept
        {
            const double out = b0 * in + z1;
            z1 = b1 * in - a1 * out + z2;
            z2 = b2 * in - a2 * out;
            return out;
        }
    };

    /** The value any field of a Reading takes when there is nothing to show. */
    static constexpr float noValue = -200.0f;

    struct Reading
    {
        float momentaryLufs = noValue;
        float shortTermLufs = noValue;
        float integratedLufs = noValue;
        float samplePeakDb = noValue; // dBFS
    };

    static constexpr int histogramBins = 900;

    /** Designs the filters for the rate (non-finite -> 48000, then clamped to 8000..384000 Hz),
        sizes the power ring and starts a new measurement. Allocates. */
    void prepare(double newSampleRate);

    /** Measures one sample frame; a mono feed passes 0 as right. Does nothing before prepare(). */
    void process(float left, float right) noexcept;

    /** Momentary, short-term and integrated loudness (LUFS) and sample peak (dBFS). */
    Reading read() const noexcept;

    /** Starts a new measurement at the same rate; keeps the window lengths, ring and filter designs. */
    void reset() noexcept;

    /** The rate the filters and windows were designed for by the last prepare(). */
    double getSampleRate() const noexcept { return sampleRate; }

    /** The designed sections; both channels use the same coefficients. */
    const Biquad& getPreFilter() const noexcept { return preFilter[0]; }
    const Biquad& getRlbFilter() const noexcept { return rlbFilter[0]; }

private:
    void addGatingBlock() noexcept;

    double sampleRate = 48000.0;
    double momentarySum = 0.0;
    double shortTermSum = 0.0;
    std::uint64_t momentaryLength = 0;
    std::uint64_t shortTermLength = 0;
    std::uint64_t hopLength = 0;
    std::uint64_t writeIndex = 0;
    std::uint64_t samplesSeen = 0;
    std::uint64_t hopCounter = 0;
    float samplePeak = 0.0f;
    std::vector<double> powerHistory;
    std::array<Biquad, 2> preFilter{};
    std::array<Biquad, 2> rlbFilter{};
    std::array<std::uint64_t, histogramBins> histogramCounts{};
    std::array<double, histogramBins> histogramPower{};
};

//==============================================================================
inline void LoudnessMeter::process(float left, float right) noexcept
{
    if (powerHistory.empty())
        return;

    if (! std::isfinite(left))
        left = 0.0f;
    if (! std::isfinite(right))
        right = 0.0f;

    const float absLeft = std::fabs(left), absRight = std::fabs(right);
    const float louder = absLeft < absRight ? absRight : absLeft;
    samplePeak = samplePeak < louder ? louder : samplePeak;

    const double yLeft = rlbFilter[0].process(preFilter[0].process(static_cast<double>(left)));
    const double yRight = rlbFilter[1].process(preFilter[1].process(static_cast<double>(right)));
    const double p = yLeft * yLeft + yRight * yRight;

    // The ring holds shortTermLength + 1 entries and writeIndex stays below that, so stepping
    // back a window length wraps at most once: a compare replaces the modulo.
    const std::uint64_t n = powerHistory.size();
    double* const ring = powerHistory.data();

    if (samplesSeen >= momentaryLength)
        momentarySum -= ring[writeIndex >= momentaryLength ? writeIndex - momentaryLength
                                                           : writeIndex + n - momentaryLength];
    if (samplesSeen >= shortTermLength)
        shortTermSum -= ring[writeIndex >= shortTermLength ? writeIndex - shortTermLength
                                                           : writeIndex + n - shortTermLength];

    ring[writeIndex] = p;
    momentarySum += p;
    shortTermSum += p;
    if (++writeIndex == n)
        writeIndex = 0;
    ++samplesSeen;

    // Gating blocks of 400 ms fall every 100 ms, the first once the first full window is in.
    if (samplesSeen < momentaryLength)
        return;
    if (samplesSeen != momentaryLength && ++hopCounter < hopLength)
        return;
    addGatingBlock();
}

} // namespace dvn::master
