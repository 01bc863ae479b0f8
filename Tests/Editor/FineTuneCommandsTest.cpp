// The fine-tune save as the page calls it: into the edited session (edited.orvek and its manifest.json,
// under the work lock), as a library copy without one, and the session's refusals (a rebased version
// on its way, a lock another process holds) that write nothing.
#include "Editor/EditorTestKit.h"
#include "Container/ContainerTestKit.h"
#include "Container/LocalLibrary.h"
#include "Drafts/Sessions.h"
#include "Foundation/FileUtil.h"
#include "Stores/StoreLibrary.h"
#include "Drafts/HoldWorkLockRole.h"

using namespace ContainerTestKit;

namespace
{
struct QuietSink : Bridge::Sink
{
    void emitEvent (const juce::String&, const juce::var&) override {}
    void pageReport (const juce::String&, const juce::String&) override {}
};

class FineTuneCommandsTest : public EditorTestKit::ServiceTest
{
protected:
    // The tone filter, built here, in the active slot, and a draft with its source that the window edits.
    juce::File ownFilterInEditedDraft()
    {
        signIn();
        EXPECT_TRUE (Store::markBuilt (shaOf (toneFilterBytes()), ""));
        EXPECT_EQ (container->loadPackageBytes (toneFilterBytes(), true), "");
        const auto folder = Sessions::createNew ("effect");
        folder.getChildFile ("dsp.cpp").replaceWithText ("// dsp");
        folder.getChildFile ("manifest.json").replaceWithText (manifestNamed ("Tone Filter"));
        ContainerProbe::setEditedSession (*container, Sessions::idOf (folder));
        return folder;
    }

    // The tone filter's manifest.json as its package holds it, with another name.
    static juce::String manifestNamed (const juce::String& name)
    {
        const auto bytes = toneFilterBytes();
        juce::MemoryInputStream input (bytes, false);
        juce::ZipFile zip (input);
        std::unique_ptr<juce::InputStream> entry (zip.createStreamForEntry (zip.getIndexOfFileName ("manifest.json")));
        auto manifest = juce::JSON::parse (entry->readEntireStreamAsString());
        manifest.getDynamicObject()->setProperty ("name", name);
        return juce::JSON::toString (manifest, true);
    }

    static juce::String tree (const juce::File& folder)
    {
        juce::StringArray lines;
        for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFilesAndDirectories))
            lines.add (entry.getFile().getRelativePathFrom (folder) + " " + juce::String (entry.getFile().getSize()) + " "
                       + juce::String (entry.getFile().getLastModificationTime().toMilliseconds()));
        lines.sort (false);
        return lines.joinIntoString ("\n");
    }

    QuietSink sink;
};
}

TEST_F (FineTuneCommandsTest, SavesIntoTheEditedSessionAndPlaysIt)
{
    const auto folder = ownFilterInEditedDraft();
    Bridge bridge (sink, *container);

    EXPECT_EQ (call (bridge, "savePluginEdit"), juce::var ("missing manifest"));
    EXPECT_EQ (call (bridge, "savePluginEdit", { manifestNamed ("Tone Filter"), false, true }), juce::var ("nothing changed"));
    EXPECT_FALSE (folder.getChildFile ("edited.orvek").exists());

    EXPECT_EQ (call (bridge, "savePluginEdit", { manifestNamed ("Night Filter"), false, true }), juce::var (""));
    const auto package = folder.getChildFile ("edited.orvek");
    ASSERT_TRUE (package.existsAsFile());
    EXPECT_EQ (container->activePlugin()->sha, shaOf (TestSupport::readBinary (package)));
    EXPECT_EQ (container->activePlugin()->name, "Night Filter");
    EXPECT_EQ (container->infoText(), "saved: Night Filter");
    EXPECT_TRUE (Store::builtSession (container->activePlugin()->sha));
    const auto manifest = folder.getChildFile ("manifest.json").loadFileAsString();
    EXPECT_EQ (juce::JSON::parse (manifest)["name"], juce::var ("Night Filter"));
    EXPECT_TRUE (manifest.contains ("\r\n"));
    EXPECT_FALSE (manifest.replace ("\r\n", "").containsChar ('\n'));
    FileLock work;
    EXPECT_TRUE (FileLock::acquire (work, Sessions::lockFile (folder, "work"), 0)) << "the work lock is released";
    FileLock::release (work);

    // A rebased version of the draft on its way into the slot: nothing is saved over it.
    ASSERT_TRUE (Sessions::editMeta (folder, [] (juce::DynamicObject& meta) {
        meta.setProperty ("syncRebased", juce::String::repeatedString ("ab", 32));
        return true;
    }));
    const auto before = tree (folder);
    EXPECT_EQ (call (bridge, "savePluginEdit", { manifestNamed ("Later Filter"), false, true }),
               juce::var ("newer: a newer version is loading"));
    EXPECT_EQ (tree (folder), before);
    EXPECT_EQ (container->activePlugin()->name, "Night Filter");
}

