// A session's conversation from the page: the log saved (true only when it was saved as sent), the
// stored log that moved on elsewhere ("sessionChanged"), a fresh server conversation, and the folder
// shown through xdg-open; bad ids and texts change nothing.
#include "Editor/EditorTestKit.h"
#include "Drafts/Sessions.h"
#include "Support/RecordingXdgOpen.h"

namespace
{
// Fixture for commands sent through a Bridge whose page side is the Sink below. The Sink keeps
// sessionChanged payloads and drops other events, so a test can check both that the page was told
// and that it was not.
class BuildLogCommandsTest : public EditorTestKit::ServiceTest
{
protected:
    struct Sink : Bridge::Sink
    {
        void emitEvent (const juce::String& name, const juce::var& payload) override
        {
            if (name == "sessionChanged")
                changed.add (juce::JSON::toString (payload, true));
        }
        void pageReport (const juce::String&, const juce::String&) override {}
        juce::StringArray changed;
    } sink;

    // The session ids and texts that name no session of this account, or no log.
    std::vector<juce::Array<juce::var>> badSaves (const juce::String& id, const juce::String& log)
    {
        // A session folder of another account beside this one.
        const auto other = Account::folder().getParentDirectory().getChildFile ("0a0b0c0d-0000-4000-8000-000000000001")
                               .getChildFile ("Builds").getChildFile ("zzzzzzzzzzzz");
        // The folder has to exist on disk: "zzzzzzzzzzzz" below then names a real session, but one
        // of another account, so a lookup not tied to the signed-in account would find it.
        EXPECT_TRUE (other.createDirectory());
        using A = std::initializer_list<juce::var>;
        std::vector<juce::Array<juce::var>> all;
        // Each row is one argument list, some too short on purpose. The last log parses as an
        // empty array, so what sets it apart is its length of 524290 characters.
        for (const A& a : {
                 A { id },
                 A {},
                 A { "../" + id, log },
                 A { "..%2f" + id, log },
                 A { "%2e%2e", log },
                 A { id + "/..", log },
                 A { id.toUpperCase(), log },
                 A { "zzzzzzzzzzzz", log },
                 A { Account::folder().getFullPathName(), log },
                 A { 42, log },
                 A { juce::var(), log },
                 A { juce::Array<juce::var> { id }, log },
                 A { id, "{}" },
                 A { id, "not json" },
                 A { id, "[" + juce::String::repeatedString (" ", 524288) + "]" }
             })
            all.push_back (juce::Array<juce::var> (a));
        return all;
    }
};
}

TEST_F (BuildLogCommandsTest, TheLogIsSavedAndSaysSoOnlyWhenItWas)
{
    signIn();
    const auto folder = Sessions::createNew ("effect");
    const auto id = Sessions::idOf (folder);
    Bridge bridge (sink, *container);
    const juce::String log = R"([{"type":"you","text":"make it warmer","seq":1}])";

    EXPECT_EQ (call (bridge, "buildSaveLog", { id, log, "Warm Filter" }), juce::var (true));
    auto meta = Sessions::readMeta (folder);
    ASSERT_EQ (meta["log"].getArray()->size(), 1);
    EXPECT_EQ (meta["log"][0]["text"].toString(), "make it warmer");
    EXPECT_EQ (meta["title"].toString(), "Warm Filter");
    EXPECT_TRUE (sink.changed.isEmpty());

    // Replaced elsewhere: merged, answered false, and the page hears to read the session again.
    ASSERT_TRUE (Sessions::editMeta (folder, [] (juce::DynamicObject& m) {
        // This edit goes round the bridge, as another window's would. Its entry carries seq 1 like
        // the one in log, so the two entries expected after the merge show that an equal seq does
        // not make entries duplicates.
        m.setProperty ("logEpoch", 7);
        m.setProperty ("log", juce::JSON::parse (R"([{"type":"divider","text":"Picked up","seq":1}])"));
        return true;
    }));
    EXPECT_EQ (call (bridge, "buildSaveLog", { id, log, "" }), juce::var (false));
    EXPECT_EQ (sink.changed, juce::StringArray (juce::String (R"({"id": ")") + id + "\"}"));
    EXPECT_EQ (Sessions::readMeta (folder)["log"].getArray()->size(), 2);
    // The same log again is now taken as sent: the refused save has already brought this bridge up
    // to the new epoch. No second event follows, as the count at the end shows.
    EXPECT_EQ (call (bridge, "buildSaveLog", { id, log, "" }), juce::var (true));

    // Nothing saved: false, and no "sessionChanged".
    const auto before = juce::JSON::toString (Sessions::readMeta (folder), true);
    for (const auto& args : badSaves (id, log))
    {
        AccountTestKit::Answer answer;
        // Called directly because the rows differ in length. The answer may come later, so it is
        // waited for before its value is read.
        bridge.handleNative ("buildSaveLog", args, [reply = answer.reply()] (juce::var v) { reply (v); });
        ASSERT_TRUE (AccountTestKit::waitFor ([&] { return answer.arrived; }));
        // The log is cut to 20 characters as one of them is huge. Array's operator[] gives a void
        // var past the end, so short rows print too.
        EXPECT_EQ (answer.value, juce::var (false)) << juce::JSON::toString (args[0]) << " " << args[1].toString().substring (0, 20);
    }
    EXPECT_EQ (juce::JSON::toString (Sessions::readMeta (folder), true), before);
    EXPECT_EQ (sink.changed.size(), 1);
}

TEST_F (BuildLogCommandsTest, AFreshStartForgetsTheConversationAndTheFolderOpensThroughXdgOpen)
{
    signIn();
    const auto folder = Sessions::createNew ("effect");
    const auto id = Sessions::idOf (folder);
    ASSERT_TRUE (Sessions::editMeta (folder, [] (juce::DynamicObject& m) {
        m.setProperty ("aiConversation", "conv_1");
        return true;
    }));
    Bridge bridge (sink, *container);
    // Good and bad ids alike are answered with void, so the stored conversation is what tells them
    // apart. It must be read before the valid call removes it.
    for (const auto& bad : juce::Array<juce::var> { "../" + id, id.toUpperCase(), 42, juce::var(), juce::Array<juce::var> { id } })
        EXPECT_TRUE (call (bridge, "buildFresh", { bad }).isVoid());
    EXPECT_EQ (Sessions::readMeta (folder)["aiConversation"].toString(), "conv_1");
    EXPECT_TRUE (call (bridge, "buildFresh", { id }).isVoid());
    EXPECT_FALSE (Sessions::readMeta (folder).hasProperty ("aiConversation"));

    TestSupport::RecordingXdgOpen opener;
    const auto record = opener.record;
    // ".." would resolve to a real folder, which xdg-open could show although it is no session.
    for (const auto& bad : juce::Array<juce::var> { "../" + id, "..", "", 42, juce::var(), juce::Array<juce::var> { id }, "zzzzzzzzzzzz" })
        EXPECT_TRUE (call (bridge, "buildFolder", { bad }).isVoid());
    EXPECT_TRUE (call (bridge, "buildFolder", { id }).isVoid());
    EXPECT_TRUE (AccountTestKit::waitFor ([&] { return record.loadFileAsString().isNotEmpty(); }));
    juce::Thread::sleep (300);  // a bad id that did reach xdg-open would show by now
    // The whole record is compared, not searched for the path, so an extra entry from a bad id
    // fails here.
    EXPECT_EQ (record.loadFileAsString(), "1\n" + folder.getFullPathName() + "\n");
}
