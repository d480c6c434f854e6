#include "eq/ui/DynamicEQControls.h"
#include "AllKinds.h"
#include "DynamicsPluginTestSupport.h"
#include "EditorTestSupport.h"
#include "EqualiserViewTestSupport.h"
#include "ViewTestSupport.h"

#include <limits>

using namespace testing_support;
using P = EqualiserPlugin;
using R = juce::Rectangle<int>;

namespace
{
const juce::Colour barColour{ 0xffffb36d };
const juce::Colour onColour{ 0xff168174 };

class DynamicEQControlsTest : public ::testing::Test
{
protected:
    DynamicEQControlsTest() { strip.setSize(1080, 145); } // its size in the editor's default window

    int shownPanel() const
    {
        int shown = -1;
        for (int i = 0; i < 3; ++i)
            if (strip.bands[(size_t)i]->isVisible())
            {
                EXPECT_EQ(shown, -1) << "two panels shown";
                shown = i;
            }
        return shown;
    }

    std::unique_ptr<VocalProcessor<P>> processor = makeProcessor<P>();
    DynamicEQControls strip{ processor->valueTreeState, processor->kind.dynamicGainReduction };
};

int pixelsOf(const juce::Image& image, R area, juce::Colour colour)
{
    return countPixels(image, area, [colour](juce::Colour c) { return sameColour(c, colour, 4); });
}
} // namespace

TEST_F(DynamicEQControlsTest, StartsOnBellOneWithEveryControlBound)
{
    EXPECT_EQ(strip.getSelectedBand(), 0);
    EXPECT_EQ(shownPanel(), 0);
    EXPECT_TRUE(strip.bandButtons[0].getToggleState());
    EXPECT_FALSE(strip.bandButtons[1].getToggleState());
    EXPECT_FALSE(strip.bandButtons[2].getToggleState());
    EXPECT_EQ(strip.keyButton.getButtonText(), "KEY: INPUT");
    EXPECT_TRUE(strip.isTimerRunning());
    EXPECT_EQ(strip.getTimerInterval(), 50);

    for (int n = 1; n <= 3; ++n)
    {
        auto& button = strip.bandButtons[(size_t)n - 1];
        EXPECT_EQ(button.getButtonText(), "B" + juce::String(n));
        EXPECT_EQ(button.getName(), "Select dynamic EQ band " + juce::String(n));
        EXPECT_EQ(button.getTooltip(), "Adjust dynamic EQ for bell band " + juce::String(n));
        EXPECT_EQ(button.findColour(juce::TextButton::buttonOnColourId), onColour);

        const auto& panel = *strip.bands[(size_t)n - 1];
        EXPECT_EQ(panel.enableButton.getButtonText(), "DYNAMIC OFF");
        EXPECT_EQ(panel.enableButton.getName(), "Dynamic EQ band " + juce::String(n) + " on or off");
        EXPECT_NE(panel.enableAttachment, nullptr);
        EXPECT_TRUE(panel.enableButton.isEnabled());
        const char* captions[] = { "THRESHOLD", "RATIO", "RANGE", "ATTACK", "RELEASE" };
        const char* suffixes[] = { " dBFS", " :1", " dB", " ms", " ms" };
        for (int i = 0; i < 5; ++i)
        {
            EXPECT_EQ(panel.labels[(size_t)i].getText(), captions[i]);
            const auto& knob = panel.knobs[(size_t)i];
            EXPECT_EQ(knob.getName(), "Dynamic band " + juce::String(n) + " " + captions[i]);
            EXPECT_EQ(knob.getTextValueSuffix(), suffixes[i]);
            EXPECT_TRUE(knob.isEnabled());
            EXPECT_NE(panel.knobAttachments[(size_t)i], nullptr);
        }
        EXPECT_DOUBLE_EQ(panel.knobs[0].getDoubleClickReturnValue(), -24.0);
        EXPECT_DOUBLE_EQ(panel.knobs[0].getValue(), -24.0);
    }
    EXPECT_EQ(strip.bands[1]->knobs[4].getTooltip(), "How quickly the reduction recovers");
}

