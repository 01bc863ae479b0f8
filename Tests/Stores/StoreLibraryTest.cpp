/*
 * Exercises the library, release, build and provenance records of the account store. Each test
 * begins with useFreshAccount, and the table-driven provenance test calls it again for each case,
 * so no row carries over. Records are keyed by a 64-character lower-case hex text, made here from
 * a single character. Results are mostly read back through the Store functions, while the journal
 * and the row totals are read with SQL to show that refused or repeated calls left nothing behind.
 */
#include "StoreTestKit.h"
#include "Stores/StoreLibrary.h"
#include "Stores/StoreRecords.h"

using namespace StoreTestKit;

namespace
{
    // Only 0-9 and lower-case a-f give a key the store accepts.
    juce::String sha (char c) { return juce::String::repeatedString (juce::String::charToString (c), 64); }

    // Renders each row as "entity from>to cause", oldest first by n. An empty from_state puts the
    // ">" right after the space, so a first entry reads "library:... ->in added" only because its
    // from_state is "-".
    juce::StringArray journalLines()
    {
        juce::StringArray lines;
        Store::read ([&] (Store::Db& db)
        {
            auto statement = Store::prepare (db, "SELECT entity, from_state, to_state, cause FROM journal ORDER BY n");
            while (Store::stepRow (statement))
                lines.add (Store::columnText (statement, 0) + " " + Store::columnText (statement, 1) + ">"
                           + Store::columnText (statement, 2) + " " + Store::columnText (statement, 3));
        });
        return lines;
    }

    // The id and origin are spliced into the JSON text unescaped, so they must not hold quotes or
    // backslashes. A failed ASSERT_TRUE returns from this helper only; the calling test is marked
    // failed but runs on.
    void saveModelWith (const juce::String& id, const juce::String& origin)
    {
        ASSERT_TRUE (Store::saveModel (juce::JSON::parse (R"({"plugins":[{"publicId":")" + id + R"(","origin":")" + origin + R"("}]})")));
    }
}

TEST (AccountStoreLibrary, RowsMoveThroughTheirStatesWithJournalWords)
{
    useFreshAccount();
    const auto a = sha ('a');

    ASSERT_TRUE (Store::addToLibrary (a, "Synth.orvek"));
    // Taken before the second add, so the later comparison shows that a new file name keeps the
    // original value.
    const auto added = Store::listLibrary().at (0).added;
    ASSERT_TRUE (Store::addToLibrary (a, "Synth (2).orvek"));   // renamed: no journal entry
    ASSERT_TRUE (Store::setLibraryHidden (a, true));
    ASSERT_TRUE (Store::setLibraryHidden (a, true));            // already hidden: nothing
    ASSERT_TRUE (Store::setLibraryHidden (a, false));
    ASSERT_TRUE (Store::touchLibraryFile (a));

    const auto entries = Store::listLibrary();
    // Stops the test here if the second add made a second row or none is left, because entries[0]
    // is read below.
    ASSERT_EQ (entries.size(), 1u);
    EXPECT_EQ (entries[0].file, "Synth (2).orvek");
    EXPECT_EQ (entries[0].added, added);
    EXPECT_FALSE (entries[0].hidden);
    // Set by touchLibraryFile, which adds no journal line to the list expected at the end.
    EXPECT_GT (entries[0].usedAt, 0);
    EXPECT_TRUE (Store::isInLibrary (a));

    ASSERT_TRUE (Store::removeFromLibrary (a));
    // With the row gone, a repeated removal and a hide both return false, and neither adds a
    // journal entry.
    EXPECT_FALSE (Store::removeFromLibrary (a));
    EXPECT_FALSE (Store::setLibraryHidden (a, true));
    EXPECT_FALSE (Store::isInLibrary (a));

    // The journal names a library row by the first 16 characters of its key, not by all 64.
    const auto entity = "library:" + a.substring (0, 16);
    // Nine changing calls give four entries: the rename, the repeated hide, the touch and the two
    // refused calls are absent.
    EXPECT_EQ (journalLines().joinIntoString (","), entity + " ->in added," + entity + " in>hidden older,"
                                                      + entity + " hidden>in shown," + entity + " in>- removed");
}

TEST (AccountStoreLibrary, ListIsOrderedByFileNameIgnoringCaseThenSha)
{
    useFreshAccount();
    // The two "beta.orvek" rows share a name, so the key decides: 1 comes before 3 although it was
    // added last.
    ASSERT_TRUE (Store::addToLibrary (sha ('3'), "beta.orvek"));
    ASSERT_TRUE (Store::addToLibrary (sha ('2'), "Alpha.orvek"));
    ASSERT_TRUE (Store::addToLibrary (sha ('1'), "beta.orvek"));

    juce::StringArray order;
    for (const auto& entry : Store::listLibrary())
        order.add (entry.file + "/" + entry.sha.substring (0, 1));
    EXPECT_EQ (order, juce::StringArray ({ "Alpha.orvek/2", "beta.orvek/1", "beta.orvek/3" }));
}

