/*
 * Gathers usage and error events in a bounded in-memory queue and hands them out as JSON batches.
 * An event first passes the setting for its kind, then has its properties filtered by makeEvent,
 * and is then queued; takeBatch removes events from the front, oldest first. The queue and the
 * repeat guard share queueLock, while the anonymous id file has a lock of its own. Two small files
 * in the app-data folder carry the last counted day with its version, and that id, from one run to
 * the next.
 */
#include "Account/UsageEvents.h"
#include "Account/AppClock.h"
#include "Account/AppCore.h"
#include "Foundation/Account.h"
#include "Foundation/OutsideJson.h"
#include "Foundation/Settings.h"

#include <deque>
#include <map>

namespace
{
constexpr size_t maxQueued = 50;
constexpr juce::int64 repeatGapMs = 60000;

juce::CriticalSection queueLock;
std::deque<juce::var> queue;                       // under queueLock
std::map<juce::String, juce::int64> repeatGuard;   // under queueLock

// Separate from queueLock, so reading or writing the id file doesn't hold up a thread that queues
// an event.
juce::CriticalSection& usageIdLock()
{
    static juce::CriticalSection lock;
    return lock;
}

bool flagSetting (const juce::String& key, bool byDefault)
{
    const auto value = readSetting (key, {});
    // Only the exact texts "on" and "off" decide; a missing or different value falls back to the
    // default.
    return value == "on" ? true : value == "off" ? false : byDefault;
}

void enqueue (juce::var event)
{
    const juce::ScopedLock sl (queueLock);
    // A full queue gives up its oldest event, so the 51st pushes out the first.
    if (queue.size() >= maxQueued)
        queue.pop_front();
    queue.push_back (std::move (event));
}

bool isSafeText (const juce::String& text)
{
    // Spaces, slashes, colons and "@" are outside the set, which keeps paths, addresses and free
    // sentences out of events. An empty text passes.
    return text.length() <= 40 && text.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._");
}

bool isValidId (const juce::String& id)
{
    return id.length() >= 16 && id.length() <= 40 && id.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-");
}

juce::String utcDate (juce::int64 ms)
{
    // Whole seconds in UTC, so the day doesn't depend on the computer's time zone: 86400000 ms
    // gives 1970-01-02.
    const auto t = (time_t) (ms / 1000);
    std::tm tm {};
    gmtime_r (&t, &tm);
    char text[16];
    std::strftime (text, sizeof text, "%Y-%m-%d", &tm);
    return text;
}
}

