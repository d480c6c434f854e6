#include "AllKinds.h"
#include "ProcessorTestSupport.h"

// Saved states of released versions must keep loading. Each fixture holds a state saved by version
// 0.2.2 of one kind with a known setting in slot B (active) and another in slot A.

using namespace testing_support;

namespace
{
float patternValue(int index, float offset)
{
    return std::fmod(offset + 0.113f * (float)index, 1.0f);
}

juce::File fixtureFile(const char* kindName)
{
    return juce::File(QUENLOW_SOURCE_DIR)
        .getChildFile("tests/fixtures/state-0.2.2")
        .getChildFile(juce::String(kindName).removeCharacters(" ") + ".bin");
}

template <typename Kind>
void applyPattern(VocalProcessor<Kind>& p, float offset)
{
    for (int i = 0; i < p.getParameters().size(); ++i)
        setNormalised(p, i, patternValue(i, offset));
}
} // namespace

template <typename Kind>
class StateFixtureTest : public ::testing::Test
{
};
TYPED_TEST_SUITE(StateFixtureTest, AllKinds, KindNames);

TYPED_TEST(StateFixtureTest, StateSavedByVersion022StillLoads)
{
    juce::MemoryBlock saved;
    ASSERT_TRUE(fixtureFile(TypeParam::name).loadFileAsData(saved))
        << fixtureFile(TypeParam::name).getFullPathName();

    auto p = makeProcessor<TypeParam>();
    p->setStateInformation(saved.getData(), (int)saved.getSize());
    EXPECT_TRUE(p->wasLastStateTaken());

    // What the pattern gives once each parameter has snapped it to its own steps.
    auto expected = makeProcessor<TypeParam>();
    applyPattern(*expected, 0.61f);
    const auto liveB = expected->compareStates.captureLive();
    applyPattern(*expected, 0.37f);
    const auto liveA = expected->compareStates.captureLive();

    EXPECT_EQ(p->compareStates.activeSlot, 1);
    EXPECT_EQ(p->compareStates.captureLive(), liveB);
    EXPECT_EQ(p->compareStates.slots[1], liveB);
    EXPECT_EQ(p->compareStates.slots[0], liveA);
}

// Writes the fixtures; run once per release with --gtest_also_run_disabled_tests.
TYPED_TEST(StateFixtureTest, DISABLED_WriteFixture)
{
    auto p = makeProcessor<TypeParam>();
    applyPattern(*p, 0.37f);
    p->compareStates.switchTo(1);
    applyPattern(*p, 0.61f);

    juce::MemoryBlock saved;
    p->getStateInformation(saved);
    const auto file = fixtureFile(TypeParam::name);
    ASSERT_TRUE(file.getParentDirectory().createDirectory());
    ASSERT_TRUE(file.replaceWithData(saved.getData(), saved.getSize()));
}
