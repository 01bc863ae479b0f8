/*
 * Checks how the account store's SQLite file is created, upgraded, refused or left alone, and when
 * the one-time import hooks run. Store::file() follows the resident account, so each test makes a
 * fresh account resident before it touches the store. The tests then call the Store functions and
 * look at the same file through the sqlite3 command, which has to be on PATH, so the result is
 * judged by a separate process. For refusals, a LineCatcher has to exist before the calls whose
 * diagnostic lines are counted. The import hooks outlast the call that sets them, so the tests
 * that set them clear them at their end.
 */
#include "StoreTestKit.h"
#include "Stores/StoreLibrary.h"
#include "Stores/StoreRecords.h"
#include "Stores/StoreSchema.h"

using namespace StoreTestKit;

namespace
{
    const juce::String shaA = juce::String::repeatedString ("a", 64);
    // These two keys are rows of the account-v1.sqlite fixture: oldSha2 has a release there whose
    // plugin is echo-1, and oldSha1 is a library entry that can be hidden. A changed fixture has
    // to keep both.
    const juce::String oldSha1 = juce::String::repeatedString ("1", 64);
    const juce::String oldSha2 = juce::String::repeatedString ("2", 64);

    juce::File fixture (const juce::String& name)
    {
        return TestSupport::sourceDir().getChildFile ("Stores/fixtures").getChildFile (name);
    }
}

TEST (AccountStoreSchema, FirstWriteCreatesTheTablesTheSqliteCommandSees)
{
    useFreshAccount();
    ASSERT_TRUE (Store::addToLibrary (shaA, "A.orvek"));

    const auto db = Store::file();
    EXPECT_EQ (sqliteCommand (db, "PRAGMA user_version;"), "2");
    EXPECT_EQ (sqliteCommand (db, "PRAGMA journal_mode;"), "wal");
    // The inner SELECT does the sorting, because group_concat promises no order of its own. The
    // sqlite_% names are left out because AUTOINCREMENT makes SQLite add its own sqlite_sequence
    // table.
    EXPECT_EQ (sqliteCommand (db, "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type='table'"
                            " AND name NOT LIKE 'sqlite_%' ORDER BY name);"),
               "built jobs journal library meta plugins program_sessions releases sessions");
    // TEXT primary keys get automatic indexes named sqlite_autoindex_..., which the same filter
    // drops, so just the explicitly created indexes remain.
    EXPECT_EQ (sqliteCommand (db, "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type='index'"
                            " AND name NOT LIKE 'sqlite_%' ORDER BY name);"),
               "sessions_old sessions_package");

    // Columns in order, with their declarations, defaults and primary keys.
    const std::vector<std::pair<const char*, const char*>> columns = {
        { "meta", "k TEXT 0  1|v TEXT 1  0" },
        { "plugins", "public_id TEXT 0  1|origin TEXT 1 '' 0|stage TEXT 1 '' 0|type TEXT 1 '' 0|item TEXT 1  0" },
        { "releases", "sha TEXT 0  1|plugin TEXT 1 '' 0|origin TEXT 1 '' 0|verified INTEGER 1 0 0|edit TEXT 1 '' 0|at INTEGER 1 0 0" },
        { "library", "sha TEXT 0  1|file TEXT 1  0|added INTEGER 1 0 0|hidden INTEGER 1 0 0|used_at INTEGER 1 0 0" },
        { "sessions", "id TEXT 0  1|kind TEXT 1 'new' 0|type TEXT 1 '' 0|title TEXT 1 '' 0|state TEXT 1 'open' 0"
                      "|plugin TEXT 1 '' 0|server_draft INTEGER 1 0 0|wc TEXT 1 '' 0|package_id TEXT 0  0|old_name TEXT 0  0"
                      "|created INTEGER 1 0 0|updated INTEGER 1 0 0|stamp INTEGER 1 0 0|meta TEXT 1  0" },
        { "built", "sha TEXT 0  1|session TEXT 1 '' 0|at INTEGER 1 0 0" },
        { "jobs", "id TEXT 0  1|session TEXT 1 '' 0|state TEXT 1 '' 0|created INTEGER 1 0 0|body TEXT 1  0" },
        { "program_sessions", "key TEXT 1  1|tool TEXT 1  2|sid TEXT 1  0|at INTEGER 1 0 0" },
        { "journal", "n INTEGER 0  1|at INTEGER 1  0|entity TEXT 1  0|from_state TEXT 1  0|to_state TEXT 1  0|cause TEXT 1  0" },
    };
    // Each column becomes "name type notnull default pk". So "k TEXT 0  1" is a nullable TEXT
    // column with no default (hence the two spaces) that is the primary key, and the 2 after tool
    // marks the second column of a composite key. The column name notnull is quoted because
    // NOTNULL is also an SQL operator.
    for (const auto& [table, expected] : columns)
        EXPECT_EQ (sqliteCommand (db, juce::String ("SELECT group_concat(name || ' ' || type || ' ' || \"notnull\" || ' ' || "
                                              "ifnull(dflt_value, '') || ' ' || pk, '|') FROM pragma_table_info('") + table + "');"),
                   expected) << table;

    // table_info does not report AUTOINCREMENT, so the stored CREATE statement is searched. With
    // it, a number is not given out again after its row is deleted.
    EXPECT_TRUE (sqliteCommand (db, "SELECT sql FROM sqlite_master WHERE name='journal';").contains ("AUTOINCREMENT"));
}

