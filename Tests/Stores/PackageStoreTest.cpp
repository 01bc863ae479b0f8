/*
 * Tests the SQLite store that keeps downloaded plugin packages for the current account. Rows are
 * written inside a transaction and then read back through the store or through a separate sqlite
 * connection, which shows what really reached the file. The tests share one process-wide account,
 * so they begin with a fresh one, and the store's file path follows from it. They cover the file's
 * schema and mode, refusal of unusable files, ordering, checksums, the change stamp and waiting on
 * a lock.
 */
#include "StoreTestKit.h"
#include "Foundation/Crypto.h"
#include "Stores/PackageStore.h"

#include <sys/stat.h>
#include <thread>

using namespace StoreTestKit;

namespace
{
    // The release is the hash of the content, so two rows made with the same content share a
    // release and differ in plugin alone. The checksum matches the blob, as a later read with the
    // blob requires.
    PackageStore::Row makeRow (const juce::String& plugin, const juce::String& name, int64_t fetched, const juce::String& content)
    {
        PackageStore::Row row;
        row.plugin = plugin;
        row.name = name;
        row.version = "1.0.0";
        row.pkg_id = "pkg." + plugin;
        row.blob.append (content.toRawUTF8(), content.getNumBytesAsUTF8());
        row.blob_sha256 = Crypto::sha256Hex (row.blob.getData(), row.blob.getSize());
        row.release = row.blob_sha256;
        row.fetched = fetched;
        return row;
    }

    // Writes the rows in one transaction. An early return leaves it uncommitted, and the local
    // store is closed on the way out. An empty list is useful too: it creates the file.
    bool putAll (const std::vector<PackageStore::Row>& rows)
    {
        PackageStore store;
        if (! store.open() || ! store.begin (true))
            return false;
        for (const auto& row : rows)
            if (! store.put (row))
                return false;
        return store.commit();
    }

