#include "effects/ui/EffectEditorSetup.h"

#include "effects/ui/EffectVisual.h"

VocalEditor::Setup effectEditorSetup(PluginKind kind, const char* helpLine)
{
    VocalEditor::Setup setup(kind, 940, 620, 760, 540, 1400, 900, helpLine);
    setup.createViews = [kind](VocalEditor& editor)
    {
        editor.effectVisual =
            std::make_unique<EffectVisual>(editor.processorRef.valueTreeState, static_cast<int>(kind));
        editor.effectVisual->setInterceptsMouseClicks(false, false);
        editor.addAndMakeVisible(*editor.effectVisual);
    };
    return setup;
}
