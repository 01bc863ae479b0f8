/*
 * Keeps downloaded plug-in packages in one SQLite table and serves them back, with a small
 * key/value table beside it. Work starts with open(), which puts the connection in place that the
 * other instance methods use. Reads go from a SELECT built by selectRows through readOne or
 * listAll into readRow, which calls readBlob only when bytes were asked for. The destructor closes
 * the connection and, if rows changed, raises a process-wide counter that feeds changeStamp().
 * revokedKeyIds() and deleteFiles() are static and work on the file without an instance's
 * connection.
 */
#include "Stores/PackageStore.h"
#include "Stores/Store.h"

#include "Foundation/Account.h"
#include "Foundation/Crypto.h"
#include "Foundation/FileUtil.h"
#include "Foundation/OutsideJson.h"

namespace
{
    // Counts the closed stores that changed rows in this process only; rows written by another
    // process do not move it.
    std::atomic<int32_t> storeWrites { 0 };
    // Read once per connection, in open(). A CancelScope made after open() has no effect on that
    // connection, and the flag must outlive the store, because SQLite keeps the raw pointer.
    thread_local const std::atomic<bool>* cancelFlag = nullptr;

    constexpr int listLimit = 5000;

    // The order is a contract with readRow, which fetches by position: plugin is column 0, fetched
    // 6, display 7. selectRows adds rowid behind them as column 8, so a new column has to be
    // matched in both places.
    const char* const rowColumns = "plugin, release, name, version, pkg_id, blob_sha256, fetched, display";

    // All in one transaction, so a reader sees either version 0 or version 1 with its tables. When
    // two processes both find version 0, the second waits at BEGIN IMMEDIATE and then runs the
    // same text without effect, thanks to IF NOT EXISTS.
    const char* const schemaText =
        "BEGIN IMMEDIATE;"
        "CREATE TABLE IF NOT EXISTS meta (k TEXT PRIMARY KEY, v BLOB NOT NULL);"
        "CREATE TABLE IF NOT EXISTS plugins ("
        " plugin TEXT NOT NULL,"
        " release TEXT NOT NULL,"
        " name TEXT NOT NULL,"
        " version TEXT NOT NULL,"
        " pkg_id TEXT NOT NULL,"
        " blob BLOB NOT NULL,"
        " blob_sha256 TEXT NOT NULL,"
        " fetched INTEGER NOT NULL,"
        " display TEXT,"
        " PRIMARY KEY (plugin, release));"
        "CREATE INDEX IF NOT EXISTS plugins_release ON plugins (release);"
        "PRAGMA user_version=1;"
        "COMMIT;";

    juce::String selectRows (bool withBlob)
    {
        // The rowid is selected only for blob reads, because readBlob opens the blob by it.
        return juce::String ("SELECT ") + rowColumns + (withBlob ? ", rowid" : "") + " FROM plugins";
    }

    // The whole blob of the row through incremental I/O, or nothing when it is too large, cannot be
    // read, or its bytes do not match the stored SHA-256.
    juce::MemoryBlock readBlob (sqlite3* connection, int64_t rowid, const juce::String& expectedSha)
    {
        sqlite3_blob* raw = nullptr;
        const int rc = sqlite3_blob_open (connection, "main", "plugins", "blob", rowid, 0, &raw);
        // Owned before rc is looked at, so every return below closes the handle.
        Store::Blob blob (raw);
        if (rc != SQLITE_OK)
            return {};

        const int size = sqlite3_blob_bytes (blob.get());
        // The size is checked before memory is allocated for it. A blob of exactly maxBlobBytes
        // still passes.
        if (size <= 0 || size > PackageStore::maxBlobBytes)
            return {};

        juce::MemoryBlock bytes (static_cast<size_t> (size));
        if (sqlite3_blob_read (blob.get(), bytes.getData(), size, 0) != SQLITE_OK)
            return {};

        // The hash is taken over the bytes as read, so a row damaged on disk gives an empty blob
        // while its other columns stay usable. The log gets only the first 12 characters of the
        // expected hash.
        if (Crypto::sha256Hex (bytes.getData(), bytes.getSize()) != expectedSha)
        {
            juce::Logger::writeToLog ("orvek: a stored plugin does not match its checksum: " + expectedSha.substring (0, 12));
            return {};
        }
        return bytes;
    }
}

