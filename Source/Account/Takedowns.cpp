/*
 * Answers whether a package hash or plug-in id is taken down, from two in-memory lists that mirror
 * one section of a JSON file. A question or a sync answer takes listLock, fills the lists from the
 * file while the stamp is still 0, and then works in memory. A sync answer that alters the lists
 * writes the section back and raises the stamp, which pollers read without the lock. The helpers
 * that touch the lists take no lock themselves and rely on the caller holding it.
 */
#include "Account/Takedowns.h"
#include "Foundation/Account.h"
#include "Foundation/FileUtil.h"
#include "Foundation/Identifiers.h"
#include "Foundation/OutsideJson.h"
#include "Foundation/Settings.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <vector>

namespace
{
constexpr int maxHashesPerId = 200;
constexpr int maxBlocked = 5000;

// Guards currentKey, releases and blocked; stamp is atomic so that changeStamp() can read it
// without waiting for file work.
juce::CriticalSection listLock;
juce::String currentKey;
// Standard containers: these outlive JUCE's leak counters at exit.
using Texts = std::vector<juce::String>;
std::map<juce::String, Texts> releases;
Texts blocked;
std::atomic<int32_t> stamp { 0 };

juce::String sectionName() { return currentKey.isEmpty() ? juce::String ("-") : currentKey; }

bool contains (const Texts& texts, const juce::String& text) { return std::find (texts.begin(), texts.end(), text) != texts.end(); }

void addOnce (Texts& texts, const juce::String& text)
{
    if (! contains (texts, text))
        texts.push_back (text);
}

// The 64-hex texts of the array, without duplicates, at most 200.
Texts hashesOf (const juce::var& value)
{
    Texts out;
    if (const auto* items = value.getArray())
        for (const auto& item : *items)
        {
            // The cap counts kept hashes, so malformed items and repeats use up no room: 250 valid
            // items with 100 repeats among them give 150 hashes.
            if (out.size() >= (size_t) maxHashesPerId)
                break;
            if (item.isString() && isSha256Hex (item.toString()))
                addOnce (out, item.toString());
        }
    return out;
}

juce::var readFile()
{
    const auto f = Takedowns::file();
    return f.existsAsFile() ? OutsideJson::parse (f.loadFileAsString()) : juce::var();
}

void load()
{
    // Cleared first, so a missing file or section leaves empty lists instead of the previous key's
    // entries.
    releases.clear();
    blocked.clear();
    const auto section = readFile().getProperty (sectionName(), {});
    if (auto* map = section.getProperty ("releases", {}).getDynamicObject())
        for (const auto& entry : map->getProperties())
        {
            const auto id = idFromVar (entry.name.toString());
            if (id.isEmpty() || ! entry.value.isArray())
                continue;
            auto& list = releases[id];
            list = hashesOf (entry.value);
            // The entry was created before its hashes were known; one without a valid hash is
            // removed again because isEmpty() counts ids, not hashes.
            if (list.empty())
                releases.erase (id);
        }
    if (const auto* items = section.getProperty ("blocked", {}).getArray())
        for (const auto& item : *items)
        {
            const auto id = idFromVar (item);
            if (id.isNotEmpty() && blocked.size() < (size_t) maxBlocked)
                addOnce (blocked, id);
        }
}

void save()
{
    // The whole file is read again so that the sections of other service bases survive; only the
    // current key's section is replaced.
    auto all = readFile();
    if (! all.isObject())
        all = juce::var (new juce::DynamicObject());

    auto* map = new juce::DynamicObject();
    for (const auto& [id, hashes] : releases)
    {
        juce::Array<juce::var> list;
        for (const auto& hash : hashes)
            list.add (hash);
        map->setProperty (id, list);
    }
    juce::Array<juce::var> ids;
    for (const auto& id : blocked)
        ids.add (id);
    auto* section = new juce::DynamicObject();
    section->setProperty ("releases", juce::var (map));
    section->setProperty ("blocked", ids);
    all.getDynamicObject()->setProperty (sectionName(), juce::var (section));

    const auto target = Takedowns::file();
    // The text goes to a sibling first, so a failed write leaves the existing list as it was.
    const auto temp = target.getSiblingFile ("takedowns.tmp");
    target.getParentDirectory().createDirectory();
    if (temp.replaceWithText (juce::JSON::toString (all, true, 15)))
    {
        FileUtil::makeFilePrivate (temp);
        if (! FileUtil::replaceFile (temp, target))
            temp.deleteFile();
    }
}

// The list is read at the first question asked of it, not when a container is made: a host that
// only scans the plug-in never opens the file. Call under listLock.
void loadOnFirstUse()
{
    if (stamp.load() > 0)
        return;
    currentKey = marketplaceBase();
    load();
    ++stamp;
}
}

