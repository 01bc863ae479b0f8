#pragma once

#include <juce_core/juce_core.h>
#include <cstdint>

namespace Platform
{
    /** A number naming the file behind the path (links followed) on its volume, from its device and
        inode, taken by path with stat(): the file is never opened, so the POSIX locks a database
        connection of this process holds on it stay in place. 0 when there is no such plain file;
        never 0 otherwise. A file replaced while the old one is still open gets another number.
        Any thread. */
    int64_t fileIdentity (const juce::File& path);
}
