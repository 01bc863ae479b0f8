// The function JUCE's VST3 client calls for each new instance; built into each bundle, whose
// identity says whether it is the instrument.
#include "Plugin/PluginEntry.h"

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return PluginEntry::createPluginFilter (JucePlugin_IsSynth != 0);
}
