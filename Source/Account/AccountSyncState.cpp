/*
 * Keeps the account's synced state in memory and works out whether an answer changed what the page
 * shows. applySyncAnswer merges an answer into maps keyed by id, pageView turns them into JSON for
 * the page, and modelForCache adds what restoreFromModel later needs to rebuild them. Outside
 * values pass through sanitiseJson, which may share objects with its input, so stored values must
 * be replaced and not changed in place. A restored state is marked stale until the next answer is
 * applied.
 */
#include "Account/AccountSyncState.h"
#include "Account/AppClock.h"
#include "Account/NotificationItem.h"
#include "Account/Takedowns.h"
#include "Foundation/Identifiers.h"
#include "Foundation/OutsideJson.h"
#include "Packages/JsonValues.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
// When one of the three id maps is full, mergeList drops new ids but still updates and removes
// known ones. Notifications work the other way: the newcomer goes in and the front of the map is
// dropped.
constexpr int maxPlugins = 5000;
constexpr int maxWorkingCopies = 1000;
constexpr int maxJobs = 400;
constexpr int maxNotifications = 200;
constexpr int maxRacks = 500;
constexpr int maxPresets = 6000;
// Limit for each map filled from a cached model, in place of the separate limits that mergeList is
// given.
constexpr int maxFilled = 5000;

using JsonValues::isNumber;

/** A string, number or bool as text, cut to max characters; anything else is empty. */
juce::String textOf (const juce::var& v, int max)
{
    if (v.isString() || isNumber (v) || v.isBool())
        return v.toString().substring (0, max);
    return {};
}

/** A finite number, else the fallback. */
double numberOr (const juce::var& v, double fallback)
{
    if (! isNumber (v))
        return fallback;
    const auto d = (double) v;
    return std::isfinite (d) ? d : fallback;
}

juce::var prop (const juce::var& v, const char* name) { return v.getProperty (name, {}); }


// Both maps are sorted by key, so walking them in step compares like with like. The size test must
// come first, since this std::equal does not know where b ends.
bool sameMaps (const AccountSyncState::Map& a, const AccountSyncState::Map& b)
{
    return a.size() == b.size()
           && std::equal (a.begin(), a.end(), b.begin(), [] (const auto& x, const auto& y) { return x.first == y.first && sameJson (x.second, y.second); });
}

// The keys are left out: each entry still carries its id in its own field, which is where fillList
// reads it again.
juce::var arrayOf (const AccountSyncState::Map& map)
{
    juce::Array<juce::var> out;
    out.ensureStorageAllocated ((int) map.size());
    for (const auto& [key, value] : map)
        out.add (value);
    return out;
}

// The cap counts what the list already holds, and items that are not objects take up no place.
void appendObjects (std::vector<juce::var>& list, const juce::var& array, size_t cap)
{
    if (const auto* items = array.getArray())
        for (const auto& item : *items)
            if (JsonValues::isObject (item) && list.size() < cap)
                list.push_back (sanitiseJson (item, 0));
}
}

namespace
{
// These three names have a special meaning on JavaScript objects, so members called that are left
// out, as are names over 60 characters.
bool isRefusedName (const juce::Identifier& name)
{
    static const juce::Identifier proto ("__proto__"), constructor ("constructor"), prototype ("prototype");
    return name == proto || name == constructor || name == prototype || name.toString().length() > 60;
}

// A text never has more characters than UTF-8 bytes, so 4000 bytes or fewer settles it. Only
// longer ones need the character count: 3000 two-byte characters are 6000 bytes and still pass.
bool isShortText (const juce::var& value)
{
    const auto& text = value.toString();
    return text.getNumBytesAsUTF8() <= 4000 || text.length() <= 4000;
}

/** Whether sanitiseJson would give back an equal value: then the value itself is kept (shared, not
    copied), which spares a copy of every entry of a big answer. */
bool withinBounds (const juce::var& value, int depth)
{
    // The limits here must match those in sanitiseJson. Were one looser here, an oversized value
    // would be kept whole instead of being cut.
    if (value.isString())
        return isShortText (value);
    if (value.isBool() || value.isInt() || value.isInt64() || value.isVoid())
        return true;
    if (value.isDouble())
        return std::isfinite ((double) value);
    // Plain values were answered above, so the depth limit stops only arrays and objects. With the
    // outermost at depth 0, six nested levels pass and a seventh does not.
    if (depth >= 6)
        return false;
    if (const auto* items = value.getArray())
    {
        if (items->size() > 200)
            return false;
        for (const auto& item : *items)
            if (! withinBounds (item, depth + 1))
                return false;
        return true;
    }
    if (auto* object = value.getDynamicObject())
    {
        const auto& props = object->getProperties();
        if (props.size() > 80)
            return false;
        for (const auto& member : props)
            if (isRefusedName (member.name) || ! withinBounds (member.value, depth + 1))
                return false;
        return true;
    }
    return false;
}
}