//==================================================================================================
PackageStore::CancelScope::CancelScope (const std::atomic<bool>* flag) : previous (cancelFlag)
{
    cancelFlag = flag;
}

PackageStore::CancelScope::~CancelScope()
{
    // Puts back the outer scope's flag, so scopes have to end in reverse order and on the thread
    // that made them.
    cancelFlag = previous;
}

PackageStore::~PackageStore()
{
    close();
}

void PackageStore::close()
{
    if (connection == nullptr)
        return;

    // Has to be read before the reset, as the count belongs to the connection. It covers every row
    // inserted, updated or deleted since open(), so a store used only for reading leaves the
    // counter alone.
    const bool changed = sqlite3_total_changes (connection.get()) > 0;
    connection.reset();
    if (changed)
        storeWrites.fetch_add (1);
}

juce::File PackageStore::storeFile()
{
    return Account::folder().getChildFile ("store.sqlite");
}

int PackageStore::busyHandler (void* flag, int calls)
{
    const auto* cancel = static_cast<const std::atomic<bool>*> (flag);
    // SQLite passes the number of earlier calls for this wait. Calls 0 to 249 sleep 20 ms each,
    // about 5000 ms in all, and call 250 gives up (250 * 20 = 5000). The flag is checked before
    // each sleep, so a raised flag is noticed within about 20 ms.
    if ((cancel != nullptr && cancel->load()) || calls * 20 >= 5000)
        return 0;
    sqlite3_sleep (20);
    return 1;
}