TEST (AccountStoreLibrary, BadShaFileNameOrPluginIdIsRefusedEverywhere)
{
    useFreshAccount();
    // In order: upper case, 63 characters, 65 characters, a letter outside hex at index 3, and
    // empty.
    const juce::String badShas[] = { sha ('a').toUpperCase(), sha ('a').substring (1), sha ('a') + "a",
                                     sha ('a').replaceSection (3, 1, "g"), {} };
    for (const auto& bad : badShas)
    {
        EXPECT_FALSE (Store::addToLibrary (bad, "A.orvek")) << bad;
        EXPECT_FALSE (Store::touchLibraryFile (bad)) << bad;
        EXPECT_FALSE (Store::setLibraryHidden (bad, true)) << bad;
        EXPECT_FALSE (Store::markBuilt (bad, "s")) << bad;
        EXPECT_FALSE (Store::setReleaseOrigin (bad, "link")) << bad;
        EXPECT_FALSE (Store::writeReleasePlugin (bad, "plug")) << bad;
        // This call's result is not checked, so the reads after it have to show that nothing was
        // stored.
        Store::setReleaseEdit (bad, true, "plug");
        EXPECT_FALSE (Store::readRelease (bad).found) << bad;
        EXPECT_FALSE (Store::provenanceOf (bad).known) << bad;
        EXPECT_TRUE (Store::pluginOfRelease (bad).isEmpty()) << bad;
    }

    // A file name may be neither empty nor contain a folder separator.
    for (const auto& badFile : { juce::String(), juce::String ("sub/A.orvek") })
        EXPECT_FALSE (Store::addToLibrary (sha ('a'), badFile));

    // Refused ids are an empty one, one of 41 characters, and ones with a space or a dot. The key
    // is well formed here, so the id alone causes the refusal.
    for (const auto& badId : { juce::String(), juce::String::repeatedString ("x", 41), juce::String ("has space"), juce::String ("dot.id") })
        EXPECT_FALSE (Store::writeReleasePlugin (sha ('a'), badId)) << badId;

    // Adds the row counts of the three tables, so one row left by any refused call makes the total
    // differ from 0.
    EXPECT_EQ (count ("SELECT (SELECT count(*) FROM library) + (SELECT count(*) FROM releases) + (SELECT count(*) FROM built)"), 0);
}

TEST (AccountStoreLibrary, ReleaseOriginIsSetOnceAndEditAnswerOnlyWrittenWhenItDiffers)
{
    useFreshAccount();
    const auto r = sha ('b');

    // An unknown origin word is refused. A second valid one returns true yet leaves "link" in
    // place, so true does not mean that the value was replaced.
    EXPECT_FALSE (Store::setReleaseOrigin (r, "elsewhere"));
    EXPECT_TRUE (Store::setReleaseOrigin (r, "link"));
    EXPECT_TRUE (Store::setReleaseOrigin (r, "market"));
    EXPECT_EQ (Store::readRelease (r).origin, "link");
    EXPECT_EQ (Store::listReleaseOrigins(), (std::vector<std::pair<juce::String, juce::String>> { { r, "link" } }));

    // Only the difference is compared, so the test does not depend on where the counter starts.
    // The identical second answer must not raise it, or listeners to the count would see a change
    // where there is none.
    const auto counter = Store::libraryChangeCount();
    Store::setReleaseEdit (r, true, "plug-1");
    Store::setReleaseEdit (r, true, "plug-1");
    EXPECT_EQ (Store::libraryChangeCount() - counter, 1);
    const auto info = Store::readRelease (r);
    EXPECT_EQ (info.edit, "yes");
    EXPECT_EQ (info.plugin, "plug-1");
    // The edit answer supplied the plug-in id, and an id from that source stays unverified.
    EXPECT_FALSE (info.verified);
}

