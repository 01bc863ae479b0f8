// Files attached to a message as the window's bridge runs them: files dropped on a window that edits
// a draft (the count of 8, "refs" with "at", the copy gone), a drop with no draft, 70 files, the
// chooser seam for refAdd, refList and refRemove with the service's DELETE.
#include "Editor/EditorTestKit.h"
#include "Container/ContainerTestKit.h"
#include "Drafts/DraftAssets.h"
#include "Drafts/DraftSnapshot.h"
#include "Drafts/Sessions.h"
#include "Editor/Bridge.h"
#include "Platform/FilePick.h"

using namespace AccountTestKit;

namespace
{
// Builds a mono 16-bit PCM file at 44100 Hz, so a frame is 2 bytes and a second 88200. For 441
// frames the data is 882 bytes and the RIFF size 36 + 882 = 918, which leaves out the first 8
// bytes of the file.
juce::MemoryBlock wav (int frames, uint32_t seed)
{
    juce::MemoryOutputStream out;
    out.write ("RIFF", 4); out.writeInt (36 + frames * 2); out.write ("WAVE", 4);
    out.write ("fmt ", 4); out.writeInt (16); out.writeShort (1); out.writeShort (1);
    out.writeInt (44100); out.writeInt (88200); out.writeShort (2); out.writeShort (16);
    out.write ("data", 4); out.writeInt (frames * 2);
    // The seed gives each file its own noise, repeatable from run to run. The unsigned arithmetic
    // wraps, and the shift by 20 leaves 12 bits, 0 to 4095, which fits a short.
    uint32_t x = seed * 2654435761u + 1u;
    for (int i = 0; i < frames; ++i)
        out.writeShort ((short) ((x = x * 1664525u + 1013904223u) >> 20));
    return out.getMemoryBlock();
}

// Attaching answers through events as well as replies, so the fixture records them in order and
// the tests wait on their number.
class RefCommandsTest : public EditorTestKit::ServiceTest
{
protected:
    struct Sink : Bridge::Sink
    {
        void emitEvent (const juce::String& name, const juce::var& payload) override
        {
            // Other events are left out so that counts and lookups see only those about attached
            // files and drags.
            if (name == "refs" || name == "assetDrag")
                events.add (Bridge::makeObject ({ { "name", name }, { "payload", payload } }));
        }
        void pageReport (const juce::String&, const juce::String&) override {}
        juce::Array<juce::var> events;
        // Searches from the newest back. With no such event it gives void, on which a property
        // lookup is void as well.
        juce::var last (const juce::String& name) const
        {
            for (int i = events.size(); --i >= 0;)
                if (events[i]["name"] == juce::var (name))
                    return events[i]["payload"];
            return {};
        }
    } sink;

    // Writes on one line; expected texts therefore depend on property order and spacing.
    static juce::String json (const juce::var& v) { return juce::JSON::toString (v, true); }

    // Creating a session does not make it the edited one, so both steps are needed before the
    // bridge accepts files.
    juce::String editedDraft()
    {
        const auto id = Sessions::idOf (Sessions::createNew ("effect"));
        ContainerProbe::setEditedSession (*container, id);
        return id;
    }

    // A copy of dropped WAVs as the drop relay makes it.
    juce::File dropCopy (int count, juce::StringArray& paths)
    {
        // The random name keeps the copies of one test apart. The bridge removes the whole folder
        // after a drop, so each drop needs a fresh one.
        const auto folder = ContainerProcessor::dropFolder().getChildFile ("copy-" + juce::String (juce::Random::getSystemRandom().nextInt()));
        folder.createDirectory();
        for (int i = 0; i < count; ++i)
        {
            const auto file = folder.getChildFile ("Hit " + juce::String (i) + ".wav");
            // Length and seed both vary with i, so no two files of a drop have the same content.
            const auto bytes = wav (441 + i, (uint32_t) i + 1);
            file.replaceWithData (bytes.getData(), bytes.getSize());
            paths.add (file.getFullPathName());
        }
        return folder;
    }

    int refsEvents() const
    {
        int n = 0;
        for (const auto& e : sink.events)
            n += e["name"] == juce::var ("refs") ? 1 : 0;
        return n;
    }
};
}