TEST_F(DynamicEQControlsTest, WorkedGeometryAtTheDefaultWindow)
{
    EXPECT_EQ(strip.bandButtons[0].getBounds(), R(16, 34, 44, 22));
    EXPECT_EQ(strip.bandButtons[1].getBounds(), R(64, 34, 44, 22));
    EXPECT_EQ(strip.bandButtons[2].getBounds(), R(112, 34, 44, 22));
    EXPECT_EQ(strip.keyButton.getBounds(), R(916, 34, 150, 22));
    EXPECT_EQ(strip.getMeterArea(), R(901, 58, 165, 80));
    for (const auto& panel : strip.bands)
    {
        EXPECT_EQ(panel->getBounds(), R(14, 32, 879, 106));
        EXPECT_EQ(panel->enableButton.getBounds(), R(150, 2, 108, 22));
        for (int i = 0; i < 5; ++i)
        {
            EXPECT_EQ(panel->labels[(size_t)i].getBounds(), R(3 + 175 * i, 28, 169, 16));
            EXPECT_EQ(panel->knobs[(size_t)i].getBounds(), R(42 + 175 * i, 44, 90, 62));
        }
    }
    // The selector buttons lie in front of the panels, so they take their clicks whichever bell shows.
    strip.setVisible(true);
    for (const auto& button : strip.bandButtons)
        EXPECT_EQ(strip.getComponentAt(button.getBounds().getCentre()), &button);
}

TEST_F(DynamicEQControlsTest, MeterColumnFollowsTheStripWidth)
{
    struct Case
    {
        int width, meter;
    };
    for (const auto& c : { Case{ 600, 105 }, Case{ 900, 145 }, Case{ 1200, 165 }, Case{ 100, 72 } })
    {
        strip.setSize(c.width, 145);
        EXPECT_EQ(strip.getMeterArea().getWidth(), c.meter) << c.width;
        EXPECT_EQ(strip.getMeterArea().getRight(), c.width - 14);
    }
}

TEST_F(DynamicEQControlsTest, EverySelectorShowsItsBellFromEveryBell)
{
    for (int from = 0; from < 3; ++from)
        for (int to = 0; to < 3; ++to)
        {
            strip.selectBand(from);
            strip.bandButtons[(size_t)to].triggerClick();
            dispatchPendingMessages();
            EXPECT_EQ(strip.getSelectedBand(), to);
            EXPECT_EQ(shownPanel(), to);
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(strip.bandButtons[(size_t)k].getToggleState(), k == to);
        }

    strip.selectBand(-4);
    EXPECT_EQ(shownPanel(), 0);
    strip.selectBand(7);
    EXPECT_EQ(shownPanel(), 2);
    EXPECT_TRUE(strip.bandButtons[2].getToggleState());
}

TEST_F(DynamicEQControlsTest, CaptionsFollowTheSwitchesWhereverTheyChange)
{
    auto& panel = *strip.bands[1];
    panel.enableButton.triggerClick();
    dispatchPendingMessages();
    EXPECT_EQ(processor->valueTreeState.getRawParameterValue("d2on")->load(), 1.0f);
    EXPECT_EQ(panel.enableButton.getButtonText(), "DYNAMIC ON");

    // From the host: the attachment follows, and the captions at the latest at the next tick.
    setPlain(*processor, P::d3on, 1.0f);
    setPlain(*processor, P::key, 1.0f);
    waitUntil([&] { return strip.keyButton.getButtonText() == "KEY: SIDECHAIN"; });
    EXPECT_EQ(strip.bands[2]->enableButton.getButtonText(), "DYNAMIC ON");
    EXPECT_EQ(strip.keyButton.getButtonText(), "KEY: SIDECHAIN");
    EXPECT_EQ(strip.descriptionText(),
              "Reduce a band while the SIDECHAIN's level in it exceeds the threshold");

    strip.keyButton.triggerClick();
    dispatchPendingMessages();
    EXPECT_EQ(processor->valueTreeState.getRawParameterValue("key")->load(), 0.0f);
    EXPECT_EQ(strip.keyButton.getButtonText(), "KEY: INPUT");
    EXPECT_EQ(strip.descriptionText(), "Reduce a frequency band only when its level exceeds the threshold");

    // A strip opened while the key is on starts with the sidechain caption.
    setPlain(*processor, P::key, 1.0f);
    DynamicEQControls other(processor->valueTreeState, processor->kind.dynamicGainReduction);
    EXPECT_EQ(other.keyButton.getButtonText(), "KEY: SIDECHAIN");
    EXPECT_EQ(other.bands[2]->enableButton.getButtonText(), "DYNAMIC ON");
}

