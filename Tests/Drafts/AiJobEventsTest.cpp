// The AI job's event reader fed directly, as the stream would: a table of streams (hostile ones among
// them) and the log entries each must leave, the caps on lines, data, entries and reply text, and the
// two cleaners of the service's texts and codes.
#include "DraftsTestKit.h"

#include "Drafts/AiBuild.h"
#include "Drafts/Sessions.h"
#include "Foundation/OutsideJson.h"

#include <gtest/gtest.h>

using namespace DraftsTestKit;

namespace
{
/** The entries as "type:text" lines (with the code or credits when present), for comparing. */
juce::StringArray linesOf (const juce::Array<juce::var>& log)
{
    juce::StringArray out;
    for (const auto& e : log)
    {
        auto line = e["type"].toString() + ":" + e["text"].toString();
        // The order here sets the order in the expected strings, whatever the order in the entry.
        // A property that is present but empty still prints, which is how "outcome=" differs from
        // no outcome at all.
        for (const auto* key : { "code", "stage", "credits", "cost", "left", "outcome", "missing", "available" })
            if (e.hasProperty (key))
                line << " " << key << "=" << e[key].toString();
        out.add (line);
    }
    return out;
}

// Builds one event in the stream's form. The empty line at the end is what makes the reader handle
// it, and without an id no id line is sent.
std::string event (const std::string& name, const std::string& data, const std::string& id = {})
{
    return (id.empty() ? "" : "id: " + id + "\n") + "event: " + name + "\ndata: " + data + "\n\n";
}

// Gives each test a fresh account, a session and a reader attached to it. Some tests call SetUp
// again for a clean start in the middle, which replaces both folder and build.
struct Reader : ::testing::Test
{
    void SetUp() override
    {
        freshAccount();
        folder = newSession();
        build = std::make_unique<AiBuild>();
        build->loadSession (folder);
        build->resetReader();
    }

    /** Feeds the stream in pieces of the given size; answers whether the reader wants more. */
    bool feed (const std::string& stream, size_t piece = 1)
    {
        // The default of one byte splits the stream at every possible place, inside names, line
        // ends and JSON alike. Feeding stops at the first refusal, so whatever follows in the
        // stream never reaches the reader.
        for (size_t at = 0; at < stream.size(); at += piece)
            if (! build->readStream (stream.data() + at, (int) std::min (piece, stream.size() - at)))
                return false;
        return true;
    }

    juce::File folder;
    std::unique_ptr<AiBuild> build;
};
}

