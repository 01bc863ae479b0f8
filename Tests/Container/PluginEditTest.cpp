// The fine-tune save: an edited manifest becomes edited.orvek in the project (or a library copy), the
// slot plays it and the status says so; an unchanged manifest writes nothing; a save killed while it
// writes leaves the old package whole.
#include "ContainerTestKit.h"
#include "Container/LocalLibrary.h"
#include "Drafts/Sessions.h"
#include "Stores/StoreLibrary.h"

#include <csignal>

using namespace ContainerTestKit;

namespace
{
juce::var rawManifest (const juce::MemoryBlock& package)
{
    juce::MemoryInputStream input (package, false);
    juce::ZipFile zip (input);
    std::unique_ptr<juce::InputStream> stream (zip.createStreamForEntry (zip.getIndexOfFileName ("manifest.json")));
    return juce::JSON::parse (stream->readEntireStreamAsString());
}

// The tone filter, recorded as built here so that it may be fine-tuned, loaded into the active slot.
void loadOwnToneFilter (ContainerProcessor& p)
{
    const auto bytes = toneFilterBytes();
    ASSERT_TRUE (Store::markBuilt (shaOf (bytes), ""));
    ASSERT_EQ (p.loadPackageBytes (bytes, true), "");
}

juce::var edited (const juce::String& name, double firstDefault)
{
    auto manifest = rawManifest (toneFilterBytes());
    manifest.getDynamicObject()->setProperty ("name", name);
    if (auto* params = manifest["params"].getArray())
        params->getReference (0).getDynamicObject()->setProperty ("default", firstDefault);
    return manifest;
}

juce::StringArray namesIn (const juce::File& folder)
{
    juce::StringArray names;
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, juce::File::FollowSymlinks::no))
        names.add (entry.getFile().getFileName());
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, ".*", juce::File::findFilesAndDirectories, juce::File::FollowSymlinks::no))
        names.addIfNotAlreadyThere (entry.getFile().getFileName());
    names.sort (false);
    return names;
}
}

TEST (PluginEdit, SavesIntoTheProjectAndPlaysIt)
{
    ResidentAccount account;
    ContainerProcessor p (false, false);
    loadOwnToneFilter (p);
    const auto project = Sessions::createNew ("effect");
    ASSERT_TRUE (Sessions::isSessionFolder (project));
    const auto before = namesIn (project);

    // The manifest as it is: nothing is written.
    juce::String error;
    p.savePluginEdit (error, rawManifest (toneFilterBytes()), false, project, false);
    EXPECT_EQ (error, "nothing changed");
    EXPECT_EQ (namesIn (project), before);

    const auto firstDefault = p.activePlugin()->params[0].defaultValue;
    for (const auto* name : { "Tuned Filter", "Tuned Again" })
    {
        p.savePluginEdit (error, edited (name, firstDefault + 1.0), false, project, false);
        EXPECT_EQ (error, "");
        const auto file = project.getChildFile ("edited.orvek");
        ASSERT_TRUE (file.existsAsFile());
        const auto bytes = TestSupport::readBinary (file);
        EXPECT_EQ (p.activePlugin()->sha, shaOf (bytes));
        EXPECT_EQ (p.activePlugin()->name, name);
        EXPECT_FLOAT_EQ (p.activePlugin()->params[0].defaultValue, firstDefault + 1.0f);
        EXPECT_EQ (p.infoText(), juce::String ("saved: ") + name);
        EXPECT_TRUE (Store::builtSession (shaOf (bytes)));
        EXPECT_FALSE (project.getChildFile (".edited.orvek.tmp").exists());
    }

    // The same edit again carries what the slot's package carries: nothing changed, nothing written.
    const auto time = project.getChildFile ("edited.orvek").getLastModificationTime();
    p.savePluginEdit (error, edited ("Tuned Again", firstDefault + 1.0), false, project, false);
    EXPECT_EQ (error, "nothing changed");
    EXPECT_EQ (project.getChildFile ("edited.orvek").getLastModificationTime(), time);
}

