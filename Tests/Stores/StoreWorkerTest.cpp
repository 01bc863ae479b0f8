/*
 * Checks the rules of the store's single writer: jobs run on one worker as transactions, a job's
 * false or exception undoes it, and a write started inside a job joins it as a savepoint. The
 * tests put marker keys into the meta table with insertMeta and look for them with metaRows, which
 * goes through Store::read. Store::write answers after the job has finished, so a row can be
 * looked for right after the call. Reads from other threads see committed rows, while reads inside
 * a job see that job's own.
 */
#include "StoreTestKit.h"
#include "Stores/StoreLibrary.h"
#include "Stores/StoreRecords.h"

#include <thread>

using namespace StoreTestKit;

namespace
{
    // k is the primary key, so a second insert of the same key fails and gives false. Jobs return
    // this result directly, which ties the commit to the insert.
    bool insertMeta (Store::Db& db, const juce::String& key)
    {
        return Store::run (db, "INSERT INTO meta (k, v) VALUES (?1, 'x')", { key });
    }

    // Stays -1 when the store does not run the read, so 0 means that the table was read and the
    // key is absent.
    int64_t metaRows (const juce::String& key)
    {
        int64_t n = -1;
        Store::read ([&] (Store::Db& db)
        {
            auto statement = Store::prepare (db, "SELECT count(*) FROM meta WHERE k=?1");
            Store::bindText (statement, 1, key);
            if (Store::stepRow (statement))
                n = Store::columnInt64 (statement, 0);
        });
        return n;
    }
}

TEST (AccountStoreWorker, NestedWritesAreSavepointsThatRollBackAlone)
{
    useFreshAccount();
    juce::StringArray savepointNames;
    bool innerSeesOuter = false;

    const bool ok = Store::write ([&] (Store::Db& db)
    {
        EXPECT_TRUE (insertMeta (db, "outer"));
        // The inner jobs run at once on this transaction; the failing one is undone alone.
        const bool first = Store::write ([&] (Store::Db& inner)
        {
            // True only if the nested job works on the same transaction, as the outer row is not
            // committed yet.
            innerSeesOuter = Store::hasRow (inner, "SELECT 1 FROM meta WHERE k=?1", "outer");
            return insertMeta (inner, "kept");
        });
        // The insert itself succeeds here; the returned false alone undoes it.
        const bool second = Store::write ([&] (Store::Db& inner) { insertMeta (inner, "undone"); return false; });
        // The exception ends at the nested Store::write and becomes false, so the outer job goes
        // on. The explicit bool is needed because a body without a return statement would be
        // deduced as void.
        const bool third = Store::write ([&] (Store::Db& inner) -> bool { insertMeta (inner, "thrown"); throw std::runtime_error ("x"); });
        return first && ! second && ! third;
    });

    EXPECT_TRUE (ok);
    EXPECT_TRUE (innerSeesOuter);
    EXPECT_EQ (metaRows ("outer"), 1);
    EXPECT_EQ (metaRows ("kept"), 1);
    EXPECT_EQ (metaRows ("undone"), 0);
    EXPECT_EQ (metaRows ("thrown"), 0);
}

TEST (AccountStoreWorker, SavepointNamesNeverRepeatOnTheWorker)
{
    useFreshAccount();
    juce::StringArray names;
    const auto nameOfNextSavepoint = [&]
    {
        // Two levels are needed: the outer write opens the transaction, and the nested one gets
        // the savepoint whose name is wanted.
        juce::ignoreUnused (Store::write ([&] (Store::Db&)
        {
            return Store::write ([&] (Store::Db& db)
            {
                // The savepoint of this nested write is the innermost one: releasing it by its name
                // works, and a second release of the same name fails.
                for (int n = 1; n < 10000; ++n)
                    if (sqlite3_exec (db.connection, ("RELEASE s" + juce::String (n)).toRawUTF8(), nullptr, nullptr, nullptr) == SQLITE_OK)
                    {
                        names.add ("s" + juce::String (n));
                        // The store ends this nested write by the same name afterwards, so the
                        // released savepoint has to exist again.
                        Store::exec (db, "SAVEPOINT s" + juce::String (n));
                        break;
                    }
                return true;
            });
        }));
    };

    nameOfNextSavepoint();
    nameOfNextSavepoint();
    ASSERT_EQ (names.size(), 2);
    EXPECT_NE (names[0], names[1]);
    // The number goes on across transactions in steps of one: if the first name were s4, the
    // second would have to be s5.
    EXPECT_EQ (names[1].substring (1).getIntValue(), names[0].substring (1).getIntValue() + 1);
}

