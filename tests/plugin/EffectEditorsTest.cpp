#include "AllKinds.h"
#include "DynamicsPluginTestSupport.h"
#include "EditorTestSupport.h"
#include "ViewTestSupport.h"
#include "effects/ui/EffectVisual.h"
#include "framework/Theme.h"

#include <utility>
#include <vector>

using namespace testing_support;
using R = juce::Rectangle<int>;

namespace
{
/** What each effect's editor is expected to carry, and settings that exercise its drawing. */
template <typename Kind>
struct Expected;

template <>
struct Expected<ReverbPlugin>
{
    static constexpr int knobs = 8;
    static constexpr const char* captionStart = "Plate";
    static std::vector<std::pair<int, float>> representative()
    {
        return { { ReverbPlugin::type, 2 },
                 { ReverbPlugin::predelay, 45 },
                 { ReverbPlugin::decay, 2.8f },
                 { ReverbPlugin::mix, 35 } };
    }
};

template <>
struct Expected<DelayPlugin>
{
    static constexpr int knobs = 10;
    static constexpr const char* captionStart = "375 ms";
    static std::vector<std::pair<int, float>> representative()
    {
        return { { DelayPlugin::time, 320 },
                 { DelayPlugin::feedback, 55 },
                 { DelayPlugin::mode, 1 },
                 { DelayPlugin::rtime, 150 },
                 { DelayPlugin::mix, 40 } };
    }
};

template <>
struct Expected<SaturationPlugin>
{
    static constexpr int knobs = 6;
    static constexpr const char* captionStart = "Tube";
    static std::vector<std::pair<int, float>> representative()
    {
        return { { SaturationPlugin::mode, 1 },
                 { SaturationPlugin::drive, 12 },
                 { SaturationPlugin::mix, 80 } };
    }
};

template <>
struct Expected<WidthPlugin>
{
    static constexpr int knobs = 6;
    static constexpr const char* captionStart = "width";
    static std::vector<std::pair<int, float>> representative()
    {
        return { { WidthPlugin::width, 150 }, { WidthPlugin::doubler, 40 }, { WidthPlugin::mono, 120 } };
    }
};

using EffectKinds = ::testing::Types<ReverbPlugin, DelayPlugin, SaturationPlugin, WidthPlugin>;
} // namespace

template <typename Kind>
class EffectEditorsTest : public ::testing::Test
{
protected:
    std::unique_ptr<VocalProcessor<Kind>> processor = makeProcessor<Kind>();
};
TYPED_TEST_SUITE(EffectEditorsTest, EffectKinds, KindNames);

TYPED_TEST(EffectEditorsTest, ShowsItsEffectCardAboveAKnobForEveryParameter)
{
    auto editor = openEditor(*this->processor);
    ASSERT_NE(editor->effectVisual, nullptr);
    const auto& view = *editor->effectVisual;
    EXPECT_TRUE(view.isVisible());
    EXPECT_EQ(view.getParentComponent(), editor.get());
    EXPECT_TRUE(view.captionText().startsWith(Expected<TypeParam>::captionStart));

    // The card lets clicks through to the editor.
    bool self = true, children = true;
    view.getInterceptsMouseClicks(self, children);
    EXPECT_FALSE(self);
    EXPECT_FALSE(children);

    EXPECT_EQ((int)editor->paramSliders.size(), Expected<TypeParam>::knobs);
    EXPECT_EQ(editor->meterVisual, nullptr);
    EXPECT_EQ(editor->dynamicsVisual, nullptr);
    EXPECT_FALSE(editor->actionButton.isVisible());
}

TYPED_TEST(EffectEditorsTest, TheCardTakesTheViewRowAtEverySize)
{
    auto editor = openEditor(*this->processor);
    const auto& view = *editor->effectVisual;

    struct Case
    {
        int width, height;
        R viewBounds, help, firstLabel;
    };
    // Under the 77 px header and its 14 px gap; the view row is 0.47 of what is left above the
    // bottom row, kept within 180..300 px; the knobs follow 7 px below it.
    const int rows = Expected<TypeParam>::knobs > 5 ? 2 : 1;
    const Case cases[] = {
        { 940, 620, R(20, 91, 900, 230), R(20, 582, 730, 38), R(24, 330, 172, 20) },
        { 760, 540, R(20, 91, 720, 193), R(20, 502, 550, 38), R(24, 293, 136, 20) },
        { 1400, 900, R(20, 91, 1360, 300), R(20, 862, 1190, 38), R(24, 400, 264, 20) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.width) + " x " + juce::String(c.height));
        editor->setSize(c.width, c.height);
        EXPECT_EQ(view.getBounds(), c.viewBounds);
        EXPECT_EQ(editor->noteLabel.getBounds(), c.help);
        EXPECT_EQ(editor->paramLabels[0]->getBounds(), c.firstLabel);
        // The grid fills the rest down to the bottom row, in one or two rows.
        const int gridTop = c.viewBounds.getBottom() + 7;
        const int rowHeight = (c.help.getY() - gridTop) / rows;
        EXPECT_EQ(editor->paramLabels.back()->getBounds().getY(), gridTop + (rows - 1) * rowHeight + 2);
    }
}

TYPED_TEST(EffectEditorsTest, RendersWithRepresentativeSettings)
{
    for (const auto& [index, value] : Expected<TypeParam>::representative())
        setPlain(*this->processor, index, value);

    auto editor = openEditor(*this->processor);
    const auto name = juce::String(TypeParam::name).removeCharacters(" ");
    const auto image = renderToFile(*editor, name + "-representative");
    ASSERT_EQ(image.getWidth(), 940);
    ASSERT_EQ(image.getHeight(), 620);
    EXPECT_GT(distinctColours(image), 20);

    // The card is there and something is drawn on it in the accent colour.
    const auto viewArea = editor->effectVisual->getBounds();
    EXPECT_TRUE(sameColour(image.getPixelAt(viewArea.getX() + 6, viewArea.getCentreY()),
                           juce::Colour(0xff101c27), 1));
    EXPECT_GT(countPixels(image, viewArea, [](juce::Colour c) { return sameColour(c, visual::accent, 10); }),
              50);
}