TEST (AccountStoreSchema, VersionOneFileIsUpgradedInPlaceWithItsRows)
{
    useFreshAccount();
    // The copy must be in place before the first store call, or the store would create a current
    // file at this path instead.
    ASSERT_TRUE (fixture ("account-v1.sqlite").copyFileTo (Store::file()));

    // This first call is a read, and opening for read alone does not upgrade, so the upgrade has
    // to happen through the writer before the rows can be listed.
    const auto entries = Store::listLibrary();
    ASSERT_EQ (entries.size(), 2u);
    EXPECT_EQ (entries[0].file, "Echo.orvek");
    EXPECT_EQ (entries[1].file, "Old Synth.orvek");
    // The value does not fit in 32 bits, so a column read as a plain int would show up here.
    EXPECT_EQ (entries[1].added, 1600000000000);
    EXPECT_FALSE (entries[1].hidden);
    EXPECT_EQ (entries[1].usedAt, 0);

    const auto db = Store::file();
    EXPECT_EQ (sqliteCommand (db, "PRAGMA user_version;"), "2");
    EXPECT_EQ (sqliteCommand (db, "SELECT count(*) FROM sqlite_master WHERE name='successors';"), "0");
    EXPECT_EQ (Store::readRelease (oldSha2).plugin, "echo-1");
    EXPECT_EQ (Store::sessionStamp ("d1"), 3);

    // The tables version 1 lacked work now.
    EXPECT_TRUE (Store::writeJob ("j1", juce::JSON::parse (R"({"state":"uploading"})")));
    EXPECT_TRUE (Store::setLibraryHidden (oldSha1, true));
    // The count covers the whole table, so a journal row added by the upgrade itself would break
    // it.
    EXPECT_EQ (count ("SELECT count(*) FROM journal"), 2);
}

TEST (AccountStoreSchema, NewerFileIsReadButNeverWritten)
{
    useFreshAccount();
    ASSERT_TRUE (Store::addToLibrary (shaA, "Kept.orvek"));
    const auto path = Store::file();
    // The version is raised from outside while the store may still hold the file open, so it takes
    // effect for the store at its next opening.
    sqliteCommand (path, "PRAGMA user_version=3;");
    const auto before = sqliteCommand (path, "SELECT count(*) FROM journal;");

    // Another account first, so that going back opens this file afresh: it opens read-only.
    LineCatcher lines;
    useFreshAccount();
    // The refusal belongs to the newer file and not to the process: another account's store still
    // takes writes.
    EXPECT_TRUE (Store::addToLibrary (shaA, "Other.orvek"));
    // An account's folder is named after its id, so the parent folder's name is enough to make the
    // first account resident again.
    Account::setResident (path.getParentDirectory().getFileName(), Account::signedIn);

    const auto entries = Store::listLibrary();
    ASSERT_EQ (entries.size(), 1u);
    EXPECT_EQ (entries[0].file, "Kept.orvek");

    EXPECT_FALSE (Store::addToLibrary (shaA, "Changed.orvek"));
    EXPECT_FALSE (Store::writeSession ("s", juce::JSON::parse ("{}")));
    EXPECT_GE (lines.count ("orvek: the account store was written by a newer orvek (schema 3, this app knows 2): "
                            "opened read-only; update orvek"), 1);
    // At least two lines, one for each of the two refused writes above.
    EXPECT_GE (lines.count ("orvek: a write to the account store was refused: it belongs to a newer orvek"), 2);
    EXPECT_EQ (sqliteCommand (path, "PRAGMA user_version;"), "3");
    EXPECT_EQ (sqliteCommand (path, "SELECT file FROM library;"), "Kept.orvek");
    // Together with the unchanged version and file name, an equal journal count shows that the
    // refused writes left no trace, not even a journal row.
    EXPECT_EQ (sqliteCommand (path, "SELECT count(*) FROM journal;"), before);
}

