// The unit every deliverable compiles: it brings the framework and the deliverable's kind together.

#include "plugins/PluginKinds.h"

#ifndef QUENLOW_PLUGIN_KIND
#error "Each deliverable defines QUENLOW_PLUGIN_KIND (1 to 10)"
#endif

using ThisPlugin = PluginOfKind<QUENLOW_PLUGIN_KIND>::type;
static_assert(static_cast<int>(ThisPlugin::pluginKind) == QUENLOW_PLUGIN_KIND);

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new VocalProcessor<ThisPlugin>();
}
