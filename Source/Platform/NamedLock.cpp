/*
 * Finds or makes a private folder for lock files and holds a lock on the first byte of one named
 * file. enter opens the file and retries until its deadline; the descriptor is kept only while the
 * lock is held, so fd also serves as the held flag.
 */
#include "Platform/NamedLock.h"

#include "Platform/AppDataLocation.h"
#include "Platform/FileSystem.h"
#include "Platform/InstanceSocket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform
{
namespace
{
bool ownedPrivateFolder (const juce::File& folder)
{
    // lstat makes a symbolic link fail the folder test.
    struct stat info {};
    return ::lstat (folder.getFullPathName().toRawUTF8(), &info) == 0 && S_ISDIR (info.st_mode)
           && info.st_uid == ::geteuid() && (info.st_mode & 0077) == 0;
}

/** Makes the folder and its missing parents owner-only from birth; true when it is ours and private. */
bool privateFolderPath (const juce::File& folder)
{
    if (! folder.isDirectory())
    {
        // The parents' results can be ignored, because the final check looks at the folder itself.
        privateFolderPath (folder.getParentDirectory());
        ::mkdir (folder.getFullPathName().toRawUTF8(), 0700);
    }
    return ownedPrivateFolder (folder);
}
}

juce::File namedLockFolder()
{
    if (const char* runtime = std::getenv ("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/')
        if (const juce::File area (commandLineText (runtime, std::strlen (runtime))); ownedPrivateFolder (area))
            if (const auto folder = area.getChildFile ("orvek").getChildFile ("locks"); privateFolderPath (folder))
                return folder;
    const auto folder = userDataHome().getChildFile ("orvek").getChildFile ("locks");
    privateFolderPath (folder);
    return folder;
}

NamedLock::NamedLock (juce::String lockName) : name (std::move (lockName)) {}

NamedLock::~NamedLock()
{
    exit();
}

bool NamedLock::enter (int waitMs)
{
    // Holds are not counted: entering twice still needs only one exit.
    if (fd >= 0)
        return true;
    const auto path = namedLockFolder().getChildFile (name + ".lock").getFullPathName();
    // O_NOFOLLOW refuses a symbolic link in the file's place.
    const int opened = ::open (path.toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (opened < 0)
        return false;
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + waitMs;
    for (;;)
    {
        if (lockFirstByte (opened, true) == 0)
        {
            fd = opened;
            return true;
        }
        // Tested after the try, so waitMs 0 still makes one attempt.
        if (juce::Time::getMillisecondCounterHiRes() >= deadline)
            break;
        ::usleep (4000);
    }
    ::close (opened);
    return false;
}

void NamedLock::exit()
{
    if (fd < 0)
        return;
    lockFirstByte (fd, false);
    ::close (fd);
    // The file stays on disk. Deleting it could leave a waiter locking the deleted file while
    // another process locks a new one.
    fd = -1;
}
}
