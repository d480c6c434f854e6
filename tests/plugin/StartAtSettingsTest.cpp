#include "AllKinds.h"
#include "EffectsPluginTestSupport.h"
#include "framework/FactoryPresets.h"

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace testing_support;

/*  A fresh instance starts at its settings: the first block after prepareToPlay already runs at the
    host's current parameter values, with no glide in from the values the processor was prepared
    with. A host may set its values before preparing or hand them over only with the first block
    (a VST3 host's parameter changes arrive inside process()), so both orders are run. */
namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 512;

enum class Order
{
    setBeforePrepare,
    setWithFirstBlock
};

const char* nameOf(Order order)
{
    return order == Order::setBeforePrepare ? "set before prepareToPlay" : "set after prepareToPlay";
}

struct Setting
{
    int index;
    float value; ///< plain units
};

/** Sets the values, prepares and runs `preRoll` seconds of silence (or of a steady tone at -6 dBFS),
    in the given order, then runs `input` from the stream's next block on. */
void runFresh(juce::AudioProcessor& p, const std::vector<Setting>& settings, Order order, double preRoll,
              juce::AudioBuffer<float>& input, bool tonePreRoll = false)
{
    const auto set = [&]
    {
        for (const auto& s : settings)
            setPlain(p, s.index, s.value);
    };
    if (order == Order::setBeforePrepare)
        set();
    prepare(p, rate, blockSize);
    if (order == Order::setWithFirstBlock)
        set();
    if (preRoll > 0.0)
    {
        juce::AudioBuffer<float> before(input.getNumChannels(), (int)(preRoll * rate));
        before.clear();
        if (tonePreRoll)
            for (int c = 0; c < before.getNumChannels(); ++c)
                fillSine(before, c, 1000.0, rate, 0.5);
        processInBlocks(p, before, blockSize);
    }
    processInBlocks(p, input, blockSize);
}

juce::AudioBuffer<float> stereoImpulse(int length)
{
    juce::AudioBuffer<float> buffer(2, length);
    buffer.clear();
    buffer.setSample(0, 0, 1.0f);
    buffer.setSample(1, 0, 1.0f);
    return buffer;
}

juce::AudioBuffer<float> stereoNoise(int length)
{
    juce::AudioBuffer<float> buffer(2, length);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < length; ++i)
            buffer.setSample(c, i, noise(random));
    return buffer;
}

/** The first sample in [from, to) of either channel that is not exactly 0, or -1. */
int firstNonZero(const juce::AudioBuffer<float>& b, int from, int to)
{
    for (int i = from; i < to; ++i)
        for (int c = 0; c < b.getNumChannels(); ++c)
            if (b.getSample(c, i) != 0.0f)
                return i;
    return -1;
}

/** The largest |left - right| over the buffer. */
float largestSideDifference(const juce::AudioBuffer<float>& b)
{
    float largest = 0.0f;
    for (int i = 0; i < b.getNumSamples(); ++i)
        largest = std::max(largest, std::abs(b.getSample(0, i) - b.getSample(1, i)));
    return largest;
}

struct Case
{
    std::string name;
    std::function<std::unique_ptr<juce::AudioProcessor>()> make;
    std::vector<Setting> settings;
    double preRoll;
    std::function<juce::AudioBuffer<float>()> input;
    std::function<void(const juce::AudioBuffer<float>& in, const juce::AudioBuffer<float>& out)> check;
};

TempoPlayHead tempo120{ 120.0 };