TEST_F(DynamicEQControlsTest, MeterShowsTheSelectedBellsReductionWithinZeroTo18Db)
{
    auto& reductions = processor->kind.dynamicGainReduction;
    struct Case
    {
        float published, shown;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    for (const auto& c : { Case{ 3.5f, 3.5f }, Case{ 25.0f, 18.0f }, Case{ nan, 0.0f }, Case{ inf, 0.0f },
                           Case{ -2.0f, 0.0f } })
    {
        reductions[1] = c.published;
        strip.selectBand(1);
        EXPECT_EQ(strip.shownReduction(), c.shown) << c.published;
        strip.selectBand(0);
        EXPECT_EQ(strip.shownReduction(), 0.0f);
    }

    // The bar's track is (909, 108, 149, 9): full at 18 dB and beyond, empty for a non-finite reading.
    strip.selectBand(1);
    const R track(909, 108, 149, 9);
    reductions[1] = 25.0f;
    auto image = renderView(strip, 1080, 145);
    EXPECT_GT(pixelsOf(image, track.withTrimmedLeft(5).withTrimmedRight(5), barColour), 130 * 7);
    reductions[1] = nan;
    image = renderView(strip, 1080, 145);
    EXPECT_EQ(pixelsOf(image, track, barColour), 0);
    reductions[1] = 9.0f;
    image = renderView(strip, 1080, 145);
    EXPECT_GT(pixelsOf(image, R(912, 110, 65, 5), barColour), 60 * 5);
    EXPECT_EQ(pixelsOf(image, R(990, 108, 60, 9), barColour), 0);
}

TEST_F(DynamicEQControlsTest, AMeterAreaUnder55By40DrawsNoMeter)
{
    processor->kind.dynamicGainReduction[0] = 12.0f;
    const auto drawn = renderView(strip, 600, 105); // meter area 105 x 40
    ASSERT_EQ(strip.getMeterArea().getHeight(), 40);
    EXPECT_GT(pixelsOf(drawn, strip.getMeterArea(), visual::text), 0);

    const auto none = renderView(strip, 600, 104); // 105 x 39
    const auto meter = strip.getMeterArea();
    ASSERT_EQ(meter.getHeight(), 39);
    EXPECT_EQ(pixelsOf(none, meter, barColour), 0);
    EXPECT_EQ(pixelsOf(none, meter, visual::text), 0); // no caption or value either
}

TEST(DynamicEQControlsMissing, MissingParametersLeaveTheirControlsDisabled)
{
    PartialTreeProcessor partial({ { "d1on", 0.0f }, { "d1th", -30.0f }, { "d2ratio", 3.0f } });
    std::array<std::atomic<float>, 3> reductions{ { 0.0f, 0.0f, 0.0f } };
    DynamicEQControls strip(partial.state, reductions);

    EXPECT_TRUE(strip.bands[0]->enableButton.isEnabled());
    EXPECT_FALSE(strip.bands[1]->enableButton.isEnabled());
    EXPECT_EQ(strip.bands[1]->enableAttachment, nullptr);
    EXPECT_TRUE(strip.bands[0]->knobs[0].isEnabled());
    EXPECT_DOUBLE_EQ(strip.bands[0]->knobs[0].getValue(), -30.0);
    EXPECT_FALSE(strip.bands[0]->knobs[1].isEnabled());
    EXPECT_EQ(strip.bands[0]->knobAttachments[1], nullptr);
    EXPECT_TRUE(strip.bands[1]->knobs[1].isEnabled());
    EXPECT_FALSE(strip.keyButton.isEnabled());
    EXPECT_EQ(strip.keyButton.getButtonText(), "KEY: INPUT");
    for (const auto& panel : strip.bands)
        for (const auto& knob : panel->knobs)
            EXPECT_TRUE(knob.isVisible());
}
