#pragma once

#include <juce_core/juce_core.h>
#include <cstdint>

namespace Platform
{
    /** Size and modification time of a path, from one stat() (links followed). */
    struct FileStamp
    {
        bool isFile = false;        // a regular file
        int64_t size = 0;
        int64_t modifiedMs = 0;     // milliseconds since 1970
    };

    /** The stamp of the path; isFile false when there is no regular file there. Any thread. */
    FileStamp fileStamp (const juce::File& path);
}
