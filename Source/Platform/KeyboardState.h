#pragma once

namespace Platform
{
    /** Whether a Shift key is held down now, as the X server knows it: also a press that went to
        another program's window (a plug-in host's), which JUCE's own modifier keys only learn from
        key events of its windows. False without an X display. Message thread. */
    bool isShiftHeldNow();
}
