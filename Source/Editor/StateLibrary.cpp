/*
 * Builds the list of plug-ins the page shows by merging two sources under one set of shas. Package
 * files on disk are turned into full items from their package, manifest, store records and
 * thumbnail, then the kept library state is appended for shas not seen yet. The order matters: a
 * local file wins over a kept record of the same release. Taken-down releases stay in the list and
 * are only marked.
 */
#include "Editor/StateLibrary.h"
#include "Container/LibraryState.h"
#include "Container/LocalLibrary.h"
#include "Foundation/Account.h"
#include "Foundation/OutsideJson.h"
#include "Stores/StoreLibrary.h"

#include <set>

namespace
{
juce::String shotOf (const juce::File& thumbs, const juce::String& sha)
{
    const auto shot = thumbs.getChildFile (sha + ".png");
    // The file's modification time in the query changes the address whenever the picture is
    // rewritten, so the page does not go on showing a cached one.
    return shot.existsAsFile() ? "thumb/" + sha + ".png?v=" + juce::String (shot.getLastModificationTime().toMilliseconds())
                               : juce::String();
}

juce::var localItem (const LibraryItem& entry, const juce::var& origins, const juce::File& thumbs)
{
    const auto& package = *entry.package;
    const auto& sha = package.sha;
    const auto manifest = OutsideJson::parse (package.manifestJson);

    auto* item = new juce::DynamicObject();
    // The var takes shared ownership of the object at once, so item stays valid while it is filled
    // and is released with the result.
    juce::var result (item);
    item->setProperty ("sha", sha);
    item->setProperty ("name", package.name);
    item->setProperty ("author", package.author);
    item->setProperty ("version", package.version);
    item->setProperty ("file", entry.file.getFileName());
    item->setProperty ("type", package.isInstrument ? "instrument" : "effect");
    item->setProperty ("id", package.id);
    const auto plugin = Store::pluginOfRelease (sha);
    if (plugin.isNotEmpty())
    {
        item->setProperty ("plugin", plugin);
        const auto source = Store::provenanceOf (sha).source;
        // Any one of the three makes the item the user's own, but only for a release with a known
        // plug-in. The property is left out otherwise, never set to false.
        if (Store::pluginOrigin (plugin) == "mine" || source == "built" || source == "owner")
            item->setProperty ("mine", true);
    }
    item->setProperty ("mtime", (double) entry.file.getLastModificationTime().toMilliseconds());
    item->setProperty ("bytes", (juce::int64) entry.file.getSize());
    item->setProperty ("canEdit", canKeepEditing (sha));
    // No plug-in id is given here, so the question is asked by sha alone; kept releases below pass
    // theirs as well.
    if (takedownState (sha, {}).isNotEmpty())
        item->setProperty ("takenDown", true);
    const auto origin = origins.getProperty (juce::Identifier (sha), {}).toString();
    if (origin.isNotEmpty())
        item->setProperty ("origin", origin);
    if (const auto shot = shotOf (thumbs, sha); shot.isNotEmpty())
        item->setProperty ("shot", shot);

    juce::Array<juce::var> tags;
    // At most 8 tags of 32 characters each are kept. Entries that are not text are skipped without
    // using up a place, so nine entries with one number among them still give eight tags.
    if (const auto* given = manifest.getProperty ("tags", {}).getArray())
        for (const auto& tag : *given)
            if (tag.isString() && tags.size() < 8)
                tags.add (tag.toString().toLowerCase().substring (0, 32));
    item->setProperty ("tags", tags);
    // The description steps in only when the summary is absent. An empty summary is a given value
    // and stays empty.
    auto summary = manifest.getProperty ("summary", {});
    if (summary.isVoid() || summary.isUndefined())
        summary = manifest.getProperty ("description", {});
    item->setProperty ("summary", summary.isVoid() || summary.isUndefined() ? juce::String() : summary.toString().substring (0, 300));

    const auto layout = manifest.getProperty ("layout", {});
    auto* thumb = new juce::DynamicObject();
    thumb->setProperty ("hasUi", package.uiHtml.isNotEmpty());
    for (const char* key : { "bg", "fg", "accent" })
    {
        const auto value = layout.getProperty (key, {});
        thumb->setProperty (key, value.isVoid() || value.isUndefined() ? juce::var() : value);
    }
    item->setProperty ("thumb", juce::var (thumb));

    juce::Array<juce::var> params;
    for (const auto& param : package.params)
        params.add (param.name);
    item->setProperty ("params", params);
    return result;
}
}

juce::var stateLibrary (const juce::var& origins)
{
    juce::Array<juce::var> list;
    // Both loops insert here, and insert reports whether the sha was new. Hidden files are turned
    // away before the insert, so a hidden copy does not block a visible one or a kept release with
    // the same sha.
    std::set<juce::String> listed;
    const auto thumbs = Account::folder().getChildFile ("Thumbs");
    for (const auto& entry : scanLibrary())
        if (! entry.hidden && listed.insert (entry.package->sha).second)
            list.add (localItem (entry, origins, thumbs));

    const auto kept = libraryState();
    if (const auto* items = kept.getArray())
        for (const auto& item : *items)
        {
            const auto sha = item["sha"].toString();
            if (! listed.insert (sha).second)
                continue;
            // The mark is set on the object that item shares, so it shows in the list, and it has
            // to be set again at each call from the present takedown state.
            if (takedownState (sha, item["plugin"].toString()).isNotEmpty())
                if (auto* object = item.getDynamicObject())
                    object->setProperty ("takenDown", true);
            list.add (item);
        }
    return list;
}
