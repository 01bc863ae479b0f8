/*
 * Turns one stat call into a size and a time cut to whole milliseconds: 12 s and 345678901 ns
 * become 12345.
 */
#include "Platform/FileStamp.h"

#include <sys/stat.h>

namespace Platform
{
FileStamp fileStamp (const juce::File& path)
{
    struct stat info {};
    if (::stat (path.getFullPathName().toRawUTF8(), &info) != 0 || ! S_ISREG (info.st_mode))
        return {};
    return { true, (int64_t) info.st_size, (int64_t) info.st_mtim.tv_sec * 1000 + (int64_t) info.st_mtim.tv_nsec / 1000000 };
}
}
