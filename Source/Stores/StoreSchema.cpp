/*
 * Opens connections to the account store's SQLite file and starts the import of older file records
 * into it. open reads the file's version before anything else and chooses by it between read-only
 * use, direct use and createOrUpgrade, which only a writer may reach. The two import hooks sit in
 * one mutex-guarded object and are copied out under its lock, so an import runs without holding
 * it. runImportCheck uses them on a connection it is given, while importMovedRecords queues a job
 * for the worker and blocks until that job has run.
 */
#include "Stores/StoreSchema.h"

#include "Foundation/FileUtil.h"

#include <future>

namespace Store
{
namespace
{
    // Each statement has IF NOT EXISTS, so the same text fills a new file and adds the tables and
    // indexes a version 1 file lacks. It leaves an existing table as it is, so a new column needs
    // an ALTER step below as well as its place here.
    const char* const schemaText =
        "CREATE TABLE IF NOT EXISTS meta ("
        " k TEXT PRIMARY KEY,"
        " v TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS plugins ("
        " public_id TEXT PRIMARY KEY,"
        " origin TEXT NOT NULL DEFAULT '',"
        " stage TEXT NOT NULL DEFAULT '',"
        " type TEXT NOT NULL DEFAULT '',"
        " item TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS releases ("
        " sha TEXT PRIMARY KEY,"
        " plugin TEXT NOT NULL DEFAULT '',"
        " origin TEXT NOT NULL DEFAULT '',"
        " verified INTEGER NOT NULL DEFAULT 0,"
        " edit TEXT NOT NULL DEFAULT '',"
        " at INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE IF NOT EXISTS library ("
        " sha TEXT PRIMARY KEY,"
        " file TEXT NOT NULL,"
        " added INTEGER NOT NULL DEFAULT 0,"
        " hidden INTEGER NOT NULL DEFAULT 0,"
        " used_at INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE IF NOT EXISTS sessions ("
        " id TEXT PRIMARY KEY,"
        " kind TEXT NOT NULL DEFAULT 'new',"
        " type TEXT NOT NULL DEFAULT '',"
        " title TEXT NOT NULL DEFAULT '',"
        " state TEXT NOT NULL DEFAULT 'open',"
        " plugin TEXT NOT NULL DEFAULT '',"
        " server_draft INTEGER NOT NULL DEFAULT 0,"
        " wc TEXT NOT NULL DEFAULT '',"
        " package_id TEXT,"
        " old_name TEXT,"
        " created INTEGER NOT NULL DEFAULT 0,"
        " updated INTEGER NOT NULL DEFAULT 0,"
        " stamp INTEGER NOT NULL DEFAULT 0,"
        " meta TEXT NOT NULL);"
        "CREATE INDEX IF NOT EXISTS sessions_package ON sessions (package_id);"
        "CREATE INDEX IF NOT EXISTS sessions_old ON sessions (old_name);"
        "CREATE TABLE IF NOT EXISTS built ("
        " sha TEXT PRIMARY KEY,"
        " session TEXT NOT NULL DEFAULT '',"
        " at INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE IF NOT EXISTS jobs ("
        " id TEXT PRIMARY KEY,"
        " session TEXT NOT NULL DEFAULT '',"
        " state TEXT NOT NULL DEFAULT '',"
        " created INTEGER NOT NULL DEFAULT 0,"
        " body TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS program_sessions ("
        " key TEXT NOT NULL,"
        " tool TEXT NOT NULL,"
        " sid TEXT NOT NULL,"
        " at INTEGER NOT NULL DEFAULT 0,"
        " PRIMARY KEY (key, tool));"
        "CREATE TABLE IF NOT EXISTS journal ("
        " n INTEGER PRIMARY KEY AUTOINCREMENT,"
        " at INTEGER NOT NULL,"
        " entity TEXT NOT NULL,"
        " from_state TEXT NOT NULL,"
        " to_state TEXT NOT NULL,"
        " cause TEXT NOT NULL);";

