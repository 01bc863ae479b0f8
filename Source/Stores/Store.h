#pragma once

#include "Stores/SqliteHandles.h"

#include <juce_core/juce_core.h>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <thread>

/** The account store: the SQLite file account.sqlite in the resident account's folder.

    Every write of the process runs on one worker thread, on the only writer connection, each in one
    transaction; the caller blocks until its transaction has ended. A write made from inside a write job
    of the same file joins it as a savepoint. Reads run on the caller's thread on one cached read
    connection, one at a time, each inside one read transaction; they see the last committed state.

    Every function here may be called from any thread unless its comment says otherwise.
*/
namespace Store
{
    /** The handle a job receives: valid only during the call. A job never closes the connection or
        keeps the Db after it returns. */
    struct Db
    {
        sqlite3* connection = nullptr;

        // Operations a caller runs inside its own write job (each takes the job's Db). They are
        // defined with the records they belong to (StoreSchema, StoreLibrary, StoreRecords).

        /** meta value of the key; empty when there is no row or the statement fails. */
        static juce::String getMeta (Db& db, const juce::String& key);

        /** Adds the sha to the library or gives its row the new file name (see StoreLibrary.h). */
        static bool addToLibrary (Db& db, const juce::String& sha, const juce::String& file);

        /** Makes the release row of the sha when missing (see StoreLibrary.h). */
        static bool ensureRelease (Db& db, const juce::String& sha);

        /** Records the release's plug-in id from an unsigned source (see StoreLibrary.h). */
        static bool setReleasePlugin (Db& db, const juce::String& sha, const juce::String& plugin);

        /** Records that a draft built the package (see StoreLibrary.h). */
        static bool markBuilt (Db& db, const juce::String& sha, const juce::String& session);

        /** Stores a draft's meta object (see StoreRecords.h). */
        static bool putSession (Db& db, const juce::String& id, const juce::var& meta);

        /** Stores a job's body (see StoreRecords.h). */
        static bool putJob (Db& db, const juce::String& id, const juce::var& body);
    };

    /** Runs inside one transaction: true commits, false or an exception rolls back. */
    using WriteJob = std::function<bool (Db&)>;

    /** Runs inside one read transaction; results leave through what it captures. Callers set those
        results to their "nothing found" values first, since a read may not run at all. */
    using ReadJob = std::function<void (Db&)>;

    /** <account folder>/account.sqlite while an account is resident, else an empty path. */
    juce::File file();

    /** Runs the job as one write transaction on the worker thread and waits for it (no time-out).
        From inside a write job of the same file, it runs at once in a savepoint instead.
        Returns the job's result; false when there is no account, the job is empty, the file cannot be
        opened for writing, the store was written by a newer orvek, a transaction statement fails, the
        job returns false or throws, or the write cannot join the write already running on this thread
        (a write for another account's file from inside a write, or a write made on the worker thread
        outside any write): such a write is refused at once instead of waiting for itself. */
    [[nodiscard]] bool write (const WriteJob& job);

    /** Runs the job on the calling thread inside one read transaction, or does not run it (no account,
        no file that can be made, or a read made on the worker while it writes another file).
        From inside a write job of the same file it runs on that write and sees its changes.
        An exception thrown by the job is dropped. A read job never writes: reads of the process run
        one at a time under one lock, which the worker's own jobs may need. */
    void read (const ReadJob& job);

    /** Whether the calling thread is running a write job (of any account's file). */
    bool isInsideWrite() noexcept;

    /** Runs SQL text that returns no rows (one or several statements). On failure writes the diagnostic
        line "orvek: account store: <message> (<first 60 characters of the SQL>)" and returns false. */
    bool exec (Db& db, const juce::String& sql);
    bool exec (sqlite3* connection, const juce::String& sql);

    /** An int64 naming the file behind the path on its volume, taken by path (the file is never opened
        here, which would drop SQLite's locks on it); 0 when there is no such file. Never 0 otherwise. */
    int64_t fileIdentity (const juce::File& path);

    /** The library change counter: grows by one with each library or release change of this process.
        Only tells that the library may have changed (a rolled-back change still counts). */
    int32_t libraryChangeCount();

    /** Raises the library change counter by one (library and release operations). */
    void noteLibraryChange();

    //==============================================================================================
    // Statement wrappers. Parameters are numbered from 1. Each does nothing and reports false or empty
    // for a null statement.

    /** A prepared statement; null when the connection is null or preparation fails (no line logged). */
    Statement prepare (Db& db, const juce::String& sql);
    Statement prepare (sqlite3* connection, const juce::String& sql);

    /** Binds a copy of the text (UTF-8). */
    bool bindText (const Statement& statement, int index, const juce::String& text);
    bool bindInt64 (const Statement& statement, int index, int64_t value);

    /** True when the step yields a row. */
    bool stepRow (const Statement& statement);

    /** True when the step yields a row or completes. */
    bool stepDone (const Statement& statement);

    /** The column as UTF-8 text; empty for NULL. */
    juce::String columnText (const Statement& statement, int column);
    int64_t columnInt64 (const Statement& statement, int column);

    /** Runs one statement with the texts bound as ?1, ?2, ...; true when it yields a row or completes. */
    bool run (Db& db, const juce::String& sql, std::initializer_list<juce::String> texts);

    /** True when the SQL yields at least one row with the text bound as ?1. */
    bool hasRow (Db& db, const juce::String& sql, const juce::String& parameter);

    //==============================================================================================
    /** The process-wide write worker: one thread, one writer connection, a queue of jobs run in order.
        Made on first use by Store::worker() and destroyed at process exit after it has run every job
        already queued. Its members are for the store's own code (Store::write, Store::read, the
        opening of the file); other callers use Store::write. */
    class Worker
    {
    public:
        Worker() = default;

        /** Sets the stop flag, runs every queued job, joins the thread and closes the writer. */
        ~Worker();

        /** Starts the thread once. Call with the mutex held. Throws std::system_error when no thread
            can be made. */
        void start();

        /** The thread's body: runs queued jobs until the stop flag is set and the queue is empty. */
        void run();

        /** The writer connection for the path: reused while it belongs to the same file, else
            (re)opened, upgraded and import-checked. Null when the file cannot be opened.
            Worker thread only (or under the mutex after stop). */
        sqlite3* writer (const juce::String& path);

        /** One write transaction on the worker thread. */
        bool runWrite (const juce::String& path, const WriteJob& job);

        /** Whether the calling thread is the worker thread. */
        bool isWorkerThread() const noexcept;

        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> queue;
        std::thread thread;
        std::atomic<int32_t> threadId { 0 };
        bool stop = false;
        bool started = false;
        Connection writerConnection;
        juce::String writerPath;
        bool readOnly = false;
        int64_t writerIdentity = 0;
        juce::StringArray importSeenPaths;

        JUCE_DECLARE_NON_COPYABLE (Worker)
    };

    /** The process-wide worker, made on first use. */
    Worker& worker();
}
