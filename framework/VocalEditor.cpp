#include "framework/VocalEditor.h"

#include "dynamics/ui/CompressionHistoryView.h"
#include "dynamics/ui/DynamicsVisual.h"
#include "effects/ui/EffectVisual.h"
#include "eq/ui/DynamicEQControls.h"
#include "eq/ui/VocalEQDisplay.h"
#include "framework/FactoryPresets.h"
#include "meter/ui/MeterVisual.h"

#include <cstring>

namespace
{
const juce::Colour toggleOnColour{ 0xff168174 };
constexpr float rotaryStart = juce::MathConstants<float>::pi * 1.25f;
constexpr float rotaryEnd = juce::MathConstants<float>::pi * 2.75f;
constexpr int knobColumns = 5;
} // namespace

VocalEditor::VocalEditor(ProcessorShell& processor, Setup kindSetup)
    : juce::AudioProcessorEditor(processor), processorRef(processor), setup(std::move(kindSetup))
{
    setLookAndFeel(&theme);
    pluginNameLabel.setText(processor.getName(), juce::dontSendNotification);

    // Presets.
    const auto& presets = quenlow::presets::catalog(static_cast<int>(setup.kind));
    for (size_t i = 0; i < presets.size(); ++i)
        presetBox.addItem(presets[i].name, (int)i + 1);
    presetBox.setTextWhenNothingSelected(presets.empty() ? "No presets" : "Load preset...");
    presetBox.setTooltip(presets.empty() ? "The meter has no audio settings to preset"
                                         : "Choose a starting point; adjust it to the recording");
    presetBox.setEnabled(! presets.empty());
    presetBox.onChange = [this] { applyChosenPreset(); };
    addAndMakeVisible(presetBox);

    // A/B.
    const bool comparesSomething = ! processor.compareStates.entries.empty();
    slotAButton.setButtonText("A");
    slotBButton.setButtonText("B");
    copyButton.setButtonText("A > B");
    slotAButton.setTooltip("Listen to setting A");
    slotBButton.setTooltip("Listen to setting B");
    copyButton.setTooltip("Copy the current setting to the other slot");
    for (auto* button : { &slotAButton, &slotBButton, &copyButton })
    {
        button->setEnabled(comparesSomething);
        button->setColour(juce::TextButton::buttonOnColourId, toggleOnColour);
        addAndMakeVisible(*button);
    }
    slotAButton.onClick = [this]
    {
        processorRef.compareStates.switchTo(0);
        refreshCompare();
    };
    slotBButton.onClick = [this]
    {
        processorRef.compareStates.switchTo(1);
        refreshCompare();
    };
    copyButton.onClick = [this]
    {
        processorRef.compareStates.copyToOther();
        refreshCompare();
    };
    refreshCompare();

    pluginNameLabel.setFont(juce::FontOptions(21.0f, juce::Font::bold));
    addAndMakeVisible(pluginNameLabel);

    brandLabel.setText("QUENLOW  /  MIXING & MASTERING", juce::dontSendNotification);
    brandLabel.setFont(juce::FontOptions(10.0f, juce::Font::bold));
    brandLabel.setColour(juce::Label::textColourId, visual::accent);
    addAndMakeVisible(brandLabel);

    // Knob grid.
    for (auto* parameter : processor.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(parameter))
            if (! setup.getsKnob || setup.getsKnob(*ranged))
                addKnob(*ranged);

    if (setup.createViews)
        setup.createViews(*this);

    noteLabel.setText(setup.helpLine, juce::dontSendNotification);
    noteLabel.setColour(juce::Label::textColourId, visual::muted);
    noteLabel.setFont(juce::FontOptions(11.0f, juce::Font::plain));
    addAndMakeVisible(noteLabel);

    // The knobs (the editor's and those of the kind's views) made their value boxes before they
    // joined this window, from JUCE's default colours, and adding a child does not pass the theme
    // on: tell the whole tree once more, so every box is made again from the theme's colours (or a
    // knob's own, where it sets them).
    sendLookAndFeelChange();

    setSize(setup.width, setup.height);
    setResizeLimits(setup.minimumWidth, setup.minimumHeight, setup.maximumWidth, setup.maximumHeight);
    setResizable(true, true);
    startTimerHz(20);
}

