// The draft asset commands as the window's command table runs them: the session rule, the list with
// its facts and limits, renames and removals with their "assets" events, and the asset target.
#include "Editor/EditorTestKit.h"
#include "Container/ContainerTestKit.h"
#include "Drafts/Sessions.h"
#include "Editor/Bridge.h"
#include "Packages/PackageTestKit.h"

using namespace AccountTestKit;

namespace
{
// The asset commands act on the draft open in the container's window, so a test first makes one
// with editedDraft and then drives the commands through a Bridge.
class AssetCommandsTest : public EditorTestKit::ServiceTest
{
protected:
    // Records the "assets" payloads alone, so their count shows how many changes were announced.
    struct Sink : Bridge::Sink
    {
        void emitEvent (const juce::String& name, const juce::var& payload) override
        {
            if (name == "assets")
                assets.add (payload);
        }
        void pageReport (const juce::String&, const juce::String&) override {}
        juce::Array<juce::var> assets;
    } sink;

    static juce::String json (const juce::var& v) { return juce::JSON::toString (v, true); }

    // A draft with its plug-in source and two sounds, edited by the container's window.
    juce::String editedDraft()
    {
        const auto folder = Sessions::createNew ("effect");
        folder.getChildFile ("dsp.cpp").replaceWithText ("// dsp");
        // kick.wav is named before hat.wav, and the test expects it first in the list although
        // hat.wav comes first by name.
        folder.getChildFile ("manifest.json").replaceWithText (
            R"({"name": "T", "capabilities": {"assets": {"audio": ["kick.wav", "hat.wav"]}}})");
        // Both sounds get the same bytes, so one size serves for every check.
        const auto wav = TestSupport::readBinary (PackageTestKit::assetFixture ("mono16.wav"));
        folder.getChildFile ("assets").createDirectory();
        folder.getChildFile ("assets/kick.wav").replaceWithData (wav.getData(), wav.getSize());
        folder.getChildFile ("assets/hat.wav").replaceWithData (wav.getData(), wav.getSize());
        const auto id = Sessions::idOf (folder);
        // Creating a draft does not make it the edited one. Without this step the commands would
        // refuse it as they refuse the other draft in the test.
        ContainerProbe::setEditedSession (*container, id);
        return id;
    }
};
}

TEST_F (AssetCommandsTest, ListRenameAndRemoveOnlyTheEditedDraft)
{
    signIn();
    const auto draft = editedDraft();
    Bridge bridge (sink, *container);

    // This draft exists and is valid, so the refusal comes from its not being the edited one. An
    // empty id is refused in the same way and does not fall back to the open draft.
    const auto other = Sessions::idOf (Sessions::createNew ("effect"));
    EXPECT_EQ (json (call (bridge, "assetList", { other })), R"({"ok": false, "error": "open a plugin you are making to add files"})");
    EXPECT_EQ (json (call (bridge, "assetRemove", { "", "kick.wav" })), R"({"ok": false, "error": "open a plugin you are making to add files"})");

    const auto size = juce::String (TestSupport::readBinary (PackageTestKit::assetFixture ("mono16.wav")).getSize());
    const auto list = call (bridge, "assetList", { draft });
    // Cut before the length in seconds, which is left out of the comparison; the comma and blank
    // before it remain.
    EXPECT_EQ (json (list["files"][0]).upToFirstOccurrenceOf ("\"seconds\"", false, false),
               R"({"name": "kick.wav", "kind": "audio", "format": "wav", "size": )" + size + R"(, "channels": 1, )");
    EXPECT_EQ (list["files"].size(), 2);
    EXPECT_TRUE ((bool) list["ready"]);
    EXPECT_FALSE (list.hasProperty ("why"));
    EXPECT_FALSE ((bool) list["onAccount"]);
    // The limits are in bytes: 16777216 is 16 * 1024 * 1024 for one file, 26214400 is 25 * 1024 *
    // 1024 for the plug-in. Two files with equal contents count twice in used.
    EXPECT_EQ (json (list["limits"]), R"({"file": 16777216, "plugin": 26214400, "files": 64, "used": )" + juce::String (2 * size.getLargeIntValue()) + "}");
    EXPECT_FALSE ((bool) list["pending"]);

    // The name is normalised, with capitals made small and the blank turned into a hyphen, so the
    // page must take the name from the answer and not the one it sent.
    EXPECT_EQ (json (call (bridge, "assetRename", { draft, "kick.wav", "Kick Drum.WAV" })), R"({"ok": true, "name": "kick-drum.wav"})");
    ASSERT_EQ (sink.assets.size(), 1);
    EXPECT_EQ (sink.assets[0]["from"], juce::var ("rename"));
    EXPECT_EQ (sink.assets[0]["session"], juce::var (draft));
    EXPECT_EQ (sink.assets[0]["name"], juce::var ("kick-drum.wav"));
    // The renamed file keeps its place at the head of the list.
    EXPECT_EQ (sink.assets[0]["files"][0]["name"], juce::var ("kick-drum.wav"));
    EXPECT_TRUE ((bool) sink.assets[0]["pending"]);

    // A failed rename repeats the name it was asked for and sends no event: the count goes from 1
    // to just 2 after the removal below.
    EXPECT_EQ (json (call (bridge, "assetRename", { draft, "nothere.wav", "x" })),
               R"({"ok": false, "name": "nothere.wav", "error": "There is no file called nothere.wav"})");
    EXPECT_EQ (json (call (bridge, "assetRemove", { draft, "hat.wav" })), R"({"ok": true})");
    ASSERT_EQ (sink.assets.size(), 2);
    EXPECT_EQ (sink.assets[1]["from"], juce::var ("remove"));
    EXPECT_EQ (sink.assets[1]["files"].size(), 1);

    // The asset target takes only the edited draft; a draft without its source is not ready.
    EXPECT_EQ (call (bridge, "assetTarget", { other }), juce::var());
    // The refused call left the target empty.
    EXPECT_EQ (bridge.assetTarget, "");
    EXPECT_EQ (call (bridge, "assetTarget", { draft })["files"].size(), 1);
    EXPECT_EQ (bridge.assetTarget, draft);
    // Only the manifest goes; dsp.cpp stays. One missing source file is enough to make the draft
    // not ready, yet the list still answers and gives its reason in why.
    Sessions::folderOf (draft).getChildFile ("manifest.json").deleteFile();
    const auto bare = call (bridge, "assetList", { draft });
    EXPECT_FALSE ((bool) bare["ready"]);
    EXPECT_EQ (bare["why"], juce::var ("Files can be added once the plugin is made."));
    // An unknown command of this family answers void, not an object with an error.
    EXPECT_EQ (call (bridge, "assetSomething", { draft }), juce::var());
}
