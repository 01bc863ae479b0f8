/*
 * Defines the hooks as empty std::functions; calling an unset one throws, so test it before the
 * call.
 */
#include "Editor/AppLinks.h"

namespace AppLinks
{
std::function<void (const juce::String&, const juce::String&, const juce::String&)> reportError;
std::function<juce::var (const juce::String&, const juce::Array<juce::var>&)> appHostCommand;
std::function<juce::var()> appHostPoll;
std::function<void (int)> requestSync;
std::function<void (const juce::String&)> fetchThumbnail;
}