TEST_F (RefCommandsTest, TenWavsDroppedOnADraftsWindowAttachEightAndTheCopyGoes)
{
    signIn();
    const auto draft = editedDraft();
    Bridge bridge (sink, *container);
    EXPECT_TRUE (bridge.dropsWanted());
    // The drag reports all 10 files, although a message can carry only 8; the limit shows when
    // they are dropped.
    bridge.tellAssetDrag (true, 10);
    EXPECT_EQ (json (sink.last ("assetDrag")), R"({"over": true, "count": 10, "ready": true, "armed": true, "session": ")" + draft + "\"}");

    juce::StringArray paths;
    const auto copy = dropCopy (10, paths);
    bridge.filesDropped (paths, copy, 120, 40);
    // The whole drop is answered by one event, not one for each file.
    ASSERT_TRUE (waitFor ([&] { return refsEvents() == 1; }));
    const auto refs = sink.last ("refs");
    // Hit 0 to Hit 7 fill the eight places. Hit 8 and Hit 9 are each refused by name, and the
    // eight attached files are unaffected.
    EXPECT_EQ (refs["files"].size(), 8);
    EXPECT_EQ (refs["added"].size(), 8);
    EXPECT_EQ (refs["max"], juce::var (8));
    EXPECT_EQ (refs["from"], juce::var ("drop"));
    EXPECT_EQ (refs["session"], juce::var (draft));
    EXPECT_EQ (json (refs["at"]), R"({"x": 120, "y": 40})");
    EXPECT_EQ (json (refs["refused"]), R"(["Hit 8.wav was not attached. A message can carry 8 files.", "Hit 9.wav was not attached. A message can carry 8 files."])");
    EXPECT_FALSE (copy.exists());
    EXPECT_FALSE (bridge.attaching);

    // refList, then refRemove of one file (never uploaded: no DELETE).
    const auto list = call (bridge, "refList", { draft });
    EXPECT_TRUE ((bool) list["ok"]);
    // The attached name is a tidied form, "Hit 0.wav" becoming "hit-0.wav", and it is this form
    // that refRemove expects.
    EXPECT_EQ (list["files"][0]["name"], juce::var ("hit-0.wav"));
    EXPECT_EQ (json (call (bridge, "refRemove", { draft, "hit-0.wav" })), R"({"ok": true})");
    EXPECT_EQ (sink.last ("refs")["from"], juce::var ("remove"));
    // The event carries the list as it is after the removal, 8 - 1 = 7, so the page can redraw
    // from it alone.
    EXPECT_EQ (sink.last ("refs")["files"].size(), 7);
    EXPECT_EQ (json (call (bridge, "refRemove", { draft, "hit-0.wav" })), R"({"ok": false, "error": "nothing called hit-0.wav is attached"})");
    EXPECT_EQ (countUnder ("/api/refs"), 0u);

    // Another session than the edited one is refused in attaching words.
    const auto other = Sessions::idOf (Sessions::createNew ("effect"));
    EXPECT_EQ (json (call (bridge, "refList", { other })), R"({"ok": false, "error": "open a plugin you are making to attach files"})");
}

TEST_F (RefCommandsTest, ADropWithNoDraftSaysWhyAndSeventyFilesAreCutToSixtyFour)
{
    signIn();
    {
        // This bridge is gone before the next one is made, but both write to the same sink.
        Bridge bridge (sink, *container);
        juce::StringArray paths;
        const auto copy = dropCopy (1, paths);
        bridge.filesDropped (paths, copy, 5, 5);
        // Read without waiting: with no draft the refusal is sent, and the copy deleted, before
        // filesDropped returns.
        EXPECT_EQ (json (sink.last ("refs")), R"({"none": true, "why": "open a plugin you are making to attach files"})");
        EXPECT_FALSE (copy.exists());
        bridge.tellAssetDrag (true, 1);
        EXPECT_EQ (json (sink.last ("assetDrag")), R"({"over": true, "count": 1, "ready": false, "armed": false, "why": "open a plugin you are making to attach files"})");
    }
    // The refusal above was a "refs" event too. Left in the list, it would satisfy the wait for
    // one event before the 70 files were handled.
    sink.events.clear();
    editedDraft();
    Bridge bridge (sink, *container);
    juce::StringArray paths;
    const auto copy = dropCopy (70, paths);
    // Negative coordinates mean that no drop point is known, so the event has no "at".
    bridge.filesDropped (paths, copy, -1, -1);
    ASSERT_TRUE (waitFor ([&] { return refsEvents() == 1; }, 120000));
    const auto refs = sink.last ("refs");
    // Of 70 files 64 are taken up: 8 are attached and 64 - 8 = 56 refused. The last 6 appear in
    // neither list.
    EXPECT_EQ (refs["added"].size(), 8);
    EXPECT_EQ (refs["refused"].size(), 56);   // only the first 64 reach the store
    EXPECT_FALSE (refs.hasProperty ("at"));
    EXPECT_FALSE (copy.exists());
}