// Cuts a value to size instead of refusing it: long text is shortened, surplus items and members
// are dropped, and numbers that are not finite or containers nested too deep become void. An array
// of 250 items comes back with its first 200.
juce::var sanitiseJson (const juce::var& value, int depth)
{
    if (value.isString())
        return isShortText (value) ? value : juce::var (value.toString().substring (0, 4000));
    if (value.isBool() || value.isInt() || value.isInt64())
        return value;
    if (value.isDouble())
        return std::isfinite ((double) value) ? value : juce::var();
    if (depth >= 6)
        return {};
    // Tested again at each level of the recursion, so when one part has to be cut, its siblings
    // within bounds are still shared and not copied.
    if (withinBounds (value, depth))
        return value;
    if (const auto* items = value.getArray())
    {
        juce::Array<juce::var> out;
        const int n = juce::jmin (items->size(), 200);
        out.ensureStorageAllocated (n);
        for (int i = 0; i < n; ++i)
            out.add (sanitiseJson (items->getReference (i), depth + 1));
        return out;
    }
    if (auto* object = value.getDynamicObject())
    {
        // The names come from one object, so they differ: the object is built without searching.
        std::vector<juce::NamedValueSet::NamedValue> members;
        const auto& props = object->getProperties();
        // The first 80 members are taken before refused names are dropped, so an object with 85
        // members and one refused name among the first 80 ends up with 79.
        const int n = juce::jmin (props.size(), 80);
        members.reserve ((size_t) n);
        for (int i = 0; i < n; ++i)
            if (! isRefusedName (props.getName (i)))
                members.emplace_back (props.getName (i), sanitiseJson (props.getValueAt (i), depth + 1));
        return OutsideJson::objectOf (std::move (members));
    }
    return {};
}

// Drops the fraction towards zero, so 2.9 gives 2 and -2.9 gives -2. The range test keeps the cast
// defined, as 2e9 still fits an int; anything beyond it gives the fallback and is not clamped.
int intFromVar (const juce::var& value, int fallback)
{
    if (! isNumber (value))
        return fallback;
    const auto d = (double) value;
    if (! std::isfinite (d) || d < -2e9 || d > 2e9)
        return fallback;
    return (int) std::trunc (d);
}

juce::var normaliseNotification (const juce::var& item)
{
    return Notifications::notificationItem (item, Notifications::From::sync);
}

// Puts everything back to its defaults except the live window, which is carried over the
// assignment by hand.
void AccountSyncState::reset()
{
    const auto until = liveUntil;
    const auto every = liveEvery;
    *this = AccountSyncState();
    liveUntil = until;
    liveEvery = every;
}

bool sameJson (const juce::var& a, const juce::var& b)
{
    if (a.getObject() != nullptr && a.getObject() == b.getObject())
        return true;  // one shared list or object
    // Text equals only text. The == of juce::var would convert, and count the text "5" and the
    // number 5 as equal.
    if (a.isString() || b.isString())
        return a.isString() && b.isString() && std::strcmp (a.toString().toRawUTF8(), b.toString().toRawUTF8()) == 0;  // UTF-8 bytes: same text
    if (const auto* x = a.getArray())
    {
        const auto* y = b.getArray();
        if (y == nullptr || x->size() != y->size())
            return false;
        for (int i = 0; i < x->size(); ++i)
            if (! sameJson (x->getReference (i), y->getReference (i)))
                return false;
        return true;
    }
    if (auto* x = a.getDynamicObject())
    {
        auto* y = b.getDynamicObject();
        if (y == nullptr || b.isArray())
            return false;
        const auto& p = x->getProperties();
        const auto& q = y->getProperties();
        if (p.size() != q.size())
            return false;
        // Members are compared by position, so the same members in another order count as
        // different.
        for (int i = 0; i < p.size(); ++i)
            if (p.getName (i) != q.getName (i) || ! sameJson (p.getValueAt (i), q.getValueAt (i)))
                return false;
        return true;
    }
    if (b.getObject() != nullptr)
        return false;
    // The type tests come before ==, which converts between types: true and 1 differ here, and so
    // do 1 and 1.0, while an int and an int64 of equal value are still the same.
    return a.isBool() == b.isBool() && a.isDouble() == b.isDouble() && a.isVoid() == b.isVoid() && a == b;
}

