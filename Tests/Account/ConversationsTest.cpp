// The own AI's conversations kept with the account's plug-ins: which log entries become transcript
// entries and how, and the upload to the local service in batches that survive a restart.
#include "AccountTestKit.h"
#include "Drafts/Sessions.h"
#include "Foundation/OutsideJson.h"

using namespace AccountTestKit;

namespace
{
juce::var parse (const char* json) { return OutsideJson::parse (juce::String (json)); }

std::vector<AppCore::TranscriptEntry> transcriptOf (const char* log, const char* provider = "")
{
    return AppCore::buildTranscript (parse (log), provider, "abcdefabcdef", "0123456789abcdef0123456789abcdef");
}

/** A log of the person and Claude Code taking turns, count entries after the program's "who". */
juce::var turns (int count, int from = 0)
{
    juce::Array<juce::var> log;
    log.add (parse (R"({"type":"who","who":"claude"})"));
    for (int i = from; i < from + count; ++i)
        log.add (OutsideJson::objectOf ({ { "type", i % 2 == 0 ? "you" : "text" }, { "text", "line " + juce::String (i) }, { "seq", i + 1 },
                                          { "at", (juce::int64) 1'800'000'000'000 + i } }));
    return log;
}
}

TEST (Transcript, KeepsOnlyTheOwnProgramsEntriesInTheirForm)
{
    // The service's own AI: nothing.
    EXPECT_TRUE (transcriptOf (R"([{"type":"you","text":"hi"},{"type":"text","text":"hello"}])").empty());

    const auto t = transcriptOf (R"([
        {"type":"you","text":"before"},
        {"type":"who","who":"codex"},
        {"type":"you","text":"make a pad","at":1800000000999,"cid":"c-12345678"},
        {"type":"you","text":"via","via":"connector"},
        {"type":"you","text":"files","fileInfo":[{"name":"a.wav","kind":"sound","bytes":-4},{"name":" "},{"name":"b","kind":"zip"},
            {"name":"3"},{"name":"4"},{"name":"5"},{"name":"6"},{"name":"7"},{"name":"8"},{"name":"9"}]},
        {"type":"loaded","text":"Warm Pad","version":3,"status":{"stage":"engine","summary":"  ","changes":["louder",4]}},
        {"type":"loaded","text":"","hasUi":true},
        {"type":"agentbad","failed":["one","two","three","four","five"]},
        {"type":"tool","text":"   "},
        {"type":"who","who":"claude"},
        {"type":"text","text":"done"}])");
    ASSERT_EQ (t.size(), 6u);
    EXPECT_EQ (t[0].clientId, "c-12345678");
    EXPECT_EQ (t[0].who, "person");
    EXPECT_EQ (t[0].kind, "message");
    EXPECT_EQ (t[0].saidAt, 1800000000);
    EXPECT_EQ (t[0].index, 2);

    const auto* files = t[1].files.getArray();
    ASSERT_NE (files, nullptr);
    ASSERT_EQ (files->size(), 8);
    EXPECT_EQ (juce::JSON::toString ((*files)[0], true), R"({"name": "a.wav", "kind": "sound", "bytes": 0})");
    EXPECT_EQ ((*files)[1]["kind"].toString(), "file");
    EXPECT_EQ ((*files)[7]["name"].toString(), "8");

    EXPECT_EQ (t[2].text, "Warm Pad is ready");
    EXPECT_EQ (juce::JSON::toString (t[2].note, true),
               R"({"outcome": "passed", "name": "Warm Pad", "version": 3, "stage": "engine", "changes": ["louder"]})");
    EXPECT_EQ (t[2].program, "Codex");
    EXPECT_EQ (t[3].text, "build passed");
    EXPECT_EQ (t[3].note["stage"].toString(), "screen");
    EXPECT_EQ (t[4].text, "build failed\none\ntwo\nthree");
    EXPECT_EQ (t[4].note["outcome"].toString(), "failed");
    EXPECT_EQ (t[5].program, "Claude Code");
    EXPECT_EQ (t[5].kind, "reply");

    // Without a usable cid: the same "imp-" id on every reading, another one for another text.
    EXPECT_TRUE (t[5].clientId.startsWith ("imp-"));
    EXPECT_EQ (t[5].clientId.length(), 44);
    const auto again = transcriptOf (R"([{"type":"who","who":"claude"},{"type":"text","text":"done","cid":"short"}])", "");
    const auto other = transcriptOf (R"([{"type":"who","who":"claude"},{"type":"text","text":"done!"}])", "");
    EXPECT_EQ (again[0].clientId, transcriptOf (R"([{"type":"who","who":"claude"},{"type":"text","text":"done"}])")[0].clientId);
    EXPECT_NE (other[0].clientId, again[0].clientId);

    // A provider starts the program; long texts are cut.
    const auto longText = juce::String::repeatedString ("x", 40000);
    const auto cut = AppCore::buildTranscript (juce::Array<juce::var> { OutsideJson::objectOf ({ { "type", "you" }, { "text", longText } }) },
                                               "claude", "abcdefabcdef", "r");
    ASSERT_EQ (cut.size(), 1u);
    EXPECT_EQ (cut[0].text.length(), 32000);
}

