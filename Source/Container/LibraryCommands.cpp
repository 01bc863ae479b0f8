/*
 * Answers two page commands about the plug-in library. Loading hands its text argument to the
 * container. Cleaning up collects the hashes of the newest packages of open new builds, then
 * deletes the library items whose hash is among them.
 */
#include "Container/LibraryCommands.h"
#include "Container/ContainerProcessor.h"
#include "Container/LocalLibrary.h"
#include "Drafts/Sessions.h"
#include "Foundation/Crypto.h"

#include <set>

namespace
{
// A missing or non-string argument becomes an empty string.
juce::String textArg (const juce::var& args, int index)
{
    const auto* list = args.getArray();
    return list != nullptr && index < list->size() && (*list)[index].isString() ? (*list)[index].toString() : juce::String();
}

juce::String metaText (const juce::var& meta, const char* key, const char* missing)
{
    const auto value = meta.getProperty (key, {});
    return value.isVoid() || value.isUndefined() ? juce::String (missing) : value.toString();
}
}

namespace LibraryCommands
{
juce::var loadLibrary (ContainerProcessor& container, const juce::var& args)
{
    return container.loadLibrary (textArg (args, 0));
}

juce::var cleanupLibrary (const juce::var&, const std::function<void()>& pushState)
{
    const auto marker = Sessions::buildsFolder().getChildFile (".library-cleaned-1");
    if (marker.existsAsFile())
        return 0;

    std::set<juce::String> builds;
    for (const auto& [folder, meta] : Sessions::listAll())
    {
        // Builds without these fields count as open and new.
        if (metaText (meta, "state", "open") != "open" || metaText (meta, "kind", "new") != "new")
            continue;
        const auto newest = Sessions::newestPackage (folder);
        juce::MemoryBlock bytes;
        // A package that cannot be read adds no hash, so its library item stays.
        if (newest.existsAsFile() && ! newest.getFileName().equalsIgnoreCase ("original.orvek") && newest.loadFileAsData (bytes))
            builds.insert (Crypto::sha256Hex (bytes.getData(), bytes.getSize()));
    }

    int count = 0;
    for (const auto& item : scanLibrary())
        if (builds.count (item.package->sha) != 0 && deleteLibraryFile (item.package->sha, item.file))
            ++count;

    // Written even when nothing was deleted, so later calls stop at the marker.
    marker.getParentDirectory().createDirectory();
    marker.replaceWithText ("done\r\n");
    if (count > 0 && pushState != nullptr)
        pushState();
    return count;
}
}
