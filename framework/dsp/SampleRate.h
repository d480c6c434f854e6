#pragma once

#include <algorithm>
#include <cmath>

namespace quenlow
{
/*  The sample rates the kinds are made for, and the rate a kind works at.

    The kinds are made for 8 kHz to 768 kHz. A host's set-up at any other rate is refused with an
    error code (the VST3 wrapper asks `isSupportedSampleRate`), so no plug-in ever processes at a rate
    other than the host's. Code that prepares a kind directly can still pass any double: a rate in
    the wrong unit (48 kHz in millihertz is 4.8e7), 0, a negative rate, NaN or infinity. Delay lines,
    rings and windows are sized from the working rate, and filters and glides are designed from it,
    so a rate far above the range would ask for gigabytes and stall or fail set-up, and one far below
    would leave filters without a band to work in. Every kind therefore still bounds the rate on both
    sides before it uses it; within 8 kHz ... 768 kHz the rate passes unchanged. */

/** The lowest host rate the kinds are made for. */
inline constexpr double lowestSampleRate = 8000.0;

/** The highest host rate any kind works at; above it a kind works as it does here. */
inline constexpr double highestSampleRate = 768000.0;

/** Whether a host's rate lies within 8 kHz ... 768 kHz; false for a rate that is not a number. */
inline bool isSupportedSampleRate(double sampleRate) noexcept
{
    return sampleRate >= lowestSampleRate && sampleRate <= highestSampleRate;
}

/** The working rate of the kinds whose filters and lines accept any rate from 1 kHz (equaliser,
    de-esser, reverb, delay, saturation, width): the rate held within 1000 ... `highest`; a rate
    that is not finite becomes 1000. A kind that runs oversampled passes the highest rate times
    its factor. */
inline double boundedRate(double sampleRate, double highest = highestSampleRate) noexcept
{
    return std::isfinite(sampleRate) ? std::clamp(sampleRate, 1000.0, highest) : 1000.0;
}
} // namespace quenlow