namespace UsageEvents
{
bool usageEnabled() { return flagSetting ("usage", true); }
bool errorsEnabled() { return flagSetting ("errors", false); }

juce::var makeEvent (const juce::String& kind, const juce::var& props)
{
    std::vector<juce::NamedValueSet::NamedValue> kept;
    if (auto* object = props.getDynamicObject())
        for (const auto& [name, value] : object->getProperties())
        {
            // A value that fits no branch is left out while the rest of the event stays. Doubles
            // are rounded, so 2.6 becomes 3, and limited before the cast because converting an
            // out-of-range double to int is undefined; 1e12 becomes 2147483647.
            if (value.isBool() || value.isInt() || value.isInt64())
                kept.emplace_back (name, value);
            else if (value.isDouble() && std::isfinite ((double) value))
                kept.emplace_back (name, (int) juce::jlimit (-2147483648.0, 2147483647.0, std::round ((double) value)));
            else if (value.isString() && isSafeText (value.toString()))
                kept.emplace_back (name, value);
        }
    return OutsideJson::objectOf ({ { "kind", kind }, { "props", OutsideJson::objectOf (std::move (kept)) } });
}

void record (const juce::String& kind, const juce::var& props)
{
    // Errors are turned away here so that they enter only through reportError, with its own
    // setting and repeat guard.
    if (kind == "app_error" || ! usageEnabled())
        return;
    enqueue (makeEvent (kind, props));
}

void reportError (const juce::String& error, const juce::String& fn, const juce::String& reason)
{
    if (! errorsEnabled())
        return;
    const auto key = error + "|" + fn + "|" + reason;
    const auto now = AppClock::now();
    {
        const juce::ScopedLock sl (queueLock);
        // A dropped repeat doesn't renew the time: after a report at 0 s, repeats at 30 s and 59 s
        // are dropped and one at 60 s passes.
        if (const auto found = repeatGuard.find (key); found != repeatGuard.end() && now - found->second < repeatGapMs)
            return;
        repeatGuard[key] = now;
    }
    std::vector<juce::NamedValueSet::NamedValue> props { { "app", AppCore::appVersion() }, { "os", osVersion() },
                                                         { "host", hostKind() }, { "error", error } };
    // makeEvent still filters these texts, so a name such as "A::b" is left out because of its
    // colons while the event itself is queued.
    if (fn.isNotEmpty())
        props.emplace_back ("fn", fn);
    if (reason.isNotEmpty())
        props.emplace_back ("reason", reason);
    enqueue (makeEvent ("app_error", OutsideJson::objectOf (std::move (props))));
}

void syncFailed (int status, int failuresInRow)
{
    // Equality, not "at least", gives one report per run of failures: the third reports, the
    // fourth and later don't.
    if (status >= 500 && failuresInRow == 3)
        reportError ("sync_failed", {}, {});
}

void countDay()
{
    const auto file = appDataFolder().getChildFile ("usage-day");
    const auto text = file.loadFileAsString().trim();
    // The file holds the day and the version with a bar between them; without a bar the whole text
    // is the day and the earlier version is empty.
    const auto day = text.upToFirstOccurrenceOf ("|", false, false);
    const auto from = text.contains ("|") ? text.fromFirstOccurrenceOf ("|", false, false) : juce::String();
    const auto today = utcDate (AppClock::now());
    const auto version = AppCore::appVersion();
    // A new version on a counted day gives only update_done, a new day with the same version only
    // app_open, and both changes give both, the update first.
    if (day == today && from == version)
        return;
    if (file.getParentDirectory().createDirectory())
        (void) file.replaceWithText (today + "|" + version, false, false, "\r\n");
    // The text comes from a file, so anything but digits and dots gives no update event; a first
    // run has no earlier version and gives none either.
    if (from.isNotEmpty() && from != version && from.containsOnly ("0123456789."))
        record ("update_done", OutsideJson::objectOf ({ { "app", version }, { "from", from } }));
    if (day != today)
        record ("app_open", OutsideJson::objectOf ({ { "app", version }, { "os", osVersion() }, { "host", hostKind() } }));
}

void settingsChanged()
{
    // Both settings are read before the lock is taken, so the queue isn't held during those reads.
    const bool usage = usageEnabled(), errors = errorsEnabled();
    const juce::ScopedLock sl (queueLock);
    std::deque<juce::var> kept;
    for (auto& e : queue)
        if (e["kind"].toString() == "app_error" ? errors : usage)
            kept.push_back (std::move (e));
    queue = std::move (kept);
}

juce::String errorKindName (int kind)
{
    switch (kind)
    {
        case 1: return "too_slow";
        case 2: return "crashed";
        case 3: return "invalid_audio";
        case 4: return "too_loud";
        case 5: return "dc";
        default: return "other";
    }
}

juce::String usageId()
{
    // Held across reading and creating, so two threads asking at once get the same id instead of
    // each making one.
    const juce::ScopedLock sl (usageIdLock());
    const auto file = appDataFolder().getChildFile ("usage-id");
    if (const auto kept = file.loadFileAsString().trim(); isValidId (kept))
        return kept;
    // A Uuid's text is 32 hex digits; the first 24 satisfy isValidId, so the next call accepts
    // what is stored here.
    const auto id = juce::Uuid().toString().substring (0, 24);
    if (file.getParentDirectory().createDirectory())
        (void) file.replaceWithText (id);
    return id;
}

juce::String takeBatch (bool signedIn, int max)
{
    juce::Array<juce::var> events;
    {
        const juce::ScopedLock sl (queueLock);
        // Events leave the queue as they are taken and this function doesn't put them back. With
        // 50 queued and a max of 20, the 30 newest remain.
        while (! queue.empty() && events.size() < max)
        {
            events.add (queue.front());
            queue.pop_front();
        }
    }
    if (events.isEmpty())
        return {};
    std::vector<juce::NamedValueSet::NamedValue> batch { { "events", events } };
    // The id is read, and if need be created, only for a signed-out batch that has events.
    if (! signedIn)
        batch.emplace_back ("anon", usageId());
    return juce::JSON::toString (OutsideJson::objectOf (std::move (batch)), true);
}

int queuedCount()
{
    const juce::ScopedLock sl (queueLock);
    return (int) queue.size();
}

void clear()
{
    const juce::ScopedLock sl (queueLock);
    queue.clear();
    // Forgetting the repeat times lets an error reported just before be reported again at once.
    repeatGuard.clear();
}

juce::String hostKind()
{
    const auto core = AppCore::existing();
    if (core == nullptr || ! core->isPluginStarted())
        return "standalone";
    const juce::PluginHostType host;
    if (host.isAbletonLive()) return "ableton";
    if (host.isGarageBand()) return "garageband";
    if (host.isLogic()) return "logic";
    if (host.isProTools()) return "pro_tools";
    if (host.isBitwigStudio()) return "bitwig";
    if (host.isFruityLoops()) return "fl_studio";
    if (host.isReaper()) return "reaper";
    if (host.isCubase() || host.isCubaseBridged() || host.isNuendo()) return "cubase";
    if (host.isStudioOne()) return "studio_one";
    return "other";
}

juce::String versionOfSystemName (const juce::String& name)
{
    // Digits and dots are picked from the whole name and cut to two parts: "Windows 11" gives
    // "11.0", "macOS 10.15.7" gives "10.15", and a name without digits "0.0".
    const auto digits = name.retainCharacters ("0123456789.");
    auto parts = juce::StringArray::fromTokens (digits, ".", "");
    parts.removeEmptyStrings();
    if (parts.isEmpty())
        return "0.0";
    while (parts.size() > 2)
        parts.remove (2);
    if (parts.size() == 1)
        parts.add ("0");
    return parts.joinIntoString (".");
}

juce::String osVersion() { return versionOfSystemName (juce::SystemStats::getOperatingSystemName()); }
}
