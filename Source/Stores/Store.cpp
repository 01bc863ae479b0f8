/*
 * Carries the account store's reads and writes to SQLite, with the small statement helpers its
 * record code uses. A write either joins the transaction already running on its thread as a
 * savepoint, or is queued for the worker, which picks the writer connection and wraps the job in a
 * transaction while the caller waits on a future. A read goes to the running write when the file
 * is the same, otherwise to a cached connection that is reopened when the file's identity changes.
 * The thread-local write state is what tells these routes apart, so it must be set while a job
 * runs and cleared before the next.
 */
#include "Stores/Store.h"
#include "Stores/StoreSchema.h"

#include "Foundation/Account.h"
#include "Platform/FileSystem.h"

#include <future>

namespace Store
{
namespace
{
    // The write transaction running on this thread, if any.
    struct ThreadWrite
    {
        Db* current = nullptr;
        int32_t savepoints = 0;  // only grows, so savepoint names never repeat on a thread
        juce::String path;
    };

    thread_local ThreadWrite threadWrite;

    // A small number per thread, so the worker's id can be compared without its mutex.
    std::atomic<int32_t> nextThreadNumber { 1 };
    // Numbering starts at 1, so the worker's initial threadId of 0 matches no thread until its run
    // has stored a number.
    thread_local const int32_t threadNumber = nextThreadNumber.fetch_add (1);

    std::atomic<int32_t> libraryChanges { 0 };

    // One cached read connection per process; reads run one at a time under its lock.
    struct ReadCache
    {
        // Recursive because a read job may call read again on the same thread.
        std::recursive_mutex lock;
        Connection connection;
        juce::String path;
        // Compared with the file's present identity before reuse; 0 never counts as a match.
        int64_t identity = 0;
        // The last path for which a read has sent an empty write ahead; it is set whether or not
        // that write succeeded.
        juce::String preparedPath;
    };

    // Built before start-up, so it outlives the worker, whose last jobs may still read at exit.
    ReadCache processReadCache;

    ReadCache& readCache()
    {
        return processReadCache;
    }

    // Turns an exception into false, so a throwing job reaches the same rollback as a failing one
    // and the waiting caller still gets its result.
    bool runJob (const WriteJob& job, Db& db)
    {
        if (! job)
            return false;

        try
        {
            return job (db);
        }
        catch (...)
        {
            return false;
        }
    }

    // Sets this thread's current write for the lifetime of the scope.
    struct CurrentWrite
    {
        // Must exist before the job starts: nested calls to write and read look here to find the
        // transaction they should join.
        CurrentWrite (Db& db, const juce::String& path)
        {
            threadWrite.current = &db;
            threadWrite.path = path;
        }

        ~CurrentWrite()
        {
            threadWrite.current = nullptr;
            threadWrite.path = {};
        }
    };

    // One write transaction: true only when the job returned true and the commit succeeded.
    bool transaction (sqlite3* connection, const juce::String& path, const WriteJob& job)
    {
        Db db { connection };
        // IMMEDIATE takes the write lock at once, so a conflict with another writer shows up
        // before the job has run rather than halfway through it.
        if (! exec (db, "BEGIN IMMEDIATE"))
            return false;

        bool ok = false;
        {
            CurrentWrite scope (db, path);
            ok = runJob (job, db);
        }

        if (ok && exec (db, "COMMIT"))
            return true;

        // A failed COMMIT (a full disk) may already have ended the transaction.
        if (sqlite3_get_autocommit (connection) == 0)
            exec (db, "ROLLBACK");
        return false;
    }

    // A failed inner job undoes only its own changes. The outer job receives false and decides for
    // itself whether the whole transaction still commits.
    bool savepointWrite (const WriteJob& job)
    {
        const auto name = "s" + juce::String (++threadWrite.savepoints);
        auto& db = *threadWrite.current;
        exec (db, "SAVEPOINT " + name);
        const bool ok = runJob (job, db);
        if (! ok)
            exec (db, "ROLLBACK TO " + name);
        // ROLLBACK TO undoes the changes but leaves the savepoint on SQLite's stack, so the
        // release is needed after failure as well as success.
        exec (db, "RELEASE " + name);
        return ok;
    }