// Applies an array of differences: entries marked removed are erased, known ones replaced if they
// differ, new ones added, and ids not mentioned stay as they are. Returns whether the map changed;
// a value that is not an array leaves it alone.
bool AccountSyncState::mergeList (Map& map, const juce::var& array, const juce::String& keyName, int cap)
{
    const auto* items = array.getArray();
    if (items == nullptr)
        return false;
    const juce::Identifier key (keyName);
    static const juce::Identifier removedKey ("removed");
    bool changed = false;
    for (const auto& item : *items)
    {
        const auto id = idFromVar (item.getProperty (key, {}));
        if (id.isEmpty())
            continue;
        if ((bool) item.getProperty (removedKey, false))
        {
            // The erase stands before the ||, otherwise it would be skipped once changed is true.
            changed = map.erase (id) > 0 || changed;
            continue;
        }
        // lower_bound finds either the entry or the place where it belongs, so the insert below
        // needs no second search.
        const auto it = map.lower_bound (id);
        if (it == map.end() || it->first != id)
        {
            if ((int) map.size() < cap)
            {
                map.emplace_hint (it, id, sanitiseJson (item, 0));
                changed = true;
            }
            continue;
        }
        auto copy = sanitiseJson (item, 0);
        // An equal entry is left in place, so an answer that repeats known data does not report a
        // change.
        if (! sameJson (it->second, copy))
        {
            it->second = std::move (copy);
            changed = true;
        }
    }
    return changed;
}

// Fills a map from a cached model, with no removed marks and no report of changes. A repeated id
// overwrites the earlier entry, but once the map is full every further item is skipped, known ids
// included.
void AccountSyncState::fillList (Map& map, const juce::var& array, const juce::String& keyName)
{
    const auto* items = array.getArray();
    if (items == nullptr)
        return;
    const juce::Identifier key (keyName);
    for (const auto& item : *items)
    {
        const auto id = idFromVar (item.getProperty (key, {}));
        if (id.isNotEmpty() && (int) map.size() < maxFilled)
            map[id] = sanitiseJson (item, 0);
    }
}

void AccountSyncState::addNotification (const juce::var& item)
{
    // Void means the item was not accepted as a notification.
    const auto n = normaliseNotification (item);
    if (n.isVoid())
        return;
    // Keyed by id, so an item that arrives twice replaces itself. Past the limit the front entry
    // goes, which can be the one just added if its id sorts first.
    notifications[(juce::int64) n.getProperty ("id", 0)] = n;
    while ((int) notifications.size() > maxNotifications)
        notifications.erase (notifications.begin());
}

