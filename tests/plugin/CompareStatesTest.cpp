#include "AllKinds.h"
#include "ProcessorTestSupport.h"

#include <condition_variable>
#include <map>
#include <thread>

using namespace testing_support;

namespace
{
/** Records what a host would see of parameter changes: gestures and values, per parameter index. */
/** Blocks a switch inside one parameter change until the test lets it go on. */
struct Gate
{
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, released = false;

    void enterAndWait()
    {
        std::unique_lock<std::mutex> lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [this] { return released; });
    }
    void waitUntilEntered()
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [this] { return entered; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m);
        released = true;
        cv.notify_all();
    }
};

std::vector<float> liveValues(juce::AudioProcessor& p)
{
    std::vector<float> values;
    for (auto* parameter : p.getParameters())
        values.push_back(parameter->getValue());
    return values;
}

juce::ValueTree savedTree(ProcessorShell& p)
{
    juce::MemoryBlock block;
    p.getStateInformation(block);
    auto xml = juce::AudioProcessor::getXmlFromBinary(block.getData(), (int)block.getSize());
    return xml != nullptr ? juce::ValueTree::fromXml(*xml) : juce::ValueTree();
}

void restoreTree(ProcessorShell& p, const juce::ValueTree& tree)
{
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary(*tree.createXml(), block);
    p.setStateInformation(block.getData(), (int)block.getSize());
}

/** The normalised values of the saved "PARAM" children, in parameter order. */
std::vector<float> savedParameterValues(ProcessorShell& p, const juce::ValueTree& tree)
{
    std::vector<float> values;
    for (const auto& entry : p.compareStates.entries)
    {
        const auto child = tree.getChildWithProperty("id", entry.paramID);
        values.push_back(entry.parameter->convertTo0to1((float)child.getProperty("value")));
    }
    return values;
}

std::vector<float> recordSlot(const juce::ValueTree& tree, const char* slot)
{
    std::vector<float> values;
    for (const auto& v : tree.getChildWithName("QUENLOW_COMPARE").getChildWithName(slot))
        values.push_back((float)v.getProperty("normalised"));
    return values;
}

class CompareStatesTest : public ::testing::Test
{
protected:
    std::unique_ptr<VocalProcessor<CompressorPlugin>> processor = makeProcessor<CompressorPlugin>();
    CompareStates& compare = processor->compareStates;

    void setAll(float base)
    {
        for (int i = 0; i < processor->getParameters().size(); ++i)
            setNormalised(*processor, i, std::fmod(base + 0.07f * (float)i, 1.0f));
    }
};
} // namespace

TEST_F(CompareStatesTest, StartsWithBothSlotsHoldingTheLiveValuesAndAActive)
{
    EXPECT_EQ(compare.slots[0], liveValues(*processor));
    EXPECT_EQ(compare.slots[1], liveValues(*processor));
    EXPECT_EQ(compare.activeSlot, 0);
    EXPECT_FALSE(compare.switching);
    EXPECT_EQ(compare.generation, 0u);
}

TEST_F(CompareStatesTest, InvalidOrCurrentSlotRequestsDoNothing)
{
    setAll(0.5f);
    const auto slotsBefore = compare.slots;
    for (const int slot : { 2, -1, 0 })
        compare.switchTo(slot);
    EXPECT_EQ(compare.slots, slotsBefore); // switching to the active slot does not store the live values
    EXPECT_EQ(compare.activeSlot, 0);
    EXPECT_EQ(compare.generation, 0u);
}

TEST_F(CompareStatesTest, SwitchingToBAndBackRestoresAWithOneGesturePerChangedParameter)
{
    setAll(0.2f);
    const auto settingA = liveValues(*processor);
    compare.switchTo(1); // B still holds the construction-time values
    EXPECT_EQ(compare.activeSlot, 1);
    const auto settingB = liveValues(*processor);
    setNormalised(*processor, 3, 0.9f);
    const auto editedB = liveValues(*processor);

    HostRecorder host(*processor);
    compare.switchTo(0);

    EXPECT_EQ(liveValues(*processor), settingA);
    EXPECT_EQ(compare.slots[1], editedB); // the slot being left keeps its setting
    for (int i = 0; i < (int)settingA.size(); ++i)
    {
        const bool changed = std::abs(editedB[(size_t)i] - settingA[(size_t)i]) > 1e-7f;
        const std::string id = CompressorPlugin::parameters[(size_t)i].id;
        EXPECT_EQ(host.begins(id), changed ? 1 : 0) << id;
        EXPECT_EQ(host.ends(id), changed ? 1 : 0) << id;
        EXPECT_EQ(host.changes(id), changed ? 1 : 0) << id;
    }
    juce::ignoreUnused(settingB);
}

