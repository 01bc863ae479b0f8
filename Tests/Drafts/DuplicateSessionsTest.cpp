// Two copies of one draft on this computer become one: the copy with unsent work stays, a copy with
// nothing unsent goes to the trash with its meta beside its files, a second copy with work of its own is
// detached as a local-only session, and a group with a copy busy in another process is left alone.
#include "DraftsTestKit.h"

#include "Drafts/DraftLinks.h"
#include "Drafts/DraftSnapshot.h"
#include "Foundation/OutsideJson.h"
#include "Platform/AppDataLocation.h"
#include "Support/TestSupport.h"

using namespace DraftsTestKit;

namespace
{
class DuplicateSessions : public ::testing::Test
{
protected:
    void SetUp() override { freshAccount(); }

    /** An open session of the draft; clean: its print is the one last sent. */
    juce::File copyOf (int draft, bool clean, const juce::String& plugin = "p_dup", juce::int64 updated = 1)
    {
        const auto folder = newSession();
        put (folder.getChildFile ("dsp.cpp"), "// " + folder.getFileName());
        EXPECT_TRUE (Sessions::editMeta (folder, [&] (juce::DynamicObject& m) {
            if (draft != 0)
                m.setProperty ("serverDraft", draft);
            m.setProperty ("plugin", plugin);
            m.setProperty ("wc", "w_" + folder.getFileName());
            m.setProperty ("updated", updated);
            m.setProperty ("syncPrint", clean ? syncPrintOf (folder, juce::var (&m)) : juce::String ("c1:old"));
            return true;
        }));
        return folder;
    }

    static bool hasRow (const juce::File& folder)
    {
        for (const auto& [f, m] : Sessions::listAll())
            if (f == folder)
                return true;
        return false;
    }

    static juce::File trashed (const juce::File& folder)
    {
        return Platform::userDataHome().getChildFile ("Trash/files").getChildFile (folder.getFileName());
    }
};
}

TEST_F (DuplicateSessions, TheCopyWithUnsentWorkStaysAndTheCleanOneGoesToTheTrashWithItsMeta)
{
    const auto clean = copyOf (12, true);
    const auto changed = copyOf (12, false);
    EXPECT_EQ (resolveDuplicateSessions (true), 1);
    EXPECT_TRUE (hasRow (changed));
    EXPECT_FALSE (hasRow (clean));
    EXPECT_FALSE (clean.exists());
    const auto inTrash = trashed (clean);
    ASSERT_TRUE (inTrash.getChildFile ("dsp.cpp").existsAsFile());
    EXPECT_EQ ((int) OutsideJson::parse (inTrash.getChildFile ("session-meta.json").loadFileAsString())["serverDraft"], 12);
    // Once per account folder and process.
    copyOf (12, true);
    EXPECT_EQ (resolveDuplicateSessions (false), 0);
}

TEST_F (DuplicateSessions, WorkOnBothSidesDetachesTheOlderCopyAndAConversationCountsAsWork)
{
    const auto older = copyOf (12, false, "p_dup", 100);
    const auto newer = copyOf (12, false, "p_dup", 200);
    // A copy with nothing changed but a conversation of its own is not thrown away either.
    const auto talked = copyOf (13, true);
    const auto twin = copyOf (13, true, "p_dup13", 50);
    EXPECT_TRUE (Sessions::editMeta (talked, [] (juce::DynamicObject& m) {
        m.setProperty ("log", OutsideJson::parse (R"([{"type":"you","text":"make it warmer","seq":1}])"));
        return true;
    }));
    EXPECT_EQ (resolveDuplicateSessions (true), 2);
    EXPECT_EQ ((int) Sessions::readMeta (newer)["serverDraft"], 12);
    const auto detached = Sessions::readMeta (older);
    for (const auto* key : { "serverDraft", "plugin", "wc", "syncPrint" })
        EXPECT_FALSE (detached.hasProperty (key)) << key;
    EXPECT_TRUE (hasRow (older));
    EXPECT_TRUE (hasRow (talked));
    EXPECT_FALSE (hasRow (twin));
}

TEST_F (DuplicateSessions, ALinkedCopyAndAnUnlinkedOneOfThePluginFormOneGroupAndABusyGroupWaits)
{
    const auto unlinked = copyOf (0, true, "p_same", 500);
    const auto linked = copyOf (7, true, "p_same", 1);
    EXPECT_TRUE (Sessions::editMeta (unlinked, [] (juce::DynamicObject& m) { m.removeProperty ("wc"); return true; }));
    putBytes (unlinked.getChildFile ("edited.orvek"), toneFilterBytes());  // a build: work of its own
    EXPECT_EQ (resolveDuplicateSessions (true), 1);
    EXPECT_EQ ((int) Sessions::readMeta (unlinked)["serverDraft"], 7);
    EXPECT_EQ (Sessions::readMeta (unlinked)["wc"].toString(), "w_" + linked.getFileName());
    EXPECT_FALSE (hasRow (linked));

    // A copy busy in another process: the whole group is left for a later process.
    const auto a = copyOf (21, true);
    const auto b = copyOf (21, true);
    auto holder = TestSupport::spawnRole ("holdWorkLock", { Sessions::lockFile (b, "work").getFullPathName().toStdString() });
    ASSERT_EQ (holder.readLine(), "held");
    EXPECT_EQ (resolveDuplicateSessions (true), 0);
    EXPECT_TRUE (hasRow (a) && hasRow (b));
    holder.kill();
    holder.wait();
}
