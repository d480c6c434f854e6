#pragma once

#include "framework/VocalEditor.h"

/*  The editor configuration the reverb, delay, saturation and width share: the standard window
    (940 x 620, resizable from 760 x 540 to 1400 x 900), every parameter on a knob, the kind's help
    line, and an EffectVisual of the kind in the view row of the shared layout. The card ignores
    the mouse, so clicks reach the editor behind it. */
VocalEditor::Setup effectEditorSetup(PluginKind kind, const char* helpLine);
