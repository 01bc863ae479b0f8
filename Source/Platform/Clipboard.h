#pragma once

#include <juce_core/juce_core.h>

/** The clipboard the page's copy and paste commands use.

    On a desktop it is the system clipboard (JUCE's, which needs the X display); without a display,
    or once a test asked for it, it is a clipboard of this process's own, so nothing reaches for a
    display that is not there. Message thread.
*/
namespace Platform
{
    /** Puts the text on the clipboard. */
    void copyTextToClipboard (const juce::String& text);

    /** The clipboard's text; empty when it holds none. */
    juce::String textFromClipboard();

    /** From now on this process keeps its own clipboard (tests). */
    void useOwnClipboard();
}
