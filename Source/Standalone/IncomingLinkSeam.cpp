// Where a command-line link goes: the container's incoming-link slot, which the page takes it from.
#include "Standalone/CommandLineLink.h"
#include "Container/OpenLink.h"

void CommandLineLink::receive (const juce::String& token)
{
    juce::Logger::writeToLog ("orvek: received a link from the command line (" + juce::String (token.length()) + " characters)");
    OpenLink::receive (token);
}