    // Run before schemaText: if that made a missing library table first, these ADD COLUMN steps
    // would fail on columns already there. SQLite adds a NOT NULL column to an existing table only
    // with a non-null default; the old rows then read 0.
    const char* const upgradeFromVersion1[] = {
        "ALTER TABLE library ADD COLUMN hidden INTEGER NOT NULL DEFAULT 0",
        "ALTER TABLE library ADD COLUMN used_at INTEGER NOT NULL DEFAULT 0",
        "DROP TABLE IF EXISTS successors",
    };

    struct ImportHooks
    {
        std::mutex lock;
        ImportOldRecords importOldRecords;
        MoveOldRecordsAside moveOldRecordsAside;
    };

    // Built before start-up, so it outlives the worker, which may still open files at exit.
    ImportHooks processImportHooks;

    ImportHooks& importHooks()
    {
        return processImportHooks;
    }

    // Hands out copies, so the lock is free again before a hook runs and a setImportHooks call
    // meanwhile neither waits for an import nor changes the one running.
    std::pair<ImportOldRecords, MoveOldRecordsAside> currentHooks()
    {
        auto& hooks = importHooks();
        std::lock_guard<std::mutex> guard (hooks.lock);
        return { hooks.importOldRecords, hooks.moveOldRecordsAside };
    }

    // SQLite gives a new file version 0. A failed read also answers 0, so open treats both as a
    // file still to be created.
    int userVersion (sqlite3* connection)
    {
        auto statement = prepare (connection, "PRAGMA user_version");
        return stepRow (statement) ? static_cast<int> (columnInt64 (statement, 0)) : 0;
    }