namespace Takedowns
{
juce::File file() { return appDataFolder().getChildFile ("takedowns.json"); }

void reload (const juce::String& key)
{
    const juce::ScopedLock sl (listLock);
    // The stamp test matters for an empty key: currentKey starts out empty, so the first reload
    // would otherwise match it and read nothing.
    if (key == currentKey && stamp.load() > 0)
        return;
    currentKey = key;
    load();
    ++stamp;
}

int32_t changeStamp() { return stamp.load(); }

bool isTakenDown (const juce::String& hash, const juce::String& pluginId)
{
    const juce::ScopedLock sl (listLock);
    loadOnFirstUse();
    // A blocked id answers for all its packages, even when no hash is given.
    if (pluginId.isNotEmpty() && contains (blocked, pluginId))
        return true;
    if (hash.isEmpty())
        return false;
    if (pluginId.isNotEmpty())
        if (auto found = releases.find (pluginId); found != releases.end() && contains (found->second, hash))
            return true;
    // A listed hash counts under any id, so the same package is still caught when it comes with
    // another id or none.
    for (const auto& [id, hashes] : releases)
        if (contains (hashes, hash))
            return true;
    return false;
}

bool isEmpty()
{
    const juce::ScopedLock sl (listLock);
    loadOnFirstUse();
    return blocked.empty() && releases.empty();
}

bool applyPluginEntries (const juce::var& entries)
{
    const auto* items = entries.getArray();
    if (items == nullptr)
        return false;
    // Named once: a name made from a text is looked up in JUCE's pool each time.
    static const juce::Identifier publicIdKey ("publicId"), removedKey ("removed"), blockedKey ("blocked"), takenDownKey ("takenDown");
    const juce::ScopedLock sl (listLock);
    loadOnFirstUse();
    bool changed = false;
    for (const auto& entry : *items)
    {
        const auto id = idFromVar (entry.getProperty (publicIdKey, {}));
        if (id.isEmpty())
            continue;
        const bool removed = (bool) entry.getProperty (removedKey, false);
        // A block needs both flags; with blocked set but removed false, the entry is handled as a
        // live plug-in and lifts an earlier block.
        if (removed && (bool) entry.getProperty (blockedKey, false))
        {
            if (! contains (blocked, id))
            {
                blocked.push_back (id);
                changed = true;
            }
            continue;
        }
        if (contains (blocked, id))
        {
            blocked.erase (std::find (blocked.begin(), blocked.end(), id));
            changed = true;
        }
        // Removed without a block says nothing about single releases, so the id's kept hashes
        // stay.
        if (removed)
            continue;
        const auto hashes = hashesOf (entry.getProperty (takenDownKey, {}));
        const auto found = releases.find (id);
        // The new hashes replace the kept ones rather than joining them: after [a, b], an answer
        // of [b] frees a. The comparison includes order, so [b, a] also counts as a change.
        if (! hashes.empty() && (found == releases.end() || found->second != hashes))
        {
            releases[id] = hashes;
            changed = true;
        }
        else if (hashes.empty() && found != releases.end())
        {
            releases.erase (found);
            changed = true;
        }
    }
    if (changed)
    {
        // One save covers the whole answer, and an answer that repeats what is known touches
        // neither file nor stamp.
        save();
        ++stamp;
    }
    return changed;
}
}