// Returns whether the page view may look different now. An answer that is not an object changes
// nothing. The fields before the "unchanged" test are taken from each accepted answer, the lists
// after it only when there is something new.
bool AccountSyncState::applySyncAnswer (const juce::var& answer)
{
    if (! JsonValues::isObject (answer))
        return false;
    const auto now = AppClock::now();

    protocol = intFromVar (prop (answer, "protocol"), 0);
    minAppVersion = textOf (prop (answer, "min_app"), 20);
    // Without a cursor in the answer the old one stays, unlike the minimum version above, which
    // becomes empty.
    if (const auto c = prop (answer, "cursor"); c.isString())
        cursor = c.toString().substring (0, 80);
    syncedAt = now;
    uiTester = (bool) answer.getProperty ("ui_tester", false);

    // The page view shows the stale mark, so clearing it counts as a change even if the answer
    // brings nothing else.
    const bool wasStale = std::exchange (stale, false);
    // Racks and presets hold only what the latest answer brought and are not merged. The carried
    // flags tell an empty list from one that was not sent.
    racksList.clear();
    presetsList.clear();
    racksComplete = racksCarried = presetsComplete = presetsCarried = false;

    if (const auto live = prop (answer, "live"); JsonValues::isObject (live))
    {
        // A window that ended already, or a negative time, is none.
        // Clamped as a double first: a huge time would not fit an int64.
        const auto until = numberOr (prop (live, "until"), 0) * 1000.0;
        // The window ends at most 900000 after now. With now at 1,000,000, an until of 1,500 gives
        // 1,500,000 and stands, 5,000 is cut to 1,900,000, and 900 has passed and gives 0.
        liveUntil = until > (double) now ? (juce::int64) std::min (until, (double) (now + 900000)) : 0;
        const auto every = numberOr (prop (live, "every"), 2) * 1000.0;
        // Kept between 1000 and 10000: a missing value gives 2000, 0.2 is raised to 1000 and 60 is
        // lowered to 10000.
        liveEvery = (int) juce::jlimit (1000.0, 10000.0, every);
    }
    else
    {
        liveUntil = 0;
    }

    if ((bool) answer.getProperty ("unchanged", false))
        return wasStale;

    // A complete answer replaces the maps; any other holds only differences to merge into them.
    const bool complete = (bool) answer.getProperty ("full", false) || (bool) answer.getProperty ("reset", false);
    racksComplete = presetsComplete = complete;
    if (const auto racks = prop (answer, "racks"); racks.isArray())
    {
        racksCarried = true;
        appendObjects (racksList, racks, maxRacks);
    }
    if (const auto presets = prop (answer, "presets"); presets.isArray())
    {
        presetsCarried = true;
        appendObjects (presetsList, presets, maxPresets);
    }

    // What the page view shows besides the three lists, to tell afterwards whether it changed.
    const auto oldNotifications = notifications;
    const auto oldQuota = quota;
    const auto oldUnread = unread;
    const auto oldSupported = notesSupported;
    const auto oldHistory = notesHistory;
    Map oldPlugins, oldCopies, oldJobs;
    // The old maps are moved out so that the merge below starts empty, and entries the answer no
    // longer lists disappear. They are kept for the comparison after the merge.
    if (complete)
    {
        oldPlugins = std::exchange (plugins, {});
        oldCopies = std::exchange (workingCopies, {});
        oldJobs = std::exchange (jobs, {});
        notifications.clear();
        notesHistory = false;
    }

    const auto pluginEntries = prop (answer, "plugins");
    (void) Takedowns::applyPluginEntries (pluginEntries);
    bool changed = mergeList (plugins, pluginEntries, "publicId", maxPlugins);
    // Each merge stands before the ||, so it runs even when an earlier list has already changed.
    changed = mergeList (workingCopies, prop (answer, "workingCopies"), "id", maxWorkingCopies) || changed;
    changed = mergeList (jobs, prop (answer, "jobs"), "id", maxJobs) || changed;
    // Merging into emptied maps reports every entry as new, so for a complete answer that result
    // is replaced by a comparison with the old maps.
    if (complete)
        changed = ! sameMaps (oldPlugins, plugins) || ! sameMaps (oldCopies, workingCopies) || ! sameMaps (oldJobs, jobs);

    if (const auto notes = prop (answer, "notifications"); JsonValues::isObject (notes))
    {
        notesSupported = 1;
        if (const auto* items = prop (notes, "items").getArray())
            for (const auto& item : *items)
                addNotification (item);
        // Even an empty "recent" array marks the history as present. Items found in both arrays do
        // no harm, as they share an id.
        if (const auto* recent = prop (notes, "recent").getArray())
        {
            for (const auto& item : *recent)
                addNotification (item);
            notesHistory = true;
        }
        unread = juce::jlimit (0, 9999, intFromVar (prop (notes, "unread"), 0));
    }
    if (complete && notesSupported == -1)
        notesSupported = 1;

    // An answer without a quota object leaves the last known quota standing.
    if (const auto q = prop (answer, "quota"); JsonValues::isObject (q))
        quota = sanitiseJson (q, 0);

    const bool notesChanged = notifications.size() != oldNotifications.size()
                              || ! std::equal (notifications.begin(), notifications.end(), oldNotifications.begin(),
                                               [] (const auto& x, const auto& y) { return x.first == y.first && sameJson (x.second, y.second); });
    return changed || wasStale || notesChanged || unread != oldUnread || notesSupported != oldSupported
           || notesHistory != oldHistory || ! sameJson (quota, oldQuota);
}

// Builds the page's JSON from the stored values without copying their contents. Notifications are
// listed from the back of the map to the front; racks and presets are not part of the view.
juce::var AccountSyncState::pageView() const
{
    juce::Array<juce::var> items;
    items.ensureStorageAllocated ((int) notifications.size());
    for (auto it = notifications.rbegin(); it != notifications.rend(); ++it)
        items.add (it->second);
    // "supported" has three states: void while notesSupported is negative and so not yet known,
    // then true for 1 and false for 0.
    const auto notes = OutsideJson::objectOf ({ { "items", items },
                                                { "unread", unread },
                                                { "supported", notesSupported < 0 ? juce::var() : juce::var (notesSupported == 1) },
                                                { "history", notesHistory } });
    return OutsideJson::objectOf ({ { "plugins", arrayOf (plugins) },
                                    { "workingCopies", arrayOf (workingCopies) },
                                    { "jobs", arrayOf (jobs) },
                                    { "notifications", notes },
                                    { "quota", quota },
                                    { "stale", stale } });
}

