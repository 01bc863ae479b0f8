// The rack commands and the plug-in screen commands as the window's command table runs them.
#include "Editor/EditorTestKit.h"
#include "Container/ContainerTestKit.h"
#include "Dsp/ExportOut.h"
#include "Editor/Bridge.h"
#include "Stores/RackStore.h"
#include "Stores/StoreLibrary.h"

using namespace AccountTestKit;

namespace
{
// Drives the command table through a real bridge and container. The sink is a member, so it
// outlives the Bridge objects that the tests make as locals and that hold on to it.
class RackCommandsTest : public EditorTestKit::ServiceTest
{
protected:
    struct Sink : Bridge::Sink
    {
        // Keeps the names only: the tests ask whether an event was sent, not what it carried.
        void emitEvent (const juce::String& name, const juce::var&) override { events.add (name); }
        void pageReport (const juce::String&, const juce::String&) override {}
        juce::StringArray events;
    } sink;

    // Runs one command and waits for its reply, which may come later than handleNative returns. A
    // command that does not answer in time fails the test under its own name.
    juce::var call (Bridge& bridge, const juce::String& name, std::initializer_list<juce::var> list = {})
    {
        juce::Array<juce::var> args;
        for (const auto& v : list)
            args.add (v);
        Answer answer;
        bridge.handleNative (name, args, [reply = answer.reply()] (juce::var v) { reply (v); });
        EXPECT_TRUE (waitFor ([&] { return answer.arrived; })) << name;
        return answer.value;
    }

    // Gives the tone filter another id and name, which changes the bytes and so gives each plug-in
    // a sha of its own. It needs both halves, the file in the Plugins folder and the library row
    // naming that file. The returned sha is what loadLibrary and rackAdd take.
    juce::String putInLibrary (const juce::String& id, const juce::String& name)
    {
        const auto bytes = ContainerTestKit::variantOf (ContainerTestKit::toneFilterBytes(), [&] (juce::DynamicObject& m) {
            m.setProperty ("id", id);
            m.setProperty ("name", name);
        });
        juce::String error;
        const auto sha = PackageReader::readPackage (bytes, error)->sha;
        pluginsFolder().createDirectory();
        EXPECT_TRUE (pluginsFolder().getChildFile (name + ".orvek").replaceWithData (bytes.getData(), bytes.getSize()));
        EXPECT_TRUE (Store::addToLibrary (sha, name + ".orvek"));
        return sha;
    }
};
}

