// A "built" event of the own AI in the activity feed: the version it names comes down from the
// service's working copy into the session linked to its plug-in, once, and never over changes here
// that the service has not seen or into a session already at that revision.
#include "AccountTestKit.h"
#include "Drafts/DraftSnapshot.h"
#include "Drafts/Sessions.h"

using namespace AccountTestKit;

namespace
{
class BuiltPull : public ServiceTest
{
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        signIn();
        // The version the own AI built, as another project's snapshot on the account.
        const auto elsewhere = project ("// the AI's version");
        juce::MemoryBlock zip;
        juce::String print, error;
        ASSERT_TRUE (buildSnapshot (elsewhere, Sessions::readMeta (elsewhere), zip, print, error)) << error;
        number = service.addWorkingCopy ("p_own", "Own Drive");
        service.reviseWorkingCopy (number, std::string ((const char*) zip.getData(), zip.getSize()), "", true);
        folder = project ("// mine");
        ASSERT_TRUE (Sessions::editMeta (folder, [this] (juce::DynamicObject& m) {
            m.setProperty ("plugin", "p_own");
            m.setProperty ("serverDraft", number);
            return true;
        }));
        Sessions::linkPackage ("p_own", folder);
        core->applyActivityAnswer (netResult (200, R"({"cursor": 1, "events": []})"));  // the first answer is only shown
    }

    static juce::File project (const juce::String& dsp)
    {
        const auto f = Sessions::createNew ("effect");
        f.getChildFile ("manifest.json").replaceWithText (R"({"name": "Own Drive", "type": "effect"})");
        f.getChildFile ("dsp.cpp").replaceWithText (dsp);
        return f;
    }

    void built (int id, const juce::String& fields)
    {
        const auto body = R"({"cursor": )" + juce::String (id) + R"(, "events": [{"id": )" + juce::String (id)
                        + R"(, "kind": "built", "draft": "d_own", "sha": ")" + juce::String::repeatedString ("a", 64) + "\"" + fields + "}]}";
        core->applyActivityAnswer (netResult (200, body.toRawUTF8()));
    }

    size_t snapshotGets() const { return countUnder ("/api/working-copies/" + std::to_string (number) + "/snapshot"); }
    bool settled() { return waitFor ([this] { return core->builtPullsRunning() == 0; }, 20000); }
    juce::String dsp() const { return folder.getChildFile ("dsp.cpp").loadFileAsString(); }

    int number = 0;
    juce::File folder;
};
}

TEST_F (BuiltPull, TheNamedVersionComesIntoTheLinkedSessionOnce)
{
    // Two events of the build before the first pull answers: one pull.
    built (2, R"(, "plugin": "p_own", "rev": 1)");
    built (3, R"(, "plugin": "p_own", "rev": 1)");
    EXPECT_EQ (core->builtPullsRunning(), 1);
    ASSERT_TRUE (settled());
    EXPECT_EQ (snapshotGets(), 1u);
    EXPECT_EQ (dsp(), "// the AI's version");
    const auto meta = Sessions::readMeta (folder);
    EXPECT_EQ ((int) meta["syncRev"], 1);
    EXPECT_EQ (meta["syncPrint"].toString(), syncPrintOf (folder, meta));

    // The same revision again: the session is there already.
    built (4, R"(, "plugin": "p_own", "rev": 1)");
    EXPECT_EQ (core->builtPullsRunning(), 0);
    EXPECT_EQ (snapshotGets(), 1u);
}

TEST_F (BuiltPull, NothingComesOverUnsyncedChangesOrForAnotherPluginOrAFailedBuild)
{
    // The session was in step at revision 0; then the person changed a file here.
    ASSERT_TRUE (Sessions::editMeta (folder, [this] (juce::DynamicObject& m) {
        m.setProperty ("syncPrint", syncPrintOf (folder, juce::var (&m)));
        return true;
    }));
    folder.getChildFile ("dsp.cpp").replaceWithText ("// mine, changed");
    const struct { int id; const char* fields; } cases[] = {
        { 2, R"(, "plugin": "p_own", "rev": 1)" },                 // changes the service has not seen
        { 3, R"(, "plugin": "p_other", "rev": 1)" },               // no session of that plug-in
        { 4, R"(, "rev": 1)" },                                    // no plug-in named
        { 5, R"(, "plugin": "p_own", "rev": 1, "ok": false)" },    // a build that failed
    };
    for (const auto& c : cases)
    {
        built (c.id, c.fields);
        EXPECT_EQ (core->builtPullsRunning(), 0) << c.fields;
    }
    EXPECT_EQ (snapshotGets(), 0u);
    EXPECT_EQ (dsp(), "// mine, changed");

    // Signed out: nothing is asked either, even once the change is undone.
    folder.getChildFile ("dsp.cpp").replaceWithText ("// mine");
    signOutHere();
    built (6, R"(, "plugin": "p_own", "rev": 1)");
    EXPECT_EQ (core->builtPullsRunning(), 0);
    EXPECT_EQ (snapshotGets(), 0u);
}