TEST (AccountStoreLibrary, VerifiedPluginIdIsNotReplacedByUnsignedWriters)
{
    useFreshAccount();
    const auto r = sha ('d');

    Store::setReleasePlugin (r, "guess");
    // An unverified id is stored but reads as empty through the verified lookup.
    EXPECT_EQ (Store::verifiedPluginOfRelease (r), "");
    Store::setVerifiedReleasePlugin (r, "signed-id");
    EXPECT_EQ (Store::verifiedPluginOfRelease (r), "signed-id");

    // Unsigned sources: a lookup, an edit answer, a caller's own write.
    Store::setReleasePlugin (r, "other");
    // Returns true although "signed-id" stays stored, so callers cannot take true as proof that
    // their id was kept.
    EXPECT_TRUE (Store::writeReleasePlugin (r, "other"));
    Store::setReleaseEdit (r, false, "other");
    // The form that runs inside a write opened by the caller must keep the signed id as well.
    EXPECT_TRUE (Store::write ([&] (Store::Db& db) { return Store::Db::setReleasePlugin (db, r, "other"); }));

    const auto info = Store::readRelease (r);
    EXPECT_EQ (info.plugin, "signed-id");
    // The answer itself is recorded even though the plug-in id that came with it was ignored.
    EXPECT_EQ (info.edit, "no");
    EXPECT_EQ (Store::verifiedPluginOfRelease (r), "signed-id");
    EXPECT_EQ (Store::pluginOfRelease (r), "signed-id");

    // A later signed statement may name another id.
    Store::setVerifiedReleasePlugin (r, "signed-2");
    EXPECT_EQ (Store::verifiedPluginOfRelease (r), "signed-2");
}

TEST (AccountStoreLibrary, BuiltKeepsTheFirstNonEmptySession)
{
    useFreshAccount();
    const auto r = sha ('e');
    // A preset value shows that a lookup without a record leaves the output argument alone.
    juce::String session = "unchanged";

    EXPECT_FALSE (Store::builtSession (r, &session));
    EXPECT_EQ (session, "unchanged");
    // An empty session records the build but leaves the session open, so "A" can still fill it.
    // "B" then returns true without replacing "A".
    ASSERT_TRUE (Store::markBuilt (r, ""));
    ASSERT_TRUE (recordBuilt (r, "A"));
    ASSERT_TRUE (Store::markBuilt (r, "B"));
    EXPECT_TRUE (Store::builtSession (r, &session));
    EXPECT_EQ (session, "A");
}

TEST (AccountStoreLibrary, ProvenancePrecedence)
{
    struct Case
    {
        const char* name;
        bool built;
        const char* buildingDraftPlugin;  // the draft's meta "plugin", when built by a draft
        const char* releasePlugin;
        const char* modelOrigin;          // origin of the release's plug-in in the cached model
        int edit;                         // -1 no answer, 0 "no", 1 "yes"
        // Filled in the order known, mine, source, plugin.
        Store::Provenance expected;
    };

    // The rows go from strongest source to weakest: a local build, then ownership in the cached
    // model, then the service's answer. In the last row the release has plug-in p1 from the market
    // but no answer, so provenance stays unknown.
    const Case cases[] = {
        { "built beats a no from the service", true, "", "p1", "", 0, { true, "yes", "built", "p1" } },
        { "built without release id names the draft's plug-in", true, "draft-plugin", "", "", -1, { true, "yes", "built", "draft-plugin" } },
        { "own plug-in beats a no", false, "", "p1", "mine", 0, { true, "yes", "owner", "p1" } },
        { "someone else's plug-in: the service decides", false, "", "p1", "market", 0, { true, "no", "server", "p1" } },
        { "service says yes", false, "", "", "", 1, { true, "yes", "server", "" } },
        { "nothing known", false, "", "p1", "market", -1, { false, "", "", "" } },
    };

    for (const auto& c : cases)
    {
        // All cases use the same key, so without a new account the build record of one case would
        // decide the next.
        useFreshAccount();
        const auto r = sha ('f');
        if (c.built)
        {
            // The session id "draft" must match the one given to markBuilt, since that link leads
            // from the release to the plug-in named in the draft's meta.
            ASSERT_TRUE (Store::writeSession ("draft", juce::JSON::parse (juce::String (R"({"plugin":")") + c.buildingDraftPlugin + "\"}")));
            ASSERT_TRUE (Store::markBuilt (r, "draft"));
        }
        if (juce::String (c.releasePlugin).isNotEmpty())
            Store::setReleasePlugin (r, c.releasePlugin);
        if (juce::String (c.modelOrigin).isNotEmpty())
            saveModelWith (c.releasePlugin, c.modelOrigin);
        // The answer carries an empty plug-in id, so the "service says yes" case expects an empty
        // plugin.
        if (c.edit >= 0)
            Store::setReleaseEdit (r, c.edit == 1, {});

        const auto p = Store::provenanceOf (r);
        EXPECT_EQ (p.known, c.expected.known) << c.name;
        EXPECT_EQ (p.mine, c.expected.mine) << c.name;
        EXPECT_EQ (p.source, c.expected.source) << c.name;
        EXPECT_EQ (p.plugin, c.expected.plugin) << c.name;
        EXPECT_EQ (Store::isMine (r), c.expected.mine == "yes") << c.name;
        // When provenance names no plug-in, the release's own id is still returned: the last case
        // expects an empty p.plugin but "p1" here.
        EXPECT_EQ (Store::pluginOfRelease (r), c.expected.plugin.isNotEmpty() ? c.expected.plugin : juce::String (c.releasePlugin)) << c.name;
    }
}
