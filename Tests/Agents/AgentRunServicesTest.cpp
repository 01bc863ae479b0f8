/*
 * Checks what surrounds an agent run: the slots shared between processes, the running.json record,
 * the prompt text and the remembered program sessions. Contention is real: a child process spawned
 * in the role registered here takes the locks, prints one word for each try and then waits to be
 * killed. The tests read those words before they act, so they never race the child. Tests that
 * touch stored data start from a fresh account, which is what lets them compare whole files and
 * exact counts.
 */
#include "Agents/AgentRunServices.h"
#include "Agents/AgentTools.h"
#include "AgentsTestKit.h"
#include "Foundation/FileUtil.h"
#include "Stores/StoreRecords.h"

#include <iostream>
#include <unistd.h>
#include <sys/stat.h>
#include <thread>

using namespace AgentsTestKit;

namespace
{
/** Holds both agent slots, or the running.json lock, until the parent kills it. */
int holdLocks (const std::vector<std::string>& argv)
{
    // Declared outside the branches so that what is taken stays held during the endless wait; a
    // Slot gives its place back when it is destroyed.
    std::vector<std::unique_ptr<Agents::Slot>> slots;
    std::unique_ptr<Platform::NamedLock> running;
    if (! argv.empty() && argv[0] == "running")
    {
        running = std::make_unique<Platform::NamedLock> ("orvek-agent-running");
        // std::endl also flushes. The parent blocks in readLine for this word, and a process that
        // never ends would not flush it by itself.
        std::cout << (running->enter (0) ? "held" : "refused") << std::endl;
    }
    else
    {
        for (int i = 0; i < 2; ++i)
        {
            slots.push_back (std::make_unique<Agents::Slot>());
            std::cout << (takeAgentSlot (*slots.back()) ? "took" : "refused") << std::endl;
        }
    }
    // pause returns after a handled signal, so the loop goes back to waiting instead of falling
    // out and dropping the locks.
    for (;;)
        ::pause();
}
// Runs during static initialisation, before main. AgentRunTest.cpp spawns the role by the same
// string, so a rename has to reach both files.
const bool registered = TestSupport::registerRole ("hold-agent-locks", holdLocks);

juce::var runningList()
{
    return OutsideJson::parse (Agents::folder().getChildFile ("running.json").loadFileAsString());
}

// Collects log messages while it lives. The logger is global to juce and is not owned by it, so
// the destructor clears the pointer before this object goes; the mutex is there because messages
// can come from other threads.
struct LogLines : juce::Logger
{
    LogLines() { juce::Logger::setCurrentLogger (this); }
    ~LogLines() override { juce::Logger::setCurrentLogger (nullptr); }
    void logMessage (const juce::String& m) override { std::lock_guard<std::mutex> g (lock); lines.add (m); }
    std::mutex lock;
    juce::StringArray lines;
};
}

TEST (AgentSlots, TwoPerComputerAcrossProcesses)
{
    {
        // These three live in their own block because the child below can take both places only
        // after they are destroyed.
        Agents::Slot first, second, third;
        EXPECT_TRUE (takeAgentSlot (first));
        EXPECT_TRUE (takeAgentSlot (first));   // held already: no second slot
        EXPECT_EQ (first.index, 0);
        EXPECT_TRUE (takeAgentSlot (second));
        EXPECT_EQ (second.index, 1);
        EXPECT_FALSE (takeAgentSlot (third));
        EXPECT_EQ (third.index, -1);
    }
    // Another process holds both: nothing is left here, until it ends.
    auto other = TestSupport::spawnRole ("hold-agent-locks");
    // Both words must arrive before the try below, or this process could win a slot the child has
    // not reached yet.
    EXPECT_EQ (other.readLine(), "took");
    EXPECT_EQ (other.readLine(), "took");
    {
        Agents::Slot mine;
        EXPECT_FALSE (takeAgentSlot (mine));
    }
    // kill only sends the signal; wait returns once the process is gone, and only then are its
    // locks sure to be free.
    other.kill();
    other.wait();
    Agents::Slot mine, again;
    EXPECT_TRUE (takeAgentSlot (mine));
    EXPECT_TRUE (takeAgentSlot (again));
    // The lock files lie in a private folder of this user.
    FileStat stat;
    ASSERT_TRUE (FileUtil::statPath (Platform::namedLockFolder(), stat));
    // The mask keeps the permission bits alone: 0700 means the owner may do everything, group and
    // others nothing.
    EXPECT_EQ (stat.permissions & 0777, 0700u);
}

