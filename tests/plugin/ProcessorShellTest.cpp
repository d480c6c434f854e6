#include "AllKinds.h"
#include "ProcessorTestSupport.h"
#include "support/AllocationCounter.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <limits>

using namespace testing_support;

namespace
{
/** Runs `process` with the calling thread's heap calls and locks counted, and expects none. */
template <typename Process>
void expectNoHeapCallsOrLocks(Process&& process)
{
    ScopedAllocationCounter counter;
    process();
    EXPECT_EQ(counter.allocations(), 0u);
    EXPECT_EQ(counter.locks(), 0u);
}
} // namespace

template <typename Kind>
class ProcessorShellTest : public ::testing::Test
{
protected:
    std::unique_ptr<VocalProcessor<Kind>> processor = makeProcessor<Kind>();
};

TYPED_TEST_SUITE(ProcessorShellTest, AllKinds, KindNames);

TYPED_TEST(ProcessorShellTest, AnswersAsTheFamilyShellDoes)
{
    auto& p = *this->processor;
    EXPECT_EQ(p.getName(), juce::String(TypeParam::name));
    EXPECT_FALSE(p.acceptsMidi());
    EXPECT_FALSE(p.producesMidi());
    EXPECT_FALSE(p.isMidiEffect());
    EXPECT_TRUE(p.hasEditor());
    EXPECT_FALSE(p.supportsDoublePrecisionProcessing());
    EXPECT_EQ(p.getBypassParameter(), nullptr);
    EXPECT_EQ(p.getNumPrograms(), 1);
    EXPECT_EQ(p.getCurrentProgram(), 0);
    EXPECT_EQ(p.getProgramName(0), "Default");
    EXPECT_EQ(p.getProgramName(1), "");
    EXPECT_EQ(p.getProgramName(-1), "");
    for (const auto& reading : p.meterReadings)
        EXPECT_EQ(reading.load(), -200.0f);
}

TYPED_TEST(ProcessorShellTest, DeclaresItsParameterTableInIndexOrder)
{
    auto& p = *this->processor;
    const auto& table = TypeParam::parameters;
    const auto& parameters = p.getParameters();

    ASSERT_EQ((size_t)parameters.size(), table.size());
    ASSERT_EQ(p.rawParameterValues.size(), table.size());
    EXPECT_EQ(p.compareStates.entries.size(), table.size());

    for (size_t i = 0; i < table.size(); ++i)
    {
        const auto& definition = table[i];
        auto* parameter = dynamic_cast<juce::RangedAudioParameter*>(parameters[(int)i]);
        ASSERT_NE(parameter, nullptr);
        SCOPED_TRACE(definition.id);
        EXPECT_EQ(parameter->getParameterID(), definition.id);
        EXPECT_EQ(parameter->getName(100), definition.name);
        EXPECT_EQ(parameter->getVersionHint(), 1);
        EXPECT_EQ(p.rawParameterValues[i], p.valueTreeState.getRawParameterValue(definition.id));
        EXPECT_EQ(p.compareStates.entries[i].paramID, definition.id);

        if (definition.type == ParameterDefinition::Type::choice)
        {
            auto* c = dynamic_cast<juce::AudioParameterChoice*>(parameter);
            ASSERT_NE(c, nullptr);
            ASSERT_EQ(c->choices.size(), definition.numChoices());
            for (int k = 0; k < definition.numChoices(); ++k)
                EXPECT_EQ(c->choices[k], definition.choices[(size_t)k]);
            EXPECT_EQ(c->getIndex(), (int)definition.defaultValue);
            EXPECT_EQ(p.rawParameterValues[i]->load(), definition.defaultValue);
            EXPECT_EQ(parameter->getLabel(), "");
        }
        else
        {
            const auto& range = parameter->getNormalisableRange();
            EXPECT_EQ(range.start, definition.minimum);
            EXPECT_EQ(range.end, definition.maximum);
            EXPECT_EQ(range.interval, definition.interval);
            EXPECT_FALSE(range.symmetricSkew);
            EXPECT_EQ(parameter->getLabel(), definition.label);
            EXPECT_FLOAT_EQ(p.rawParameterValues[i]->load(), definition.defaultValue);
            if (definition.type == ParameterDefinition::Type::skewed)
                EXPECT_EQ(range.skew, definition.skew);
        }
    }
}