    // The process is ending: the write runs here, on a fresh connection, under the worker's mutex.
    bool fallbackWrite (const juce::String& path, const WriteJob& job)
    {
        bool readOnly = false;
        auto connection = open (juce::File (path), true, readOnly);
        if (connection == nullptr || readOnly)
            return false;

        return transaction (connection.get(), path, job);
    }

    // Changes no rows; its use is the trip through write, which makes the worker open the file
    // with the writer's rights.
    bool emptyWrite()
    {
        return write ([] (Db&) { return true; });
    }
}

//==================================================================================================
juce::File file()
{
    // One look at the resident account: without one the folder is the placeholder.
    const auto folder = Account::folder();
    if (folder == juce::File (Account::noAccountFolder))
        return {};
    return folder.getChildFile ("account.sqlite");
}

bool write (const WriteJob& job)
{
    const auto target = file();
    if (target == juce::File() || ! job)
        return false;

    const auto path = target.getFullPathName();
    // Comes before the worker test below, since a nested write normally runs on the worker thread
    // itself and would otherwise be refused.
    if (threadWrite.current != nullptr && threadWrite.path == path)
        return savepointWrite (job);

    auto& w = worker();
    if (threadWrite.current != nullptr || w.isWorkerThread())
    {
        // Queueing would wait for this very thread's transaction to end, which it never would.
        juce::Logger::writeToLog ("orvek: account store: a write that would wait for itself was refused");
        return false;
    }

    std::promise<bool> done;
    auto result = done.get_future();
    std::unique_lock<std::mutex> lock (w.mutex);

    // The destructor sets stop under this same mutex, so a job is either queued in time to be
    // drained or sees the flag and runs here.
    if (w.stop)
        return fallbackWrite (path, job);

    w.start();
    // The promise and the job are captured by reference and live in this stack frame; that holds
    // because the call does not return before result.get() has its value.
    w.queue.push_back ([&w, &done, path, &job]
    {
        done.set_value (w.runWrite (path, job));
    });
    // Woken under the mutex: at exit the worker may be gone as soon as the mutex is free.
    w.wake.notify_one();
    // The worker needs the mutex to take the job, so waiting for the result while holding it would
    // block both threads.
    lock.unlock();
    return result.get();
}

void read (const ReadJob& job)
{
    const auto target = file();
    if (target == juce::File() || ! job)
        return;

    const auto path = target.getFullPathName();
    // Uses the write's own connection, so the job sees uncommitted changes and the read cache's
    // lock is not taken.
    if (threadWrite.current != nullptr && threadWrite.path == path)
    {
        job (*threadWrite.current);
        return;
    }

    const bool onWorker = worker().isWorkerThread();
    if (onWorker && threadWrite.current != nullptr)
        return;

    auto& cache = readCache();
    // The worker skips this step, because an empty write made from its own thread would be
    // refused.
    if (! onWorker)
    {
        // The lock is held only for the comparison. Keeping it during the empty write could
        // deadlock: this thread would wait for the worker while a job there waits for the lock.
        bool prepared;
        {
            std::lock_guard<std::recursive_mutex> guard (cache.lock);
            prepared = cache.preparedPath == path;
        }
        if (! prepared)
        {
            // Lets the writer create, upgrade and import-check the file before the first read.
            juce::ignoreUnused (emptyWrite());
            std::lock_guard<std::recursive_mutex> guard (cache.lock);
            cache.preparedPath = path;
        }
    }

    std::unique_lock<std::recursive_mutex> guard (cache.lock);
    // At most two rounds: if the first open fails, an empty write gets a chance to create the
    // file, and a second failure ends the read without running the job.
    for (int retries = 0;; ++retries)
    {
        const auto identity = fileIdentity (target);
        if (cache.connection != nullptr && cache.path == path && identity != 0 && identity == cache.identity)
            break;

        cache.connection.reset();
        bool ignoredReadOnly = false;
        cache.connection = open (target, false, ignoredReadOnly);
        cache.path = cache.connection != nullptr ? path : juce::String();
        // Taken after the open succeeds, to pair the connection with the file now at the path. If
        // that file is later replaced, the identities differ and the next read reopens.
        cache.identity = cache.connection != nullptr ? fileIdentity (target) : 0;
        if (cache.connection != nullptr)
            break;

        if (onWorker || retries > 0)
            return;

        // Only a writer creates or upgrades the file.
        guard.unlock();
        juce::ignoreUnused (emptyWrite());
        guard.lock();
    }

    Db db { cache.connection.get() };
    // A nested read finds autocommit already off, so began stays false and the inner call does not
    // commit the outer read's transaction.
    const bool began = sqlite3_get_autocommit (db.connection) != 0 && exec (db, "BEGIN");
    try
    {
        job (db);
    }
    catch (...)
    {
    }
    // Ends the snapshot, also after an exception, so that the next read on this cached connection
    // can see newer commits.
    if (began)
        exec (db, "COMMIT");
}

bool isInsideWrite() noexcept
{
    return threadWrite.current != nullptr;
}

bool exec (sqlite3* connection, const juce::String& sql)
{
    if (connection == nullptr)
        return false;

    char* message = nullptr;
    if (sqlite3_exec (connection, sql.toRawUTF8(), nullptr, nullptr, &message) == SQLITE_OK)
        return true;

    const auto text = message != nullptr ? juce::String::fromUTF8 (message) : juce::String ("error");
    // SQLite allocated the message, so it is released with SQLite's own function, after the text
    // has been copied.
    sqlite3_free (message);
    juce::Logger::writeToLog ("orvek: account store: " + text + " (" + sql.substring (0, 60) + ")");
    return false;
}

bool exec (Db& db, const juce::String& sql)
{
    return exec (db.connection, sql);
}

int64_t fileIdentity (const juce::File& path)
{
    return Platform::fileIdentity (path);
}

int32_t libraryChangeCount()
{
    return libraryChanges.load();
}

void noteLibraryChange()
{
    libraryChanges.fetch_add (1);
}

//==================================================================================================
Statement prepare (sqlite3* connection, const juce::String& sql)
{
    if (connection == nullptr)
        return {};

    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2 (connection, sql.toRawUTF8(), -1, &raw, nullptr);
    // Takes ownership before the result code is checked, so both return paths leave the handle to
    // its finalizer.
    Statement statement (raw);
    if (rc != SQLITE_OK)
        return {};
    return statement;
}

Statement prepare (Db& db, const juce::String& sql)
{
    return prepare (db.connection, sql);
}

bool bindText (const Statement& statement, int index, const juce::String& text)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the string may go away
    // before the statement is stepped.
    return statement != nullptr
        && sqlite3_bind_text (statement.get(), index, text.toRawUTF8(), -1, SQLITE_TRANSIENT) == SQLITE_OK;
}

