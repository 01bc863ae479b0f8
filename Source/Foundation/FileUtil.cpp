/*
 * Creates, locks, moves, reads and identifies files through POSIX calls and the Platform layer. A
 * safe replacement runs in a fixed order: writeFileReplacing writes and flushes a private sibling,
 * moveWithRetries renames it over the target, and the folders are flushed after that. FileLock and
 * Handle each own one descriptor, with -1 meaning empty; ownership passes by swapping in -1, so a
 * descriptor is closed once. Failures come back as false, -1 or an empty value, and calls
 * interrupted by a signal are repeated in the open, read and write loops.
 */
#include "Foundation/FileUtil.h"
#include "Platform/FileSystem.h"
#include "Platform/SystemRandom.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
// Upper bound of one read or write call; writeNewPrivateFile loops over larger data, while
// readHandle leaves the looping to its caller.
constexpr int64_t maxIoPiece = 1073741824;  // 1 GiB
constexpr int moveRetries = 25;
constexpr int moveRetryMs = 20;
constexpr int lockPollMs = 4;

std::string pathOf (const juce::File& file)
{
    return file.getFullPathName().toStdString();
}

// Repeats an open that a signal interrupted. Close-on-exec keeps a program started by this process
// from inheriting the descriptor, which for a lock file would also keep the lock alive. The mode
// matters only together with O_CREAT.
int openRetrying (const char* path, int flags, mode_t mode = 0)
{
    for (;;)
    {
        const int fd = ::open (path, flags | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EINTR)
            return fd;
    }
}

void closeQuietly (int fd)
{
    if (fd >= 0)
        ::close (fd);
}

// Flushes a file or folder to disk; used around moves so that a published file survives a crash.
void syncPath (const std::string& path, bool folder)
{
    // O_NONBLOCK keeps the open from waiting for a writer should a pipe stand at the path, and
    // O_NOFOLLOW refuses a link as the last part of it.
    const int fd = openRetrying (path.c_str(), O_RDONLY | O_NOFOLLOW | (folder ? O_DIRECTORY : O_NONBLOCK));
    if (fd < 0)
        return;
    ::fsync (fd);
    ::close (fd);
}

// The errors moveWithRetries treats as passing; any other error ends the move at once.
bool isBusy (int error)
{
    return error == EBUSY || error == ETXTBSY;
}

int renameOnce (const std::string& from, const std::string& to, bool replaceExisting)
{
    if (replaceExisting)
        return ::rename (from.c_str(), to.c_str());

    if (Platform::renameNoReplace (from.c_str(), to.c_str()) == 0)
        return 0;

    // These two errors can mean that the file system or kernel lacks the no-replace rename.
    // Others, such as an existing target, go back with errno intact for the caller to judge.
    if (errno != EINVAL && errno != ENOSYS)
        return -1;

    // File systems without the no-replace rename: a second name, then drop the first.
    FileStat st;
    if (! Platform::statPath (from.c_str(), st, false))
        return -1;
    // Folders cannot be given a second name by link, so the fallback takes plain files only.
    // EINVAL is not a busy error, so the caller does not retry.
    if (! st.regular)
    {
        errno = EINVAL;
        return -1;
    }
    // link fails when the target exists, which keeps the no-replace rule without a separate check
    // that another process could overtake.
    if (::link (from.c_str(), to.c_str()) != 0)
        return -1;
    ::unlink (from.c_str());
    return 0;
}
}

//==============================================================================
FileLock& FileLock::operator= (FileLock&& other) noexcept
{
    // Without this test, moving a holder onto itself would release the lock it is meant to keep.
    if (this != &other)
    {
        release (*this);
        fd = std::exchange (other.fd, -1);
    }
    return *this;
}

bool FileLock::acquire (FileLock& holder, const juce::File& lockFile, int waitMs)
{
    // Must come first: the lock belongs to the open file, so taking the same file again while
    // still holding it would wait for itself until the time ran out.
    release (holder);
    lockFile.getParentDirectory().createDirectory();
    holder.fd = FileUtil::lockFile (lockFile, waitMs);
    return holder.isHeld();
}

void FileLock::release (FileLock& holder)
{
    // The holder is emptied before the unlock, so a second release sees -1 and does nothing.
    FileUtil::unlockFile (std::exchange (holder.fd, -1));
}