TEST (AccountStoreWorker, FailedOrThrowingJobLeavesTheFileUnchanged)
{
    useFreshAccount();
    ASSERT_TRUE (Store::write ([] (Store::Db& db) { return insertMeta (db, "base"); }));
    const auto before = sqliteCommand (Store::file(), "SELECT group_concat(k) FROM meta;");

    // The ways a job can fail: it returns false after a good insert, throws, has a failing
    // statement, or holds no function at all. The first two insert a key before failing, so a
    // missing rollback would show in the key list.
    const std::vector<Store::WriteJob> failing = {
        [] (Store::Db& db) { insertMeta (db, "no"); return false; },
        [] (Store::Db& db) -> bool { insertMeta (db, "no"); throw std::bad_alloc(); },
        [] (Store::Db& db) { return insertMeta (db, "base"); },  // a failed statement (duplicate key)
        Store::WriteJob(),
    };
    for (const auto& job : failing)
        EXPECT_FALSE (Store::write (job));

    EXPECT_EQ (sqliteCommand (Store::file(), "SELECT group_concat(k) FROM meta;"), before);
}

TEST (AccountStoreWorker, ReadsSeeCommittedStateAndInlineReadsSeeTheirWrite)
{
    useFreshAccount();
    int64_t seenInside = -1;
    int64_t seenOutside = -1;
    ASSERT_EQ (metaRows ("pending"), 0);  // the file is ready, so the other thread's read needs no write

    ASSERT_TRUE (Store::write ([&] (Store::Db& db)
    {
        insertMeta (db, "pending");
        // Called on the worker inside the job, this read runs on the job's own transaction and
        // finds the row before the commit.
        seenInside = metaRows ("pending");

        // Another thread's read does not see the uncommitted row and does not wait for the write.
        std::thread reader ([&] { seenOutside = metaRows ("pending"); });
        // Joining inside the job keeps the transaction open for the whole read. If reads had to
        // wait for the writer, the job would wait for the reader and neither would finish.
        reader.join();
        return true;
    }));

    EXPECT_EQ (seenInside, 1);
    EXPECT_EQ (seenOutside, 0);
    EXPECT_EQ (metaRows ("pending"), 1);
}

TEST (AccountStoreWorker, WriteThatCannotJoinTheRunningWriteIsRefusedNotQueued)
{
    const auto first = useFreshAccount();
    // Both accounts get their file before the real test, so the nested write below is turned away
    // for naming another file and not for a missing one.
    ASSERT_TRUE (Store::write ([] (Store::Db&) { return true; }));
    const auto second = useFreshAccount();
    ASSERT_TRUE (Store::write ([] (Store::Db&) { return true; }));

    LineCatcher lines;
    bool inner = true;
    bool readRan = false;
    std::atomic<bool> switched { false };
    const bool outer = Store::write ([&] (Store::Db& db)
    {
        // The resident account changes while this write runs: the nested write names another file.
        std::thread other ([&] { Account::setResident (first, Account::signedIn); switched = true; });
        // Joined before the nested write starts, so that write is sure to see the first account as
        // resident.
        other.join();
        // The running transaction belongs to the second account's file, so this job cannot become
        // a savepoint of it. Queued on the worker, it would wait for the very job that is waiting
        // for it.
        inner = Store::write ([] (Store::Db& d) { return insertMeta (d, "inner"); });
        Store::read ([&] (Store::Db&) { readRan = true; });
        return insertMeta (db, "outer");
    });

    EXPECT_TRUE (switched.load());
    EXPECT_TRUE (outer);
    EXPECT_FALSE (inner);
    EXPECT_FALSE (readRan);
    // Exactly one line: the skipped read does not write this message.
    EXPECT_EQ (lines.count ("orvek: account store: a write that would wait for itself was refused"), 1);
    // The first account is resident now, so this looks into the file the refused write was meant
    // for.
    EXPECT_EQ (metaRows ("inner"), 0);

    // The worker still takes writes afterwards.
    EXPECT_TRUE (Store::write ([] (Store::Db& db) { return insertMeta (db, "later"); }));
    // Back to the second account, whose file the outer write was started on: the switch in the
    // middle must not redirect its commit.
    Account::setResident (second, Account::signedIn);
    EXPECT_EQ (metaRows ("outer"), 1);
}

