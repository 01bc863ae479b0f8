/*
 * Turns stored marketplace releases into the rows the page shows and answers questions about a
 * release's version, takedown and origin. libraryState reads the package store's rows, picks the
 * newest version for each plug-in and has itemOf shape one item from it. Text in those rows came
 * from outside, so names, versions and listing texts are cleaned and cut on the way. Takedown and
 * origin answers come from the account's own records.
 */
#include "Container/LibraryState.h"
#include "Container/LocalLibrary.h"
#include "Account/Takedowns.h"
#include "Foundation/Identifiers.h"
#include "Foundation/Account.h"
#include "Foundation/OutsideJson.h"
#include "Stores/PackageStore.h"
#include "Stores/StoreLibrary.h"

#include <map>
#include <set>

namespace
{
constexpr size_t maxRows = 5000;

// Display text from the store: control characters dropped, trimmed, cut to max characters.
juce::String cleanText (const juce::var& value, int max)
{
    if (! value.isString())
        return {};
    juce::String out;
    for (auto c : value.toString())
        if (c >= 32 && c != 127 && ! (c >= 0x80 && c < 0xa0) && c != 0x2028 && c != 0x2029)
            out += juce::String::charToString (c);
    return out.trim().substring (0, max);
}

// The count limits the texts kept, not the entries looked at: with a count of 2, the list 5, "a",
// "b", "c" gives "a" and "b".
juce::var textList (const juce::var& value, int count, int max)
{
    juce::Array<juce::var> out;
    if (const auto* items = value.getArray())
        for (const auto& item : *items)
        {
            if (out.size() >= count)
                break;
            if (item.isString())
                out.add (cleanText (item, max));
        }
    return out;
}

// The listing is JSON text held in the row. Fields that are absent or of the wrong type fall back
// to empty text, an empty list, false or "effect", so a poor listing still gives a usable item.
juce::var itemOf (const PackageStore::Row& row, const juce::File& thumbs)
{
    const auto listing = OutsideJson::parse (row.display);
    auto get = [&listing] (const char* key) { return listing.getProperty (key, {}); };

    auto* item = new juce::DynamicObject();
    juce::var result (item);
    item->setProperty ("sha", row.release);
    item->setProperty ("name", cleanText (row.name, 40));
    item->setProperty ("version", cleanText (row.version, 32));
    item->setProperty ("id", cleanText (row.pkg_id, 64));
    item->setProperty ("author", cleanText (get ("author"), 80));
    item->setProperty ("type", get ("type").isString() && get ("type").toString() == "instrument" ? "instrument" : "effect");
    item->setProperty ("file", juce::String());
    // Seconds become the milliseconds that page dates use: 1000 turns into 1000000.
    item->setProperty ("mtime", (double) row.fetched * 1000.0);
    item->setProperty ("bytes", 0);
    item->setProperty ("origin", "market");
    item->setProperty ("plugin", row.plugin);
    item->setProperty ("canEdit", Store::isMine (row.release));
    item->setProperty ("tags", textList (get ("tags"), 8, 32));
    item->setProperty ("params", textList (get ("params"), 16, 24));
    item->setProperty ("summary", cleanText (get ("summary"), 300));

    auto* thumb = new juce::DynamicObject();
    thumb->setProperty ("hasUi", get ("hasUi").isBool() ? (bool) get ("hasUi") : false);
    thumb->setProperty ("bg", get ("bg"));
    thumb->setProperty ("fg", get ("fg"));
    thumb->setProperty ("accent", get ("accent"));
    item->setProperty ("thumb", juce::var (thumb));

    const auto shot = thumbs.getChildFile (row.release + ".png");
    // The picture's change time is part of the address, so a replaced picture gets a new address
    // and the page does not show a cached one.
    if (shot.existsAsFile())
        item->setProperty ("shot", "thumb/" + row.release + ".png?v="
                                       + juce::String (shot.getLastModificationTime().toMilliseconds()));
    return result;
}
}

bool isOlderVersion (const juce::String& a, const juce::String& b) { return versionLess (a, b); }

juce::String takedownState (const juce::String& sha, const juce::String& pluginId)
{
    static const juce::String takenDown ("This plugin was taken down");
    if (sha.isEmpty() && pluginId.isEmpty())
        return takenDown;
    auto id = pluginId;
    if (id.isEmpty() && isSha256Hex (sha))
    {
        // The recorded id is tried before the verified one. If both are empty, the release is
        // still checked by its sha alone.
        id = Store::pluginOfRelease (sha);
        if (id.isEmpty())
            id = Store::verifiedPluginOfRelease (sha);
    }
    return Takedowns::isTakenDown (sha, id) ? takenDown : juce::String();
}

juce::var libraryState()
{
    juce::Array<juce::var> items;
    if (! PackageStore::storeFile().existsAsFile())
        return items;
    std::vector<PackageStore::Row> rows;
    {
        // The scope closes the store before the rows are worked on.
        PackageStore store;
        if (! store.open())
            return items;
        rows = store.listAll (false);
    }
    if (rows.size() > maxRows)
        rows.resize (maxRows);

    // Versions are compared as numbers, so 1.10.0 replaces 1.9.0 although it sorts lower as text.
    // On a tie the first one seen stays.
    std::map<juce::String, juce::String> newest;
    for (const auto& row : rows)
        if (auto found = newest.find (row.plugin); found == newest.end())
            newest[row.plugin] = row.version;
        else if (isOlderVersion (found->second, row.version))
            found->second = row.version;

    const auto thumbs = Account::folder().getChildFile ("Thumbs");
    std::set<juce::String> listed;
    // Several releases can carry the same newest version; the insert into listed lets only the
    // first of them through, so a plug-in appears once.
    for (const auto& row : rows)
        if (row.version == newest[row.plugin] && listed.insert (row.plugin).second)
            items.add (itemOf (row, thumbs));
    return items;
}

juce::var releaseOriginsVar()
{
    auto* object = new juce::DynamicObject();
    juce::var result (object);
    for (const auto& [sha, origin] : Store::listReleaseOrigins())
        object->setProperty (sha, origin);
    return result;
}