TEST_F (Reader, StreamsAndTheEntriesTheyLeave)
{
    // Already over the 65536 limit without its "data: " prefix, so the line is too long however
    // the prefix is counted.
    const std::string big (65537, 'x');
    struct Case
    {
        const char* what;
        // In the case of too much data, five lines of 60000 spaces make 300000 characters, over
        // 262144. Spaces before an object are valid JSON, so only the size can be what drops the
        // event, and the next one must still be read normally.
        std::string stream;
        // Joined texts lose their outer spaces but keep the inner ones: "  one ", "two " and
        // "three  " give "one two three". A stage of "other" is left out of its entry, yet that
        // step still counts as different from the one before. Where an error and the final event
        // both carry credits, the final event's 2 wins over 4.
        juce::StringArray entries;
        // The id reached after the stream, 0 if none was usable. Ids 7, 8, 8, 9 leave 9, with the
        // second 8 skipped; 5, "5x", 0 leave 5. An id counts even when its data is unreadable, as
        // the 13-digit one shows.
        int lastId;
    };
    const Case cases[] = {
        { "two data lines join with a line feed; no blank after the colon; a line without a colon",
          "event: step\ndata:{\"what\":\ndata: \"a b\",\"stage\":\"engine\"}\n\nevent: text\ndata: {\"text\":\"x\"}\ndata\n\n",
          { "tool:a b stage=engine", "text:x" }, 0 },
        { "CR LF line ends and comments",
          ": hello\r\nevent: cost\r\ndata: {\"credits\": 3}\r\n\r\n:\r\n", { "cost: credits=3" }, 0 },
        { "repeated ids are ignored, whatever their data",
          event ("step", R"({"what":"seven"})", "7") + event ("step", R"({"what":"eight"})", "8")
              + event ("step", R"({"what":"again"})", "8") + event ("step", R"({"what":"nine"})", "9"),
          { "tool:seven", "tool:eight", "tool:nine" }, 9 },
        { "ids that are not all digits, and 0, are never old",
          event ("step", R"({"what":"a"})", "5") + event ("step", R"({"what":"b"})", "5x") + event ("step", R"({"what":"c"})", "0"),
          { "tool:a", "tool:b", "tool:c" }, 5 },
        { "an id of 13 digits is cut to 12, read by its first 9",
          event ("gap", "not json", "1234567890123"), {}, 123456789 },
        { "a line over 65536 bytes is dropped whole; its event goes on without it",
          "event: cost\ndata: " + big + "\ndata: {\"credits\":2}\n\n", { "cost: credits=2" }, 0 },
        { "data over 262144 characters drops the event",
          "event: cost\n" + [] { std::string d; for (int i = 0; i < 5; ++i) d += "data: " + std::string (60000, ' ') + "\n"; return d; }()
              + "data: {\"credits\":2}\n\n" + event ("cost", R"({"credits":4})"),
          { "cost: credits=4" }, 0 },
        { "an event without its blank line is never handled",
          event ("cost", R"({"credits":1})") + "event: cost\ndata: {\"credits\":9}\n", { "cost: credits=1" }, 0 },
        { "data that is not an object is ignored",
          event ("cost", "[1,2]") + event ("cost", "7") + event ("cost", "{bad") + event ("cost", R"({"credits":5})"), { "cost: credits=5" }, 0 },
        { "an event name over 24 characters matches nothing",
          event ("costcostcostcostcostcostX", R"({"credits":1})") + event ("nonsense", "{}"), {}, 0 },
        { "three texts make one entry at the next step; the same step twice makes one tool entry",
          event ("text", R"({"text":"  one "})") + event ("text", R"({"text":"two "})") + event ("text", R"({"text":"three  "})")
              + event ("step", R"({"what":"w","stage":"screen"})") + event ("step", R"({"what":"w","stage":"screen"})")
              + event ("step", R"({"what":"w","stage":"other"})"),
          { "text:one two three", "tool:w stage=screen", "tool:w" }, 0 },
        { "credits clamped; keep entries",
          event ("cost", R"({"credits":1e12})") + event ("cost", R"({"credits":-5})")
              + event ("job", R"({"job":"j1","keep":{"cost":-3,"left":-1e15,"short":true}})"),
          { "cost: credits=10000000", "cost: credits=0", "keep: cost=0 left=-100000000" }, 0 },
        { "an error's code and message go into the final entry, credits from done",
          event ("error", R"({"code":"credits","message":"Need\nmore","missing":1e20,"credits":4})")
              + event ("done", R"({"outcome":"done","credits":2,"available":-1e12})"),
          { "failed:Need more code=credits credits=2 outcome=done missing=100000000 available=-10000000" }, 0 },
        { "cancelled and odd outcomes",
          event ("done", R"({"outcome":"cancelled"})"), { "failed:Stopped credits=0 outcome=cancelled" }, 0 },
        { "an outcome with capitals is no outcome",
          event ("done", R"({"outcome":"Failed_ours"})"), { "done: credits=0 outcome=" }, 0 },
        { "failed_ours without a message",
          event ("done", R"({"outcome":"failed_ours"})"), { "failed:orvek AI stopped. Your work is saved. credits=0 outcome=failed_ours" }, 0 },
    };
    for (const auto& c : cases)
        for (const size_t piece : { (size_t) 1, (size_t) 7, (size_t) 1 << 20 })
        {
            // The framework runs SetUp once per test, not per case, so without this call the log
            // and the last id would carry over into the next run.
            SetUp();
            feed (c.stream, piece);
            // Reply text is held back until something such as a step closes it. A stream that ends
            // in text, like the first case, would otherwise lack its last entry.
            build->flushText();
            auto got = linesOf (build->log());
            EXPECT_EQ (got, c.entries) << c.what << " (pieces of " << piece << ")\n" << got.joinIntoString ("\n");
            EXPECT_EQ (build->lastEventId(), c.lastId) << c.what;
            const auto meta = Sessions::readMeta (folder);
            // Whatever the stream held, the stored meta must still be readable as an object by
            // OutsideJson.
            EXPECT_TRUE (OutsideJson::parse (juce::JSON::toString (meta)).isObject()) << c.what;
        }
}

