#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class DynamicEQControls : public juce::Component
{
};