juce::var AccountSyncState::modelForCache (const juce::String& key) const
{
    // The page view's values are JSON already (sanitised, finite) and nothing changes them in place,
    // so the model shares them; only a plug-in entry with a sharing object is copied, its share link void.
    static const juce::Identifier sharingKey ("sharing"), shareLinkKey ("shareLink");
    juce::Array<juce::var> list;
    list.ensureStorageAllocated ((int) plugins.size());
    for (const auto& [id, entry] : plugins)
    {
        const auto sharing = entry.getProperty (sharingKey, {});
        auto* sharingObject = sharing.getDynamicObject();
        if (sharingObject == nullptr || entry.getDynamicObject() == nullptr)
        {
            list.add (entry);
            continue;
        }
        // Copying a DynamicObject this way still shares the objects inside it, so the sharing
        // object needs a copy of its own. Otherwise clearing the link would clear it in the live
        // state too.
        auto* copy = new juce::DynamicObject (*entry.getDynamicObject());
        auto* sharingCopy = new juce::DynamicObject (*sharingObject);
        sharingCopy->setProperty (shareLinkKey, juce::var());
        copy->setProperty (sharingKey, juce::var (sharingCopy));
        list.add (juce::var (copy));
    }
    auto model = pageView();
    auto* object = model.getDynamicObject();
    // Replaces the list pageView put there, which still has the share links.
    object->setProperty ("plugins", list);
    object->setProperty ("key", key);
    object->setProperty ("mode", mode);
    object->setProperty ("cursor", cursor);
    // Stored as the plain number beside the view's true, false or void, because restoreFromModel
    // reads the number back.
    object->setProperty ("notesSupported", notesSupported);
    object->setProperty ("notesHistory", notesHistory);
    return model;
}

// Rebuilds the state from what modelForCache made. The key and mode are checked before anything is
// touched, so a refused model leaves the present state as it was.
bool AccountSyncState::restoreFromModel (const juce::var& model, const juce::String& key)
{
    // An empty key is refused outright, since a model without a key would otherwise match it.
    if (key.isEmpty() || prop (model, "key").toString() != key)
        return false;
    if (prop (model, "mode").toString() != "sync")
        return false;
    reset();
    mode = "sync";
    cursor = textOf (prop (model, "cursor"), 80);
    fillList (plugins, prop (model, "plugins"), "publicId");
    fillList (workingCopies, prop (model, "workingCopies"), "id");
    fillList (jobs, prop (model, "jobs"), "id");
    const auto notes = prop (model, "notifications");
    if (const auto* items = prop (notes, "items").getArray())
        for (const auto& item : *items)
            addNotification (item);
    unread = juce::jlimit (0, 9999, intFromVar (prop (notes, "unread"), 0));
    notesSupported = juce::jlimit (-1, 1, intFromVar (prop (model, "notesSupported"), -1));
    notesHistory = (bool) model.getProperty ("notesHistory", false);
    if (const auto q = prop (model, "quota"); JsonValues::isObject (q))
        quota = sanitiseJson (q, 0);
    // Cached data may be out of date; the next accepted answer clears this mark.
    stale = true;
    return true;
}

bool AccountSyncState::hasActiveJob() const
{
    for (const auto& [id, job] : jobs)
        if (const auto state = prop (job, "state").toString(); state == "queued" || state == "checking")
            return true;
    return false;
}

bool AccountSyncState::hasSubmittedListing() const
{
    for (const auto& [id, entry] : plugins)
        if (const auto listing = prop (entry, "listing"); JsonValues::isObject (listing) && prop (listing, "state").toString() == "submitted")
            return true;
    return false;
}

// A copy without a usable number reads as 0, so only numbers above 0 are looked up. If two copies
// have the same number, the first in id order is returned.
juce::var AccountSyncState::workingCopyByNumber (int n) const
{
    if (n > 0)
        for (const auto& [id, copy] : workingCopies)
            if (intFromVar (prop (copy, "number"), 0) == n)
                return copy;
    return {};
}

// Void for an unknown id. A found entry shares its object with the map, so callers must not change
// it.
juce::var AccountSyncState::plugin (const juce::String& publicId) const
{
    const auto it = plugins.find (publicId);
    return it != plugins.end() ? it->second : juce::var();
}