TEST_F (Reader, TheFinalEventStopsTheStreamAndTheJobIsRecorded)
{
    // One job event fills four fields of the meta: the job, the conversation, the plugin, and the
    // event's own id as aiLast.
    EXPECT_TRUE (feed (event ("job", R"({"job":"j_1","conversation":"c_1","plugin":"ai-plug"})", "1")));
    EXPECT_EQ (build->jobId(), "j_1");
    auto meta = Sessions::readMeta (folder);
    EXPECT_EQ (meta["aiConversation"].toString(), "c_1");
    EXPECT_EQ (meta["plugin"].toString(), "ai-plug");
    EXPECT_EQ (meta["aiJob"].toString(), "j_1");
    EXPECT_EQ ((int) meta["aiLast"], 1);

    // The reader refuses more at the blank line that ends "done", so feed never sends event 3 and
    // no cost entry can appear.
    EXPECT_FALSE (feed (event ("done", R"({"outcome":"done","full":true})", "2") + event ("cost", R"({"credits":1})", "3")));
    EXPECT_TRUE (build->sawFinal());
    EXPECT_EQ (linesOf (build->log()), juce::StringArray ({ "done: credits=0 outcome=done" }));
    // linesOf does not print "full", so it needs a check of its own.
    EXPECT_TRUE ((bool) build->log()[0]["full"]);
    // The final entry is stored at once.
    EXPECT_EQ (Sessions::readMeta (folder)["log"].getArray()->size(), 1);
}

TEST_F (Reader, RunsAreCappedByEntries)
{
    std::string steps;
    // Each step needs its own name, because the same step twice in a row makes a single entry and
    // the cap would not be reached.
    for (int i = 0; i < 2001; ++i)
        steps += event ("step", "{\"what\":\"s" + std::to_string (i) + "\"}");
    EXPECT_FALSE (feed (steps, 4096));
    EXPECT_TRUE (build->isCapped());
    EXPECT_EQ (build->log().size(), 2001);
}

TEST_F (Reader, RunsAreCappedByReplyText)
{
    // The cap shortened through the seam: a log of 2 MB of text is stored whole at every write, which
    // the sanitizer build takes seconds for.
    EXPECT_EQ (AiBuild::Limits().maxTextChars, 2097152);
    auto limits = AiBuild::Limits();
    limits.maxTextChars = 60000;
    build->setLimitsForTests (limits);
    const std::string chunk = "{\"text\":\"" + std::string (12000, 'a') + "\"}";
    std::string texts;
    // Five chunks make exactly 60000, which is still within the cap; the sixth would bring the
    // total to 72000 and makes the reader refuse.
    for (int i = 0; i < 6; ++i)  // 72000 characters
        texts += event ("text", chunk);
    EXPECT_FALSE (feed (texts, 65536));
    EXPECT_TRUE (build->isCapped());
    const auto log = build->log();
    ASSERT_EQ (log.size(), 5);  // each 12000 characters made an entry; the one over the cap is dropped
    EXPECT_EQ (log[0]["text"].toString().length(), 12000);
}

