#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class MeterVisual : public juce::Component
{
};