TYPED_TEST(ProcessorShellTest, AcceptsMonoAndStereoWithEqualInputAndOutput)
{
    auto& p = *this->processor;
    using Set = juce::AudioChannelSet;

    struct Case
    {
        Set in, out;
        bool accepted;
    };
    const Case mains[] = { { Set::mono(), Set::mono(), true },
                           { Set::stereo(), Set::stereo(), true },
                           { Set::mono(), Set::stereo(), false },
                           { Set::stereo(), Set::mono(), false },
                           { Set::create5point1(), Set::create5point1(), false },
                           { Set::disabled(), Set::disabled(), false } };

    const bool sidechained = TypeParam::hasSidechain;
    EXPECT_EQ(p.getBusCount(true), sidechained ? 2 : 1);
    EXPECT_EQ(p.getBusCount(false), 1);
    EXPECT_EQ(p.getBus(true, 0)->getName(), "Input");
    EXPECT_EQ(p.getBus(false, 0)->getName(), "Output");
    if (sidechained)
    {
        EXPECT_EQ(p.getBus(true, 1)->getName(), "Sidechain");
        EXPECT_FALSE(p.getBus(true, 1)->isEnabled());
    }

    for (const auto& main : mains)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(main.in);
        layout.outputBuses.add(main.out);
        const auto& shell = static_cast<const ProcessorShell&>(p);
        EXPECT_EQ(shell.isBusesLayoutSupported(layout), main.accepted)
            << main.in.getDescription() << " -> " << main.out.getDescription();
        if (! sidechained)
            continue;

        for (const auto& [key, keyAccepted] :
             { std::pair{ Set::disabled(), true }, std::pair{ Set::mono(), true },
               std::pair{ Set::stereo(), true }, std::pair{ Set::createLCR(), false } })
        {
            auto withKey = layout;
            withKey.inputBuses.add(key);
            EXPECT_EQ(shell.isBusesLayoutSupported(withKey), main.accepted && keyAccepted)
                << "sidechain " << key.getDescription();
        }
    }
}

TYPED_TEST(ProcessorShellTest, ProcessesAnyRateAndBlockSizeWithoutAllocatingOrLocking)
{
    auto& p = *this->processor;
    juce::MidiBuffer midi;

    for (const int channels : { 1, 2 })
    {
        ASSERT_TRUE(setMainLayout(p, channels));
        for (const double rate : { 44100.0, 48000.0, 96000.0, 192000.0 })
        {
            p.prepareToPlay(rate, 20000);
            long long clock = 0;
            for (const int blockSize : { 0, 1, 7, 64, 512, 4096, 20000 })
            {
                SCOPED_TRACE(juce::String(channels) + " ch, " + juce::String(rate) + " Hz, block " +
                             juce::String(blockSize));
                juce::AudioBuffer<float> buffer(channels, blockSize), input;
                fillProgramme(buffer, rate, clock);
                input.makeCopyOf(buffer);

                expectNoHeapCallsOrLocks([&] { p.processBlock(buffer, midi); });
                EXPECT_TRUE(finiteAndNormal(buffer));
                if (passesAudioUnchanged<TypeParam>())
                    EXPECT_TRUE(identical(buffer, input));

                fillProgramme(buffer, rate, clock);
                expectNoHeapCallsOrLocks([&] { p.processBlockBypassed(buffer, midi); });
                EXPECT_TRUE(finiteAndNormal(buffer));
            }
        }
    }
}

TYPED_TEST(ProcessorShellTest, PreparesAtAnyHostRateWithinTheMemoryOf768kHzAndProcessesSafely)
{
    // A host can pass any double as its rate: 4.8e7 is 48 kHz given in millihertz. The VST3 set-up
    // refuses rates the kinds are not made for, but a processor prepared directly still gets them. A
    // fresh instance then sets up in no more memory than at 768 kHz, the highest rate the kinds are
    // made for (a rate left unbounded asks for hundreds of megabytes, or fails), and its blocks stay
    // finite and free of heap calls and locks.
    struct Preparation
    {
        std::unique_ptr<VocalProcessor<TypeParam>> processor;
        std::size_t bytes;
    };
    const auto prepareFresh = [](double rate)
    {
        auto p = makeProcessor<TypeParam>();
        EXPECT_TRUE(setMainLayout(*p, 2));
        ScopedAllocationCounter counter;
        p->prepareToPlay(rate, 512);
        const std::size_t bytes = counter.bytes();
        return Preparation{ std::move(p), bytes };
    };

    const auto highest = prepareFresh(768000.0);
    EXPECT_LE(highest.bytes, std::size_t{ 64 } << 20);

    constexpr double inf = std::numeric_limits<double>::infinity();
    for (const double rate : { 1.0e8, 4.8e7, 1.0e10, 1.0e300, inf, std::nan(""), 0.0, -48000.0 })
    {
        SCOPED_TRACE(rate);
        const auto prepared = prepareFresh(rate);
        EXPECT_LE(prepared.bytes, highest.bytes);

        juce::MidiBuffer midi;
        long long clock = 0;
        for (int block = 0; block < 4; ++block)
        {
            juce::AudioBuffer<float> buffer(2, 512);
            fillProgramme(buffer, 48000.0, clock);
            expectNoHeapCallsOrLocks([&] { prepared.processor->processBlock(buffer, midi); });
            EXPECT_TRUE(finiteAndNormal(buffer)) << "block " << block;
        }
    }
}