TEST (AccountStoreSchema, OpeningForReadNeverCreatesOrUpgrades)
{
    useFreshAccount();
    const auto path = Store::file();
    // Starts as true, so the false expected after the second opening can only have been set by
    // Store::open.
    bool readOnly = true;

    EXPECT_EQ (Store::open (path, false, readOnly), nullptr);
    EXPECT_FALSE (path.exists());

    ASSERT_TRUE (fixture ("account-v1.sqlite").copyFileTo (path));
    // A version 1 file gives a reader no connection at all, rather than one on old tables. The
    // file is still writable, so readOnly is false, and the version stays 1 until a writer opens
    // it.
    EXPECT_EQ (Store::open (path, false, readOnly), nullptr);
    EXPECT_FALSE (readOnly);
    EXPECT_EQ (sqliteCommand (path, "PRAGMA user_version;"), "1");

    // Without its folder a writer makes nothing either.
    EXPECT_EQ (Store::open (path.getParentDirectory().getChildFile ("missing/account.sqlite"), true, readOnly), nullptr);
}

TEST (AccountStoreSchema, NegativeVersionIsTreatedAsNew)
{
    useFreshAccount();
    const auto path = Store::file();
    // The sqlite3 command creates the file here, so the store meets an existing database without
    // tables whose version is below zero. A check for exactly 0 would miss it.
    sqliteCommand (path, "PRAGMA user_version=-4;");

    bool readOnly = true;
    auto connection = Store::open (path, true, readOnly);
    ASSERT_NE (connection, nullptr);
    EXPECT_FALSE (readOnly);
    // The connection is let go first, so the command looks at a file this test no longer holds
    // open.
    connection.reset();
    EXPECT_EQ (sqliteCommand (path, "PRAGMA user_version;"), "2");
}

TEST (AccountStoreSchema, DamagedFileGivesFalseAndIsLeftAlone)
{
    useFreshAccount();
    const auto path = Store::file();
    // The text lacks the SQLite header, so the failure comes from SQLite when it first reads the
    // file, and the store must not answer it by creating a new database over the text.
    ASSERT_TRUE (path.replaceWithText ("this is not a database, but somebody's notes\n"));
    const auto content = path.loadFileAsString();

    LineCatcher lines;
    EXPECT_FALSE (Store::addToLibrary (shaA, "A.orvek"));
    EXPECT_TRUE (Store::listLibrary().empty());
    EXPECT_EQ (path.loadFileAsString(), content);
    EXPECT_GE (lines.count ("orvek: account store: file is not a database"), 1);
}

TEST (AccountStoreSchema, ForeignDatabaseWhoseTablesClashIsLeftAsItIs)
{
    useFreshAccount();
    const auto path = Store::file();
    // A database made elsewhere normally has user_version 0, just like a new file, so the version
    // alone cannot tell them apart. The clash shows when the schema meets a sessions table without
    // the columns it needs.
    sqliteCommand (path, "CREATE TABLE sessions (name TEXT, data BLOB); INSERT INTO sessions VALUES ('theirs', x'00');");

    LineCatcher lines;
    EXPECT_FALSE (Store::writeSession ("s", juce::JSON::parse ("{}")));
    EXPECT_TRUE (Store::listSessionIds().isEmpty());
    EXPECT_GE (lines.count ("orvek: account store: no such column"), 1);
    EXPECT_EQ (sqliteCommand (path, "PRAGMA user_version;"), "0");
    EXPECT_EQ (sqliteCommand (path, "SELECT name FROM sessions;"), "theirs");
    // One object means the setup was undone as a whole: tables created before the failing
    // statement would be counted here too.
    EXPECT_EQ (sqliteCommand (path, "SELECT count(*) FROM sqlite_master;"), "1");
}

