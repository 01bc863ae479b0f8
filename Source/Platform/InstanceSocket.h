#pragma once

#include <juce_core/juce_core.h>
#include <functional>
#include <memory>

namespace Platform
{
    /** Where the running program listens for later starts: "orvek/instance.sock" in the user's runtime
        area ($XDG_RUNTIME_DIR) when it is set and is this user's own private folder, else
        "instance.sock" in the app-data folder (a path too long for a socket address is reached through
        the folder's descriptor). Never a folder other users could make first. Any thread. */
    juce::File instanceSocketPath();

    /** Command-line bytes as text: sequences that are not UTF-8 become U+FFFD. Any thread. */
    juce::String commandLineText (const char* bytes, size_t size);

    /**
        One instance of the program: the first start listens on a Unix-domain socket (mode 0600 in a
        folder only this user may enter); a later start hands its command line over it and ends. Both
        ends check that the other runs as the same user. Received command lines are cut to 16384 bytes
        and made valid UTF-8. Up to 16 later starts are read at once, each for at most two seconds, so
        silent clients never keep a later start's hand-over waiting.

        Threads: made and deleted on the message thread; a listening thread of its own accepts and
        reads; `received` runs on the message thread and never after the object is gone.
    */
    class InstanceSocket
    {
    public:
        /** Sends the command line to the instance listening at path and waits up to two seconds for
            its receipt; true when it took it, false when none listens (or it did not answer). */
        static bool handOver (const juce::File& path, const juce::String& commandLine);

        /** Starts listening at path, replacing a stale socket file that nobody listens on. When another
            instance listens there already, or the socket cannot be made, isListening() is false. */
        InstanceSocket (const juce::File& path, std::function<void (const juce::String&)> received);
        ~InstanceSocket();

        bool isListening() const noexcept;

    private:
        struct Listener;
        std::unique_ptr<Listener> listener;
        JUCE_DECLARE_NON_COPYABLE (InstanceSocket)
    };
}