TEST_F(CompareStatesTest, CopyToOtherMakesBothSlotsTheLiveSetting)
{
    setAll(0.4f);
    compare.copyToOther();
    EXPECT_EQ(compare.slots[0], liveValues(*processor));
    EXPECT_EQ(compare.slots[1], liveValues(*processor));
    EXPECT_EQ(compare.generation, 1u);

    HostRecorder host(*processor);
    compare.switchTo(1);
    EXPECT_EQ(host.totalChanges(), 0); // nothing differs, so the host hears nothing
    EXPECT_EQ(compare.activeSlot, 1);
}

TEST_F(CompareStatesTest, RequestsDuringASwitchAreDroppedAndASaveStoresThePreSwitchSetting)
{
    setAll(0.6f);
    compare.copyToOther();
    setNormalised(*processor, 0, 0.1f);
    setNormalised(*processor, 5, 0.95f);
    const auto settingA = liveValues(*processor);
    compare.switchTo(1); // B holds the copied setting; A keeps the edit
    const auto settingB = liveValues(*processor);
    compare.switchTo(0);

    Gate gate;
    HostRecorder host(*processor);
    host.onChange = [&](int index)
    {
        if (index == 0)
            gate.enterAndWait();
    };

    std::thread switcher([this] { compare.switchTo(1); });
    gate.waitUntilEntered(); // the switch has pushed parameter 0 and waits inside its change

    compare.copyToOther(); // dropped
    compare.switchTo(0);   // dropped
    EXPECT_TRUE(compare.switching);

    const auto tree = savedTree(*processor);
    EXPECT_EQ((int)tree.getChildWithName("QUENLOW_COMPARE").getProperty("active"), 0);
    EXPECT_EQ(savedParameterValues(*processor, tree), settingA);

    gate.release();
    switcher.join();
    host.onChange = nullptr;

    EXPECT_FALSE(compare.switching);
    EXPECT_EQ(compare.activeSlot, 1);
    EXPECT_EQ(liveValues(*processor), settingB);

    compare.copyToOther();
    EXPECT_EQ(compare.slots[0], settingB);
    compare.switchTo(0);
    EXPECT_EQ(compare.activeSlot, 0);
}

TEST_F(CompareStatesTest, ARestoreDuringASwitchStopsItAndItsResultStands)
{
    setAll(0.3f);
    const auto toRestore = savedTree(*processor);
    const auto restoredValues = liveValues(*processor);

    setAll(0.8f);
    compare.copyToOther();
    setAll(0.1f); // A differs from B in every parameter
    compare.switchTo(1);
    compare.switchTo(0);

    // The restore arrives while the switch is inside its change of parameter 2 (a parameter's listeners
    // run under that parameter's lock, so the restore runs on the same thread, as a host callback would).
    HostRecorder host(*processor);
    bool restored = false;
    host.onChange = [&](int index)
    {
        if (index == 2 && ! restored)
        {
            restored = true;
            restoreTree(*processor, toRestore);
        }
    };
    compare.switchTo(1);
    host.onChange = nullptr;
    ASSERT_TRUE(restored);

    EXPECT_FALSE(compare.switching);
    EXPECT_EQ(compare.activeSlot, 0);
    EXPECT_EQ(liveValues(*processor), restoredValues); // the switch pushed nothing after the restore
    EXPECT_EQ(compare.slots[0], restoredValues);
}

TEST_F(CompareStatesTest, RecordsOfOtherVersionsOrMissingRecordsRestoreBothSlotsToTheParameters)
{
    setAll(0.25f);
    compare.switchTo(1);
    setAll(0.75f);
    const auto saved = savedTree(*processor);
    const auto liveAtSave = liveValues(*processor);

    for (const auto& mutate :
         std::vector<std::function<void(juce::ValueTree&)>>{
             [](juce::ValueTree& t) { t.removeChild(t.getChildWithName("QUENLOW_COMPARE"), nullptr); },
             [](juce::ValueTree& t)
             { t.getChildWithName("QUENLOW_COMPARE").setProperty("version", 2, nullptr); } })
    {
        auto tree = saved.createCopy();
        mutate(tree);
        auto fresh = makeProcessor<CompressorPlugin>();
        restoreTree(*fresh, tree);
        EXPECT_EQ(liveValues(*fresh), liveAtSave);
        EXPECT_EQ(fresh->compareStates.slots[0], liveAtSave);
        EXPECT_EQ(fresh->compareStates.slots[1], liveAtSave);
        EXPECT_EQ(fresh->compareStates.activeSlot, 0);
    }
}