    // A raw connection holding the write lock of store.sqlite, as another process would.
    struct WriteLockHolder
    {
        // BEGIN IMMEDIATE takes the write lock at once instead of at the first write. The
        // destructor closes the connection with the transaction still open, which rolls it back
        // and frees the lock.
        WriteLockHolder()
        {
            sqlite3_open (PackageStore::storeFile().getFullPathName().toRawUTF8(), &connection);
            ok = sqlite3_exec (connection, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
        }
        ~WriteLockHolder() { sqlite3_close (connection); }
        sqlite3* connection = nullptr;
        bool ok = false;
    };
}

TEST (PackageStore, MissingFileIsCreatedAtVersionOneInWalMode)
{
    useFreshAccount();
    const auto file = PackageStore::storeFile();
    EXPECT_EQ (file, Account::folder().getChildFile ("store.sqlite"));
    EXPECT_FALSE (file.exists());

    {
        PackageStore store;
        ASSERT_TRUE (store.open());
        // Opening a store that is already open succeeds.
        EXPECT_TRUE (store.open());
        EXPECT_TRUE (store.getMeta ("revoked_kids").isEmpty());
    }

    EXPECT_EQ (sqliteCommand (file, "PRAGMA user_version;"), "1");
    // WAL mode is recorded in the database file, so a new connection sees it.
    EXPECT_EQ (sqliteCommand (file, "PRAGMA journal_mode;"), "wal");
    // The two sqlite_autoindex entries come from the primary keys of meta and plugins;
    // plugins_release is the one index created by name.
    EXPECT_EQ (sqliteCommand (file, "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master ORDER BY name);"),
               "meta plugins plugins_release sqlite_autoindex_meta_1 sqlite_autoindex_plugins_1");
    // Each column is printed as name, type, not-null flag and position in the primary key. The key
    // is plugin then release, and display is the one column that may be null.
    EXPECT_EQ (sqliteCommand (file, "SELECT group_concat(name || ' ' || type || ' ' || \"notnull\" || ' ' || pk, '|') FROM pragma_table_info('plugins');"),
               "plugin TEXT 1 1|release TEXT 1 2|name TEXT 1 0|version TEXT 1 0|pkg_id TEXT 1 0|blob BLOB 1 0"
               "|blob_sha256 TEXT 1 0|fetched INTEGER 1 0|display TEXT 0 0");
    struct stat info {};
    ASSERT_EQ (::stat (file.getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0600u) << "owner only";
}

TEST (PackageStore, NewerOrDamagedFileIsRefusedAndLeftUnchanged)
{
    // The SQL makes a valid database with a higher version; a null pointer stands for the file of
    // plain text.
    const std::pair<const char*, const char*> cases[] = {
        { "PRAGMA user_version=2;", "the plugin store was written by a newer app" },
        { nullptr, "file is not a database" },
    };
    for (const auto& [sql, error] : cases)
    {
        useFreshAccount();
        const auto file = PackageStore::storeFile();
        if (sql != nullptr)
            sqliteCommand (file, sql);
        else
            file.replaceWithText ("not sqlite at all, a text file of some length to look like a header");
        const auto before = TestSupport::readBinary (file);

        PackageStore store;
        EXPECT_FALSE (store.open());
        EXPECT_TRUE (store.lastError().contains (error)) << store.lastError();
        // After a failed open, reads give nothing and writes return false, and the byte comparison
        // below shows that neither touched the file.
        EXPECT_FALSE (store.latestOfRelease ("x", false).has_value());
        EXPECT_FALSE (store.put (makeRow ("p", "n", 1, "bytes")));
        EXPECT_EQ (TestSupport::readBinary (file), before);
    }
}

TEST (PackageStore, RowsAreStoredReadAndRemoved)
{
    useFreshAccount();
    // Equal content gives both rows the same release, so the lookup by release has to choose by
    // fetched: 200 wins over 100.
    auto older = makeRow ("plug-a", "Same", 100, "package bytes");
    auto newer = makeRow ("plug-b", "Same", 200, "package bytes");
    newer.display = R"({"author":"x","type":"effect"})";
    ASSERT_TRUE (putAll ({ older, newer }));

    PackageStore store;
    ASSERT_TRUE (store.open());

    const auto latest = store.latestOfRelease (older.release, true);
    ASSERT_TRUE (latest.has_value());
    EXPECT_EQ (latest->plugin, "plug-b");
    EXPECT_EQ (latest->display, newer.display);
    EXPECT_EQ (latest->blob, newer.blob);

    const auto exact = store.rowOf ("plug-a", older.release, false);
    ASSERT_TRUE (exact.has_value());
    EXPECT_EQ (exact->fetched, 100);
    EXPECT_EQ (exact->pkg_id, "pkg.plug-a");
    EXPECT_TRUE (exact->display.isEmpty());
    // The last argument asks for the blob; with false the row comes back with its other fields and
    // an empty blob.
    EXPECT_TRUE (exact->blob.isEmpty());

    // Replacing the same plugin and release, and refusing an empty blob.
    older.name = "Renamed";
    EXPECT_TRUE (store.put (older));
    EXPECT_EQ (store.rowOf ("plug-a", older.release, false)->name, "Renamed");
    auto empty = makeRow ("plug-c", "Empty", 1, "");
    EXPECT_FALSE (store.put (empty));

    EXPECT_TRUE (store.removeRelease ("plug-a", older.release));
    // Removing a row that is already gone still counts as success.
    EXPECT_TRUE (store.removeRelease ("plug-a", older.release));
    EXPECT_FALSE (store.rowOf ("plug-a", older.release, false).has_value());
    EXPECT_EQ (store.listAll (false).size(), 1u);
}

TEST (PackageStore, ListAllGivesTheFirst5000ByNameThenFetched)
{
    useFreshAccount();
    std::vector<PackageStore::Row> rows;
    // Each name occurs twice, for i and i + 3000. Name n0000 comes from i = 0, fetched 6000, and
    // from i = 3000, fetched 3000.
    for (int i = 0; i < 6000; ++i)
        rows.push_back (makeRow ("p" + juce::String (i), "n" + juce::String (i % 3000).paddedLeft ('0', 4), 6000 - i, "b" + juce::String (i)));
    ASSERT_TRUE (putAll (rows));

    PackageStore store;
    ASSERT_TRUE (store.open());
    const auto listed = store.listAll (false);
    ASSERT_EQ (listed.size(), 5000u);
    EXPECT_EQ (listed[0].name, "n0000");
    EXPECT_EQ (listed[0].fetched, 3000);  // the later row of name n0000 was fetched earlier
    EXPECT_EQ (listed[1].fetched, 6000);
    // With two rows a name, 5000 rows cover 2500 names, so the last one is n2499.
    EXPECT_EQ (listed[4999].name, "n2499");
}

TEST (PackageStore, BlobsAreCheckedBeforeAnyoneGetsThem)
{
    useFreshAccount();
    const auto good = makeRow ("plug-a", "Good", 1, "the real package");
    auto tooBig = makeRow ("plug-b", "Big", 1, "x");
    // One byte over the limit, so put has to refuse it.
    tooBig.blob.setSize (static_cast<size_t> (PackageStore::maxBlobBytes) + 1, true);
    ASSERT_TRUE (putAll ({ good }));

    PackageStore store;
    ASSERT_TRUE (store.open());
    EXPECT_FALSE (store.put (tooBig));

    // A planted or damaged row: bytes that do not match, and a blob above the limit.
    ASSERT_TRUE (store.exec ("UPDATE plugins SET blob = CAST('forged package' AS BLOB)"));
    ASSERT_TRUE (store.exec ("INSERT INTO plugins VALUES ('plug-c', 'r', 'Huge', '1', 'p', zeroblob(26214401), 'abc', 5, NULL)"));

    LineCatcher lines;
    const auto forged = store.rowOf ("plug-a", good.release, true);
    // A mismatch empties the blob but still returns the row, so a caller has to look at the blob
    // and not just at whether a row was found.
    ASSERT_TRUE (forged.has_value());
    EXPECT_TRUE (forged->blob.isEmpty());
    EXPECT_EQ (lines.count ("orvek: a stored plugin does not match its checksum"), 1);
    const auto huge = store.latestOfRelease ("r", true);
    ASSERT_TRUE (huge.has_value());
    EXPECT_TRUE (huge->blob.isEmpty());
}

TEST (PackageStore, ChangeStampMovesOnlyWhenAChangingStoreCloses)
{
    useFreshAccount();
    const auto row = makeRow ("plug-a", "A", 1, "bytes");
    ASSERT_TRUE (putAll ({ row }));

    // Taken after putAll has closed its store, so that store's own change is already counted.
    const auto stamp = PackageStore::changeStamp();
    {
        PackageStore store;
        ASSERT_TRUE (store.open());
        EXPECT_EQ (store.listAll (false).size(), 1u);
    }
    EXPECT_EQ (PackageStore::changeStamp(), stamp);

    {
        PackageStore store;
        ASSERT_TRUE (store.open());
        ASSERT_TRUE (store.begin (true));
        ASSERT_TRUE (store.removeRelease ("plug-a", row.release));
        ASSERT_TRUE (store.commit());
        // The commit alone does not move the stamp; it moves by one when the store closes at the
        // end of this block.
        EXPECT_EQ (PackageStore::changeStamp(), stamp);
    }
    EXPECT_EQ (PackageStore::changeStamp(), stamp + 1);

    useFreshAccount();
    // Switching accounts must also change the stamp, or a reader could take the old account's list
    // for the new one.
    EXPECT_NE (PackageStore::changeStamp(), stamp + 1);
}

TEST (PackageStore, BusyDatabaseWaitsUnlessTheCancelFlagIsRaised)
{
    useFreshAccount();
    // Creates the file first, so that the holder locks an existing database and later opens have
    // no schema to write.
    ASSERT_TRUE (putAll ({}));
    WriteLockHolder holder;
    ASSERT_TRUE (holder.ok);

    // Raised before opening: the first lock met fails at once.
    std::atomic<bool> cancel { true };
    {
        PackageStore::CancelScope scope (&cancel);
        PackageStore store;
        // Opening works despite the held write lock; the first step to meet the lock is begin.
        ASSERT_TRUE (store.open());
        const auto start = juce::Time::getMillisecondCounterHiRes();
        EXPECT_FALSE (store.begin (true));
        EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - start, 1000.0);
        EXPECT_TRUE (store.lastError().contains ("locked"));
    }

    // Raised while waiting: the wait ends well before its 5 s.
    cancel = false;
    {
        PackageStore::CancelScope scope (&cancel);
        PackageStore store;
        ASSERT_TRUE (store.open());
        // The flag is raised about 200 ms into the wait. The lower bound of 150 ms proves that
        // begin really waited, and the upper bound of 3000 ms that the flag ended the wait early.
        std::thread raiser ([&] { juce::Thread::sleep (200); cancel = true; });
        const auto start = juce::Time::getMillisecondCounterHiRes();
        EXPECT_FALSE (store.begin (true));
        const auto waited = juce::Time::getMillisecondCounterHiRes() - start;
        raiser.join();
        EXPECT_GE (waited, 150.0);
        EXPECT_LT (waited, 3000.0);
    }

    // Zero tells SQLite to stop retrying. The first call gives up on its count of 250 without a
    // flag, the second at count 0 because cancel is still raised.
    EXPECT_EQ (PackageStore::busyHandler (nullptr, 250), 0);
    EXPECT_EQ (PackageStore::busyHandler (&cancel, 0), 0);
}

TEST (PackageStore, NoAccountOpensNothing)
{
    useFreshAccount();
    Account::setResident ({}, Account::signedOut);
    PackageStore store;
    EXPECT_FALSE (store.open());
    EXPECT_FALSE (store.lastError().isEmpty());
    EXPECT_TRUE (store.listAll (false).empty());
    EXPECT_TRUE (store.getMeta ("revoked_kids").isEmpty());
    // The failed open must not create the placeholder folder as a side effect.
    EXPECT_FALSE (juce::File (Account::noAccountFolder).exists());
}
