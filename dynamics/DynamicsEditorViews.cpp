#include "dynamics/DynamicsEditorViews.h"

#include "dynamics/ui/DynamicsVisual.h"

void addDynamicsVisual(VocalEditor& editor, PluginKind kind)
{
    auto& processor = editor.processorRef;
    std::function<double()> sampleRate = [&processor] { return processor.getSampleRate(); };

    editor.dynamicsVisual =
        std::make_unique<DynamicsVisual>(processor.valueTreeState, static_cast<int>(kind),
                                         &processor.meterReadings[0], std::move(sampleRate), visual::accent);
    editor.dynamicsVisual->setInterceptsMouseClicks(false, false);
    editor.addAndMakeVisible(*editor.dynamicsVisual);
}
