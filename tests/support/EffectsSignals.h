#pragma once

#include "effects/dsp/Lanes.h"
#include "eq/dsp/SmoothedBiquad.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <functional>
#include <limits>
#include <random>
#include <vector>

/*  Helpers for the reverb and delay tests: stereo buffers, block-wise runs, echo and decay
    measurements. */
namespace testing_support::fx
{
struct Stereo
{
    std::vector<float> left, right;

    explicit Stereo(std::size_t length = 0) : left(length, 0.0f), right(length, 0.0f) {}
    std::size_t size() const { return left.size(); }
};

constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

/** Uniform white noise of the given peak amplitude on both channels, independent per channel. */
inline Stereo noise(std::size_t length, unsigned seed, float amplitude = 0.5f)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    Stereo s(length);
    for (std::size_t i = 0; i < length; ++i)
    {
        s.left[i] = dist(rng);
        s.right[i] = dist(rng);
    }
    return s;
}

/** The modulation sine of the reverb and the delay, one lane of the four-lane form they use. */
inline float sine(float x)
{
    return drovane::fx::lanes::sin4(drovane::fx::lanes::Float4{} + x)[0];
}

/** One second of noise laced with NaN, infinities, the largest floats and subnormals every 97
    samples, then silence up to `totalSeconds`: what a broken upstream plug-in might send. */
inline Stereo hostileProgramme(unsigned seed, std::size_t totalSeconds, std::size_t rate = 48000)
{
    Stereo buffer = noise(rate, seed);
    const float hostile[] = { notANumber,
                              inf,
                              -inf,
                              std::numeric_limits<float>::max(),
                              -std::numeric_limits<float>::max(),
                              1e30f,
                              -1e30f,
                              1e-40f,
                              -1e-42f };
    for (std::size_t i = 0; i + 1 < buffer.size(); i += 97)
    {
        buffer.left[i] = hostile[(i / 97) % 9];
        buffer.right[i + 1] = hostile[(i / 97 + 4) % 9];
    }
    buffer.left.resize(rate * totalSeconds, 0.0f);
    buffer.right.resize(rate * totalSeconds, 0.0f);
    return buffer;
}

inline bool identical(const Stereo& a, const Stereo& b)
{
    return a.left == b.left && a.right == b.right;
}

/** Runs `engine` and `plain` side by side over `a` and `b` (two copies of one stereo signal) in the
    same blocks, whose sizes cycle through `blocks`, handing both the next record of `changes` every
    `changeEvery` blocks: the way the tests hold an optimised class against its plain form. */
template <typename Engine, typename Plain, typename Buffer, typename Record, std::size_t NumBlocks,
          std::size_t NumChanges>
void runInLockstep(Engine& engine, Plain& plain, Buffer& a, Buffer& b, const std::size_t (&blocks)[NumBlocks],
                   std::size_t changeEvery, const Record (&changes)[NumChanges])
{
    const std::size_t length = a.left.size();
    std::size_t position = 0, block = 0;
    while (position < length)
    {
        const std::size_t n = std::min(blocks[block % NumBlocks], length - position);
        if (block % changeEvery == 0)
        {
            engine.setParameters(changes[(block / changeEvery) % NumChanges]);
            plain.setParameters(changes[(block / changeEvery) % NumChanges]);
        }
        float* pa[2] = { a.left.data() + position, a.right.data() + position };
        float* pb[2] = { b.left.data() + position, b.right.data() + position };
        engine.process(pa, n);
        plain.process(pb, n);
        position += n;
        ++block;
    }
}

/** Feeds `buffer` through `process(channels, n)` in blocks whose sizes cycle through `blocks`;
    `beforeBlock(start)` runs before each block (to hand over parameters). */
template <typename Processor>
void runInBlocks(Processor& processor, Stereo& buffer, const std::vector<std::size_t>& blocks,
                 const std::function<void(std::size_t)>& beforeBlock = {})
{
    std::size_t start = 0, which = 0;
    while (start < buffer.size())
    {
        const std::size_t n = std::min(blocks[which++ % blocks.size()], buffer.size() - start);
        if (beforeBlock)
            beforeBlock(start);
        float* channels[2] = { buffer.left.data() + start, buffer.right.data() + start };
        processor.process(channels, n);
        start += n;
    }
}

inline std::size_t peakIndex(const std::vector<float>& x, std::size_t from = 0, std::size_t to = SIZE_MAX)
{
    to = std::min(to, x.size());
    std::size_t best = from;
    for (std::size_t i = from; i < to; ++i)
        if (std::fabs(x[i]) > std::fabs(x[best]))
            best = i;
    return best;
}

inline float peakIn(const std::vector<float>& x, std::size_t from, std::size_t to)
{
    float peak = 0.0f;
    for (std::size_t i = from; i < std::min(to, x.size()); ++i)
        peak = std::max(peak, std::fabs(x[i]));
    return peak;
}

inline double energyIn(const std::vector<float>& x, std::size_t from, std::size_t to)
{
    double sum = 0.0;
    for (std::size_t i = from; i < std::min(to, x.size()); ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return sum;
}

inline double maxAbsDifference(const std::vector<float>& a, const std::vector<float>& b)
{
    double worst = 0.0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        worst = std::max(worst, std::fabs(static_cast<double>(a[i]) - b[i]));
    return worst;
}

/** Magnitude of a set of biquad coefficients at f (Hz) for the rate fs. */
inline double magnitude(const drovane::SmoothedBiquad::Coefficients& c, double f, double fs)
{
    const std::complex<double> z = std::polar(1.0, -2.0 * M_PI * f / fs);
    const double b0 = c.b0, b1 = c.b1, b2 = c.b2, a1 = c.a1, a2 = c.a2;
    return std::abs((b0 + b1 * z + b2 * z * z) / (1.0 + a1 * z + a2 * z * z));
}

/** Complex single-bin DFT of x[from, to) at f, with time measured from `from`. */
inline std::complex<double> binAt(const std::vector<float>& x, std::size_t from, std::size_t to, double f,
                                  double fs)
{
    std::complex<double> sum = 0.0;
    for (std::size_t i = from; i < std::min(to, x.size()); ++i)
        sum +=
            static_cast<double>(x[i]) * std::polar(1.0, -2.0 * M_PI * f * static_cast<double>(i - from) / fs);
    return sum;
}

/** Reverberation time from an impulse response's energy: Schroeder's backward integral, a
    least-squares line through its -5 dB .. -35 dB span, extrapolated to -60 dB. */
inline double reverberationTime(const std::vector<double>& energy, double fs)
{
    std::vector<double> integral(energy.size() + 1, 0.0);
    for (std::size_t i = energy.size(); i-- > 0;)
        integral[i] = integral[i + 1] + energy[i];
    const double total = integral[0];

    double sx = 0, sy = 0, sxx = 0, sxy = 0, n = 0;
    for (std::size_t i = 0; i < energy.size(); ++i)
    {
        const double level = 10.0 * std::log10(integral[i] / total);
        if (level > -5.0)
            continue;
        if (level < -35.0)
            break;
        const double t = static_cast<double>(i) / fs;
        sx += t;
        sy += level;
        sxx += t * t;
        sxy += t * level;
        n += 1.0;
    }
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx); // dB per second
    return -60.0 / slope;
}
} // namespace testing_support::fx
