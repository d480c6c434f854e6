#include "framework/ParameterTable.h"
#include "AllKinds.h"
#include "ProcessorTestSupport.h"

TEST(ParameterTable, FrequencyRangesAboveOneKilohertzCentreOnTheirGeometricMiddle)
{
    struct Case
    {
        float minimum, maximum, skew, centre;
    };
    const Case cases[] = {
        { 30.0f, 18000.0f, 0.214035f, 734.847f },  { 1000.0f, 20000.0f, 0.407813f, 4472.14f },
        { 0.0f, 20000.0f, 0.200687f, 632.456f },   { 0.0f, 2000.0f, 0.30103f, 200.0f },
        { 200.0f, 16000.0f, 0.301762f, 1788.85f }, { 20.0f, 2000.0f, 0.289065f, 200.0f }
    };
    for (const auto& c : cases)
    {
        const auto range = frequencyAwareRange(c.minimum, c.maximum, 1.0f, "Hz");
        EXPECT_NEAR(range.skew, c.skew, 2e-6f) << c.minimum << ".." << c.maximum;
        EXPECT_FALSE(range.symmetricSkew);
        EXPECT_NEAR(range.convertFrom0to1(0.5f), c.centre, c.centre * 2e-5f);
    }
}

TEST(ParameterTable, OtherRangesStayLinear)
{
    for (const auto& [min, max, label] :
         { std::tuple{ 30.0f, 1000.0f, "Hz" }, std::tuple{ 0.0f, 500.0f, "Hz" },
           std::tuple{ 0.0f, 20000.0f, "hz" }, std::tuple{ 0.0f, 20000.0f, "Hz " },
           std::tuple{ 0.0f, 20000.0f, " Hz" }, std::tuple{ 0.0f, 20000.0f, "dB" },
           std::tuple{ 0.0f, 20000.0f, "ms" } })
        EXPECT_EQ(frequencyAwareRange(min, max, 1.0f, label).skew, 1.0f) << label << " " << max;
}

TEST(ParameterTable, BuiltParametersCarryVersionHintLabelAndDefault)
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    add(layout, "f", "Freq", 0.0f, 20000.0f, 1.0f, 1000.0f, "Hz");
    choice(layout, "c", "Choice", { "Off", "On" }, 1);

    testing_support::TreeProcessor holder(std::move(layout));

    auto* f = dynamic_cast<juce::AudioParameterFloat*>(holder.state.getParameter("f"));
    auto* c = dynamic_cast<juce::AudioParameterChoice*>(holder.state.getParameter("c"));
    ASSERT_NE(f, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(f->getVersionHint(), 1);
    EXPECT_EQ(c->getVersionHint(), 1);
    EXPECT_EQ(f->getLabel(), "Hz");
    EXPECT_EQ(f->get(), 1000.0f);
    EXPECT_EQ(c->getIndex(), 1);
    EXPECT_EQ(c->getCurrentChoiceName(), "On");
}

TEST(ParameterTable, DirectlyBuiltRangesPutTheirMiddleWhereIntended)
{
    // The reverb's decay centres on 1.5 s and the delay's time on 300 ms.
    const auto& decay = ReverbPlugin::parameters[ReverbPlugin::decay];
    const juce::NormalisableRange<float> decayRange(decay.minimum, decay.maximum, decay.interval, decay.skew,
                                                    false);
    EXPECT_NEAR(decayRange.convertFrom0to1(0.5f), 1.5f, 0.01f);

    const auto& time = DelayPlugin::parameters[DelayPlugin::time];
    const juce::NormalisableRange<float> timeRange(time.minimum, time.maximum, time.interval, time.skew,
                                                   false);
    EXPECT_NEAR(timeRange.convertFrom0to1(0.5f), 300.0f, 1.0f);
}