//==============================================================================
namespace FileUtil
{
Handle& Handle::operator= (Handle&& other) noexcept
{
    if (this != &other)
    {
        closeHandle (*this);
        fd = std::exchange (other.fd, -1);
    }
    return *this;
}

juce::String longPath (const juce::File& file)
{
    return file.getFullPathName();
}

bool isPrivate (const juce::String& path)
{
    FileStat st;
    if (! Platform::statPath (path.toRawUTF8(), st, false))
        return false;
    // The mask picks out the group and other bits: 0640 leaves 040 and is not private, 0600 leaves
    // 0 and is.
    return st.owner == Platform::currentUser() && (st.permissions & 077) == 0;
}

bool makePrivate (const juce::String& path, bool folder)
{
    // Stricter modes such as 0400 already pass and are left as they are.
    if (isPrivate (path))
        return true;

    if (::chmod (path.toRawUTF8(), folder ? 0700 : 0600) == 0)
        return true;

    juce::Logger::writeToLog ("orvek: could not make this private (error " + juce::String (errno) + "): "
                              + path.substring (0, 200));
    return false;
}

bool makeFilePrivate (const juce::File& file)
{
    return makePrivate (longPath (file), false);
}

bool makeFolderPrivate (const juce::File& folder)
{
    return makePrivate (longPath (folder), true);
}

bool createPrivateFolder (const juce::File& folder)
{
    return ::mkdir (pathOf (folder).c_str(), 0700) == 0;
}

bool createPrivateFolderPath (const juce::File& folder)
{
    if (folder.isDirectory())
        return true;
    folder.getParentDirectory().createDirectory();
    // The second test covers another process creating the folder between the check above and
    // mkdir; that counts as success.
    return createPrivateFolder (folder) || folder.isDirectory();
}

bool writeNewPrivateFile (const juce::File& file, const void* bytes, size_t length)
{
    const auto path = pathOf (file);
    // O_EXCL fails on an existing name, even a dangling link. Giving the mode at creation leaves
    // no moment when others could open the file.
    const int fd = openRetrying (path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;

    const auto* data = static_cast<const char*> (bytes);
    size_t written = 0;
    bool ok = true;

    while (ok && written < length)
    {
        const auto piece = (size_t) std::min<int64_t> ((int64_t) (length - written), maxIoPiece);
        const auto n = ::write (fd, data + written, piece);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as failure, since repeating it could loop forever. With a
        // length of 0 the loop is skipped and an empty file results.
        ok = n > 0;
        if (ok)
            written += (size_t) n;
    }

    ok = ok && ::fsync (fd) == 0;
    // close runs whatever happened before, so the descriptor does not leak, and its own error also
    // fails the write.
    ok = (::close (fd) == 0) && ok;

    if (! ok)
        ::unlink (path.c_str());
    return ok;
}

int lockFile (const juce::File& file, int waitMs)
{
    const int fd = openRetrying (pathOf (file).c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0)
        return -1;

    const auto started = juce::Time::getMillisecondCounter();

    for (;;)
    {
        if (Platform::lockFirstByte (fd, true) == 0)
            return fd;

        const int error = errno;
        // These errors mean that another holder has the lock or a signal interrupted the attempt;
        // anything else gives up without waiting.
        const bool heldElsewhere = error == EAGAIN || error == EACCES || error == EINTR;

        // The unsigned difference stays right when the millisecond counter wraps: from 0xFFFFFFF0
        // to 0x10 is 32 ms. A waitMs of 0 or less gives up after the first try.
        if (! heldElsewhere || (uint32_t) (juce::Time::getMillisecondCounter() - started) >= (uint32_t) std::max (0, waitMs))
        {
            ::close (fd);
            return -1;
        }

        std::this_thread::sleep_for (std::chrono::milliseconds (lockPollMs));
    }
}

void unlockFile (int lockHandle)
{
    if (lockHandle < 0)
        return;

    Platform::lockFirstByte (lockHandle, false);
    ::close (lockHandle);
}

bool moveWithRetries (const juce::File& from, const juce::File& to, bool replaceExisting)
{
    const auto source = pathOf (from);
    const auto target = pathOf (to);

    FileStat st;
    if (! Platform::statPath (source.c_str(), st, false))
        return false;
    // The data must reach the disk before the rename; otherwise a crash could leave the new name
    // on incomplete content. Folders skip this step.
    if (st.regular)
        syncPath (source, false);

    for (int attempt = 0;; ++attempt)
    {
        if (renameOnce (source, target, replaceExisting) == 0)
            break;

        // Attempts count from 0, so there are at most 26 tries with 25 pauses of 20 ms between
        // them, about half a second.
        if (! isBusy (errno) || attempt >= moveRetries)
            return false;

        std::this_thread::sleep_for (std::chrono::milliseconds (moveRetryMs));
    }

    // A rename changes folder entries, not the file, so the folders need their own flush; one
    // flush is enough when both are the same.
    const auto targetFolder = pathOf (to.getParentDirectory());
    const auto sourceFolder = pathOf (from.getParentDirectory());
    syncPath (targetFolder, true);
    if (sourceFolder != targetFolder)
        syncPath (sourceFolder, true);
    return true;
}

bool moveFile (const juce::File& from, const juce::File& to)
{
    return moveWithRetries (from, to, false);
}

bool replaceFile (const juce::File& from, const juce::File& to)
{
    return moveWithRetries (from, to, true);
}

bool writeFileReplacing (const juce::File& file, const void* bytes, size_t length)
{
    uint64_t nonce = 0;
    if (! systemRandomBytes (&nonce, sizeof nonce))
        nonce = (uint64_t) juce::Random::getSystemRandom().nextInt64();

    // A sibling shares the target's folder, as a rename cannot cross file systems. For "a.json"
    // and a nonce of 0x1f the name is ".a.json-000000000000001f".
    const auto temp = file.getSiblingFile ("." + file.getFileName() + "-" + juce::String::toHexString ((juce::int64) nonce).paddedLeft ('0', 16));

    // Nothing to clean up here: writeNewPrivateFile removes its own partial file.
    if (! writeNewPrivateFile (temp, bytes, length))
        return false;

    if (replaceFile (temp, file))
        return true;

    ::unlink (pathOf (temp).c_str());
    return false;
}

bool hardLink (const juce::File& existing, const juce::File& newLink)
{
    return ::link (pathOf (existing).c_str(), pathOf (newLink).c_str()) == 0;
}

bool isLink (const juce::File& file)
{
    FileStat st;
    return Platform::statPath (pathOf (file).c_str(), st, false) && st.link;
}

bool openForRead (Handle& holder, const juce::File& file)
{
    closeHandle (holder);

    // Non-blocking open so that a pipe in the file's place cannot hang the caller.
    const int fd = openRetrying (pathOf (file).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;

    // This does not test for a plain file; a caller that needs one checks the record from
    // statHandle, as JsonFiles::readFile does.
    FileStat st;
    if (! Platform::statDescriptor (fd, st) || st.link)
    {
        ::close (fd);
        return false;
    }

    ::fcntl (fd, F_SETFL, ::fcntl (fd, F_GETFL) & ~O_NONBLOCK);
   #ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise (fd, 0, 0, POSIX_FADV_SEQUENTIAL);
   #endif
    holder.fd = fd;
    return true;
}

int64_t readHandle (Handle& holder, void* buffer, int64_t length)
{
    if (! holder.isOpen() || length < 0)
        return -1;

    // One call may return fewer bytes than asked, and 0 at the end of the file, so callers loop
    // until they have enough.
    const auto piece = (size_t) std::min (length, maxIoPiece);

    for (;;)
    {
        const auto n = ::read (holder.fd, buffer, piece);
        if (n >= 0)
            return (int64_t) n;
        if (errno != EINTR)
            return -1;
    }
}

bool statHandle (const Handle& holder, FileStat& out)
{
    return holder.isOpen() && Platform::statDescriptor (holder.fd, out);
}

bool statPath (const juce::File& file, FileStat& out)
{
    return Platform::statPath (pathOf (file).c_str(), out, false);
}

int64_t writeStamp (const juce::File& file)
{
    FileStat stat;
    return statPath (file, stat) ? writeStampOf (stat) : 0;
}

int64_t writeStampOf (const FileStat& stat)
{
    // Unsigned arithmetic wraps without error on large values. A lastWrite of 5000, size 2 and
    // fileIndex 3 give 5, then 5000017, then 5000032000054. The 52-bit mask keeps the result
    // non-negative and exact in a double.
    auto h = (uint64_t) (stat.lastWrite / 1000);
    h = h * 1000003u + stat.size;
    h = h * 1000003u + stat.fileIndex;
    return (int64_t) (h & ((uint64_t (1) << 52) - 1));
}

juce::String realPath (const juce::File& file)
{
    // With a null buffer realpath allocates the result, which must be freed here once the string
    // has its copy.
    char* resolved = ::realpath (pathOf (file).c_str(), nullptr);
    if (resolved == nullptr)
        return {};
    juce::String text = juce::String::fromUTF8 (resolved);
    ::free (resolved);
    return text;
}

void closeHandle (Handle& holder)
{
    closeQuietly (std::exchange (holder.fd, -1));
}
}

bool toUtcTm (int64_t secondsSince1970, std::tm& out)
{
    const auto t = (time_t) secondsSince1970;
    // Catches a time that does not fit a narrower time_t, which would otherwise turn into another
    // date.
    if ((int64_t) t != secondsSince1970)
        return false;
    // gmtime_r writes into the caller's record rather than a shared one, which makes it usable
    // from several threads; it answers null when the year does not fit.
    return ::gmtime_r (&t, &out) != nullptr;
}