TEST (AiEvents, CleanTextAndSafeId)
{
    struct Case { juce::String in; int max; juce::String out; };
    // Tabs and Unicode line breaks become spaces, CR LF becomes one line feed, and invisible
    // characters vanish. The cut is not followed by a trim, so "ab" keeps its line feed at a limit
    // of 3. The literals are split before b, c and d because a \x escape takes in every hex digit
    // that follows it.
    const Case cases[] = {
        { "a\tb", 10, "a b" },
        { "line\r\nnext", 20, "line\nnext" },
        { juce::String::fromUTF8 ("a\xe2\x80\x8b" "b\xe2\x80\xae" "c\xc2\xad" "d\xef\xbb\xbf"), 10, "abcd" },
        { juce::String::fromUTF8 ("x\xe2\x80\xa8y\xc2\x85z"), 10, "x y z" },
        { "abcdef", 3, "abc" },
        { "ab\n\n\ncd", 3, "ab\n" },
        { juce::String::fromUTF8 ("\xe2\x81\xa2keep"), 10, "keep" },
        { "", 5, "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (AiEvents::cleanText (c.in, c.max), c.out) << c.in;

    // Lower-case letters, digits and the underscore pass. A character outside the form empties the
    // whole id instead of being removed, while an id that is only too long is cut.
    EXPECT_EQ (AiEvents::safeId ("credits_2", 24), "credits_2");
    EXPECT_EQ (AiEvents::safeId ("Credits", 24), "");
    EXPECT_EQ (AiEvents::safeId ("no-way", 24), "");
    EXPECT_EQ (AiEvents::safeId ("abcdefghij", 4), "abcd");
    EXPECT_EQ (AiEvents::safeId (juce::var(), 4), "");
}

TEST (AiEvents, CreditFieldsKeepOnlyTheirForms)
{
    // This object lives on the stack, while a var counts references and deletes its object at
    // zero, so the check below wraps a copy.
    juce::DynamicObject entry;
    AiEvents::creditFields (juce::JSON::parse (R"({"cost":2.9,"have":-2.9,"days":1e30,"next":"gold","tier":"Pro","limit":-4,
        "plugin":"abc","price":"5","retryAfter":30})"), entry);
    // Fractions are cut towards zero (2.9 to 2, -2.9 to -2) and 1e30 is held at 100000000. "have"
    // may be negative but "limit" stops at 0. The price is text, not a number, and is left out.
    // The fields come out in the function's own order, not that of the input, so this comparison
    // depends on it.
    EXPECT_EQ (juce::JSON::toString (juce::var (entry.clone().get()), true),
               R"({"cost": 2, "have": -2, "days": 100000000, "retryAfter": 30, "limit": 0})");
}

TEST_F (Reader, ThePagesLogMergesWithTheStoredOne)
{
    const juce::String page = R"([{"type":"you","text":"a","seq":1},{"type":"text","text":"b","seq":2},{"type":"tool","text":"c","seq":3},
        {"type":"text","text":"d","seq":4},{"type":"done","text":"","seq":5}])";
    EXPECT_TRUE (build->saveLog (page, "  A title that is much longer than sixty characters, so it is cut there, see  "));
    auto meta = Sessions::readMeta (folder);
    EXPECT_EQ (meta["log"].getArray()->size(), 5);
    // Outer spaces go first and the cut at 60 characters comes after, so the space that happens to
    // be the 60th character stays.
    EXPECT_EQ (meta["title"].toString(), "A title that is much longer than sixty characters, so it is ");
    EXPECT_EQ (meta["provider"].toString(), "orvek");
    EXPECT_EQ (meta["state"].toString(), "open");

    // A pull elsewhere replaced the stored log: its entries the page lacks are added once, renumbered.
    ASSERT_TRUE (Sessions::editMeta (folder, [] (juce::DynamicObject& m) {
        // The new epoch is how saveLog can tell that the stored log was replaced since this build
        // loaded it.
        m.setProperty ("logEpoch", 1);
        m.setProperty ("log", juce::JSON::parse (R"([{"type":"divider","text":"Picked up","seq":1},{"type":"divider","text":"Picked up","seq":2},
            {"type":"text","text":"b","seq":3}])"));
        return true;
    }));
    // False tells the caller that the log is no longer what the page sent. The page's five entries
    // stay in front, "b" is already among them, and the two equal dividers count once: 5 + 1 = 6,
    // the divider's seq going from 1 to 6.
    EXPECT_FALSE (build->saveLog (page, ""));
    meta = Sessions::readMeta (folder);
    const auto* log = meta["log"].getArray();
    ASSERT_EQ (log->size(), 6);
    EXPECT_EQ ((*log)[5]["type"].toString(), "divider");
    EXPECT_EQ ((int) (*log)[5]["seq"], 6);
    EXPECT_EQ (build->log().size(), 6);  // reloaded
    EXPECT_TRUE (build->saveLog (page, ""));  // the epoch is known now

    // Ignored: not an array, over 524288 characters.
    EXPECT_TRUE (build->saveLog ("{}", ""));
    // The text is 524290 characters long but a valid empty array, so only its length can get it
    // ignored. Ignored input still answers true.
    EXPECT_TRUE (build->saveLog ("[" + juce::String::repeatedString (" ", 524288) + "]", ""));
    EXPECT_EQ (Sessions::readMeta (folder)["log"].getArray()->size(), 6);
}