TEST (AccountStoreSchema, ImportCheckRunsOncePerFileAndAgainForAReplacedFile)
{
    // Atomic because the hooks run on the store's worker thread while the test thread reads the
    // counts.
    std::atomic<int> imports { 0 }, movesAside { 0 };
    Store::setImportHooks ([&] (sqlite3* connection, const juce::File&, bool moved)
                           {
                               ++imports;
                               // The mark is stored in the database itself, so it disappears with
                               // the file and a replacement starts without it.
                               Store::exec (connection, "INSERT OR REPLACE INTO meta (k, v) VALUES ('imported', '1')");
                               return moved ? juce::String() : juce::String();
                           },
                           [&] (const juce::File&, bool) { ++movesAside; });

    useFreshAccount();
    ASSERT_TRUE (Store::addToLibrary (shaA, "A.orvek"));
    // A second write to the same open file must not run the hooks again, so both counts stay at 1.
    ASSERT_TRUE (Store::touchLibraryFile (shaA));
    EXPECT_EQ (imports.load(), 1);
    EXPECT_EQ (movesAside.load(), 1);

    // Replaced behind the program's back: the writer and the reader reopen, and the new file is checked.
    const auto path = Store::file();
    ASSERT_TRUE (path.deleteFile());
    // These two belong to the deleted database. Left behind, they could be taken for the log and
    // index of the next file with this name.
    path.getSiblingFile ("account.sqlite-wal").deleteFile();
    path.getSiblingFile ("account.sqlite-shm").deleteFile();
    // An open handle keeps reading a deleted file on Linux, so a reader that had not reopened
    // would still list A.orvek here.
    EXPECT_TRUE (Store::listLibrary().empty());
    ASSERT_TRUE (Store::addToLibrary (shaA, "B.orvek"));
    EXPECT_EQ (imports.load(), 2);
    EXPECT_EQ (movesAside.load(), 2);
    ASSERT_EQ (Store::listLibrary().size(), 1u);
    EXPECT_EQ (Store::listLibrary()[0].file, "B.orvek");

    // An import that fails is tried again at the next opening and says so.
    LineCatcher lines;
    Store::setImportHooks ([&] (sqlite3*, const juce::File&, bool) { ++imports; return juce::String ("disk full"); },
                           [&] (const juce::File&, bool) { ++movesAside; });
    useFreshAccount();
    // The write succeeds although the import fails: a failed import does not block the store. The
    // old records are not moved aside either, so movesAside stays at 2 while imports goes from 2
    // to 3.
    ASSERT_TRUE (Store::addToLibrary (shaA, "C.orvek"));
    EXPECT_EQ (imports.load(), 3);
    EXPECT_EQ (movesAside.load(), 2);
    EXPECT_EQ (lines.count ("orvek: the one-time import into the account store did not finish (disk full): "
                            "tried again at the next start"), 1);

    // The moved records of the old layout are imported at once, on the worker.
    Store::importMovedRecords();
    EXPECT_EQ (imports.load(), 4);
    EXPECT_EQ (lines.count ("orvek: importing the moved records did not finish (disk full)"), 1);

    Store::setImportHooks ({}, {});
}

TEST (AccountStoreSchema, ImportStepsOnTheWorkerMayReadButNotQueueWrites)
{
    // Moving old records aside runs on the worker outside any write: a read there runs on the read
    // connection without an empty write, and a write is refused instead of waiting for itself.
    int64_t libraryRows = -1;
    bool wrote = true;
    Store::setImportHooks ({}, [&] (const juce::File&, bool)
    {
        // count gives -1 when the read did not run, so the 0 expected later proves that it ran.
        libraryRows = count ("SELECT count(*) FROM library");
        wrote = Store::write ([] (Store::Db&) { return true; });
    });

    useFreshAccount();
    Store::file().deleteFile();
    ASSERT_TRUE (Store::write ([] (Store::Db& db) { return Store::run (db, "INSERT INTO meta (k, v) VALUES ('imported', '1')", {}); }));
    // A second process-wide opening of this file: the writer reopens after the file is replaced.
    const auto copy = Store::file().getSiblingFile ("copy.sqlite");
    // VACUUM INTO writes the whole database, rows still in the WAL included, into one new file.
    // The command prints nothing when it succeeds, so the empty answer is the check. Moving the
    // copy over the original puts a different file at the same path.
    ASSERT_EQ (sqliteCommand (Store::file(), "VACUUM INTO '" + copy.getFullPathName() + "';"), "");
    ASSERT_TRUE (copy.moveFileTo (Store::file()));
    Store::file().getSiblingFile ("account.sqlite-wal").deleteFile();
    Store::file().getSiblingFile ("account.sqlite-shm").deleteFile();

    EXPECT_TRUE (Store::addToLibrary (juce::String::repeatedString ("a", 64), "A.orvek"));
    // It is 0 and not 1 because the hook reads before the row of the surrounding addToLibrary call
    // is committed.
    EXPECT_EQ (libraryRows, 0);
    EXPECT_FALSE (wrote);
    Store::setImportHooks ({}, {});
}