bool bindInt64 (const Statement& statement, int index, int64_t value)
{
    return statement != nullptr && sqlite3_bind_int64 (statement.get(), index, value) == SQLITE_OK;
}

bool stepRow (const Statement& statement)
{
    return statement != nullptr && sqlite3_step (statement.get()) == SQLITE_ROW;
}

bool stepDone (const Statement& statement)
{
    if (statement == nullptr)
        return false;
    const int rc = sqlite3_step (statement.get());
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

juce::String columnText (const Statement& statement, int column)
{
    if (statement == nullptr)
        return {};
    const auto* text = reinterpret_cast<const char*> (sqlite3_column_text (statement.get(), column));
    if (text == nullptr)
        return {};
    // The byte count is asked for after the text, because fetching the text may convert the value
    // to UTF-8 and change its length.
    return juce::String::fromUTF8 (text, sqlite3_column_bytes (statement.get(), column));
}

int64_t columnInt64 (const Statement& statement, int column)
{
    return statement != nullptr ? sqlite3_column_int64 (statement.get(), column) : 0;
}

bool run (Db& db, const juce::String& sql, std::initializer_list<juce::String> texts)
{
    auto statement = prepare (db, sql);
    int index = 1;
    for (const auto& text : texts)
        bindText (statement, index++, text);
    return stepDone (statement);
}

bool hasRow (Db& db, const juce::String& sql, const juce::String& parameter)
{
    auto statement = prepare (db, sql);
    bindText (statement, 1, parameter);
    return stepRow (statement);
}

//==================================================================================================
Worker& worker()
{
    static Worker instance;
    return instance;
}

// Joining happens outside the lock because the thread needs the mutex to drain its queue. The
// connection is closed last, when no queued job can still be using it.
Worker::~Worker()
{
    {
        std::lock_guard<std::mutex> lock (mutex);
        stop = true;
    }
    wake.notify_all();
    if (thread.joinable())
        thread.join();
    writerConnection.reset();
}

void Worker::start()
{
    if (started)
        return;
    thread = std::thread ([this] { run(); });
    // Set only after the thread exists: if its creation throws, the next write tries again.
    started = true;
}

bool Worker::isWorkerThread() const noexcept
{
    return threadId.load() == threadNumber;
}

void Worker::run()
{
    threadId.store (threadNumber);
    juce::Thread::setCurrentThreadName ("orvek store");

    std::unique_lock<std::mutex> lock (mutex);
    for (;;)
    {
        // The predicate also catches a wake-up sent before this wait began. With stop set and jobs
        // left, the loop goes on until the queue is empty.
        wake.wait (lock, [this] { return stop || ! queue.empty(); });
        if (queue.empty())
            return;

        auto job = std::move (queue.front());
        queue.pop_front();
        // Jobs run without the mutex, so other threads can queue more work in the meantime.
        lock.unlock();
        job();
        lock.lock();
    }
}

sqlite3* Worker::writer (const juce::String& path)
{
    const juce::File target (path);
    const auto identity = fileIdentity (target);
    if (writerConnection != nullptr && writerPath == path && identity != 0 && identity == writerIdentity)
        return writerConnection.get();

    // The same path with another identity: the file was replaced or removed behind our back.
    const bool sameFile = writerConnection != nullptr && writerPath == path;
    if (writerConnection != nullptr)
    {
        writerConnection.reset();
        writerPath = {};
    }
    // A replaced file must be import-checked afresh. Merely switching from path A to B and back to
    // A keeps A in the list, so A is not checked twice.
    if (sameFile)
        importSeenPaths.removeString (path);

    writerConnection = open (target, true, readOnly);
    if (writerConnection == nullptr)
        return nullptr;

    writerPath = path;
    // Read after the open, which may have just created the file.
    writerIdentity = fileIdentity (target);
    if (! readOnly && ! importSeenPaths.contains (path))
    {
        importSeenPaths.add (path);
        runImportCheck (writerConnection.get(), target.getParentDirectory());
    }
    return writerConnection.get();
}

bool Worker::runWrite (const juce::String& path, const WriteJob& job)
{
    auto* connection = writer (path);
    if (connection == nullptr)
        return false;

    // Tested after writer, which sets the flag when it opens the file and leaves it as it was when
    // it reuses the connection.
    if (readOnly)
    {
        juce::Logger::writeToLog ("orvek: a write to the account store was refused: it belongs to a newer orvek");
        return false;
    }

    return transaction (connection, path, job);
}
}
