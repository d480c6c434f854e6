#pragma once

#include "framework/PluginKind.h"
#include "framework/VocalEditor.h"

/** Step 9 of a dynamics kind's editor: its DynamicsVisual over the processor's parameters and
    published gain reduction, drawn in the accent colour, transparent to the mouse, added and
    shown. The view asks the processor for its current sample rate whenever it draws. */
void addDynamicsVisual(VocalEditor& editor, PluginKind kind);
