#pragma once

#include <juce_core/juce_core.h>

namespace Platform
{
    /** Moves a file or folder into the user's trash (the desktop's trash folder in the user's data
        home: files/ and info/ with a .trashinfo record, made when missing), so it can be restored.
        Answers false and leaves the item where it was when it cannot be moved there by a rename
        (another volume, no permission). A link is moved as the link. Any thread. */
    [[nodiscard]] bool moveToTrash (const juce::File& item);
}
