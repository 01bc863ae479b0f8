// The fine-tune save: the active slot's plug-in written again with an edited manifest, kept in the
// project folder as edited.orvek (or as a new copy in the library), recorded as built here and loaded.
#include "Container/ContainerProcessor.h"
#include "Container/LocalLibrary.h"
#include "Drafts/Sessions.h"
#include "Foundation/Account.h"
#include "Foundation/FileUtil.h"
#include "Packages/JsonValues.h"
#include "Packages/PackageWriter.h"
#include "Stores/StoreLibrary.h"

namespace
{
const char* const editedName = "edited.orvek";

juce::String manifestOfPackage (const Package& package)
{
    juce::MemoryInputStream input (package.packageBytes, false);
    juce::ZipFile zip (input);
    const int index = zip.getIndexOfFileName ("manifest.json");
    if (index < 0)
        return {};
    std::unique_ptr<juce::InputStream> stream (zip.createStreamForEntry (index));
    return stream == nullptr ? juce::String() : stream->readEntireStreamAsString();
}

// Whether a package written from the package with the manifest would carry what it carries already:
// the same manifest (as JSON), the same screen; module and assets are always carried unchanged. The
// writer dates its entries now, so the new file's sha never equals the old one's.
bool carriesTheSame (const Package& package, const juce::var& manifest, bool dropScreen)
{
    if (! JsonValues::isObject (manifest) || (dropScreen && package.uiHtml.isNotEmpty()))
        return false;
    const auto old = juce::JSON::parse (manifestOfPackage (package));
    if (! JsonValues::isObject (old))
        return false;
    auto edited = juce::JSON::parse (juce::JSON::toString (manifest, true, 15));
    if (dropScreen)
        edited.getDynamicObject()->removeProperty ("ui");
    return juce::JSON::toString (old, true, 15) == juce::JSON::toString (edited, true, 15);
}

// Writes the bytes over the project's edited.orvek through its temporary sibling, flushed before the
// move, so a reader (or a crash) finds the old or the new package whole.
bool writeProjectPackage (const juce::File& folder, const juce::MemoryBlock& bytes)
{
    const auto target = folder.getChildFile (editedName);
    const auto temporary = folder.getChildFile (juce::String (".") + editedName + ".tmp");
    temporary.deleteFile();
    if (FileUtil::writeNewPrivateFile (temporary, bytes.getData(), bytes.getSize()) && FileUtil::replaceFile (temporary, target))
        return true;
    temporary.deleteFile();
    return false;
}
}

void ContainerProcessor::savePluginEdit (juce::String& error, juce::var manifest, bool dropScreen,
                                         const juce::File& projectFolder, bool quiet)
{
    error = {};
    const auto package = activePlugin();
    if (package == nullptr)
    {
        error = "No plugin is loaded";
        return;
    }
    if (Store::verifiedPluginOfRelease (package->sha).isNotEmpty())
    {
        error = "open it for editing first (edit), then fine-tune the copy in its project";
        return;
    }
    if (const auto refused = editRefusal (package->sha); refused.isNotEmpty())
    {
        error = refused;
        return;
    }
    if (package->moduleBytes.isEmpty())
    {
        error = "could not build the package";
        return;
    }
    if (carriesTheSame (*package, manifest, dropScreen))
    {
        error = "nothing changed";
        return;
    }

    // The writer reads the new package back; that package (its sha, its name, its module) is the one
    // loaded, so the bytes are neither read nor hashed again.
    std::shared_ptr<const Package> written;
    const auto bytes = PackageWriter::writePackage (*package, manifest, dropScreen, error, &written);
    if (error.isNotEmpty())
        return;
    if (bytes.isEmpty() || written == nullptr)
    {
        error = "could not build the package";
        return;
    }
    const auto newSha = written->sha;
    if (newSha == package->sha)
    {
        error = "nothing changed";
        return;
    }

    const bool inProject = projectFolder != juce::File();
    const auto destination = inProject ? projectFolder : pluginsFolder();
    destination.createDirectory();
    const auto name = written->name.isNotEmpty() ? written->name : juce::String ("plugin");

    if (! inProject)
    {
        const auto file = storeInLibraryFolder (bytes, name, newSha);
        if (file.isEmpty() || ! Store::addToLibrary (newSha, file))
        {
            error = "could not write to the library folder";
            return;
        }
    }
    else
    {
        if (! writeProjectPackage (projectFolder, bytes))
        {
            error = "could not write to the project folder";
            return;
        }
        removeStaleProjectCopies (projectFolder);
    }

    if (! Store::markBuilt (newSha, Sessions::isSessionFolder (projectFolder) ? projectFolder.getFileName() : juce::String()))
        juce::Logger::writeToLog ("orvek: a fine-tuned package was not recorded as built here");

    juce::String loadError;
    installPackage (loadError, written, written->moduleBytes.getData(), written->moduleBytes.getSize(), false);
    if (loadError.isNotEmpty())
    {
        error = loadError;
        return;
    }
    if (inProject)
        noteSessionPackage();
    if (! quiet)
    {
        const auto now = activePlugin();
        setInfoText ((inProject ? "saved: " : "saved a copy: ") + (now != nullptr ? now->name : name));
    }
    sendChangeMessage();
}