TEST (AccountStoreWorker, NoAccountMeansNoWriteAndNoRead)
{
    useFreshAccount();
    Account::setResident ({}, Account::signedOut);
    bool ran = false;

    // The store's path comes from the resident account, so without one there is no file to open,
    // and the calls below answer with false, an empty list or -1.
    EXPECT_EQ (Store::file(), juce::File());
    EXPECT_FALSE (Store::write ([&] (Store::Db&) { ran = true; return true; }));
    Store::read ([&] (Store::Db&) { ran = true; });
    EXPECT_FALSE (ran);
    EXPECT_TRUE (Store::listLibrary().empty());
    EXPECT_EQ (Store::sessionStamp ("x"), -1);
}

TEST (AccountStoreWorker, FirstReadCreatesTheFileThroughTheWriter)
{
    useFreshAccount();
    ASSERT_FALSE (Store::file().exists());

    // 0 rather than -1: the read found no file, had it created, and then ran.
    EXPECT_EQ (count ("SELECT count(*) FROM library"), 0);
    EXPECT_EQ (sqliteCommand (Store::file(), "PRAGMA user_version;"), "2");

    // With a missing account folder the read runs its empty write, retries once and gives up.
    Store::file().getParentDirectory().deleteRecursively();
    EXPECT_EQ (count ("SELECT count(*) FROM library"), -1);
}

TEST (AccountStoreWorker, ManyThreadsWriteAndEveryRowIsThere)
{
    useFreshAccount();
    // 6 threads with 40 writes each make 240 rows. The keys look like "3:17", so no two writes
    // collide and a lost row lowers the count.
    constexpr int threads = 6, each = 40;
    std::atomic<int> failures { 0 };
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back ([t, &failures]
        {
            for (int i = 0; i < each; ++i)
                if (! Store::write ([&] (Store::Db& db) { return insertMeta (db, juce::String (t) + ":" + juce::String (i)); }))
                    ++failures;
        });
    // All threads must be done before the counts are read, and before the failures counter they
    // refer to goes out of scope.
    for (auto& w : writers)
        w.join();

    EXPECT_EQ (failures.load(), 0);
    EXPECT_EQ (count ("SELECT count(*) FROM meta"), threads * each);
}

TEST (AccountStoreWorker, LibraryChangeCounterOnlyGrows)
{
    useFreshAccount();
    const auto sha = juce::String::repeatedString ("c", 64);
    const auto start = Store::libraryChangeCount();

    ASSERT_TRUE (Store::addToLibrary (sha, "C.orvek"));
    ASSERT_TRUE (Store::setLibraryHidden (sha, true));
    ASSERT_TRUE (Store::setLibraryHidden (sha, true));  // no change
    ASSERT_TRUE (Store::removeFromLibrary (sha));
    EXPECT_FALSE (Store::removeFromLibrary (sha));
    // Adding, hiding and removing count once each. Hiding again and removing what is already gone
    // change nothing, so the total is 3 and not 5.
    EXPECT_EQ (Store::libraryChangeCount() - start, 3);
}

TEST (AccountStoreWorker, LockedDatabaseGivesFalseAfterTheBusyTimeoutAndLosesNothing)
{
    useFreshAccount();
    ASSERT_TRUE (Store::write ([] (Store::Db& db) { return insertMeta (db, "committed"); }));
    ASSERT_EQ (metaRows ("committed"), 1);

    // Another connection (as another process would) holds the write lock past the writer's 5 s wait.
    sqlite3* other = nullptr;
    ASSERT_EQ (sqlite3_open (Store::file().getFullPathName().toRawUTF8(), &other), SQLITE_OK);
    // IMMEDIATE takes the write lock at once; a plain BEGIN would take it only at the first write
    // and block nobody here.
    ASSERT_EQ (sqlite3_exec (other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    LineCatcher lines;
    // The writer fails at its own BEGIN, so the job's body is not run. This call takes as long as
    // the busy timeout.
    EXPECT_FALSE (Store::write ([] (Store::Db& db) { return insertMeta (db, "blocked"); }));
    EXPECT_EQ (lines.count ("orvek: account store: database is locked (BEGIN IMMEDIATE)"), 1);
    EXPECT_EQ (metaRows ("committed"), 1);  // reads go on meanwhile

    sqlite3_exec (other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close (other);
    EXPECT_TRUE (Store::write ([] (Store::Db& db) { return insertMeta (db, "after"); }));
    // A write that has answered false is dropped, not kept for when the lock is free.
    EXPECT_EQ (metaRows ("blocked"), 0);
    EXPECT_EQ (metaRows ("after"), 1);
}