TEST_F (RackCommandsTest, ARackIsBuiltSavedListedAndOpenedFromThePage)
{
    signIn();
    Bridge bridge (sink, *container);
    const auto first = putInLibrary ("test.cmd.a", "Alpha");
    const auto second = putInLibrary ("test.cmd.b", "Beta");

    // These commands answer with text: an empty string is success and anything else is the refusal
    // shown to the person.
    EXPECT_EQ (call (bridge, "rackAdd", { "not a sha" }).toString(), "no such plugin");
    ASSERT_EQ (call (bridge, "loadLibrary", { first }).toString(), "");
    // Only Alpha is loaded at this point, one slot, so the save is refused. Adding Beta as slot 1
    // makes the rack large enough.
    EXPECT_EQ (call (bridge, "rackSave", { "Too short", false }).toString(), "A rack needs at least two plugins");
    ASSERT_EQ (call (bridge, "rackAdd", { second }).toString(), "");
    EXPECT_TRUE (sink.events.contains ("state"));
    EXPECT_EQ (call (bridge, "rackBypass", { 1, true }).toString(), "");
    // With two plug-ins the slots are 0 and 1, so a move to 9 has no target.
    EXPECT_EQ (call (bridge, "rackMove", { 0, 9 }).toString(), "no such slot");

    // Must be set before the save. Slot 0, parameter 2 is stored under the text key "2" and
    // rounded to six decimals: 0.12345678 becomes 0.123457.
    ContainerTestKit::hostParam (*container, 0, 2).setValueNotifyingHost (0.12345678f);
    // A long name is cut, not refused: 300 characters go in and 60 are stored.
    ASSERT_EQ (call (bridge, "rackSave", { juce::String::repeatedString ("n", 300), false }).toString(), "");
    // The container remembers which saved rack it holds. rackRename below passes no id and works
    // on this one.
    const auto id = ContainerProbe::savedRackId (*container);
    const auto stored = RackStore::get (id);
    EXPECT_EQ (stored["name"].toString(), juce::String::repeatedString ("n", 60));
    EXPECT_DOUBLE_EQ ((double) stored["slots"][0]["values"]["2"], 0.123457);
    EXPECT_TRUE ((bool) stored["slots"][1]["bypass"]);

    const auto listed = call (bridge, "racksList");
    EXPECT_EQ ((int) listed["max"], 50);
    ASSERT_EQ (listed["racks"].size(), 1);
    EXPECT_TRUE ((bool) listed["racks"][0]["slots"][0]["here"]);
    // The stored record's own bookkeeping is kept from the page, while "here" is added to say that
    // the slot's plug-in is in this library.
    EXPECT_FALSE (listed["racks"][0].hasProperty ("idem"));
    // Signing in is not enough: both flags stay false until a sync has been answered.
    EXPECT_FALSE ((bool) listed["account"]);
    EXPECT_FALSE ((bool) listed["racks"][0]["synced"]);

    // After a sync answer the rack is saved to the account, and the list says so.
    container->appCore().requestSync (0);
    // Synced is judged for one account, so the account's key is part of the question.
    EXPECT_TRUE (waitFor ([&] { return RackStore::isSynced (RackStore::get (id), AppCore::accountKey()); }, 20000));
    const auto synced = call (bridge, "racksList");
    EXPECT_TRUE ((bool) synced["account"]);
    EXPECT_TRUE ((bool) synced["racks"][0]["synced"]);

    EXPECT_EQ (call (bridge, "rackRename", { "Renamed" }).toString(), "");
    EXPECT_EQ (RackStore::get (id)["name"].toString(), "Renamed");
    // Removing slot 1 changes only the loaded rack. The stored one still has both plug-ins, which
    // is why opening it brings the count back to 2.
    ASSERT_EQ (call (bridge, "rackRemove", { 1 }).toString(), "");
    ASSERT_EQ (call (bridge, "rackOpen", { id }).toString(), "");
    EXPECT_EQ (container->getSlotCount(), 2);
    // An id shaped like a path gets the same answer as a rack that does not exist.
    EXPECT_EQ (call (bridge, "rackDelete", { "../../x" }).toString(), "no such rack");
    EXPECT_EQ (call (bridge, "rackDelete", { id }).toString(), "");
    // Deleting the rack that is open must also clear the remembered id, or the container would go
    // on pointing at a record that is gone.
    EXPECT_EQ (ContainerProbe::savedRackId (*container), "");
}

