#include "AllKinds.h"
#include "DynamicsPluginTestSupport.h"
#include "support/HostileInput.h"

#include <cmath>
#include <string>

using namespace testing_support;

/*  The meter's readings after the bursts of bad samples that the host-level check feeds every bundle (a
    host sees only the meter's audio, which it passes through; its readings are checked here, on the
    processor). Momentary loudness one second and short-term loudness 3.5 s after the burst read as after
    the clean programme, and the integrated reading stays a real one. */
namespace
{
struct Readings
{
    float momentary = 0.0f, shortTerm = 0.0f, integrated = 0.0f, peak = 0.0f;
};

struct MeterRun
{
    Readings atMomentary, atShortTerm, atEnd;
};

/** Feeds the signal in host-sized blocks and keeps what the meter publishes after the blocks that
    hold the samples `momentaryAt` and `shortTermAt`, and at the end. */
MeterRun runMeter(const hostile::Stereo& signal, int momentaryAt, int shortTermAt)
{
    auto processor = makeProcessor<MeterPlugin>();
    EXPECT_TRUE(setLayout(*processor, 2, 0));
    prepare(*processor, hostile::sampleRate, hostile::blockSize);
    const auto published = [&processor]
    {
        const auto& r = processor->meterReadings;
        return Readings{ r[0].load(), r[1].load(), r[2].load(), r[3].load() };
    };

    MeterRun run;
    juce::AudioBuffer<float> block(2, hostile::blockSize);
    juce::MidiBuffer midi;
    const int length = (int)signal.left.size();
    for (int start = 0; start < length; start += hostile::blockSize)
    {
        const int n = std::min(hostile::blockSize, length - start);
        block.setSize(2, n, false, false, true);
        block.copyFrom(0, 0, signal.left.data() + start, n);
        block.copyFrom(1, 0, signal.right.data() + start, n);
        processor->processBlock(block, midi);
        const auto holds = [&](int sample) { return sample >= start && sample < start + n; };
        if (holds(momentaryAt))
            run.atMomentary = published();
        if (holds(shortTermAt))
            run.atShortTerm = published();
    }
    run.atEnd = published();
    return run;
}
} // namespace

TEST(HostileInputMeterTest, ReadingsRecoverAndIntegratedLoudnessStaysARealReading)
{
    const auto programme = hostile::speechLike(hostile::totalLength);
    for (const auto& c : hostile::cases())
    {
        SCOPED_TRACE(c.name);
        const int momentaryAt = c.end() + hostile::momentaryAfter;
        const int shortTermAt = c.end() + hostile::shortTermAfter;
        const auto clean = runMeter(programme, momentaryAt, shortTermAt);
        const auto burst = runMeter(hostile::withBurst(programme, c), momentaryAt, shortTermAt);

        ASSERT_GT(clean.atMomentary.momentary, -40.0f) << "the programme is measured";
        EXPECT_NEAR(burst.atMomentary.momentary, clean.atMomentary.momentary, 0.1f) << "momentary, 1 s after";
        EXPECT_NEAR(burst.atShortTerm.shortTerm, clean.atShortTerm.shortTerm, 0.1f)
            << "short-term, 3.5 s after";

        // A loud burst may raise the gated integrated loudness; nothing may erase it.
        const float integrated = burst.atEnd.integrated;
        EXPECT_TRUE(std::isfinite(integrated) && integrated > -70.0f) << "integrated reads " << integrated;
        EXPECT_GT(integrated, clean.atEnd.integrated - 1.0f) << "integrated";

        // The sample peak reports what arrived.
        if (std::isfinite(c.value))
            EXPECT_NEAR(burst.atEnd.peak, std::max(clean.atEnd.peak, 20.0f * std::log10(c.value)), 0.01f)
                << "sample peak";
    }
}