TEST (RunningRecord, ListsRunningProgramsPrivatelyAndSurvivesDamage)
{
    useFreshAccount();
    markAgentRunning (101, 1700000000, "/home/u/.local/bin/claude", true);
    markAgentRunning (202, 1700000005, "/home/u/.local/bin/codex", true);
    // The text is compared whole, so the order of entries (as marked) and the order of the fields
    // count too.
    EXPECT_EQ (juce::JSON::toString (runningList(), true),
               R"([{"pid": 101, "at": 1700000000, "exe": "/home/u/.local/bin/claude"}, {"pid": 202, "at": 1700000005, "exe": "/home/u/.local/bin/codex"}])");
    const auto file = Agents::folder().getChildFile ("running.json");
    EXPECT_TRUE (file.loadFileAsString().contains ("\n"));
    FileStat stat;
    ASSERT_TRUE (FileUtil::statPath (file, stat));
    EXPECT_EQ (stat.permissions & 0777, 0600u);

    // With false the entry is looked up by pid alone, so the time and path can be empty. A pid
    // that is not listed changes nothing.
    markAgentRunning (999, 0, {}, false);
    EXPECT_EQ (runningList().size(), 2);
    markAgentRunning (101, 0, {}, false);
    EXPECT_EQ (juce::JSON::toString (runningList(), true), R"([{"pid": 202, "at": 1700000005, "exe": "/home/u/.local/bin/codex"}])");

    // Text that does not parse counts as an empty list: the next mark replaces it, and neither pid
    // 5 nor the earlier 202 comes back.
    file.replaceWithText ("[{\"pid\": 5,, broken");
    markAgentRunning (303, 1, "/x", true);
    EXPECT_EQ (juce::JSON::toString (runningList(), true), R"([{"pid": 303, "at": 1, "exe": "/x"}])");
}

TEST (RunningRecord, ALockHeldElsewhereForeverCostsAtMostTwoSeconds)
{
    useFreshAccount();
    auto other = TestSupport::spawnRole ("hold-agent-locks", { "running" });
    ASSERT_EQ (other.readLine(), "held");
    LogLines log;
    const auto start = juce::Time::getMillisecondCounterHiRes();
    markAgentRunning (101, 1, "/x", true);
    const auto took = juce::Time::getMillisecondCounterHiRes() - start;
    // The lower bound shows that the call really waited for the lock; the upper one leaves a slow
    // machine a second of slack over the two allowed.
    EXPECT_GE (took, 1900.0);
    EXPECT_LT (took, 3000.0);
    // Without the lock nothing is written, as a write could overwrite what the holder is changing;
    // the skip is only logged.
    EXPECT_FALSE (Agents::folder().getChildFile ("running.json").exists());
    EXPECT_TRUE (log.lines.joinIntoString ("\n").contains ("the record of process 101 was skipped"));
    other.kill();
    other.wait();
    // The same call works once the lock is free, so a skipped record has no lasting effect.
    markAgentRunning (101, 1, "/x", true);
    EXPECT_EQ (runningList().size(), 1);
}