    // Creates or upgrades the file to the current version in one transaction.
    bool createOrUpgrade (sqlite3* connection, int version)
    {
        // IMMEDIATE takes the write lock here and not at the first change, so waiting for another
        // writer happens before any step has run.
        bool ok = exec (connection, "BEGIN IMMEDIATE");
        // Version 1 runs the three upgrade steps, then schemaText, and is stamped 2; version 0
        // goes straight to schemaText. After a failure the remaining steps are skipped through ok.
        if (ok && version == 1)
            for (const auto* statement : upgradeFromVersion1)
                ok = ok && exec (connection, statement);
        ok = ok && exec (connection, schemaText);
        ok = ok && exec (connection, "PRAGMA user_version=" + juce::String (schemaVersion));
        ok = ok && exec (connection, "COMMIT");
        if (! ok)
            exec (connection, "ROLLBACK");
        return ok;
    }
}

Connection open (const juce::File& path, bool forWrite, bool& readOnly)
{
    readOnly = false;
    if (path == juce::File())
        return {};

    if (forWrite ? ! path.getParentDirectory().isDirectory() : ! path.existsAsFile())
        return {};

    // NOMUTEX means SQLite does not serialise calls on this connection: it must not be used by two
    // threads at once.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (forWrite ? SQLITE_OPEN_CREATE : 0);
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2 (path.getFullPathName().toRawUTF8(), &raw, flags, nullptr);
    // Takes ownership before rc is checked, because SQLite usually hands back a handle even when
    // opening fails, and that handle must be closed too.
    Connection connection (raw);
    if (rc != SQLITE_OK)
        return {};

    // By path: opening the file ourselves would drop the locks SQLite holds on it.
    FileUtil::makeFilePrivate (path);
    // Set before the first query, so that reading the version already waits for a lock held
    // elsewhere: up to 5 seconds for a writer, 2 for a reader.
    sqlite3_busy_timeout (connection.get(), forWrite ? 5000 : 2000);

    const int version = userVersion (connection.get());
    if (version > schemaVersion)
    {
        // The connection itself is still opened read-write. readOnly is a flag the caller has to
        // check before writing, as importMovedRecords does.
        readOnly = true;
        juce::Logger::writeToLog ("orvek: the account store was written by a newer orvek (schema "
                                  + juce::String (version) + ", this app knows " + juce::String (schemaVersion)
                                  + "): opened read-only; update orvek");
        return connection;
    }

    // WAL stays with the file, but the settings after it belong to the connection and have to be
    // made at each opening.
    exec (connection.get(), "PRAGMA journal_mode=WAL");
    exec (connection.get(), "PRAGMA synchronous=FULL");
    exec (connection.get(), "PRAGMA temp_store=FILE");
    sqlite3_db_config (connection.get(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);

    if (version == schemaVersion)
        return connection;

    // A reader that meets version 0 or 1 gets null here and leaves the upgrade to a writer.
    if (! forWrite || ! createOrUpgrade (connection.get(), version))
        return {};

    return connection;
}

// A missing key and a stored empty text give the same answer, so runImportCheck takes both as not
// imported yet.
juce::String Db::getMeta (Db& db, const juce::String& key)
{
    auto statement = prepare (db, "SELECT v FROM meta WHERE k=?1");
    bindText (statement, 1, key);
    return stepRow (statement) ? columnText (statement, 0) : juce::String();
}

void setImportHooks (ImportOldRecords importOldRecords, MoveOldRecordsAside moveOldRecordsAside)
{
    auto& hooks = importHooks();
    std::lock_guard<std::mutex> guard (hooks.lock);
    // Both hooks change under one lock, so currentHooks cannot pair a new hook with an old one.
    hooks.importOldRecords = std::move (importOldRecords);
    hooks.moveOldRecordsAside = std::move (moveOldRecordsAside);
}

void runImportCheck (sqlite3* connection, const juce::File& accountFolder)
{
    const auto [importOld, moveAside] = currentHooks();
    Db db { connection };

    if (importOld && Db::getMeta (db, "imported").isEmpty())
    {
        const auto error = importOld (connection, accountFolder, false);
        if (error.isNotEmpty())
            juce::Logger::writeToLog ("orvek: the one-time import into the account store did not finish ("
                                      + error + "): tried again at the next start");
    }

    // Asked again because the import above may just have stored it. If that import failed it is
    // still missing and the old files stay in place for the next try; if it was stored in an
    // earlier run, only this step runs.
    if (moveAside && Db::getMeta (db, "imported").isNotEmpty())
        moveAside (accountFolder, false);
}

void importMovedRecords()
{
    const auto target = file();
    auto& w = worker();
    // From the worker or from inside a write this would wait for itself.
    if (target == juce::File() || w.isWorkerThread() || isInsideWrite())
        return;

    const auto path = target.getFullPathName();
    // Lives on this stack frame while the queued job holds a reference to it, so the function must
    // not return between queueing the job and its end.
    std::promise<void> done;
    auto finished = done.get_future();
    {
        // The stop check and the queueing share one lock, so stop cannot be set between them by a
        // thread that takes the mutex.
        std::lock_guard<std::mutex> lock (w.mutex);
        if (w.stop)
            return;
        w.start();
        w.queue.push_back ([&w, &done, path]
        {
            auto* connection = w.writer (path);
            if (connection != nullptr && ! w.readOnly)
            {
                // Unlike runImportCheck this does not look at 'imported': the one-time import may
                // have finished before these records were moved in. The true tells the hook that
                // it is handling moved records.
                const auto [importOld, moveAside] = currentHooks();
                const auto accountFolder = juce::File (path).getParentDirectory();
                if (importOld)
                {
                    const auto error = importOld (connection, accountFolder, true);
                    if (error.isNotEmpty())
                        juce::Logger::writeToLog ("orvek: importing the moved records did not finish (" + error + ")");
                }
                if (moveAside)
                    moveAside (accountFolder, false);
            }
            // Outside the condition, so the waiting caller is released also when there is no
            // writable connection.
            done.set_value();
        });
        w.wake.notify_one();
    }
    // Waits after the lock's block has ended, since the worker needs the mutex to take the job.
    finished.wait();
}
}