TEST_F(CompareStatesTest, OddActiveValuesMissingSlotsAndBadNormalisedValues)
{
    setAll(0.25f);
    compare.switchTo(1);
    setAll(0.75f);
    auto tree = savedTree(*processor);
    const auto live = liveValues(*processor);

    auto record = tree.getChildWithName("QUENLOW_COMPARE");
    record.setProperty("active", 5, nullptr); // anything but 1 means A
    record.removeChild(record.getChildWithName("B"), nullptr);
    auto slotA = record.getChildWithName("A");
    slotA.getChild(1).setProperty("normalised", 1.7, nullptr);
    slotA.getChild(2).setProperty("normalised", "abc", nullptr);
    slotA.getChild(3).setProperty("normalised", -0.5, nullptr);
    slotA.getChild(4).setProperty("id", "nosuchparameter", nullptr);

    auto fresh = makeProcessor<CompressorPlugin>();
    restoreTree(*fresh, tree);
    EXPECT_EQ(fresh->compareStates.activeSlot, 0);
    EXPECT_EQ(fresh->compareStates.slots[0], live); // the active slot always equals the restored parameters
    EXPECT_EQ(fresh->compareStates.slots[1], live); // a missing slot takes the restored parameters

    // The same damage on the inactive slot shows how each value is read.
    record.setProperty("active", 1, nullptr);
    auto fresh2 = makeProcessor<CompressorPlugin>();
    restoreTree(*fresh2, tree);
    const auto& a = fresh2->compareStates.slots[0];
    EXPECT_EQ(fresh2->compareStates.activeSlot, 1);
    EXPECT_EQ(a[1], 1.0f);
    EXPECT_EQ(a[2], 0.0f);
    EXPECT_EQ(a[3], 0.0f);
    EXPECT_EQ(a[4], live[4]); // unknown ID skipped: the restored value stays
}

TEST_F(CompareStatesTest, NonFiniteOrUnknownParameterValuesNeverReachTheParameters)
{
    setAll(0.5f);
    auto tree = savedTree(*processor);
    tree.getChildWithProperty("id", "ratio").setProperty("value", "nan", nullptr);
    tree.getChildWithProperty("id", "attack").setProperty("value", "inf", nullptr);
    tree.getChildWithProperty("id", "knee")
        .setProperty("value", std::numeric_limits<double>::infinity(), nullptr);
    tree.removeChild(tree.getChildWithProperty("id", "mix"), nullptr);
    juce::ValueTree stray("PARAM");
    stray.setProperty("id", "nosuchparameter", nullptr);
    stray.setProperty("value", 3.0, nullptr);
    tree.appendChild(stray, nullptr);

    auto fresh = makeProcessor<CompressorPlugin>();
    for (int i = 0; i < fresh->getParameters().size(); ++i)
        setNormalised(*fresh, i, 0.9f);
    restoreTree(*fresh, tree);

    for (const auto* id : { "ratio", "attack", "knee", "mix" })
    {
        auto* parameter = fresh->valueTreeState.getParameter(id);
        EXPECT_TRUE(std::isfinite(fresh->valueTreeState.getRawParameterValue(id)->load())) << id;
        EXPECT_EQ(parameter->getValue(), parameter->getDefaultValue()) << id;
    }
    EXPECT_EQ(fresh->valueTreeState.getParameter("threshold")->getValue(),
              processor->valueTreeState.getParameter("threshold")->getValue());
}

TEST_F(CompareStatesTest, AStateOfAnotherTypeIsIgnored)
{
    setAll(0.5f);
    const auto before = liveValues(*processor);
    const auto slots = compare.slots;
    juce::ValueTree other("SOMETHING_ELSE");
    other.appendChild(
        juce::ValueTree("PARAM").setProperty("id", "ratio", nullptr).setProperty("value", 20, nullptr),
        nullptr);
    compare.restoreState(other);
    compare.restoreState({});
    EXPECT_EQ(liveValues(*processor), before);
    EXPECT_EQ(compare.slots, slots);
}

