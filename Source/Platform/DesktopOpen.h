#pragma once

#include <juce_core/juce_core.h>

namespace Platform
{
    /** Opens an http or https address in the person's default browser with xdg-open. The address is
        handed over as one argument, never through a shell, so no character of it can run a command.
        Returns at once (the opener is reaped in the background); false when the address is not http
        or https or xdg-open could not be started. Any thread. */
    bool openInDefaultBrowser (const juce::String& url);

    /** Shows a folder in the person's file manager with xdg-open, the path handed over as one
        argument. False when it is no folder or xdg-open could not be started. Any thread. */
    bool showFolder (const juce::File& folder);
}