TEST_F (RackCommandsTest, ScreenCommandsCheckTheirSlotAndPassTheContainersTexts)
{
    signIn();
    Bridge bridge (sink, *container);
    const auto first = putInLibrary ("test.cmd.c", "Gamma");
    ASSERT_EQ (call (bridge, "loadLibrary", { first }).toString(), "");

    // Compared as one-line JSON text, so property order and spacing count too.
    EXPECT_EQ (juce::JSON::toString (call (bridge, "capScreen", { 7 }), true), R"({"error": "no such slot"})");
    EXPECT_EQ (juce::JSON::toString (call (bridge, "capPick", { 0, "loop" }), true), R"({"error": "no such file slot"})");
    EXPECT_EQ (call (bridge, "capClear", { 0, "" }).toString(), "no such file slot");
    // The size is checked before the declaration: 32767 characters are too large, while 32766 pass
    // that check and meet the next refusal, that the plug-in declared no storage.
    EXPECT_EQ (call (bridge, "capStoreSet", { 0, "k", juce::String::repeatedString ("x", 32767) }).toString(), "value too large");
    EXPECT_EQ (call (bridge, "capStoreSet", { 0, "k", juce::String::repeatedString ("x", 32766) }).toString(), "this plugin did not declare storage");
    EXPECT_TRUE (call (bridge, "capScreen", { 0 })["info"].isVoid());
    EXPECT_EQ (call (bridge, "capWaveform", { 0, "loop", 5 }).size(), 0);

    // A slot that does not exist gives void, not an empty list, so the page can tell the two
    // apart.
    EXPECT_TRUE (call (bridge, "presetsList", { 9 }).isVoid());
    EXPECT_EQ (call (bridge, "presetsList", { 0 })["factory"].size(), 3);
    EXPECT_EQ (call (bridge, "presetLoad", { 0, "f:Thin" }).toString(), "");
    EXPECT_EQ (call (bridge, "presetLoad", { 3, "init" }).toString(), "no such slot");
    // Presets are kept under a plug-in id, and this release has none yet. writeReleasePlugin ties
    // the sha to "gamma-plugin", after which the same call succeeds.
    EXPECT_EQ (call (bridge, "presetSave", { 0, "", "Mine" }).toString(), "Build this plugin once while signed in to keep presets.");
    ASSERT_TRUE (Store::writeReleasePlugin (first, "gamma-plugin"));
    EXPECT_EQ (call (bridge, "presetSave", { 0, "", "Mine" }).toString(), "");
    const auto mine = call (bridge, "presetsOf", { "gamma-plugin" });
    ASSERT_EQ (mine.size(), 1);
    EXPECT_EQ (call (bridge, "presetRename", { mine[0]["id"], "Ours" }).toString(), "");
    EXPECT_EQ (call (bridge, "presetsOf", { "gamma-plugin" })[0]["name"].toString(), "Ours");
    // The id read before the rename still finds the preset, so renaming changes the name and keeps
    // the id.
    EXPECT_EQ (call (bridge, "presetDeleteOf", { "gamma-plugin", mine[0]["id"] }).toString(), "");
    EXPECT_EQ (call (bridge, "presetsOf", { "gamma-plugin" }).size(), 0);

    // Press proofs and drag-out: nothing here proves a press on a screen.
    EXPECT_EQ (call (bridge, "editInput", { 0, 0, 10, 10 }), juce::var (false));
    EXPECT_EQ (call (bridge, "screenClick", { 0, 0, 10, 10 }), juce::var (false));
    // The window is checked first: slot 9 does not exist either, but without a native window that
    // is not what the answer says.
    EXPECT_EQ (call (bridge, "screenDragOut", { 9, "tone", "x", 0, 0, 1, 1 })["error"].toString(), "no window");
    struct WindowSink : Sink
    {
        // Any non-null pointer will do, since the calls below are refused before a drag begins.
        void* nativeWindow() override { return this; }
    } withWindow;
    Bridge windowed (withWindow, *container);
    // With a window the remaining checks show in order: slot 9 fails on the slot, and slot 0 gets
    // as far as the missing press.
    EXPECT_EQ (call (windowed, "screenDragOut", { 9, "tone", "x", 0, 0, 1, 1 })["error"].toString(), "no such slot");
    EXPECT_EQ (call (windowed, "screenDragOut", { 0, "tone", "x", 0, 0, 1, 1 })["error"].toString(),
               "a sound is dragged out only from a press on the screen");

    // Exports left by other tests would change both the "show" answer and the count of files
    // below.
    ExportOut::outFolder().deleteRecursively();
    EXPECT_EQ (call (bridge, "exportedSounds", { "show" })["error"].toString(), "There are no exported sounds.");
    EXPECT_EQ (call (bridge, "exportedSounds", { "bogus" })["error"].toString(), "no such action");
    // With no action the command reports usage, and a missing folder counts as 0 files instead of
    // an error.
    const auto usage = call (bridge, "exportedSounds");
    EXPECT_TRUE ((bool) usage["ok"]);
    EXPECT_EQ ((int) usage["files"], 0);
}
