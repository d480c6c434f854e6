#include "effects/dsp/Delay.h"
#include "effects/dsp/Reverb.h"
#include "effects/dsp/Saturation.h"
#include "effects/dsp/Width.h"
#include "eq/dsp/ParametricEQ.h"
#include "framework/dsp/Glide.h"

#include "support/EffectsSignals.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace testing_support::fx;

namespace
{
constexpr double rate = 48000.0;
constexpr std::size_t seconds = 3;

/** Runs an engine prepared at `from` over three seconds of noise, given `to` from the first block on
    (so every changed value glides), or prepared at `to` directly when `from` is null. */
template <class Engine, class Record>
Stereo render(const Record* from, const Record& to, const std::function<void(Engine&)>& prepare)
{
    Engine engine;
    engine.setParameters(from != nullptr ? *from : to);
    prepare(engine);
    Stereo buffer = noise(seconds * static_cast<std::size_t>(rate), 41, 0.3f);
    runInBlocks(engine, buffer, { 512 }, [&](std::size_t) { engine.setParameters(to); });
    return buffer;
}

/** The last half second, where every glide of 80 ms or less has long been finished. */
Stereo tail(const Stereo& s)
{
    const std::size_t from = s.size() - static_cast<std::size_t>(rate / 2);
    Stereo t;
    t.left.assign(s.left.begin() + static_cast<std::ptrdiff_t>(from), s.left.end());
    t.right.assign(s.right.begin() + static_cast<std::ptrdiff_t>(from), s.right.end());
    return t;
}

struct Case
{
    std::string name;
    std::function<Stereo()> glided, direct;
};

template <class Engine, class Record>
Case makeCase(std::string name, Record from, Record to, std::function<void(Engine&)> prepare)
{
    return { std::move(name), [=] { return render<Engine>(&from, to, prepare); },
             [=] { return render<Engine>(static_cast<const Record*>(nullptr), to, prepare); } };
}

struct EqualiserEngine : drovane::ParametricEQ
{
    void process(float* const* channels, std::size_t n) noexcept
    {
        ParametricEQ::process(channels, static_cast<int>(n));
    }
};

std::vector<Case> cases()
{
    std::vector<Case> list;
    const auto prepareStereo = [](auto& engine) { engine.prepare(rate, 2); };

    drovane::fx::Reverb::Parameters reverbFrom, reverbTo;
    reverbTo.mix = 1.0f;   // the dry share must vanish completely
    reverbTo.width = 1.5f; // the side gain must reach 1.5 itself
    list.push_back(makeCase<drovane::fx::Reverb>("reverb mix 25 -> 100 %, width 100 -> 150 %", reverbFrom,
                                                 reverbTo, prepareStereo));

    drovane::fx::Width::Parameters widthFrom, widthTo;
    widthTo.width = 2.0f;
    widthTo.output = 6.0f;
    list.push_back(makeCase<drovane::fx::Width>("width 100 -> 200 %, output 0 -> +6 dB", widthFrom, widthTo,
                                                prepareStereo));

    drovane::fx::Saturation::Parameters saturationFrom, saturationTo;
    saturationFrom.mode = saturationTo.mode = 1;
    saturationFrom.mix = 0.5f;
    saturationTo.mix = 1.0f;
    saturationTo.out = 6.0f;
    list.push_back(makeCase<drovane::fx::Saturation>("saturation mix 50 -> 100 %, output 0 -> +6 dB",
                                                     saturationFrom, saturationTo, prepareStereo));

    drovane::fx::Delay::Parameters delayFrom, delayTo;
    delayTo.mix = 1.0f;
    list.push_back(makeCase<drovane::fx::Delay>("delay mix 25 -> 100 %", delayFrom, delayTo, prepareStereo));

    drovane::ParametricEQ::Parameters eqFrom, eqTo;
    eqTo.outputDb = 6.0f;
    list.push_back(makeCase<EqualiserEngine>("equaliser output 0 -> +6 dB", eqFrom, eqTo,
                                             [](EqualiserEngine& e) { e.prepare(rate, 2); }));
    return list;
}
} // namespace

// A glide that stops short of its target leaves its engine off the setting for good (a fully wet
// reverb leaking the dry signal at -83 dB). Once a glide has had time to finish, the engine must
// run bit for bit as one that started at the new setting: the values that glided only scale what
// the rest of the engine computes, so nothing else can tell the two apart.
TEST(GlideArrival, EveryGlideEndsExactlyOnItsTarget)
{
    for (const auto& c : cases())
    {
        SCOPED_TRACE(c.name);
        const Stereo glided = tail(c.glided()), direct = tail(c.direct());
        EXPECT_TRUE(identical(glided, direct))
            << "largest difference " << maxAbsDifference(glided.left, direct.left);
    }
}

TEST(GlideArrival, TheSharedGlideArrivesAndIgnoresAnUnchangedTarget)
{
    struct Step
    {
        float from, to, fraction;
    };
    for (const auto& s : { Step{ 0.25f, 1.0f, 1.0f / 2400.0f }, Step{ 1.0f, 1.5f, 1.0f / 960.0f },
                           Step{ 0.0f, 1.9952623f, 1.0f / 38400.0f }, Step{ 1.0f, 0.0f, 1.0f / 480.0f },
                           Step{ 2400.0f, 4800.0f, 1.0f / 3840.0f } })
    {
        SCOPED_TRACE(std::to_string(s.from) + " -> " + std::to_string(s.to));
        quenlow::Glide glide{ s.from, s.from };
        glide.setTarget(s.to);
        quenlow::Glide twin = glide;

        float previous = glide.current;
        bool monotonic = true;
        for (int i = 0; i < 20000000 && ! glide.isSettled(); ++i)
        {
            glide.step(s.fraction);
            twin.setTarget(s.to); // handing over the same target again changes nothing
            twin.step(s.fraction);
            monotonic = monotonic && (s.to > s.from ? glide.current >= previous : glide.current <= previous);
            previous = glide.current;
            ASSERT_EQ(glide.current, twin.current);
        }
        EXPECT_TRUE(glide.isSettled());
        EXPECT_EQ(glide.current, s.to);
        EXPECT_TRUE(monotonic);
    }
}