std::vector<Case> firstBlockCases()
{
    // An echo of the impulse one quarter note (24000 samples) later and nothing before it: the
    // dry share is exactly 0 from sample 0 on, and the delay time does not glide in.
    const auto echoExactlyAtAQuarter = [](const auto&, const juce::AudioBuffer<float>& out)
    {
        EXPECT_EQ(firstNonZero(out, 0, 24000), -1) << "output before the echo";
        EXPECT_EQ(out.getSample(0, 24000), 1.0f);
        EXPECT_EQ(out.getSample(1, 24000), 1.0f);
    };
    // Fully wet: nothing of the impulse until the pre-delay of 4800 samples has passed.
    const auto silentUntilThePreDelay = [](const auto&, const juce::AudioBuffer<float>& out)
    { EXPECT_EQ(firstNonZero(out, 0, 4801), -1) << "output before the pre-delay"; };
    // Width 0: left equals right from the first sample (the mid/side sum rounds once).
    const auto mono = [](const juce::AudioBuffer<float>& in, const juce::AudioBuffer<float>& out)
    { EXPECT_LE(largestSideDifference(out), 1e-6f * in.getMagnitude(0, in.getNumSamples())); };

    const auto delay = []
    {
        auto p = makeProcessor<DelayPlugin>();
        p->setPlayHead(&tempo120);
        return std::unique_ptr<juce::AudioProcessor>(std::move(p));
    };
    const auto reverb = [] { return std::unique_ptr<juce::AudioProcessor>(makeProcessor<ReverbPlugin>()); };
    const auto width = [] { return std::unique_ptr<juce::AudioProcessor>(makeProcessor<WidthPlugin>()); };

    const std::vector<Setting> quarterWet{ { DelayPlugin::note, 2.0f }, { DelayPlugin::mix, 100.0f } };
    const std::vector<Setting> wet100ms{ { ReverbPlugin::mix, 100.0f }, { ReverbPlugin::predelay, 100.0f } };
    const std::vector<Setting> wetNarrow{ { ReverbPlugin::mix, 100.0f }, { ReverbPlugin::width, 0.0f } };

    return {
        { "delay 1/4 at 120 BPM, mix 100 %", delay, quarterWet, 0.0, [] { return stereoImpulse(25000); },
          echoExactlyAtAQuarter },
        { "reverb mix 100 %, pre-delay 100 ms", reverb, wet100ms, 0.0, [] { return stereoImpulse(6000); },
          silentUntilThePreDelay },
        { "reverb mix 100 %, pre-delay 100 ms, after 6 s", reverb, wet100ms, 6.0,
          [] { return stereoImpulse(6000); }, silentUntilThePreDelay },
        { "reverb mix 100 %, width 0 %", reverb, wetNarrow, 0.0, [] { return stereoNoise(24000); }, mono },
        { "reverb mix 100 %, width 0 %, after 6 s", reverb, wetNarrow, 6.0, [] { return stereoNoise(24000); },
          mono },
        { "width 0 %",
          width,
          { { WidthPlugin::width, 0.0f } },
          0.0,
          [] { return stereoNoise(24000); },
          mono },
    };
}
} // namespace

TEST(StartAtSettings, TheFirstBlockRunsAtTheHostsValues)
{
    for (const auto& c : firstBlockCases())
        for (const auto order : { Order::setBeforePrepare, Order::setWithFirstBlock })
        {
            SCOPED_TRACE(c.name + ", " + nameOf(order));
            auto p = c.make();
            ASSERT_TRUE(setLayout(*p, 2, 0));
            const auto input = c.input();
            auto output = copyOf(input);
            runFresh(*p, c.settings, order, c.preRoll, output);
            c.check(input, output);
        }
}

// A fresh instance set to a factory preset and fed audio from its first block gives what an
// instance set to that preset gives after five seconds of silence: no glide is left at the start.
// Compared over the first 20 ms, before what the silence itself changes reaches the output: the
// modulation of the reverb's lines and of the width tool's and the delay's voices has moved on in
// phase. A gate that heard silence has closed, as it should; its settled instance hears a steady
// tone above every preset's threshold instead, which leaves it open as a fresh one starts. A
// relative de-esser that heard silence cuts at its full range (band and full level both sit at
// the floor, 0 dB apart); no pre-roll leaves it where a fresh one starts, so those presets are
// left out.
template <typename Kind>
class StartAtSettingsTest : public ::testing::Test
{
};
TYPED_TEST_SUITE(StartAtSettingsTest, AllKinds, KindNames);

TYPED_TEST(StartAtSettingsTest, AFreshInstanceAtAPresetMatchesOneThatRanOnSilence)
{
    auto list = quenlow::presets::catalog(static_cast<int>(TypeParam::pluginKind));
    if (list.empty())
        list.push_back({ "defaults", "defaults", "", {} });

    constexpr int compared = 480;
    for (const auto& preset : list)
        for (const auto order : { Order::setBeforePrepare, Order::setWithFirstBlock })
        {
            const bool relative = std::any_of(
                preset.settings.begin(), preset.settings.end(),
                [](const auto& s) { return std::string(s.parameterId) == "detect" && s.value > 0.5f; });
            if (std::is_same_v<TypeParam, DeEsserPlugin> && relative)
                continue;
            SCOPED_TRACE(std::string(preset.id) + ", " + nameOf(order));
            const auto run = [&](double preRoll)
            {
                auto p = makeProcessor<TypeParam>();
                EXPECT_TRUE(setLayout(*p, 2, 0));
                std::vector<Setting> settings;
                for (const auto& s : preset.settings)
                    for (int i = 0; i < (int)TypeParam::parameters.size(); ++i)
                        if (std::string(TypeParam::parameters[(size_t)i].id) == s.parameterId)
                            settings.push_back({ i, s.value });
                auto buffer = programmeBuffer(2, compared, rate);
                runFresh(*p, settings, order, preRoll, buffer, std::is_same_v<TypeParam, GatePlugin>);
                return buffer;
            };
            const auto fresh = run(0.0), settled = run(5.0);

            float largest = 0.0f;
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < compared; ++i)
                    largest = std::max(largest, std::abs(fresh.getSample(c, i) - settled.getSample(c, i)));
            EXPECT_LE(largest, 1e-6f * std::max(settled.getMagnitude(0, compared), 1e-3f));
        }
}
