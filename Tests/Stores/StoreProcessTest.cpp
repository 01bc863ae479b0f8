/*
 * Checks that the store's file stays sound and keeps committed rows when processes write at once,
 * are killed, run out of file space or exit with writes pending. The ORVEK_TEST_ROLE bodies run in
 * child processes started by spawnRole and report through lines on stdout and their exit code. The
 * parent creates the fresh account and a first row before it spawns a child, then inspects the
 * database with SQL instead of relying on the store's own reads.
 */
#include "StoreTestKit.h"
#include "Stores/StoreRecords.h"

#include <csignal>
#include <cstdio>
#include <set>
#include <thread>
#include <sys/resource.h>

using namespace StoreTestKit;

// Writes jobs <prefix>-0 .. <prefix>-(count-1) to the resident account's store, one write each,
// and prints "ok <i>" once a write has committed.
ORVEK_TEST_ROLE (storeWriter)
{
    // Index 0 is the first role argument, not a program name.
    const juce::String prefix (argv.at (0));
    const int count = std::stoi (argv.at (1));
    for (int i = 0; i < count; ++i)
    {
        const auto body = juce::JSON::parse (R"({"state":"sent","created":)" + juce::String (i) + "}");
        if (! Store::writeJob (prefix + "-" + juce::String (i), body))
            return 1;
        std::printf ("ok %d\n", i);
        // Output to a pipe is buffered in the process, so without the flush a kill would lose
        // lines for writes that had already committed.
        std::fflush (stdout);
    }
    return 0;
}

// Writes one job, then runs out of file space (a file-size limit stands in for a full disk) and tries a
// large write; prints "ok" for the first and "refused" when the large one gave false.
ORVEK_TEST_ROLE (storeFullDisk)
{
    if (! Store::writeJob ("small", juce::JSON::parse (R"({"state":"sent"})")))
        return 1;
    std::printf ("ok\n");
    std::fflush (stdout);

    const auto folder = Store::file().getParentDirectory();
    // The size limit applies to each file separately, so it is based on the larger of the database
    // and its write-ahead log. The extra 16384 bytes are far less than the 2 MiB text written
    // below.
    const auto largest = std::max (Store::file().getSize(), folder.getChildFile ("account.sqlite-wal").getSize());
    // The default action of SIGXFSZ ends the process. Ignoring it turns the overrun into an
    // ordinary write error that the store can answer with false.
    std::signal (SIGXFSZ, SIG_IGN);
    const rlimit limit { static_cast<rlim_t> (largest + 16384), static_cast<rlim_t> (largest + 16384) };
    if (::setrlimit (RLIMIT_FSIZE, &limit) != 0)
        return 2;

    auto body = juce::JSON::parse ("{}");
    body.getDynamicObject()->setProperty ("blob", juce::String::repeatedString ("x", 2 * 1024 * 1024));
    // The role exits with 0 either way, so the parent must read this line to learn the outcome.
    std::printf (Store::writeJob ("large", body) ? "written\n" : "refused\n");
    std::fflush (stdout);
    return 0;
}

// Leaves while one write runs on the worker and another waits in its queue: both still commit.
ORVEK_TEST_ROLE (storeExitWithQueuedWrites)
{
    // The first write holds the worker for 300 ms. The second is issued after about 100 ms and has
    // to wait behind it, and the role returns at about 200 ms, while the first is still asleep.
    // Both threads are detached so that the return does not wait for them here.
    std::thread ([] {
        juce::ignoreUnused (Store::write ([] (Store::Db& db)
        {
            juce::Thread::sleep (300);
            return Store::Db::putJob (db, "running", juce::JSON::parse ("{}"));
        }));
    }).detach();
    juce::Thread::sleep (100);
    std::thread ([] {
        juce::ignoreUnused (Store::write ([] (Store::Db& db)
        {
            return Store::Db::putJob (db, "queued", juce::JSON::parse ("{}"));
        }));
    }).detach();
    juce::Thread::sleep (100);
    return 0;
}

namespace
{
    // Reads the file by SQL command, so it shows committed rows only. Blank lines are dropped,
    // which makes an empty table an empty set.
    std::set<juce::String> storedJobIds()
    {
        std::set<juce::String> ids;
        for (const auto& line : juce::StringArray::fromLines (sqliteCommand (Store::file(), "SELECT id FROM jobs;")))
            if (line.isNotEmpty())
                ids.insert (line);
        return ids;
    }
}