TEST(CompareStatesMeter, TracksNothingButStillSwitchesAndSaves)
{
    auto meter = makeProcessor<MeterPlugin>();
    auto& compare = meter->compareStates;
    EXPECT_TRUE(compare.entries.empty());

    compare.switchTo(1);
    EXPECT_EQ(compare.activeSlot, 1);

    const auto tree = savedTree(*meter);
    EXPECT_EQ(tree.getType().toString(), "PARAMETERS");
    ASSERT_EQ(tree.getNumChildren(), 1);
    const auto record = tree.getChild(0);
    EXPECT_EQ(record.getType().toString(), "QUENLOW_COMPARE");
    EXPECT_EQ((int)record.getProperty("version"), 1);
    EXPECT_EQ((int)record.getProperty("active"), 1);
    EXPECT_EQ(record.getChildWithName("A").getNumChildren(), 0);
    EXPECT_EQ(record.getChildWithName("B").getNumChildren(), 0);

    auto fresh = makeProcessor<MeterPlugin>();
    restoreTree(*fresh, tree);
    EXPECT_EQ(fresh->compareStates.activeSlot, 1);
}

TEST_F(CompareStatesTest, SavedFormHasOneParamPerParameterAndTheRecordAsLastChild)
{
    const auto tree = savedTree(*processor);
    ASSERT_EQ(tree.getType().toString(), "PARAMETERS");
    ASSERT_EQ(tree.getNumChildren(), processor->getParameters().size() + 1);
    for (const auto& definition : CompressorPlugin::parameters)
        EXPECT_TRUE(tree.getChildWithProperty("id", definition.id).hasType("PARAM")) << definition.id;

    const auto record = tree.getChild(tree.getNumChildren() - 1);
    EXPECT_EQ(record.getType().toString(), "QUENLOW_COMPARE");
    EXPECT_EQ((int)record.getProperty("version"), 1);
    EXPECT_EQ(record.getChild(0).getType().toString(), "A");
    EXPECT_EQ(record.getChild(1).getType().toString(), "B");
    // The slots list the parameters in index order.
    for (size_t i = 0; i < CompressorPlugin::parameters.size(); ++i)
        EXPECT_EQ(record.getChild(0).getChild((int)i).getProperty("id").toString(),
                  juce::String(CompressorPlugin::parameters[i].id));
}

// Switches, copies, saves and restores from four threads at once. Whatever interleaving happens, every
// saved state must be self-consistent: its parameter values are its active slot's values, which is
// what a later restore relies on. Run this under ThreadSanitizer too.
TEST_F(CompareStatesTest, ConcurrentSwitchesCopiesSavesAndRestoresStayConsistent)
{
    setAll(0.2f);
    compare.switchTo(1);
    setAll(0.7f);
    const auto restorable = savedTree(*processor);

    std::atomic<bool> stop{ false };
    std::vector<std::thread> threads;
    threads.emplace_back(
        [&]
        {
            for (int i = 0; ! stop; ++i)
                compare.switchTo(i & 1);
        });
    threads.emplace_back(
        [&]
        {
            while (! stop)
                compare.copyToOther();
        });
    threads.emplace_back(
        [&]
        {
            while (! stop)
                compare.restoreState(restorable);
        });

    int inconsistent = 0;
    for (int i = 0; i < 300; ++i)
    {
        const auto tree = compare.copyStateForSave();
        const auto record = tree.getChildWithName("QUENLOW_COMPARE");
        const int active = (int)record.getProperty("active");
        const auto slot = recordSlot(tree, active == 1 ? "B" : "A");
        const auto params = savedParameterValues(*processor, tree);
        for (size_t k = 0; k < params.size(); ++k)
            if (std::abs(params[k] - slot[k]) > 1e-6f)
                ++inconsistent;
    }

    stop = true;
    for (auto& t : threads)
        t.join();

    EXPECT_EQ(inconsistent, 0);
    EXPECT_FALSE(compare.switching);
    for (const auto& slot : compare.slots)
    {
        ASSERT_EQ(slot.size(), compare.entries.size());
        for (const float v : slot)
            EXPECT_TRUE(v >= 0.0f && v <= 1.0f);
    }
}
