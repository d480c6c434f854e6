#include "dynamics/dsp/Compressor.h"
#include "dynamics/dsp/DeEsser.h"
#include "dynamics/dsp/Gate.h"
#include "dynamics/dsp/SamplePeakLimiter.h"
#include "effects/dsp/Delay.h"
#include "effects/dsp/Reverb.h"
#include "effects/dsp/Saturation.h"
#include "effects/dsp/Width.h"
#include "eq/dsp/ParametricEQ.h"
#include "meter/dsp/LoudnessMeter.h"
#include "support/AllocationCounter.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

namespace
{
/*  A host may hand setupProcessing any double: a rate in the wrong unit (48 kHz in millihertz is
    4.8e7), 0, a negative rate, NaN, infinity. The plug-ins refuse such a set-up, but code that
    prepares a kind's processing directly can still pass any of them. Each kind's processing is
    prepared at such rates next to 768 kHz, the highest rate the kinds are made for, and must then
    set up in no more memory than there, work at a rate within its own bounds, and process a block
    into finite samples. A rate that sized the lines from that number would ask for gigabytes. */

/** One kind's processing behind one interface: prepare at a rate, run a stereo block in place. */
struct Engine
{
    std::function<void(double)> prepare;
    std::function<void(float* const*, int)> process;
    std::function<double()> workingRate;
};

template <typename Processing, typename Prepare, typename Process>
Engine engine(Prepare prepare, Process process)
{
    auto p = std::make_shared<Processing>();
    return { [p, prepare](double rate) { prepare(*p, rate); },
             [p, process](float* const* channels, int n) { process(*p, channels, n); },
             [p] { return p->getSampleRate(); } };
}

struct Kind
{
    const char* name;
    double lowest, highest; // the working rates the kind allows itself
    std::function<Engine()> make;
};

template <typename Processing>
Engine effect()
{
    return engine<Processing>([](Processing& p, double rate) { p.prepare(rate, 2); },
                              [](Processing& p, float* const* channels, int n)
                              { p.process(channels, static_cast<size_t>(n)); });
}

template <typename Detector>
Engine dynamicsDetector()
{
    return engine<Detector>([](Detector& d, double rate) { d.prepare(rate); },
                            [](Detector& d, float* const* channels, int n) { d.process(channels, 2, n); });
}

const Kind kinds[] = {
    { "equaliser", 1000.0, 768000.0,
      []
      {
          return engine<drovane::ParametricEQ>([](auto& eq, double rate) { eq.prepare(rate, 2); },
                                               [](auto& eq, float* const* channels, int n)
                                               { eq.process(channels, n); });
      } },
    { "compressor", 8000.0, 768000.0, [] { return dynamicsDetector<qn::dynamics::Compressor>(); } },
    { "gate", 8000.0, 768000.0, [] { return dynamicsDetector<qn::dynamics::Gate>(); } },
    { "de-esser", 1000.0, 768000.0,
      []
      {
          return engine<drovane::DeEsser>([](auto& d, double rate) { d.prepare(rate, 2); },
                                          [](auto& d, float* const* channels, int n)
                                          { d.process(channels, n); });
      } },
    { "limiter", 8000.0, 384000.0,
      []
      {
          return engine<dvn::master::SamplePeakLimiter>([](auto& l, double rate) { l.prepare(rate); },
                                                        [](auto& l, float* const* channels, int n)
                                                        { l.process(channels[0], channels[1], n); });
      } },
    { "meter", 8000.0, 384000.0,
      []
      {
          // The meter leaves the audio alone; its four readings take the place of the block's first
          // samples, so they are checked with it.
          return engine<dvn::master::LoudnessMeter>(
              [](auto& m, double rate) { m.prepare(rate); },
              [](auto& m, float* const* channels, int n)
              {
                  m.process(channels[0], channels[1], n);
                  const auto r = m.read();
                  float* first = channels[0];
                  for (const float reading :
                       { r.momentaryLufs, r.shortTermLufs, r.integratedLufs, r.samplePeakDb })
                      *first++ = reading;
              });
      } },
    { "reverb", 1000.0, 768000.0, [] { return effect<drovane::fx::Reverb>(); } },
    { "delay", 1000.0, 768000.0, [] { return effect<drovane::fx::Delay>(); } },
    // Prepared with four times the host's rate, as its processor runs it.
    { "saturation", 1000.0, 4 * 768000.0, [] { return effect<drovane::fx::Saturation>(); } },
    { "width", 1000.0, 768000.0, [] { return effect<drovane::fx::Width>(); } },
};

/** The bytes a preparation asks for: a rate that sized the delay lines unbounded asks for hundreds of
    megabytes, or fails. */
std::size_t bytesToPrepare(Engine& e, double rate)
{
    testing_support::ScopedAllocationCounter counter;
    e.prepare(rate);
    return counter.bytes();
}

bool allFinite(const std::vector<float>& x)
{
    for (const float v : x)
        if (! std::isfinite(v))
            return false;
    return true;
}
} // namespace

TEST(HostRates, AnyRateSetsUpWithinTheMemoryOf768kHzAndProcessesFiniteSamples)
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr std::size_t perInstanceLimit = 64u << 20;
    const double hostRates[] = { 1.0e8, 4.8e7, 1.0e10, 1.0e300, inf, -inf, std::nan(""), 0.0, -48000.0 };

    for (const auto& kind : kinds)
    {
        SCOPED_TRACE(kind.name);
        const double scale = kind.highest > 768000.0 ? kind.highest / 768000.0 : 1.0;

        Engine reference = kind.make();
        const std::size_t highest = bytesToPrepare(reference, 768000.0 * scale);
        EXPECT_LE(highest, perInstanceLimit);

        for (const double host : hostRates)
        {
            SCOPED_TRACE(host);
            Engine e = kind.make();
            EXPECT_LE(bytesToPrepare(e, host * scale), highest);

            const double rate = e.workingRate();
            EXPECT_GE(rate, kind.lowest);
            EXPECT_LE(rate, kind.highest);

            auto left = testing_support::sine(997.0, 48000.0, 512, 0.5);
            auto right = testing_support::sine(2003.0, 48000.0, 512, 0.5);
            float* channels[] = { left.data(), right.data() };
            for (int block = 0; block < 4; ++block)
            {
                e.process(channels, 512);
                EXPECT_TRUE(allFinite(left) && allFinite(right)) << "block " << block;
            }
        }
    }
}
