// Where a command-line link goes: the container's incoming-link slot (OpenLink::receive) takes it
// once it exists; until then the link is only logged.
#include "Standalone/CommandLineLink.h"

void CommandLineLink::receive (const juce::String& token)
{
    juce::Logger::writeToLog ("orvek: received a link from the command line (" + juce::String (token.length()) + " characters)");
}