void VocalEditor::addKnob(juce::RangedAudioParameter& parameter)
{
    auto label = std::make_unique<juce::Label>();
    label->setText(parameter.getName(64), juce::dontSendNotification);
    label->setJustificationType(juce::Justification::centred);
    label->setFont(juce::FontOptions(11.0f, juce::Font::bold));
    label->setColour(juce::Label::textColourId, visual::muted);
    addAndMakeVisible(*label);

    auto slider = std::make_unique<juce::Slider>(juce::Slider::RotaryHorizontalVerticalDrag,
                                                 juce::Slider::TextBoxBelow);
    slider->setRotaryParameters(rotaryStart, rotaryEnd, true);
    slider->setTextBoxStyle(juce::Slider::TextBoxBelow, false, 90, 23);
    slider->setName(parameter.getName(64));
    if (parameter.getLabel().isNotEmpty())
        slider->setTextValueSuffix(" " + parameter.getLabel());
    slider->setDoubleClickReturnValue(true, parameter.convertFrom0to1(parameter.getDefaultValue()));
    addAndMakeVisible(*slider);

    auto attachment = std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment>(
        processorRef.valueTreeState, parameter.getParameterID(), *slider);

    paramLabels.push_back(std::move(label));
    paramSliders.push_back(std::move(slider));
    attachments.push_back(std::move(attachment));
}

VocalEditor::~VocalEditor()
{
    if (setup.beforeClose)
        setup.beforeClose(*this);

    setLookAndFeel(nullptr);

    // Every attachment goes before its slider, each list from the back.
    while (! attachments.empty())
        attachments.pop_back();
    while (! paramSliders.empty())
        paramSliders.pop_back();
    while (! paramLabels.empty())
        paramLabels.pop_back();
}

void VocalEditor::applyChosenPreset()
{
    const int id = presetBox.getSelectedId();
    if (setup.presetChosen)
    {
        setup.presetChosen(*this, id);
    }
    else
    {
        const auto& presets = quenlow::presets::catalog(static_cast<int>(setup.kind));
        if (id >= 1 && id <= (int)presets.size())
            quenlow::presets::apply(processorRef.valueTreeState, presets[(size_t)id - 1]);
    }
    presetBox.setSelectedId(0, juce::dontSendNotification);
}

void VocalEditor::refreshCompare()
{
    int active = 0;
    {
        const std::lock_guard<std::mutex> lock(processorRef.compareStates.mutex);
        active = processorRef.compareStates.activeSlot;
    }
    slotAButton.setToggleState(active != 1, juce::dontSendNotification);
    slotBButton.setToggleState(active == 1, juce::dontSendNotification);
    copyButton.setButtonText(active == 1 ? "B > A" : "A > B");
}

void VocalEditor::timerCallback()
{
    if (viewInputsChanged())
        for (juce::Component* view : { static_cast<juce::Component*>(dynamicsVisual.get()),
                                       static_cast<juce::Component*>(meterVisual.get()),
                                       static_cast<juce::Component*>(effectVisual.get()) })
            if (view != nullptr)
                view->repaint();
    refreshCompare();
}

bool VocalEditor::viewInputsChanged()
{
    // The views this timer repaints draw from the parameter values, the published readings and the
    // sample rate alone; with all of them as they were at the last repaint, they would look the same.
    const auto& parameters = processorRef.getParameters();
    latestViewInputs.resize((size_t)parameters.size() + processorRef.meterReadings.size() + 1);
    size_t i = 0;
    for (auto* parameter : parameters)
        latestViewInputs[i++] = parameter != nullptr ? parameter->getValue() : 0.0f;
    for (const auto& reading : processorRef.meterReadings)
        latestViewInputs[i++] = reading.load(std::memory_order_relaxed);
    latestViewInputs[i] = (float)processorRef.getSampleRate();

    if (viewInputsKnown && latestViewInputs.size() == paintedViewInputs.size() &&
        std::memcmp(latestViewInputs.data(), paintedViewInputs.data(),
                    latestViewInputs.size() * sizeof(float)) == 0)
        return false;
    std::swap(latestViewInputs, paintedViewInputs);
    viewInputsKnown = true;
    return true;
}

