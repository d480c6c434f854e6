// The equaliser's editor: response display and dynamic-band strip above a knob grid of eight columns,
// the band-solo strip beside the help line, a preset handler that shows the bell a preset switches on,
// and band solo switched off before anything else when the window closes.

#include "eq/EqualiserPlugin.h"
#include "eq/ui/DynamicEQControls.h"
#include "eq/ui/VocalEQDisplay.h"
#include "framework/FactoryPresets.h"
#include "framework/JuceCompat.h"

#include <algorithm>

namespace
{
using Equaliser = VocalProcessor<EqualiserPlugin>;

Equaliser& equaliserOf(VocalEditor& editor)
{
    return static_cast<Equaliser&>(editor.processorRef);
}

struct SoloButtonEntry
{
    const char* caption;
    const char* description; // tooltip, component name and accessibility title
    int width;
};
const SoloButtonEntry soloButtonTable[6] = {
    { "OFF", "Return to the full EQ", 40 }, { "LOW", "Audition low shelf range", 52 },
    { "B1", "Audition bell band 1", 40 },   { "B2", "Audition bell band 2", 40 },
    { "B3", "Audition bell band 3", 40 },   { "HIGH", "Audition high shelf range", 52 },
};

constexpr int soloStripWidth = 335;
constexpr int soloCaptionWidth = 65;
constexpr int knobColumns = 8;
constexpr int dynamicStripHeight = 145;

void selectSolo(VocalEditor& editor, int band)
{
    equaliserOf(editor).kind.soloBand.store(band);
    for (int k = 0; k < (int)editor.soloButtons.size(); ++k)
        editor.soloButtons[(size_t)k].setToggleState(k == band, juce::dontSendNotification);
}

void createViews(VocalEditor& editor)
{
    auto& processor = equaliserOf(editor);
    auto& state = processor.valueTreeState;

    editor.eqDisplay = std::make_unique<VocalEQDisplay>(state, processor, processor.kind.spectrumCollector,
                                                        processor.kind.dynamicGainReduction);
    editor.addAndMakeVisible(*editor.eqDisplay);

    editor.dynamicControls = std::make_unique<DynamicEQControls>(state, processor.kind.dynamicGainReduction);
    editor.addAndMakeVisible(*editor.dynamicControls);

    editor.eqDisplay->onBandSelected = [&editor](int band)
    {
        if (editor.dynamicControls != nullptr)
            editor.dynamicControls->selectBand(band);
    };

    editor.soloLabel.setText("BAND SOLO", juce::dontSendNotification);
    editor.soloLabel.setColour(juce::Label::textColourId, visual::muted);
    editor.soloLabel.setFont(juce::FontOptions(10.0f, juce::Font::bold));
    editor.addAndMakeVisible(editor.soloLabel);

    for (int i = 0; i < (int)editor.soloButtons.size(); ++i)
    {
        auto& button = editor.soloButtons[(size_t)i];
        const auto& entry = soloButtonTable[i];
        button.setButtonText(entry.caption);
        button.setTooltip(entry.description);
        button.setName(entry.description);
        button.setTitle(entry.description);
        button.setColour(juce::TextButton::buttonOnColourId, juce::Colour(0xff168174));
        button.onClick = [&editor, i] { selectSolo(editor, i); };
        button.setToggleState(i == 0, juce::dontSendNotification);
        editor.addAndMakeVisible(button);
    }
}

void presetChosen(VocalEditor& editor, int id)
{
    auto& state = editor.processorRef.valueTreeState;
    const auto& presets = quenlow::presets::catalog(static_cast<int>(EqualiserPlugin::pluginKind));
    if (id < 1 || id > (int)presets.size() || ! quenlow::presets::apply(state, presets[(size_t)id - 1]) ||
        editor.dynamicControls == nullptr)
        return;

    // Show the first bell the preset switched on; with none on, the strip keeps its selection.
    static const char* const switches[] = { "d1on", "d2on", "d3on" };
    for (int k = 0; k < 3; ++k)
    {
        const auto* on = state.getRawParameterValue(switches[k]);
        if (on != nullptr && on->load() > 0.5f)
        {
            editor.dynamicControls->selectBand(k);
            return;
        }
    }
}

void layout(VocalEditor& editor)
{
    auto area = editor.getLocalBounds().reduced(20, 0);
    const int width = area.getWidth();

    auto header = area.removeFromTop(VocalEditor::headerHeight);
    editor.brandLabel.setBounds(header.removeFromTop(25));
    auto row = header.removeFromTop(40);
    editor.presetBox.setBounds(row.removeFromRight(205).reduced(0, 5));
    row.removeFromRight(10);
    editor.copyButton.setBounds(row.removeFromRight(65).reduced(2, 5));
    editor.slotBButton.setBounds(row.removeFromRight(38).reduced(2, 5));
    editor.slotAButton.setBounds(row.removeFromRight(38).reduced(2, 5));
    row.removeFromRight(10);
    editor.pluginNameLabel.setBounds(row);

    area.removeFromTop(14);

    auto bottom = area.removeFromBottom(VocalEditor::bottomRowHeight);
    auto solo = bottom.removeFromRight(soloStripWidth);
    editor.noteLabel.setBounds(bottom);
    editor.soloLabel.setBounds(solo.removeFromLeft(soloCaptionWidth));
    for (int i = 0; i < (int)editor.soloButtons.size(); ++i)
        editor.soloButtons[(size_t)i].setBounds(solo.removeFromLeft(soloButtonTable[i].width).reduced(2, 5));

    const int rest = area.getHeight();
    const int displayHeight = std::min({ 260, rest, std::max(180, (int)(0.38f * (float)rest)) });
    const auto display = area.removeFromTop(displayHeight);
    if (editor.eqDisplay != nullptr)
        editor.eqDisplay->setBounds(display);

    area.removeFromTop(7);
    const auto strip = area.removeFromTop(dynamicStripHeight);
    if (editor.dynamicControls != nullptr)
        editor.dynamicControls->setBounds(strip);
    area.removeFromTop(5);

    const int n = (int)editor.paramSliders.size();
    if (n == 0)
        return;
    const int rows = std::max(1, (n + knobColumns - 1) / knobColumns);
    const int rowHeight = area.getHeight() / rows;
    const int columnWidth = width / knobColumns;
    for (int i = 0; i < n; ++i)
    {
        const int column = i % knobColumns, gridRow = i / knobColumns;
        auto cell = juce::Rectangle<int>(area.getX() + column * columnWidth,
                                         area.getY() + gridRow * rowHeight, columnWidth, rowHeight)
                        .reduced(4, 2);
        editor.paramLabels[(size_t)i]->setBounds(cell.removeFromTop(20));
        const int w = std::min(cell.getWidth(), 112), h = std::min(cell.getHeight(), 104);
        editor.paramSliders[(size_t)i]->setBounds(cell.getX() + (cell.getWidth() - w) / 2,
                                                  cell.getY() + (cell.getHeight() - h) / 2, w, h);
    }
}
} // namespace

VocalEditor::Setup EqualiserPlugin::editorSetup()
{
    VocalEditor::Setup setup(
        pluginKind, 1120, 760, 900, 680, 1500, 1100,
        "Solo auditions the selected input frequency region. It turns off when this window closes.");

    // The dynamic-band settings and the detector key have controls of their own in the dynamic strip.
    setup.getsKnob = [](const juce::RangedAudioParameter& parameter)
    {
        const auto& id = parameter.paramID;
        return ! (id.startsWith("d1") || id.startsWith("d2") || id.startsWith("d3") || id == "key");
    };
    setup.createViews = createViews;
    setup.layout = layout;
    setup.presetChosen = presetChosen;
    // The audio thread leaves solo at its next block, before the display and strip are taken down.
    setup.beforeClose = [](VocalEditor& editor) { equaliserOf(editor).kind.soloBand.store(0); };
    return setup;
}
