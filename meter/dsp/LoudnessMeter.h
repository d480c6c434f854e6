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

    Momentary and short-term loudness are not kept as running sums: a sum that once held a burst
    of enormous values would keep its cancellation error (or its overflow) long after the burst
    has left the window. Each window is summed afresh from the stored per-sample powers, grouped
    in stretches of stretchLength samples whose sums are kept as the stretch completes, so a
    reading costs about one addition per stretch and is exact to rounding of what the window
    holds.

    process() takes a block: the filter states and sums live in registers for the whole block,
    both channels' sections run side by side, and the per-frame overload is the same path with a
    block of one, so readings never depend on how the host splits the audio.

    Audio thread only: prepare() may allocate (the 3 s power ring); process(), read() and reset()
    never allocate or lock. Inputs are sanitised: a non-finite sample counts as 0 for loudness
    and peak; every finite sample is measured as it arrived. The owner flushes denormals around
    processing (as every processBlock does): in silence after a signal the double filter states
    would otherwise settle into a subnormal cycle, harmless to the readings but slow on some
    processors.
*/
class LoudnessMeter
{
public:
    /** Transposed direct form II, a0 normalised to 1. Default-constructed, it passes its input.
        process() is the arithmetic the block path performs for each channel. */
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

    /** Window sums add the per-sample powers in stretches of this many samples, counted from the
        start of the measurement: first what the window holds of its oldest stretch, then each
        whole stretch, then the stretch being written, each summed in time order. */
    static constexpr std::uint64_t stretchLength = 256;

    /** Designs the filters for the rate (non-finite -> 48000, then clamped to 8000..384000 Hz),
        sizes the power ring and starts a new measurement. Allocates. */
    void prepare(double newSampleRate);

    /** Measures numSamples frames; a mono feed passes nullptr as right, which measures as a
        silent right channel. Does nothing before prepare(). */
    void process(const float* left, const float* right, int numSamples) noexcept;

    /** Measures one sample frame; a mono feed passes 0 as right. Reads exactly as the same frames
        given a block at a time. */
    void process(float left, float right) noexcept { process(&left, &right, 1); }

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
    template <bool mono>
    void measure(const float* left, const float* right, std::uint64_t numSamples) noexcept;
    void addGatingBlock() noexcept;
    double windowPower(std::uint64_t length) const noexcept;
    float windowLoudness(std::uint64_t length) const noexcept;

    double sampleRate = 48000.0;
    std::uint64_t momentaryLength = 0;
    std::uint64_t shortTermLength = 0;
    std::uint64_t hopLength = 0;
    std::uint64_t writeIndex = 0;
    std::uint64_t samplesSeen = 0;
    std::uint64_t samplesUntilBlock = 0; // until the next gating block is due
    double openStretchPower = 0.0;       // sum over the stretch being written
    float samplePeak = 0.0f;
    std::vector<double> powerHistory; // per-sample power; a whole number of stretches
    std::vector<double> stretchPower; // sum of each completed stretch of powerHistory
    std::array<Biquad, 2> preFilter{};
    std::array<Biquad, 2> rlbFilter{};
    std::array<std::uint64_t, histogramBins> histogramCounts{};
    std::array<double, histogramBins> histogramPower{};
};

} // namespace dvn::master
