#include "framework/FactoryPresets.h"
#include "AllKinds.h"
#include "ProcessorTestSupport.h"

#include <map>

using namespace testing_support;
namespace presets = quenlow::presets;

namespace
{
std::vector<float> liveValues(juce::AudioProcessor& p)
{
    std::vector<float> values;
    for (auto* parameter : p.getParameters())
        values.push_back(parameter->getValue());
    return values;
}
} // namespace

template <typename Kind>
class FactoryPresetsTest : public ::testing::Test
{
};
TYPED_TEST_SUITE(FactoryPresetsTest, AllKinds, KindNames);

TYPED_TEST(FactoryPresetsTest, EveryPresetOfTheKindAppliesExactlyWhatItNames)
{
    auto processor = makeProcessor<TypeParam>();
    auto& state = processor->valueTreeState;
    const auto& list = presets::catalog(static_cast<int>(TypeParam::pluginKind));

    if (TypeParam::pluginKind == PluginKind::meter)
        EXPECT_TRUE(list.empty());
    else
        EXPECT_GE(list.size(), 3u);

    for (const auto& preset : list)
    {
        SCOPED_TRACE(preset.id);
        ASSERT_TRUE(presets::apply(state, preset));
        for (const auto& definition : TypeParam::parameters)
        {
            auto* parameter = state.getParameter(definition.id);
            float expected = definition.defaultValue;
            for (const auto& setting : preset.settings)
                if (std::string(setting.parameterId) == definition.id)
                    expected = setting.value;
            EXPECT_NEAR(state.getRawParameterValue(definition.id)->load(), expected, 1e-4f) << definition.id;
            EXPECT_EQ(parameter->getValue(), parameter->convertTo0to1(expected)) << definition.id;
        }

        // Applying it again sends nothing to the host.
        HostRecorder counter(*processor);
        ASSERT_TRUE(presets::apply(state, preset));
        EXPECT_EQ(counter.totalChanges(), 0);
    }
}

TEST(FactoryPresets, NeutralSendsOnlyRealChangesEachInOneGesture)
{
    auto processor = makeProcessor<CompressorPlugin>();
    const auto& list = presets::catalog(2);
    // "Vocal - Gentle Leveling" names six parameters; its threshold and knee equal their defaults.
    ASSERT_TRUE(presets::apply(processor->valueTreeState, list[1]));

    HostRecorder counter(*processor);
    ASSERT_TRUE(presets::apply(processor->valueTreeState, list[0]));
    EXPECT_EQ(counter.totalChanges(), 4);
    EXPECT_EQ(counter.totalBegins(), 4);
    EXPECT_EQ(counter.totalEnds(), 4);
    for (auto* parameter : processor->getParameters())
        EXPECT_EQ(parameter->getValue(), parameter->getDefaultValue());
}

TEST(FactoryPresets, BadPresetsAreRejectedWithoutChangingAnything)
{
    auto processor = makeProcessor<DelayPlugin>();
    auto& state = processor->valueTreeState;
    for (int i = 0; i < processor->getParameters().size(); ++i)
        setNormalised(*processor, i, 0.4f);
    const auto before = liveValues(*processor);

    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<presets::Preset> bad{
        { "x", "x", "", { { "nosuch", 1.0f } } },
        { "x", "x", "", { { "time", std::nanf("") } } },
        { "x", "x", "", { { "feedback", inf } } },
        { "x", "x", "", { { "feedback", 95.01f } } },
        { "x", "x", "", { { "time", 0.99f } } },
        { "x", "x", "", { { "mix", 10.0f }, { "time", 100.0f }, { "mix", 20.0f } } },
        { "x", "x", "", { { "Mix", 10.0f } } },
    };
    for (const auto& preset : bad)
    {
        HostRecorder counter(*processor);
        EXPECT_FALSE(presets::apply(state, preset)) << preset.settings[0].parameterId;
        EXPECT_EQ(counter.totalChanges(), 0);
        EXPECT_EQ(liveValues(*processor), before);
    }

    const presets::Preset edges{ "x", "x", "", { { "time", 1.0f }, { "feedback", 95.0f } } };
    EXPECT_TRUE(presets::apply(state, edges));
    EXPECT_EQ(state.getRawParameterValue("time")->load(), 1.0f);
    EXPECT_EQ(state.getRawParameterValue("feedback")->load(), 95.0f);
}

TEST(FactoryPresets, KindsOutsideTheFamilyHaveNoPresets)
{
    for (const int kind : { 6, 0, 11, -1, -100 })
        EXPECT_TRUE(presets::catalog(kind).empty()) << kind;
    EXPECT_EQ(&presets::catalog(1), &presets::catalog(1));
}

TEST(FactoryPresets, PresetIdsAreUniqueWithinEachKindAndNamesMatchTheBox)
{
    for (int kind = 1; kind <= 10; ++kind)
    {
        std::map<std::string, int> ids;
        for (const auto& preset : presets::catalog(kind))
            EXPECT_EQ(++ids[preset.id], 1) << kind << " " << preset.id;
    }
    EXPECT_STREQ(presets::catalog(8)[2].name, "Vocal - Quarter Echo");
    EXPECT_STREQ(presets::catalog(7)[0].name, "Default");
}

TEST(FactoryPresets, QuarterEchoFollowsTheTempoOrFallsBackTo500Ms)
{
    auto processor = makeProcessor<DelayPlugin>();
    ASSERT_TRUE(presets::apply(processor->valueTreeState, presets::catalog(8)[2]));
    EXPECT_EQ(processor->valueTreeState.getRawParameterValue("time")->load(), 500.0f);
    EXPECT_EQ(processor->valueTreeState.getRawParameterValue("note")->load(), 2.0f);
}