void VocalEditor::paint(juce::Graphics& g)
{
    g.fillAll(visual::background);

    const auto bounds = getLocalBounds();
    g.setGradientFill(juce::ColourGradient(juce::Colour(0xff183447), 0.0f, 0.0f, juce::Colour(0xff0b101b),
                                           0.0f, 85.0f, false));
    g.fillRect(bounds.withHeight(std::min(bounds.getHeight(), 78)));

    g.setColour(juce::Colour(0xff2a414c));
    g.drawHorizontalLine(headerHeight, 0.0f, (float)getWidth());
}

void VocalEditor::resized()
{
    if (setup.layout)
        setup.layout(*this);
    else
        layoutWithViewRow();
}

juce::Rectangle<int> VocalEditor::layoutHeaderAndBottomRow()
{
    auto area = getLocalBounds().reduced(20, 0);

    auto header = area.removeFromTop(headerHeight);
    brandLabel.setBounds(header.removeFromTop(25));
    auto row = header.removeFromTop(40);
    presetBox.setBounds(row.removeFromRight(205).reduced(0, 5));
    row.removeFromRight(10);
    copyButton.setBounds(row.removeFromRight(65).reduced(2, 5));
    slotBButton.setBounds(row.removeFromRight(38).reduced(2, 5));
    slotAButton.setBounds(row.removeFromRight(38).reduced(2, 5));
    row.removeFromRight(10);
    pluginNameLabel.setBounds(row);

    area.removeFromTop(14);

    auto bottom = area.removeFromBottom(bottomRowHeight);
    noteLabel.setBounds(bottom.removeFromLeft(std::max(0, bottom.getWidth() - 170)));
    actionButton.setBounds(bottom.reduced(2, 5));
    return area;
}

int VocalEditor::viewRowHeight(int areaHeight)
{
    return std::min(300, std::min(areaHeight, std::max(180, (int)(0.47f * (float)areaHeight))));
}

void VocalEditor::layoutWithViewRow()
{
    auto area = layoutHeaderAndBottomRow();
    const auto view = area.removeFromTop(viewRowHeight(area.getHeight()));
    area.removeFromTop(7);

    if (setup.placeViews)
    {
        setup.placeViews(*this, view);
    }
    else
    {
        if (dynamicsVisual != nullptr)
            dynamicsVisual->setBounds(view);
        if (effectVisual != nullptr)
            effectVisual->setBounds(view);
    }
    layoutKnobGrid(area);
}

void VocalEditor::layoutKnobGrid(juce::Rectangle<int> area)
{
    const int n = (int)paramSliders.size();
    if (n == 0)
        return;

    const int rows = std::max(1, (n + 4) / knobColumns);
    const int columnWidth = area.getWidth() / knobColumns;
    const int rowHeight = area.getHeight() / rows;

    for (int i = 0; i < n; ++i)
    {
        const int column = i % knobColumns, row = i / knobColumns;
        auto cell = juce::Rectangle<int>(area.getX() + column * columnWidth, area.getY() + row * rowHeight,
                                         columnWidth, rowHeight)
                        .reduced(4, 2);
        paramLabels[(size_t)i]->setBounds(cell.removeFromTop(20));
        const int w = std::min(cell.getWidth(), 112), h = std::min(cell.getHeight(), 104);
        paramSliders[(size_t)i]->setBounds(cell.getX() + (cell.getWidth() - w) / 2,
                                           cell.getY() + (cell.getHeight() - h) / 2, w, h);
    }
}