TEST_F (RefCommandsTest, RefAddThroughTheChooserAndASecondWhileItIsOpen)
{
    signIn();
    const auto draft = editedDraft();
    Bridge bridge (sink, *container);
    const auto folder = TestSupport::makeTempDir ("chosen");
    const auto chosen = folder.getChildFile ("Pad.wav");
    const auto bytes = wav (2000, 9);
    chosen.replaceWithData (bytes.getData(), bytes.getSize());

    Platform::PickDone pending;
    // The picker keeps its callback instead of answering, so the chooser counts as open until the
    // test calls pending.
    Platform::setFilePickerForTests ([&] (Platform::PickDone done) { pending = std::move (done); });
    AccountTestKit::Answer first;
    // Sent directly and not through call, which would wait for a reply that comes only after
    // pending has run.
    bridge.handleNative ("refAdd", { draft }, [reply = first.reply()] (juce::var v) { reply (v); });
    // The second request is turned away at once and does not disturb the first, whose callback
    // still completes below.
    EXPECT_EQ (json (call (bridge, "refAdd", { draft })), R"({"ok": false, "error": "The file chooser is already open"})");
    ASSERT_TRUE (pending != nullptr);
    pending (chosen);
    ASSERT_TRUE (waitFor ([&] { return first.arrived; }));
    EXPECT_TRUE ((bool) first["ok"]);
    EXPECT_EQ (first["added"][0]["name"], juce::var ("pad.wav"));
    EXPECT_FALSE (first.value.hasProperty ("at"));
    EXPECT_EQ (sink.last ("refs")["from"], juce::var ("choose"));
    // Unlike the relay's copy of dropped files, a chosen file belongs to the person and must not
    // be deleted.
    EXPECT_TRUE (chosen.existsAsFile()) << "the person's own file stays";

    // Cancelled.
    AccountTestKit::Answer cancelled;
    bridge.handleNative ("refAdd", { draft }, [reply = cancelled.reply()] (juce::var v) { reply (v); });
    ASSERT_TRUE (pending != nullptr);
    // An empty File is how the chooser reports a cancel. The answer is still ok, since nothing
    // went wrong.
    pending (juce::File());
    ASSERT_TRUE (waitFor ([&] { return cancelled.arrived; }));
    EXPECT_EQ (json (cancelled.value), R"({"ok": true, "cancelled": true})");
    // The picker captures the local pending by reference, so it has to be taken out before this
    // test returns.
    Platform::setFilePickerForTests ({});
}

TEST_F (RefCommandsTest, SyncFirstWaitsOnlyForADraftWithNewFilesNotYetUploaded)
{
    signIn();
    const auto draft = editedDraft();
    const auto folder = Sessions::folderOf (draft);
    Bridge bridge (sink, *container);
    juce::StringArray answers;
    // The brackets make an empty answer visible: "[]" is one go-ahead with no text, where a bare
    // empty string would look like no answer.
    const auto ask = [&] { bridge.syncFirstThen (draft, [&] (const juce::String& t) { answers.add ("[" + t + "]"); }); };

    ask();   // no notes: at once
    EXPECT_EQ (answers.joinIntoString (","), "[]");

    // The note marks a new file. The meta is then made to look synced, with a draft number, a
    // revision and a print that matches the folder.
    DraftAssets::leaveNote (folder, "added assets/kick.wav");
    auto meta = Sessions::readMeta (folder);
    meta.getDynamicObject()->setProperty ("serverDraft", 99);
    meta.getDynamicObject()->setProperty ("syncRev", 1);
    Sessions::writeMeta (folder, meta);
    // Read back after writing so that the print is taken from the meta as stored, with the draft
    // number and revision already in it.
    meta = Sessions::readMeta (folder);
    meta.getDynamicObject()->setProperty ("syncPrint", syncPrintOf (folder, meta));
    Sessions::writeMeta (folder, meta);
    ask();   // up to date: at once
    EXPECT_EQ (answers.size(), 2);

    meta = Sessions::readMeta (folder);
    // Revision 0 undoes the synced look while the note remains, so this time the answer has to
    // wait for a sync.
    meta.getDynamicObject()->setProperty ("syncRev", 0);
    Sessions::writeMeta (folder, meta);
    ask();   // must sync; the service has no draft 99, so the files did not reach it
    EXPECT_EQ (answers.size(), 2);
    ASSERT_TRUE (waitFor ([&] { return answers.size() == 3; }, 60000));
    // The text is the reason to hold the message back; an empty one would have let it go.
    EXPECT_EQ (answers[2], "[Your new files have not reached orvek yet, so the AI could not see them. Try again in a moment.]");
}