TEST (AgentPrompt, NamesTheDraftAndTheEarlierMessages)
{
    // An empty draft id selects the prompt for a new plugin, and then the title and the earlier
    // messages are ignored.
    EXPECT_EQ (buildAgentPrompt ("a pad", "", "Title", "- earlier"),
               "Make a new orvek plugin for the person: start with new.\n\nThe person says: a pad");
    EXPECT_EQ (buildAgentPrompt ("warmer", "d_1", "Pad", "- make a pad"),
               "This is the person's orvek plugin \"Pad\" (draft d_1). First call open_draft with that id and read its story "
               "(what was asked for so far) and its files, then do what they ask.\n\nWhat they asked for earlier in this plugin, "
               "oldest first:\n- make a pad\n\nThe person says: warmer");
    EXPECT_FALSE (buildAgentPrompt ("warmer", "d_1", "Pad", "").contains ("earlier"));

    // Builds a stored conversation in which a reply follows each message of the person. None of
    // the expected notes holds a reply, so only entries of type "you" may be picked. Each var
    // takes over its new object, so nothing is deleted here.
    auto log = [] (juce::StringArray texts) {
        juce::Array<juce::var> entries;
        for (const auto& t : texts)
        {
            auto* o = new juce::DynamicObject();
            o->setProperty ("type", "you");
            o->setProperty ("text", t);
            entries.add (juce::var (o));
            auto* reply = new juce::DynamicObject();
            reply->setProperty ("type", "ai");
            reply->setProperty ("text", "reply to " + t);
            entries.add (juce::var (reply));
        }
        return juce::var (entries);
    };
    juce::StringArray eight;
    for (int i = 1; i <= 8; ++i)
        eight.add (juce::String (i) + juce::String::repeatedString ("m", 99));
    // Eight messages of 100 characters come to far less than the budget, so here the limit of six
    // decides: 1 and 2 drop out, and 3 to 8 stay, oldest first.
    const auto note = Agents::recentMessages (log (eight), "new one");
    EXPECT_EQ (juce::StringArray::fromLines (note).size(), 6);
    EXPECT_TRUE (note.startsWith ("- 3m"));
    EXPECT_TRUE (juce::StringArray::fromLines (note)[5].startsWith ("- 8m"));

    // Each text is cut to 300 before the 2000-character budget: 1500-character messages count 300 each.
    juce::StringArray big;
    for (int i = 1; i <= 8; ++i)
        big.add (juce::String (i) + juce::String::repeatedString ("b", 1500));
    const auto bigNote = juce::StringArray::fromLines (Agents::recentMessages (log (big), "x"));
    ASSERT_EQ (bigNote.size(), 6);
    // The digit is one of the 300 characters, which leaves 299 for the letters. Six such texts
    // make 1800, so all six fit.
    EXPECT_EQ (bigNote[0], "- 3" + juce::String::repeatedString ("b", 299));
    EXPECT_EQ (Agents::recentMessages (log ({ "first", "two\nlines  " }), "current"), "- first\n- two lines");
    // A last message equal to the current one, blanks at the ends aside, is left out; the prompt
    // already states it after "The person says".
    EXPECT_EQ (Agents::recentMessages (log ({ "first", "current" }), " current "), "- first");
    EXPECT_EQ (Agents::recentMessages (juce::var(), "x"), "");
}

TEST (ProgramSessions, KeepOnlyValidKeysToolsAndIds)
{
    useFreshAccount();
    Agents::rememberProgramSession ("plug_1", "claude", "0a1b-C2");
    EXPECT_EQ (Agents::programSessionId ("plug_1", "claude"), "0a1b-C2");
    EXPECT_EQ (Agents::programSessionId ("plug_1", "codex"), "");
    // Refused in turn: a key with a space, a tool name with a capital, an id with a leading dash.
    // An id becomes an argument of its own, where such a dash could pass for an option.
    Agents::rememberProgramSession ("bad key", "claude", "x");
    Agents::rememberProgramSession ("k", "Claude", "x");
    Agents::rememberProgramSession ("k", "claude", "-x");
    EXPECT_EQ (Agents::programSessionId ("k", "claude"), "");

    // Stored ids that are not valid (written by something else) read as none.
    ASSERT_TRUE (Store::saveProgramSessionId ("k2", "claude", "-starts-with-dash"));
    ASSERT_TRUE (Store::saveProgramSessionId ("k3", "claude", "has space"));
    // The store accepted both ids, so the check has to be made again on reading.
    EXPECT_EQ (Agents::programSessionId ("k2", "claude"), "");
    EXPECT_EQ (Agents::programSessionId ("k3", "claude"), "");

    // A move onto the same key must leave the entry alone; copying and then deleting would lose
    // it.
    Agents::moveProgramSessions ("plug_1", "plug_1");
    EXPECT_EQ (Agents::programSessionId ("plug_1", "claude"), "0a1b-C2");
    Agents::moveProgramSessions ("plug_1", "new_key");
    EXPECT_EQ (Agents::programSessionId ("plug_1", "claude"), "");
    EXPECT_EQ (Agents::programSessionId ("new_key", "claude"), "0a1b-C2");
    // Eighty characters is the longest id accepted.
    EXPECT_TRUE (validProgramSessionId (juce::String::repeatedString ("A", 80)));
    EXPECT_FALSE (validProgramSessionId (juce::String::repeatedString ("A", 81)));
}