TEST (PluginEdit, WithoutAProjectACopyGoesToTheLibrary)
{
    ResidentAccount account;
    ContainerProcessor p (false, false);
    loadOwnToneFilter (p);
    juce::String error;
    p.savePluginEdit (error, edited ("Copied Filter", 0.5), false, {}, false);
    EXPECT_EQ (error, "");
    EXPECT_EQ (p.infoText(), "saved a copy: Copied Filter");
    const auto sha = p.activePlugin()->sha;
    EXPECT_TRUE (Store::isInLibrary (sha));
    EXPECT_TRUE (pluginsFolder().getChildFile (libraryFileName ("Copied Filter", sha)).existsAsFile());

    // quiet keeps the status line; the screen can be left out.
    p.setInfoText ("kept");
    p.savePluginEdit (error, edited ("Quiet Filter", 0.25), true, {}, true);
    EXPECT_EQ (error, "");
    EXPECT_EQ (p.infoText(), "kept");
    EXPECT_TRUE (p.activePlugin()->uiHtml.isEmpty());

    // A package that is not the person's own, and a manifest that is no object.
    p.savePluginEdit (error, "text", false, {}, false);
    EXPECT_EQ (error, "manifest must be an object");
    ContainerProcessor other (false, false);
    ASSERT_EQ (other.loadPackageBytes (effectVariant ("someone.else"), true), "");
    other.savePluginEdit (error, edited ("Mine Now", 0.5), false, {}, false);
    EXPECT_EQ (error, editRefusal (other.activePlugin()->sha));
    EXPECT_NE (error, "");
}

ORVEK_TEST_ROLE (saveEditsForever)
{
    // argv: project folder. Fine-tunes the tone filter into the project again and again, printing
    // "going" after the first save, until killed.
    const juce::File project (argv.at (0));
    ContainerProcessor p (false, false);
    if (! Store::markBuilt (shaOf (toneFilterBytes()), "") || p.loadPackageBytes (toneFilterBytes(), true).isNotEmpty())
        return 3;
    for (int n = 0;; ++n)
    {
        juce::String error;
        p.savePluginEdit (error, edited ("Round " + juce::String (n), 0.5), false, project, true);
        if (error.isNotEmpty())
            return 4;
        if (n == 0)
        {
            std::printf ("going\n");
            std::fflush (stdout);
        }
    }
}

TEST (PluginEdit, AWriteKilledHalfwayLeavesTheOldPackageWhole)
{
    ResidentAccount account;
    ContainerProcessor p (false, false);
    loadOwnToneFilter (p);
    const auto project = Sessions::createNew ("effect");
    juce::String error;
    p.savePluginEdit (error, edited ("Old Filter", 0.5), false, project, false);
    ASSERT_EQ (error, "");

    // Another process saving edit after edit into the project is killed at some point of its writes.
    for (int round = 0; round < 5; ++round)
    {
        auto writer = TestSupport::spawnRole ("saveEditsForever", { project.getFullPathName().toStdString() });
        ASSERT_EQ (writer.readLine(), "going");
        juce::Thread::sleep (3 + round * 11);
        writer.kill();
        writer.wait();
        juce::String readError;
        const auto left = PackageReader::readPackage (TestSupport::readBinary (project.getChildFile ("edited.orvek")), readError);
        ASSERT_NE (left, nullptr) << readError;
        EXPECT_TRUE (left->name.startsWith ("Round ")) << left->name;
        // A temporary file left by the kill is never listed as a package, and the next save clears it.
        EXPECT_EQ (Sessions::newestPackage (project), project.getChildFile ("edited.orvek"));
    }
    p.savePluginEdit (error, edited ("New Filter", 0.75), false, project, false);
    EXPECT_EQ (error, "");
    EXPECT_FALSE (project.getChildFile (".edited.orvek.tmp").exists());
}
