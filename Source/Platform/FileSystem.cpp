/*
 * Wraps the Linux calls for file records, folder listing, renaming, locking and the creation mask.
 * Records from a path, a descriptor or a folder entry all pass through fillStat, so their fields
 * mean the same whichever call produced them. No state is kept between calls, but
 * withOwnerOnlyFiles changes the mask of the whole process while it runs.
 */
#include "Platform/FileSystem.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
void fillStat (const struct stat& st, FileStat& out)
{
    out.regular = S_ISREG (st.st_mode);
    out.size = (uint64_t) st.st_size;
    // Nanoseconds since 1970: counted from 1601 they would not fit in 64 bits.
    out.lastWrite = (int64_t) st.st_mtim.tv_sec * 1000000000 + (int64_t) st.st_mtim.tv_nsec;
    out.lastChange = (int64_t) st.st_ctim.tv_sec * 1000000000 + (int64_t) st.st_ctim.tv_nsec;
    out.fileIndex = (uint64_t) st.st_ino;
    out.volumeSerial = (uint64_t) st.st_dev;
    out.links = (uint32_t) st.st_nlink;
    out.link = S_ISLNK (st.st_mode);
    out.folder = S_ISDIR (st.st_mode);
    out.permissions = (uint32_t) (st.st_mode & 07777);
    out.owner = (uint32_t) st.st_uid;
}
}

namespace Platform
{
bool statPath (const char* path, FileStat& out, bool followLinks)
{
    struct stat st {};
    if ((followLinks ? ::stat (path, &st) : ::lstat (path, &st)) != 0)
        return false;
    fillStat (st, out);
    return true;
}

bool readFolder (const char* path, std::vector<FolderEntry>& out)
{
    out.clear();
    DIR* folder = ::opendir (path);
    if (folder == nullptr)
        return false;
    // This descriptor belongs to the folder stream and is closed with it.
    const int fd = ::dirfd (folder);
    bool ok = true;
    for (;;)
    {
        // readdir returns null both at the end and on failure, and only errno tells them apart. A
        // failed fstatat on an earlier entry could have left it set.
        errno = 0;
        const auto* entry = ::readdir (folder);
        if (entry == nullptr)
        {
            ok = errno == 0;
            break;
        }
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        struct stat st {};
        if (::fstatat (fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        FolderEntry item;
        item.name = name;
        fillStat (st, item.stat);
        out.push_back (std::move (item));
    }
    ::closedir (folder);
    // A partial listing is dropped so that it cannot pass for a complete one.
    if (! ok)
        out.clear();
    return ok;
}

bool statDescriptor (int fd, FileStat& out)
{
    struct stat st {};
    if (::fstat (fd, &st) != 0)
        return false;
    fillStat (st, out);
    return true;
}

uint32_t currentUser()
{
    return (uint32_t) ::geteuid();
}

int renameNoReplace (const char* from, const char* to)
{
    return ::renameat2 (AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

int lockFirstByte (int fd, bool lock)
{
    // Zeroed because the open-file-description lock commands require l_pid to be 0.
    struct flock region {};
    region.l_type = lock ? F_WRLCK : F_UNLCK;
    region.l_whence = SEEK_SET;
    region.l_start = 0;
    region.l_len = 1;
    return ::fcntl (fd, F_OFD_SETLK, &region);
}

int64_t fileIdentity (const juce::File& path)
{
    FileStat info;
    if (path == juce::File() || ! statPath (path.getFullPathName().toRawUTF8(), info, true) || ! info.regular)
        return 0;

    // Multiplying spreads the device number over 64 bits. With a plain xor, inode 5 on device 6
    // and inode 6 on device 5 would both give 3.
    const auto mixed = info.fileIndex ^ (info.volumeSerial * 0x9e3779b97f4a7c15ull);
    return mixed != 0 ? static_cast<int64_t> (mixed) : 1;
}

void withOwnerOnlyFiles (const std::function<void()>& write)
{
    // The destructor restores the mask even when write throws.
    struct Mask
    {
        mode_t before = ::umask (077);
        ~Mask() { ::umask (before); }
    } mask;
    write();
}
}
