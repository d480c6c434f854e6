#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class CompressionHistoryView : public juce::Component
{
};
