/*
 * Deletes one release from the two places that may hold it, the library folder and the package
 * store, once a takedown of it is confirmed. The store is read first because its row supplies the
 * plug-in id for that check; the deletions follow.
 */
#include "Container/TakenDownRemoval.h"
#include "Container/LibraryState.h"
#include "Container/LocalLibrary.h"
#include "Foundation/Account.h"
#include "Foundation/Identifiers.h"
#include "Stores/PackageStore.h"
#include "Stores/StoreLibrary.h"

juce::String removeTakenDownPlugin (const juce::String& sha)
{
    if (! isSha256Hex (sha))
        return "no such plugin";

    std::optional<PackageStore::Row> release;
    if (PackageStore::storeFile().existsAsFile())
        if (PackageStore store; store.open())
            release = store.latestOfRelease (sha, false);
    // Refused only if neither the sha alone nor the sha with the store row's plug-in id gives a
    // takedown text. Without a row the sha alone decides.
    if (takedownState (sha, {}).isEmpty() && (! release || takedownState (sha, release->plugin).isEmpty()))
        return "Only a plugin that was taken down can be removed here";

    int removed = 0;
    for (const auto& row : Store::listLibrary())
        if (row.sha == sha && deleteLibraryFile (sha, pluginsFolder().getChildFile (row.file)))
            ++removed;

    if (PackageStore::storeFile().existsAsFile())
        if (PackageStore store; store.open() && store.begin (true))
        {
            if (const auto row = store.latestOfRelease (sha, false); row && store.removeRelease (row->plugin, sha))
                ++removed;
            if (! store.commit())
                store.rollback();
        }
    return removed > 0 ? juce::String() : juce::String ("It is not on this computer any more");
}