namespace
{
class ConversationUpload : public ClockedServiceTest
{
protected:
    void SetUp() override
    {
        ClockedServiceTest::SetUp();
        service.setPlugins (parse (R"([{"publicId":"p_talk","handle":"dev","name":"Talk","stage":"draft"}])"));
        signIn();
        core->requestSync (0);
        core->timerCallback();
        ASSERT_TRUE (waitFor ([&] { return ! core->isSyncInFlight(); }, 20000));
        ASSERT_EQ (core->syncState().mode, "sync");
        // The account's sessions of earlier tests go: each test has its one session.
        for (const auto& [old, meta] : Sessions::listAll())
            if (Sessions::deleteRecord (old))
                (void) old.deleteRecursively();
        folder = Sessions::createNew ("effect");
        ASSERT_TRUE (Sessions::editMeta (folder, [] (juce::DynamicObject& m) {
            m.setProperty ("plugin", "p_talk");
            m.setProperty ("created", (juce::int64) 1'799'999'000'000);
            m.setProperty ("log", turns (120));
            return true;
        }));
    }

    /** One upload step after the clock moved on by ms; answers whether it sent a batch. */
    bool step (juce::int64 ms)
    {
        AppClock::setForTests (AppClock::now() + ms);
        const auto before = service.conversationPosts().size();
        core->uploadConversations();
        EXPECT_TRUE (waitFor ([&] { return ! core->isConversationInFlight(); }));
        return service.conversationPosts().size() > before;
    }

    juce::File folder;
};
}

TEST_F (ConversationUpload, AnImportGoesInBatchesAndIsNotSentAgainAfterARestart)
{
    ASSERT_TRUE (step (0));
    EXPECT_FALSE (step (200));  // the next batch waits 300 ms
    ASSERT_TRUE (step (100));
    ASSERT_TRUE (step (300));
    EXPECT_FALSE (step (1000));  // complete: 2 s to the next pass, then only when something changed

    const auto posts = service.conversationPosts();
    ASSERT_EQ (posts.size(), 3u);
    const int sizes[] = { 50, 50, 20 };
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ (posts[i]["entries"].size(), sizes[i]);
        EXPECT_TRUE ((bool) posts[i]["import"]);
        EXPECT_EQ ((juce::int64) posts[i]["created"], 1'799'999'000);
        EXPECT_EQ (posts[i]["entries"][0]["dup_key"].toString().length(), 64);
    }
    // Each dup_key covers every entry up to its own: the same entry gives the same key in any batch.
    EXPECT_NE (posts[0]["entries"][0]["dup_key"], posts[0]["entries"][1]["dup_key"]);
    EXPECT_EQ (posts[0]["entries"][1]["who"].toString(), "own-ai");
    EXPECT_EQ (posts[0]["entries"][1]["program"].toString(), "Claude Code");
    EXPECT_FALSE (posts[0]["entries"][0].hasProperty ("program"));
    EXPECT_EQ (service.conversation ("p_talk").size(), 120u);
    const auto meta = Sessions::readMeta (folder);
    EXPECT_TRUE ((bool) meta["convImported"]);
    EXPECT_EQ (meta["convLast"], posts[2]["entries"][19]["client_id"]);

    // A restart: nothing again, also after the idle pass.
    core.reset();
    core = AppCore::shared();
    core->requestSync (0);
    core->timerCallback();
    ASSERT_TRUE (waitFor ([&] { return ! core->isSyncInFlight(); }, 20000));
    EXPECT_FALSE (step (0));
    EXPECT_FALSE (step (31000));

    // A new entry goes alone, without import or dup_key.
    ASSERT_TRUE (Sessions::editMeta (folder, [] (juce::DynamicObject& m) {
        auto log = m.getProperty ("log");
        log.append (turns (1, 120)[1]);
        m.setProperty ("log", log);
        return true;
    }));
    ASSERT_TRUE (step (31000));
    const auto last = service.conversationPosts().back();
    EXPECT_EQ (last["entries"].size(), 1);
    EXPECT_FALSE (last.hasProperty ("import"));
    EXPECT_FALSE (last["entries"][0].hasProperty ("dup_key"));
    EXPECT_EQ (service.conversation ("p_talk").size(), 121u);
}

TEST_F (ConversationUpload, AFullAccountPausesEveryUploadForAnHour)
{
    service.fillAccount (true);
    ASSERT_TRUE (step (0));
    EXPECT_FALSE (step (31000));
    EXPECT_FALSE (step (3'500'000));
    service.fillAccount (false);
    ASSERT_TRUE (step (100'000));
    EXPECT_EQ (service.conversation ("p_talk").size(), 50u);
}

TEST_F (ConversationUpload, OnlyOpenSessionsOfAnAccountPluginInSyncAreSent)
{
    // A session of another account's plug-in waits ten minutes after the 404; a closed one is skipped.
    ASSERT_TRUE (Sessions::editMeta (folder, [] (juce::DynamicObject& m) { m.setProperty ("plugin", "p_gone"); return true; }));
    ASSERT_TRUE (step (0));
    EXPECT_FALSE (step (31000));
    ASSERT_TRUE (Sessions::editMeta (folder, [] (juce::DynamicObject& m) {
        m.setProperty ("plugin", "p_talk");
        m.setProperty ("state", "published");
        return true;
    }));
    EXPECT_FALSE (step (600'000));
    ASSERT_TRUE (Sessions::editMeta (folder, [] (juce::DynamicObject& m) { m.setProperty ("state", "open"); return true; }));
    EXPECT_TRUE (step (31000));
}