TEST_F (Reader, LogStoresAreThrottled)
{
    auto* e = new juce::DynamicObject();
    e->setProperty ("type", "tool");
    e->setProperty ("text", "one");
    build->addEvent (e, false);  // stores, by the build's store thread: the first in 500 ms
    auto* f = new juce::DynamicObject();
    f->setProperty ("type", "tool");
    f->setProperty ("text", "two");
    build->addEvent (f, false);  // within 500 ms: not stored
    // Reads the count from the session's meta and not from the build, so it sees only what has
    // really been written.
    const auto stored = [this] {
        const auto meta = Sessions::readMeta (folder);
        const auto* log = meta["log"].getArray();
        return log != nullptr ? log->size() : 0;
    };
    // Waits up to 200 x 10 ms = 2 s for the store thread. The further 50 ms then give a second
    // store, which must not happen, time to show up.
    for (int i = 0; i < 200 && stored() == 0; ++i)
        juce::Thread::sleep (10);
    juce::Thread::sleep (50);
    EXPECT_EQ (stored(), 1);
    // Stores the whole log despite the 500 ms limit, and has finished writing when it returns: the
    // next line reads without waiting.
    build->storeLog (true, 0);
    EXPECT_EQ (stored(), 2);
    // Taking the events empties the queue, and it is separate from storing: both entries are still
    // there after the writes.
    EXPECT_EQ (build->takeEvents().size(), 2);
    EXPECT_TRUE (build->takeEvents().isEmpty());
}

TEST_F (Reader, AStoreStillWaitingNeverLandsOverThePagesMerge)
{
    // Whether the waiting store or the page's save comes first depends on thread timing, so one
    // round could pass by luck.
    for (int round = 0; round < 20; ++round)
    {
        SetUp();
        auto* e = new juce::DynamicObject();
        e->setProperty ("type", "tool");
        e->setProperty ("text", "the build's");
        build->addEvent (e, false);  // handed to the store thread
        EXPECT_TRUE (build->saveLog (R"([{"type":"you","text":"a","seq":1},{"type":"text","text":"b","seq":2}])", ""));
        build.reset();  // what still waits is written before the build ends
        const auto log = Sessions::readMeta (folder)["log"];
        // The epoch has not changed here, so the page's two entries stand alone. The build's own
        // entry in the log would mean that the older store was written last.
        ASSERT_EQ (log.size(), 2) << juce::JSON::toString (log, true);
        EXPECT_EQ (log[1]["text"].toString(), "b");
    }
}