TEST (AccountStoreProcesses, TwoProcessesWriteAtOnceAndEveryRowIsThere)
{
    useFreshAccount();
    ASSERT_TRUE (Store::writeJob ("parent-first", juce::JSON::parse ("{}")));

    constexpr int each = 150;
    // Different prefixes keep the ids of the two writers apart, so no row can overwrite another
    // and the total can be exact.
    auto first = TestSupport::spawnRole ("storeWriter", { "a", std::to_string (each) });
    auto second = TestSupport::spawnRole ("storeWriter", { "b", std::to_string (each) });
    // This process writes at the same time.
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE (Store::writeJob ("p-" + juce::String (i), juce::JSON::parse ("{}")));

    EXPECT_EQ (first.wait(), 0);
    EXPECT_EQ (second.wait(), 0);

    const auto ids = storedJobIds();
    // 2 * 150 rows from the children, 50 "p-" rows and "parent-first" make 351.
    EXPECT_EQ (ids.size(), static_cast<size_t> (2 * each + 51));
    for (int i = 0; i < each; ++i)
    {
        EXPECT_EQ (ids.count ("a-" + juce::String (i)), 1u) << i;
        EXPECT_EQ (ids.count ("b-" + juce::String (i)), 1u) << i;
    }
    EXPECT_EQ (sqliteCommand (Store::file(), "PRAGMA integrity_check;"), "ok");
}

TEST (AccountStoreProcesses, KilledWriterLeavesASoundFileWithEveryAcknowledgedWrite)
{
    useFreshAccount();
    ASSERT_TRUE (Store::writeJob ("before", juce::JSON::parse ("{}")));

    // The count is far above the 120 acknowledgements awaited, so the kill lands while the child
    // is still writing.
    auto writer = TestSupport::spawnRole ("storeWriter", { "k", "1000000" });
    std::set<juce::String> acknowledged;
    while (acknowledged.size() < 120)
    {
        const auto line = juce::String (writer.readLine()).trim();
        ASSERT_TRUE (line.startsWith ("ok ")) << line;
        acknowledged.insert ("k-" + line.fromFirstOccurrenceOf ("ok ", false, false));
    }
    writer.kill();
    // Acknowledgements already in the pipe count too.
    for (auto line = juce::String (writer.readLine()).trim(); line.startsWith ("ok "); line = juce::String (writer.readLine()).trim())
        acknowledged.insert ("k-" + line.fromFirstOccurrenceOf ("ok ", false, false));
    // Death by a signal is reported as 128 plus the signal number, here 137.
    EXPECT_EQ (writer.wait(), 128 + SIGKILL);

    EXPECT_EQ (sqliteCommand (Store::file(), "PRAGMA integrity_check;"), "ok");
    const auto ids = storedJobIds();
    // Checked in one direction only: a write may have committed just before the kill without its
    // line being printed, so extra rows are allowed.
    for (const auto& id : acknowledged)
        EXPECT_EQ (ids.count (id), 1u) << id;

    // The store goes on working in this process.
    EXPECT_TRUE (Store::writeJob ("after", juce::JSON::parse ("{}")));
    EXPECT_EQ (storedJobIds().count ("after"), 1u);
}

TEST (AccountStoreProcesses, FullDiskRefusesTheWriteAndKeepsCommittedRows)
{
    useFreshAccount();
    ASSERT_TRUE (Store::writeJob ("earlier", juce::JSON::parse ("{}")));

    auto writer = TestSupport::spawnRole ("storeFullDisk");
    EXPECT_EQ (writer.readLine(), "ok");
    EXPECT_EQ (writer.readLine(), "refused");
    EXPECT_EQ (writer.wait(), 0);

    EXPECT_EQ (sqliteCommand (Store::file(), "PRAGMA integrity_check;"), "ok");
    const auto ids = storedJobIds();
    // The exact set shows that "small" survived and that no part of "large" was kept.
    EXPECT_EQ (ids, (std::set<juce::String> { "earlier", "small" }));
    // The limit was set in the child process alone, so this process can still write.
    EXPECT_TRUE (Store::writeJob ("after", juce::JSON::parse ("{}")));
}

TEST (AccountStoreProcesses, WritesQueuedAtExitStillCommit)
{
    useFreshAccount();
    ASSERT_TRUE (Store::writeJob ("earlier", juce::JSON::parse ("{}")));

    auto child = TestSupport::spawnRole ("storeExitWithQueuedWrites");
    EXPECT_EQ (child.wait(), 0);
    // The exit code alone would not show a dropped write; the rows have to be in the file.
    EXPECT_EQ (storedJobIds(), (std::set<juce::String> { "earlier", "queued", "running" }));
}
