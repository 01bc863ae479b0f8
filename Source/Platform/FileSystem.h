#pragma once

#include <juce_core/juce_core.h>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

/** What statHandle and statPath report about one file-system object. */
struct FileStat
{
    bool regular = false;       // a plain file: not a folder, device, pipe or link
    uint64_t size = 0;          // bytes
    int64_t lastWrite = 0;      // last modification, nanoseconds since 1970-01-01 UTC
    int64_t lastChange = 0;     // last change of content or record (ctime), nanoseconds since 1970
    uint64_t fileIndex = 0;     // the file's number on its volume (inode)
    uint64_t volumeSerial = 0;  // the volume (device) the file lives on
    uint32_t links = 0;         // hard links to the file
    bool link = false;          // a symbolic link (only when links are not followed)
    bool folder = false;        // a directory
    uint32_t permissions = 0;   // the mode's permission bits (07777)
    uint32_t owner = 0;         // the owning user's id
};

/** One entry of a folder as Platform::readFolder lists it. */
struct FolderEntry
{
    std::string name;
    FileStat stat;  // of the entry itself: a link is not followed
};

/** The Linux file-system calls the foundation's file helpers stand on. Any thread; failures leave
    the reason in errno. */
namespace Platform
{
    /** Fills the record for the object at the path, following a final link when asked; false when
        it is missing. Never opens the file. */
    [[nodiscard]] bool statPath (const char* path, FileStat& out, bool followLinks);

    /** The folder's entries but "." and ".." in the order the system gives them, each with its record
        (an entry that goes while it is listed is left out): one read of the folder and one stat per
        entry. False (out empty) when the folder cannot be opened or read. */
    [[nodiscard]] bool readFolder (const char* path, std::vector<FolderEntry>& out);

    /** Fills the record for an open descriptor; false when the query fails. */
    [[nodiscard]] bool statDescriptor (int fd, FileStat& out);

    /** The id of the user this process acts as, to compare with FileStat::owner. */
    uint32_t currentUser();

    /** Renames without replacing an existing target (renameat2 RENAME_NOREPLACE); 0 on success, else
        -1 with errno (EINVAL or ENOSYS where the file system cannot). */
    int renameNoReplace (const char* from, const char* to);

    /** Takes (lock) or drops the exclusive open-file-description lock on the descriptor's first byte,
        without waiting; 0 on success, else -1 with errno (EAGAIN, EACCES or EINTR while held elsewhere). */
    int lockFirstByte (int fd, bool lock);

    /** A number naming the file behind the path (links followed) on its volume, from its device and
        inode (statPath): the file is never opened, so the POSIX locks a database connection of this
        process holds on it stay in place. 0 when there is no such plain file; never 0 otherwise. A
        file replaced while the old one is still open gets another number. */
    int64_t fileIdentity (const juce::File& path);

    /** Runs write with the file-creation mask at 077, so every file it creates (a temporary file
        renamed into place included) is owner-only from birth; the mask is put back afterwards. */
    void withOwnerOnlyFiles (const std::function<void()>& write);
}
