#pragma once

#include "Packages/PackageReader.h"
#include "Stores/SqliteHandles.h"

#include <juce_core/juce_core.h>
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

/** store.sqlite in the account folder: marketplace plug-in releases kept on this computer, one row per
    plug-in id and release with the package file bytes and what the library shows of it, plus a small
    key/value table (meta).

    A PackageStore is made on the caller's stack for one operation or a short group of them and closes
    its connection when destroyed. It belongs to the thread that made it. Several stores, threads and
    processes may have the file open at once: SQLite's locking in WAL mode arbitrates, waiting at most
    about 5 s for a busy database (at once when the thread's cancel flag is raised).

    Every operation on a closed store answers false, an empty result or does nothing. Package bytes are
    read only when asked, refused above maxBlobBytes, and handed out only when their SHA-256 matches the
    row's blob_sha256; a blob that fails either check reads as empty. */
class PackageStore
{
public:
    /** The largest package file the store hands out or keeps (25 MiB). */
    static constexpr int64_t maxBlobBytes = (int64_t) PackageReader::maxPackageBytes;

    /** One row of table plugins as read back. */
    struct Row
    {
        juce::String plugin;       // marketplace plug-in id
        juce::String release;      // the package file's sha
        juce::String name;
        juce::String version;
        juce::String pkg_id;       // the id from the package's manifest
        juce::String display;      // JSON text of the rest the library shows; empty for NULL
        juce::String blob_sha256;
        juce::MemoryBlock blob;    // filled only by the reads asked for it
        int64_t fetched = 0;       // seconds since 1970
    };

    /** While alive, a busy database on this thread stops waiting as soon as the flag is raised.
        Scopes nest; each restores the flag that was set before it. */
    class CancelScope
    {
    public:
        explicit CancelScope (const std::atomic<bool>* flag);
        ~CancelScope();

    private:
        const std::atomic<bool>* previous;
        JUCE_DECLARE_NON_COPYABLE (CancelScope)
    };

    /** A closed store. */
    PackageStore() = default;

    /** Closes the connection; bumps the process's write counter when it changed any row. */
    ~PackageStore();

    /** <account folder>/store.sqlite (under the placeholder path that never exists without an account). */
    static juce::File storeFile();

    /** Opens the file, creating it at version 1 in WAL mode when new. True at once when already open.
        False (closed, with lastError set) when it cannot be opened or a newer orvek wrote it; such a
        file is left unchanged. */
    [[nodiscard]] bool open();

    /** Runs SQL text; on failure lastError becomes SQLite's message ("sqlite error" when none). */
    [[nodiscard]] bool exec (const juce::String& sql);

    /** "BEGIN IMMEDIATE" when immediate, else "BEGIN". */
    [[nodiscard]] bool begin (bool immediate);
    [[nodiscard]] bool commit();

    /** "ROLLBACK"; its outcome is ignored. */
    void rollback();

    /** The row of the release with the largest fetched; empty when none. */
    std::optional<Row> latestOfRelease (const juce::String& release, bool withBlob);

    /** The row with exactly this plugin and release; empty when none. */
    std::optional<Row> rowOf (const juce::String& plugin, const juce::String& release, bool withBlob);

    /** All rows by name, then fetched, at most 5000. */
    std::vector<Row> listAll (bool withBlob);

    /** Inserts or replaces the row of its plugin and release. False when the statement fails, also for
        an empty blob or one above maxBlobBytes. */
    [[nodiscard]] bool put (const Row& row);

    /** Deletes the row; true when the statement completed, whether or not a row existed. */
    [[nodiscard]] bool removeRelease (const juce::String& plugin, const juce::String& release);

    /** The meta value as text; empty when missing or NULL. */
    juce::String getMeta (const juce::String& key);

    /** Deletes store.sqlite with its -wal and -shm files (an account's data removed on sign-out). */
    static void deleteFiles();

    /** The revoked signing-key ids (each cut to 16 characters) from the meta value "revoked_kids" of
        the resident account's store, read without opening it for writing; empty when the store is
        missing, cannot be opened or holds no such value. Any thread. */
    static juce::StringArray revokedKeyIds();

    /** The text of the last failed open step or statement; empty at first. */
    const juce::String& lastError() const noexcept { return error; }

    /** A number that changes when this process closes a store that changed rows, or when the resident
        account changes; costs no database access. Any thread. */
    static int32_t changeStamp();

    /** SQLite's busy handler: gives up when the flag is raised or after about 5 s of 20 ms waits. */
    static int busyHandler (void* flag, int calls);

private:
    std::optional<Row> readOne (const juce::String& sql, const juce::String& first, const juce::String& second, bool withBlob);
    Row readRow (sqlite3_stmt* statement, bool withBlob);
    void close();

    Store::Connection connection;
    juce::String error;

    JUCE_DECLARE_NON_COPYABLE (PackageStore)
};
