#pragma once

#include "Platform/FileSystem.h"

#include <juce_core/juce_core.h>
#include <cstdint>
#include <ctime>

/** The holder of one lock file: an open descriptor with an exclusive lock on its first byte,
    or nothing. The lock belongs to the open file, not to the process or thread, so a second
    lock of the same file from this process waits like any other holder (locks are not
    re-entrant). Destroying a holder releases its lock. One owner thread at a time. */
struct FileLock
{
    FileLock() = default;
    ~FileLock() { release (*this); }
    FileLock (FileLock&& other) noexcept : fd (std::exchange (other.fd, -1)) {}
    FileLock& operator= (FileLock&& other) noexcept;
    FileLock (const FileLock&) = delete;
    FileLock& operator= (const FileLock&) = delete;

    /** Releases what the holder holds, creates the lock file's missing parent folders and takes the
        lock, waiting up to waitMs (0: one try). Answers whether the lock is now held. */
    [[nodiscard]] static bool acquire (FileLock& holder, const juce::File& lockFile, int waitMs);

    /** Unlocks and closes what the holder holds and empties it; an empty holder is left alone. */
    static void release (FileLock& holder);

    /** True while the holder holds a lock. */
    bool isHeld() const noexcept { return fd >= 0; }

    int fd = -1;
};

/** The file functions every stored file of the program goes through: private files and folders
    (owner-only modes, private from birth), lock files, moves that publish a file durably, links,
    identity and real paths, and reads that never follow a link.

    All are free functions; none throws and none keeps state between calls, so any thread may call
    them. Only the functions that make something private write a diagnostic line.
*/
namespace FileUtil
{
    struct Handle;
    void closeHandle (Handle& holder);

    /** An open file descriptor for reading, closed when the holder goes away. One thread at a time. */
    struct Handle
    {
        Handle() = default;
        ~Handle() { closeHandle (*this); }
        Handle (Handle&& other) noexcept : fd (std::exchange (other.fd, -1)) {}
        Handle& operator= (Handle&& other) noexcept;
        Handle (const Handle&) = delete;
        Handle& operator= (const Handle&) = delete;

        bool isOpen() const noexcept { return fd >= 0; }

        int fd = -1;
    };

    /** The path as the file functions take it (the full path; no prefix is needed here). */
    juce::String longPath (const juce::File& file);

    /** True when the object at the path belongs to this user and grants nothing to the group or others. */
    bool isPrivate (const juce::String& path);

    /** Makes the object owner-only (0700 for a folder, 0600 for a file) unless it already is. On
        failure writes "orvek: could not make this private (error <errno>): <path>" and answers false. */
    bool makePrivate (const juce::String& path, bool folder);

    /** makePrivate in the file form; the outcome may be ignored (the file is used anyway). */
    bool makeFilePrivate (const juce::File& file);

    /** makePrivate in the folder form; the outcome may be ignored (the folder is used anyway). */
    bool makeFolderPrivate (const juce::File& folder);

    /** Creates one folder, owner-only from birth. False when it exists already or its parent is missing. */
    [[nodiscard]] bool createPrivateFolder (const juce::File& folder);

    /** Makes sure the folder exists: missing parents are created as usual and the folder itself
        owner-only from birth (an existing folder is left as it is). True when it exists afterwards. */
    bool createPrivateFolderPath (const juce::File& folder);

    /** Creates a file that must not exist yet, owner-only from birth, writes the bytes, flushes them to
        disk and closes. An existing file is never touched (false). A failed write deletes the partial
        file and answers false. A length of 0 makes an empty file. */
    [[nodiscard]] bool writeNewPrivateFile (const juce::File& file, const void* bytes, size_t length);

    /** Opens or creates the lock file and takes the exclusive lock on its first byte, trying every
        4 ms until waitMs has passed (0: one try). Answers the open descriptor, or -1 when the file
        cannot be opened or the lock is not taken. The file's content is never touched and the file
        is never deleted. */
    [[nodiscard]] int lockFile (const juce::File& lockFile, int waitMs);

    /** Releases the lock and closes the descriptor; -1 is ignored. */
    void unlockFile (int lockHandle);

    /** Renames from over to (replacing only when asked), retried up to 25 times 20 ms apart while the
        system answers busy. The moved file's data and both folders are flushed to disk. False when the
        move fails; both names are then as they were. */
    [[nodiscard]] bool moveWithRetries (const juce::File& from, const juce::File& to, bool replaceExisting);

    /** A durable move that never replaces an existing target. */
    [[nodiscard]] bool moveFile (const juce::File& from, const juce::File& to);

    /** A durable move that replaces the target file: the last step of every write of a stored file
        that others may read, so a reader finds the old or the new content, never part of one.
        A folder may be moved onto a path that does not exist. */
    [[nodiscard]] bool replaceFile (const juce::File& from, const juce::File& to);

    /** Writes the bytes to a new owner-only sibling named "." + the file's name + "-" + 16 random
        hexadecimal digits, then publishes it over the file with replaceFile. Readers in any process see
        the old or the new content, never part of one. False (the sibling removed, the file unchanged)
        when a step fails. */
    [[nodiscard]] bool writeFileReplacing (const juce::File& file, const void* bytes, size_t length);

    /** Makes newLink a second name of the existing file. False when that fails (other volume, exists). */
    [[nodiscard]] bool hardLink (const juce::File& existing, const juce::File& newLink);

    /** True when the path itself is a symbolic link; false when it is missing. */
    bool isLink (const juce::File& file);

    /** Closes what the holder holds and opens the file for reading; refuses a symbolic link (false). */
    [[nodiscard]] bool openForRead (Handle& holder, const juce::File& file);

    /** One read of at most length bytes (and at most 1 GiB); the count read, or -1 when the holder is
        empty or the read fails. */
    int64_t readHandle (Handle& holder, void* buffer, int64_t length);

    /** Fills the record from the open file; false when the holder is empty or the query fails. */
    [[nodiscard]] bool statHandle (const Handle& holder, FileStat& out);

    /** Fills the record for the object at the path without following a link; false when it is missing. */
    [[nodiscard]] bool statPath (const juce::File& file, FileStat& out);

    /** A number that moves whenever the file or folder at the path is written or replaced, to the
        microsecond (JUCE's modification times here are whole seconds): its time, size and file number
        mixed into 52 bits, so a page can hold it; 0 when it is missing. */
    int64_t writeStamp (const juce::File& file);

    /** writeStamp's number for a record already read. */
    int64_t writeStampOf (const FileStat& stat);

    /** The final path after all links, normalised; empty when it cannot be found. */
    juce::String realPath (const juce::File& file);

    /** Closes the holder's descriptor if any and empties it (declared above). */

}

/** The UTC calendar fields of a time in seconds since 1970 (gmtime form); false when it cannot be
    converted. Any thread. */
[[nodiscard]] bool toUtcTm (int64_t secondsSince1970, std::tm& out);
