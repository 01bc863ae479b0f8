/*
 * Sends copy and paste either to JUCE's system clipboard or to a string in this process. The
 * choice is made anew on each call, and text is not carried from one to the other.
 */
#include "Platform/Clipboard.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
struct OwnClipboard
{
    bool inUse = false;
    juce::String text;
};

OwnClipboard& own()
{
    static OwnClipboard clipboard;
    return clipboard;
}

bool systemClipboardReachable()
{
    // Tested first so that the switch wins even when DISPLAY is set.
    if (own().inUse)
        return false;
    return juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isNotEmpty();
}
}

namespace Platform
{
void copyTextToClipboard (const juce::String& text)
{
    if (systemClipboardReachable())
        juce::SystemClipboard::copyTextToClipboard (text);
    else
        own().text = text;
}

juce::String textFromClipboard()
{
    return systemClipboardReachable() ? juce::SystemClipboard::getTextFromClipboard() : own().text;
}

void useOwnClipboard() { own().inUse = true; }
}
