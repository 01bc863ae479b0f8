#pragma once

#include <juce_core/juce_core.h>

namespace Platform
{
    /** The folder of the machine-wide named locks: "orvek/locks" in the user's runtime area
        ($XDG_RUNTIME_DIR) when it is this user's own private folder, else "orvek/locks" in the user's
        data home. Made owner-only when missing. Any thread. */
    juce::File namedLockFolder();

    /**
        A lock every thread and process of this user sees under one name: an open-file-description
        lock on a file named after it in namedLockFolder, so a second holder in the same process waits
        like one in another process. Released when the object goes or its process ends. One owner
        thread at a time.
    */
    class NamedLock
    {
    public:
        explicit NamedLock (juce::String name);
        ~NamedLock();
        NamedLock (const NamedLock&) = delete;
        NamedLock& operator= (const NamedLock&) = delete;

        /** Takes the lock, trying every 4 ms until waitMs has passed (0: one try). */
        bool enter (int waitMs);
        void exit();
        bool isHeld() const noexcept { return fd >= 0; }

    private:
        juce::String name;
        int fd = -1;
    };
}
