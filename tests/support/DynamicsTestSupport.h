#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <vector>

/*  Helpers for the compressor and gate tests: a one- or two-channel buffer with its pointer array,
    constant (DC) levels in decibels, and the literal one-pole smoother that the references use. */
namespace testing_support
{
struct ChannelBuffer
{
    ChannelBuffer(int numChannels, std::size_t length, float value = 0.0f)
        : data(static_cast<std::size_t>(numChannels), std::vector<float>(length, value))
    {
        bind();
    }
    ChannelBuffer(const ChannelBuffer& other) : data(other.data) { bind(); }
    ChannelBuffer& operator=(const ChannelBuffer& other)
    {
        data = other.data;
        bind();
        return *this;
    }

    float* const* channels() noexcept { return pointers; }
    std::vector<float>& operator[](int ch) { return data[static_cast<std::size_t>(ch)]; }
    std::size_t length() const { return data.front().size(); }

    void fill(int ch, const std::function<float(std::size_t)>& f)
    {
        auto& v = data[static_cast<std::size_t>(ch)];
        for (std::size_t i = 0; i < v.size(); ++i)
            v[i] = f(i);
    }

    std::vector<std::vector<float>> data;
    float* pointers[2]{};

private:
    // Copies point at their own samples, never at the original's.
    void bind()
    {
        pointers[0] = pointers[1] = nullptr;
        for (std::size_t ch = 0; ch < data.size() && ch < 2; ++ch)
            pointers[ch] = data[ch].data();
    }
};

inline float fromDb(double db)
{
    return static_cast<float>(std::pow(10.0, db / 20.0));
}

/** The largest |actual - expected| / max (|expected|, smallest) over the first numChannels
    channels: how far a processed buffer strays from its reference, relative to the signal. */
inline double worstRelativeDifference(const ChannelBuffer& actual, const ChannelBuffer& expected,
                                      int numChannels, float smallest)
{
    double worst = 0;
    for (std::size_t ch = 0; ch < static_cast<std::size_t>(numChannels); ++ch)
        for (std::size_t i = 0; i < expected.data[ch].size(); ++i)
            worst = std::max(worst, (double)std::fabs(actual.data[ch][i] - expected.data[ch][i]) /
                                        (double)std::max(std::fabs(expected.data[ch][i]), smallest));
    return worst;
}

/** First index at or after `from` where pred holds, or -1. */
template <typename Pred>
long firstIndex(const std::vector<float>& v, Pred pred, std::size_t from = 0)
{
    for (std::size_t i = from; i < v.size(); ++i)
        if (pred(v[i]))
            return static_cast<long>(i);
    return -1;
}

/** The one-pole smoother written out plainly, for the reference implementations. A step that no
    longer moves (float resolution) lands on the target. */
struct PlainSmoother
{
    float current = 0, target = 0, coefficient = 0;
    float step()
    {
        float next = target + (current - target) * coefficient;
        if (std::fabs(next - target) < 1e-6f || next == current)
            next = target;
        current = next;
        return current;
    }
};
} // namespace testing_support