bool PackageStore::open()
{
    if (connection != nullptr)
        return true;

    const auto target = storeFile();
    const auto folder = target.getParentDirectory();
    if (! folder.isDirectory())
        folder.createDirectory();
    if (folder.isDirectory())
        FileUtil::makeFolderPrivate (folder);

    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2 (target.getFullPathName().toRawUTF8(), &raw,
                                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    // SQLite usually hands back a connection even when opening fails. It is owned here first, so
    // that its message can be read below and it is closed on return.
    Store::Connection opened (raw);
    if (rc != SQLITE_OK)
    {
        error = raw != nullptr ? juce::String::fromUTF8 (sqlite3_errmsg (raw)) : juce::String ("cannot open the store");
        return false;
    }

    // By path: opening the file ourselves would drop the locks SQLite holds on it.
    FileUtil::makeFilePrivate (target);
    // A busy handler and a busy timeout replace each other on a connection, so just one of them is
    // set.
    if (cancelFlag != nullptr)
        sqlite3_busy_handler (opened.get(), &PackageStore::busyHandler, const_cast<std::atomic<bool>*> (cancelFlag));
    else
        sqlite3_busy_timeout (opened.get(), 5000);
    sqlite3_db_config (opened.get(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);

    connection = std::move (opened);
    // Stays -1 when the version cannot be read, which the check below tells apart from 0, the
    // value of a new database. The inner block ends the statement, so no read is pending when the
    // journal mode is switched or the connection is closed.
    int version = -1;
    {
        auto statement = Store::prepare (connection.get(), "PRAGMA user_version");
        if (Store::stepRow (statement))
            version = static_cast<int> (Store::columnInt64 (statement, 0));
        else
            error = juce::String::fromUTF8 (sqlite3_errmsg (connection.get()));
    }

    // synchronous is a setting of the connection and not of the file, so it is set on each open.
    if (! exec ("PRAGMA synchronous=FULL;") || version < 0)
    {
        connection.reset();
        return false;
    }

    if (version == 0)
    {
        // WAL mode cannot be switched on inside a transaction, so it comes before the schema text.
        // If a statement of that text fails, sqlite3_exec stops there with the transaction still
        // open, hence the rollback.
        if (! exec ("PRAGMA journal_mode=WAL;") || ! exec (schemaText))
        {
            rollback();
            connection.reset();
            return false;
        }
        return true;
    }

    if (version == 1)
        return true;

    error = "the plugin store was written by a newer app";
    connection.reset();
    return false;
}

bool PackageStore::exec (const juce::String& sql)
{
    if (connection == nullptr)
        return false;

    char* message = nullptr;
    if (sqlite3_exec (connection.get(), sql.toRawUTF8(), nullptr, nullptr, &message) == SQLITE_OK)
        return true;

    error = message != nullptr ? juce::String::fromUTF8 (message) : juce::String ("sqlite error");
    // The message was allocated by SQLite and must go back to it; a null pointer is fine here.
    sqlite3_free (message);
    return false;
}

bool PackageStore::begin (bool immediate)
{
    return exec (immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

bool PackageStore::commit()
{
    return exec ("COMMIT");
}

void PackageStore::rollback()
{
    juce::ignoreUnused (exec ("ROLLBACK"));
}

PackageStore::Row PackageStore::readRow (sqlite3_stmt* statement, bool withBlob)
{
    // The text is fetched before its length, since sqlite3_column_bytes counts the bytes of the
    // form that the last fetch produced. NULL becomes an empty string.
    const auto text = [statement] (int column)
    {
        const auto* raw = reinterpret_cast<const char*> (sqlite3_column_text (statement, column));
        return raw != nullptr ? juce::String::fromUTF8 (raw, sqlite3_column_bytes (statement, column)) : juce::String();
    };

    Row row;
    row.plugin = text (0);
    row.release = text (1);
    row.name = text (2);
    row.version = text (3);
    row.pkg_id = text (4);
    row.blob_sha256 = text (5);
    row.fetched = sqlite3_column_int64 (statement, 6);
    row.display = text (7);
    if (withBlob)
        row.blob = readBlob (connection.get(), sqlite3_column_int64 (statement, 8), row.blob_sha256);
    return row;
}

std::optional<PackageStore::Row> PackageStore::readOne (const juce::String& sql, const juce::String& first,
                                                        const juce::String& second, bool withBlob)
{
    auto statement = Store::prepare (connection.get(), sql);
    Store::bindText (statement, 1, first);
    // An empty second text leaves ?2 unbound, which SQLite takes as NULL. For latestOfRelease
    // there is no ?2; for rowOf an empty release then matches no row, as a comparison with NULL is
    // never true.
    if (second.isNotEmpty())
        Store::bindText (statement, 2, second);
    if (! Store::stepRow (statement))
        return std::nullopt;
    return readRow (statement.get(), withBlob);
}

std::optional<PackageStore::Row> PackageStore::latestOfRelease (const juce::String& release, bool withBlob)
{
    return readOne (selectRows (withBlob) + " WHERE release = ?1 ORDER BY fetched DESC LIMIT 1", release, {}, withBlob);
}

std::optional<PackageStore::Row> PackageStore::rowOf (const juce::String& plugin, const juce::String& release, bool withBlob)
{
    return readOne (selectRows (withBlob) + " WHERE plugin = ?1 AND release = ?2", plugin, release, withBlob);
}

std::vector<PackageStore::Row> PackageStore::listAll (bool withBlob)
{
    std::vector<Row> rows;
    auto statement = Store::prepare (connection.get(), selectRows (withBlob) + " ORDER BY name, fetched ASC LIMIT "
                                                           + juce::String (listLimit));
    while (Store::stepRow (statement))
        rows.push_back (readRow (statement.get(), withBlob));
    return rows;
}

bool PackageStore::put (const Row& row)
{
    // Refused before a statement is made, so lastError keeps its earlier text. The hash is not
    // compared with the bytes here: a row put with a wrong blob_sha256 reads back with an empty
    // blob.
    if (row.blob.getSize() > static_cast<size_t> (maxBlobBytes))
        return false;

    auto statement = Store::prepare (connection.get(),
        "INSERT OR REPLACE INTO plugins (plugin, release, name, version, pkg_id, blob, blob_sha256, fetched, display)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    if (statement == nullptr)
        return false;

    Store::bindText (statement, 1, row.plugin);
    Store::bindText (statement, 2, row.release);
    Store::bindText (statement, 3, row.name);
    Store::bindText (statement, 4, row.version);
    Store::bindText (statement, 5, row.pkg_id);
    // An empty blob is bound as NULL, which the NOT NULL column rejects. The column has no
    // default, so OR REPLACE cannot fill one in and an existing row stays as it was.
    if (row.blob.getSize() > 0)
        sqlite3_bind_blob64 (statement.get(), 6, row.blob.getData(), row.blob.getSize(), SQLITE_TRANSIENT);
    else
        sqlite3_bind_null (statement.get(), 6);
    Store::bindText (statement, 7, row.blob_sha256);
    Store::bindInt64 (statement, 8, row.fetched);
    if (row.display.isNotEmpty())
        Store::bindText (statement, 9, row.display);
    else
        sqlite3_bind_null (statement.get(), 9);

    if (sqlite3_step (statement.get()) == SQLITE_DONE)
        return true;
    error = juce::String::fromUTF8 (sqlite3_errmsg (connection.get()));
    return false;
}

bool PackageStore::removeRelease (const juce::String& plugin, const juce::String& release)
{
    auto statement = Store::prepare (connection.get(), "DELETE FROM plugins WHERE plugin = ?1 AND release = ?2");
    Store::bindText (statement, 1, plugin);
    Store::bindText (statement, 2, release);
    return statement != nullptr && sqlite3_step (statement.get()) == SQLITE_DONE;
}

juce::String PackageStore::getMeta (const juce::String& key)
{
    auto statement = Store::prepare (connection.get(), "SELECT v FROM meta WHERE k = ?1");
    Store::bindText (statement, 1, key);
    return Store::stepRow (statement) ? Store::columnText (statement, 0) : juce::String();
}

void PackageStore::deleteFiles()
{
    const auto file = storeFile();
    // The three belong together: committed rows may still be only in the -wal file.
    for (auto* suffix : { "", "-wal", "-shm" })
        file.getSiblingFile (file.getFileName() + suffix).deleteFile();
}

juce::StringArray PackageStore::revokedKeyIds()
{
    const auto readMeta = []() -> juce::String
    {
        const auto file = storeFile();
        if (! file.existsAsFile())
            return {};
        sqlite3* raw = nullptr;
        // Read-only, so a missing file is not created. No mutex is needed, because this connection
        // never leaves the function.
        const int rc = sqlite3_open_v2 (file.getFullPathName().toRawUTF8(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
        Store::Connection db (raw);
        if (rc != SQLITE_OK)
            return {};
        sqlite3_busy_timeout (db.get(), 2000);
        auto query = Store::prepare (db.get(), "SELECT v FROM meta WHERE k = 'revoked_kids'");
        if (query == nullptr || sqlite3_step (query.get()) != SQLITE_ROW)
            return {};
        const auto* text = static_cast<const char*> (sqlite3_column_blob (query.get(), 0));
        const int size = sqlite3_column_bytes (query.get(), 0);
        return text == nullptr ? juce::String() : juce::String::fromUTF8 (text, size);
    };

    juce::StringArray ids;
    const auto parsed = OutsideJson::parse (readMeta());
    // Text that does not parse to an array gives no ids, and items other than strings are skipped.
    // Ids are cut before they are compared, so two that share their first 16 characters count
    // once.
    if (const auto* items = parsed.getArray())
        for (const auto& item : *items)
            if (item.isString())
                ids.addIfNotAlreadyThere (item.toString().substring (0, 16));
    return ids;
}

int32_t PackageStore::changeStamp()
{
    // Wrapping arithmetic on unsigned values, as the stamp is only compared for change.
    auto sum = static_cast<uint32_t> (storeWrites.load());
    sum += static_cast<uint32_t> (storeFile().getFullPathName().hashCode());
    // With this factor a step of one in the account count moves the sum by 1000003, while a closed
    // store that wrote moves it by 1.
    sum += static_cast<uint32_t> (Account::changeCount()) * 1000003u;
    return static_cast<int32_t> (sum);
}