TEST_F (RefCommandsTest, TheUploadBeforeAMessageAndTheFilesMarkedSentOnlyWhenItWasAccepted)
{
    // Not const, because the upload lambda reads it by reference: the calls before sign-in use
    // this id with no session, the later ones the real draft.
    juce::String draft = "nosession001";
    Bridge bridge (sink, *container);
    // The repeated "a.wav" is kept once, the number 7 is skipped and the 90 characters are cut to
    // 80. Nine names come out; "i" and "j" are left off.
    EXPECT_EQ (Bridge::messageFileNames (juce::JSON::parse (R"(["a.wav", "a.wav", 7, ")" + juce::String::repeatedString ("n", 90)
                                                            + R"(", "b", "c", "d", "e", "f", "g", "h", "i", "j"])"))
                   .joinIntoString (","),
               "a.wav," + juce::String::repeatedString ("n", 80) + ",b,c,d,e,f,g,h");

    struct Up { bool arrived = false; std::vector<RefFiles::Sent> sent; juce::String error, code; } up;
    const auto upload = [&] (const juce::StringArray& names) {
        // Cleared before each upload, or the arrived flag of the last one would end the wait at
        // once.
        up = {};
        bridge.uploadRefs (draft, names, "draft1", [&] (std::vector<RefFiles::Sent> s, juce::String e, juce::String c) {
            up = { true, std::move (s), e, c };
        });
        return waitFor ([&] { return up.arrived; });
    };
    // Signed out: refused at once, nothing asked.
    ASSERT_TRUE (upload ({ "pad.wav" }));
    EXPECT_EQ (up.error, "Sign in to attach files.");
    EXPECT_EQ (up.code, "signin");
    // An empty list succeeds even while signed out: there is nothing to send, so no sign-in is
    // asked for.
    ASSERT_TRUE (upload ({}));
    EXPECT_TRUE (up.sent.empty() && up.error.isEmpty());

    signIn();
    draft = editedDraft();
    juce::StringArray paths;
    const auto copy = dropCopy (2, paths);
    bridge.filesDropped (paths, copy, -1, -1);
    ASSERT_TRUE (waitFor ([&] { return refsEvents() == 1; }));
    ASSERT_TRUE (upload ({ "hit-0.wav", "hit-1.wav" }));
    ASSERT_EQ (up.error, "");
    ASSERT_EQ (up.sent.size(), 2u);
    // One request for each file. They are stored under "draft1", the draft passed to uploadRefs,
    // not under the local session's id.
    EXPECT_EQ (countUnder ("/api/refs"), 2u);
    EXPECT_EQ (service.storedRefs()[0].draft, "draft1");
    EXPECT_EQ (RefFiles::promptNoteFor (up.sent),
               "the person attached refs/hit-0.wav (sound) for this message: read_file it to see it.\n"
               "the person attached refs/hit-1.wav (sound) for this message: read_file it to see it.");

    // A refused message keeps its files attached; an accepted one marks them sent and says so.
    juce::Array<juce::var> replies;
    // whenSent returns a reply function that wraps the given one; calling it directly plays the
    // service's verdict. After a refusal both files stay and the event count remains at the 1 from
    // the drop.
    bridge.whenSent (draft, { "hit-0.wav", "hit-1.wav" }, [&] (juce::var v) { replies.add (v); }) (Bridge::refusal ("refused"));
    EXPECT_EQ (call (bridge, "refList", { draft })["files"].size(), 2);
    EXPECT_EQ (refsEvents(), 1);
    bridge.whenSent (draft, { "hit-0.wav", "hit-1.wav" }, [&] (juce::var v) { replies.add (v); }) (Bridge::makeObject ({ { "ok", true } }));
    // Both verdicts were passed on to the caller. Only the accepted one emptied the list and sent
    // the second event.
    EXPECT_EQ (replies.size(), 2);
    EXPECT_EQ (json (replies[1]), R"({"ok": true})");
    EXPECT_EQ (refsEvents(), 2);
    EXPECT_EQ (sink.last ("refs")["from"], juce::var ("sent"));
    EXPECT_EQ (sink.last ("refs")["files"].size(), 0);
}