TEST_F (FineTuneCommandsTest, ABusySessionWritesNothingAndNoSessionMakesALibraryCopy)
{
    const auto folder = ownFilterInEditedDraft();
    Bridge bridge (sink, *container);
    auto holder = TestSupport::spawnRole ("holdWorkLock", { Sessions::lockFile (folder, "work").getFullPathName().toStdString() });
    ASSERT_EQ (holder.readLine(), "held");
    const auto before = tree (folder);
    const auto started = juce::Time::getMillisecondCounterHiRes();
    EXPECT_EQ (call (bridge, "savePluginEdit", { manifestNamed ("Busy Filter"), false, true }),
               juce::var ("This project is busy (it is building or syncing). Try again in a moment."));
    EXPECT_GE (juce::Time::getMillisecondCounterHiRes() - started, 1400.0);
    EXPECT_EQ (tree (folder), before);
    EXPECT_EQ (container->activePlugin()->name, "Tone Filter");

    // Not in the session (the lock is not asked for): a copy in the library, the session untouched.
    EXPECT_EQ (call (bridge, "savePluginEdit", { manifestNamed ("Copy Filter"), false, false }), juce::var (""));
    EXPECT_EQ (container->infoText(), "saved a copy: Copy Filter");
    const auto sha = container->activePlugin()->sha;
    EXPECT_TRUE (Store::isInLibrary (sha));
    EXPECT_TRUE (pluginsFolder().getChildFile (libraryFileName ("Copy Filter", sha)).existsAsFile());
    EXPECT_EQ (tree (folder), before);
    holder.kill();
    holder.wait();

    // Quiet, once the lock is free: saved into the session, the status line stays.
    container->setInfoText ("kept");
    EXPECT_EQ (call (bridge, "savePluginEdit", { manifestNamed ("Quiet Filter"), false, true, true }), juce::var (""));
    EXPECT_EQ (container->infoText(), "kept");
    EXPECT_EQ (juce::JSON::parse (folder.getChildFile ("manifest.json").loadFileAsString())["name"], juce::var ("Quiet Filter"));
    EXPECT_EQ (call (bridge, "savePluginEdit", { "[1, 2]", false, true }), juce::var ("manifest must be an object"));
}

TEST_F (FineTuneCommandsTest, AManifestThatCannotBeWrittenIsAnsweredNotHidden)
{
    const auto folder = ownFilterInEditedDraft();
    Bridge bridge (sink, *container);
    // A folder where the project's manifest.json belongs: the write over it fails.
    folder.getChildFile ("manifest.json").deleteFile();
    ASSERT_TRUE (folder.getChildFile ("manifest.json").getChildFile ("held").create());
    EXPECT_EQ (call (bridge, "savePluginEdit", { manifestNamed ("Stuck Filter"), false, true }),
               juce::var ("Your edits are in the plugin, but its project's manifest.json could not be written. Save again."));
    EXPECT_TRUE (folder.getChildFile ("manifest.json").isDirectory());
    FileLock work;
    EXPECT_TRUE (FileLock::acquire (work, Sessions::lockFile (folder, "work"), 0)) << "the work lock is released";
}
