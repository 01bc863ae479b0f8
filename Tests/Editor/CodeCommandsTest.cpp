// The code view's commands as the window's command table runs them: only the edited draft of a plug-in
// the person made shows its code, the listing and reading answers, refusals with the name, bad
// arguments, and a copy that reaches the clipboard.
#include "Editor/EditorTestKit.h"
#include "Container/ContainerTestKit.h"
#include "Drafts/Sessions.h"
#include "Editor/Bridge.h"
#include "Platform/Clipboard.h"
#include "Stores/StoreLibrary.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace
{
class CodeCommandsTest : public EditorTestKit::ServiceTest
{
protected:
    struct Sink : Bridge::Sink
    {
        void emitEvent (const juce::String&, const juce::var&) override {}
        void pageReport (const juce::String&, const juce::String&) override {}
    } sink;

    static juce::String json (const juce::var& v) { return juce::JSON::toString (v, true); }

    // A draft made here with a few source files, edited by the container's window.
    juce::String editedDraft()
    {
        const auto folder = Sessions::createNew ("effect");
        folder.getChildFile ("manifest.json").replaceWithText (R"({"name": "T"})");
        folder.getChildFile ("dsp.cpp").replaceWithText ("// dsp\n", false, false, "\n");
        folder.getChildFile ("b.cpp").replaceWithText ("int b;\n", false, false, "\n");
        folder.getChildFile ("bad.h").replaceWithData ("\xc0\xaf", 2);
        // Every source written at 2026-01-02 03:04:05.678 UTC.
        const struct timespec times[2] = { { 1767323045, 678000000 }, { 1767323045, 678000000 } };
        for (const auto* name : { "dsp.cpp", "b.cpp" })
            EXPECT_EQ (::utimensat (AT_FDCWD, folder.getChildFile (name).getFullPathName().toRawUTF8(), times, 0), 0);
        const auto id = Sessions::idOf (folder);
        ContainerProbe::setEditedSession (*container, id);
        return id;
    }

    // The edited draft turned into an edit of the plug-in whose package has that sha.
    static void makeEditOf (const juce::String& id, const juce::String& sha, const juce::String& plugin)
    {
        ASSERT_TRUE (Sessions::editMeta (Sessions::folderOf (id), [&] (juce::DynamicObject& meta) {
            meta.setProperty ("kind", "edit");
            meta.setProperty ("baseSha", sha);
            meta.setProperty ("plugin", plugin);
            return true;
        }));
    }
};

const char* const noDraft = R"({"ok": false, "error": "open a plugin you are making to see its code"})";
}

TEST_F (CodeCommandsTest, OnlyTheEditedDraftOfOwnPluginsShowsItsCode)
{
    signIn();
    Bridge bridge (sink, *container);
    EXPECT_EQ (json (call (bridge, "codeList", { "" })), noDraft);
    const auto draft = editedDraft();

    const auto other = Sessions::idOf (Sessions::createNew ("effect"));
    const juce::var badIds[] = { other, "../" + draft, draft + "/..", draft.toUpperCase(), 42, juce::var(),
                                 juce::String::repeatedString ("a", 12), draft + " " };
    for (const auto& id : badIds)
        for (const auto* name : { "codeList", "codeRead", "codeCopy" })
            EXPECT_EQ (json (call (bridge, name, { id, "dsp.cpp" })), noDraft) << name << " " << id.toString();

    const auto list = call (bridge, "codeList", { draft });
    EXPECT_TRUE ((bool) list["ok"]);
    ASSERT_EQ (list["files"].size(), 4);
    juce::StringArray names;
    for (int i = 0; i < list["files"].size(); ++i)
        names.add (list["files"][i]["name"].toString());
    EXPECT_EQ (names.joinIntoString (","), "dsp.cpp,b.cpp,bad.h,manifest.json");
    EXPECT_EQ (json (list["files"][0]), R"({"name": "dsp.cpp", "size": 7, "mtime": 1767323045678})");

    // Someone else's plug-in opened for editing: its code stays hidden; once the package is the
    // person's own build it shows.
    const auto sha = juce::String::repeatedString ("ab", 32);
    makeEditOf (draft, sha, "theirs");
    EXPECT_EQ (json (call (bridge, "codeList", { draft })), R"({"ok": false, "error": "You can only see the code of your own plugins"})");
    EXPECT_EQ (json (call (bridge, "codeRead", { draft, "dsp.cpp" })), R"({"ok": false, "error": "You can only see the code of your own plugins"})");
    ASSERT_TRUE (recordBuilt (sha, Sessions::folderOf (draft).getFileName()));
    EXPECT_TRUE ((bool) call (bridge, "codeList", { draft })["ok"]);

    // A window that edits no draft any more sees nothing.
    ContainerProbe::setEditedSession (*container, {});
    EXPECT_EQ (json (call (bridge, "codeList", { draft })), noDraft);
}

TEST_F (CodeCommandsTest, ReadAndCopyAnswerTheTextOrTheRefusalWithTheName)
{
    signIn();
    Bridge bridge (sink, *container);
    const auto draft = editedDraft();

    EXPECT_EQ (json (call (bridge, "codeRead", { draft, "b.cpp" })),
               R"({"ok": true, "name": "b.cpp", "text": "int b;\n", "size": 7, "mtime": 1767323045678})");
    EXPECT_EQ (json (call (bridge, "codeRead", { draft, "bad.h" })), R"({"ok": false, "error": "This file is not text", "name": "bad.h"})");
    const juce::var notListed[] = { "../" + draft + "/b.cpp", "/etc/passwd", "notes.txt", juce::var(), 7, "B.CPP",
                                    "b.cpp" + juce::String::repeatedString (" ", 300) };
    for (const auto& name : notListed)
        EXPECT_EQ (json (call (bridge, "codeRead", { draft, name })), R"({"ok": false, "error": "That file is not in this plugin's code"})")
            << name.toString();

    Platform::useOwnClipboard();
    Platform::copyTextToClipboard ("before");
    EXPECT_EQ (json (call (bridge, "codeCopy", { draft, "bad.h" })), R"({"ok": false, "error": "This file is not text", "name": "bad.h"})");
    EXPECT_EQ (Platform::textFromClipboard(), "before");
    EXPECT_EQ (json (call (bridge, "codeCopy", { draft, "dsp.cpp" })), R"({"ok": true, "name": "dsp.cpp"})");
    EXPECT_EQ (Platform::textFromClipboard(), "// dsp\n");
}
