/*
 * Combines a regular file's inode and device number into one identity, moving a result of 0 to 1
 * because 0 means no file.
 */
#include "Platform/FileIdentity.h"

#include <sys/stat.h>

namespace Platform
{
int64_t fileIdentity (const juce::File& path)
{
    struct stat info {};
    if (path == juce::File() || ::stat (path.getFullPathName().toRawUTF8(), &info) != 0 || ! S_ISREG (info.st_mode))
        return 0;

    const auto mixed = static_cast<uint64_t> (info.st_ino) ^ (static_cast<uint64_t> (info.st_dev) * 0x9e3779b97f4a7c15ull);
    return mixed != 0 ? static_cast<int64_t> (mixed) : 1;
}
}