TYPED_TEST(ProcessorShellTest, StateRoundTripRestoresParametersSlotsAndActiveSlot)
{
    auto& p = *this->processor;
    const int n = p.getParameters().size();

    juce::Random random(42);
    for (int i = 0; i < n; ++i)
        setNormalised(p, i, random.nextFloat());
    p.compareStates.switchTo(1);
    for (int i = 0; i < n; ++i)
        setNormalised(p, i, random.nextFloat());

    juce::MemoryBlock saved;
    p.getStateInformation(saved);
    ASSERT_GT(saved.getSize(), 8u);
    EXPECT_EQ(std::memcmp(saved.getData(), "VC2!", 4), 0);

    auto restored = makeProcessor<TypeParam>();
    restored->setStateInformation(saved.getData(), (int)saved.getSize());
    EXPECT_TRUE(restored->wasLastStateTaken());

    for (int i = 0; i < n; ++i)
        EXPECT_EQ(restored->getParameters()[i]->getValue(), p.getParameters()[i]->getValue()) << i;
    EXPECT_EQ(restored->compareStates.activeSlot, p.compareStates.activeSlot);
    EXPECT_EQ(restored->compareStates.slots, p.compareStates.slots);

    // Saving again gives the same bytes: nothing drifts through a round trip.
    juce::MemoryBlock savedAgain;
    restored->getStateInformation(savedAgain);
    EXPECT_EQ(savedAgain, saved);
}

TYPED_TEST(ProcessorShellTest, DamagedStatesChangeNothing)
{
    auto& p = *this->processor;
    const int n = p.getParameters().size();
    for (int i = 0; i < n; ++i)
        setNormalised(p, i, 0.3f);

    juce::MemoryBlock good;
    p.getStateInformation(good);

    const auto snapshot = [&p]
    {
        std::vector<float> values;
        for (auto* parameter : p.getParameters())
            values.push_back(parameter->getValue());
        return values;
    };
    const auto before = snapshot();

    // Each is refused, and says so: the VST3 wrapper passes that on to the host.
    int taken = 0;
    juce::Random random(7);
    for (int trial = 0; trial < 200; ++trial)
    {
        juce::MemoryBlock junk((size_t)random.nextInt(600));
        random.fillBitsRandomly(junk.getData(), junk.getSize());
        p.setStateInformation(junk.getData(), (int)junk.getSize());
        taken += p.wasLastStateTaken() ? 1 : 0;
    }
    for (size_t length = 0; length + 1 < good.getSize(); length += 3)
    {
        p.setStateInformation(good.getData(), (int)length); // every prefix is cut short
        taken += p.wasLastStateTaken() ? 1 : 0;
    }

    const char* wrongRoot = "<OTHER><PARAM id=\"x\" value=\"1\"/></OTHER>";
    juce::MemoryBlock wrong;
    juce::AudioProcessor::copyXmlToBinary(*juce::parseXML(wrongRoot), wrong);
    p.setStateInformation(wrong.getData(), (int)wrong.getSize());
    taken += p.wasLastStateTaken() ? 1 : 0;

    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(taken, 0);

    p.setStateInformation(good.getData(), (int)good.getSize());
    EXPECT_TRUE(p.wasLastStateTaken());
}

TYPED_TEST(ProcessorShellTest, StateEndingInACutOffCharacterIsRefusedWithoutReadingPastIt)
{
    auto& p = *this->processor;
    juce::MemoryBlock good;
    p.getStateInformation(good);

    // The saved XML with the first two bytes of a three-byte character appended, placed so that its
    // last byte is the last one before a page that cannot be read.
    juce::String text(juce::CharPointer_UTF8(static_cast<const char*>(good.getData()) + 8));
    const std::string bytes = text.toStdString() + "\xE2\x82";
    const auto pageSize = (std::size_t)sysconf(_SC_PAGESIZE);
    const auto blobSize = 8 + bytes.size();
    const auto mappedSize = ((blobSize + pageSize - 1) / pageSize + 1) * pageSize;
    auto* mapped = static_cast<char*>(
        mmap(nullptr, mappedSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(mapped, MAP_FAILED);
    char* guard = mapped + mappedSize - pageSize;
    ASSERT_EQ(mprotect(guard, pageSize, PROT_NONE), 0);

    char* blob = guard - blobSize;
    std::memcpy(blob, good.getData(), 4);
    const auto length = (std::uint32_t)bytes.size();
    std::memcpy(blob + 4, &length, 4);
    std::memcpy(blob + 8, bytes.data(), bytes.size());

    for (auto* parameter : p.getParameters())
        parameter->setValueNotifyingHost(0.5f * parameter->getDefaultValue());
    const auto before = p.compareStates.captureLive();
    p.setStateInformation(blob, (int)blobSize); // refused: the text is not valid UTF-8
    EXPECT_EQ(p.compareStates.captureLive(), before);

    munmap(mapped, mappedSize);
}
