#pragma once

#include "ProcessorTestSupport.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

/*  Helpers for the tests of the equaliser's views: synthetic mouse events, a recorder of what the
    host would see of parameter changes and gestures, and a bare processor whose parameter tree
    holds only the parameters a test names (to see how the views cope with missing ones). */
namespace testing_support
{
/** A mouse event at (x, y) in the component's own coordinates, as JUCE would deliver it. */
inline juce::MouseEvent mouseAt(juce::Component& component, float x, float y, int clicks = 1)
{
    const auto now = juce::Time::getCurrentTime();
    const juce::Point<float> position(x, y);
    return juce::MouseEvent(
        juce::Desktop::getInstance().getMainMouseSource(), position, juce::ModifierKeys(),
        juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
        juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
        juce::MouseInputSource::defaultTiltY, &component, &component, now, position, now, clicks, false);
}

inline juce::MouseEvent mouseAt(juce::Component& component, juce::Point<float> p, int clicks = 1)
{
    return mouseAt(component, p.x, p.y, clicks);
}

/** A processor whose tree holds only the named float parameters (range -1000..30000, given default). */
class PartialTreeProcessor : public TreeProcessor
{
public:
    explicit PartialTreeProcessor(const std::vector<std::pair<const char*, float>>& parameters)
        : TreeProcessor(layoutOf(parameters))
    {
    }

    static juce::AudioProcessorValueTreeState::ParameterLayout
    layoutOf(const std::vector<std::pair<const char*, float>>& parameters)
    {
        juce::AudioProcessorValueTreeState::ParameterLayout layout;
        for (const auto& [id, value] : parameters)
            layout.add(std::make_unique<juce::AudioParameterFloat>(
                juce::ParameterID(id, 1), id, juce::NormalisableRange<float>(-1000.0f, 30000.0f, 0.0f),
                value));
        return layout;
    }
};
} // namespace testing_support
