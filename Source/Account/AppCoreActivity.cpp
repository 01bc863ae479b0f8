// The account core's AI activity feed: polled while a window is open, the last 100 events kept and
// told to every window, a "built" event after the first answer handed to the own-AI draft handling.
#include "Account/AppClock.h"
#include "Account/AppCore.h"
#include "Foundation/Account.h"
#include "Foundation/Identifiers.h"
#include "Foundation/OutsideJson.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"
#include "Packages/JsonValues.h"

namespace
{
// Keeps the windows supplied with the service's AI activity. pollActivity sends a single request
// at a time with the cursor reached so far, and applyActivityAnswer sets the next poll time,
// merges new events and holds into the kept state, then sends an "aiActivity" event if something
// changed. An answer received while the cursor is still negative counts as history, so its "built"
// events are shown but not acted on. resetActivity brings that starting state back.
constexpr int feedTimeoutMs = 15000;
constexpr juce::int64 feedReplyLimit = 262144;
constexpr int maxKeptEvents = 100;
constexpr juce::int64 notFoundWaitMs = 600000;

bool isNumber (const juce::var& v) { return v.isInt() || v.isInt64() || v.isDouble(); }
}

void AppCore::pollActivity()
{
    const auto now = AppClock::now();
    if (activityInFlight || now < nextActivityPollAt || now < activityBlockedUntil || listeners.empty())
        return;
    const auto auth = Account::readAuth();
    const auto base = marketplaceBase();
    if (auth.token.isEmpty() || ! isAcceptableServerUrl (base) || state.mode == "update")
    {
        nextActivityPollAt = now + 5000;
        return;
    }
    activityInFlight = true;
    auto address = base + "/api/ai/activity";
    // The cursor is -1 until an answer brings one, so the first request asks without "after".
    if (activityCursor >= 0)
        address << "?after=" << juce::String (activityCursor);
    const auto folder = Account::folder().getFullPathName();
    std::weak_ptr<AppCore> weak = weak_from_this();
    request ("GET", address, {}, {}, {}, feedTimeoutMs, feedReplyLimit, [weak, folder] (const Net::Result& r) {
        const auto core = weak.lock();
        if (core == nullptr)
            return;
        // Cleared before the folder check, so polling goes on even when the answer is dropped
        // because the account folder changed meanwhile.
        core->activityInFlight = false;
        if (Account::folder().getFullPathName() == folder)
            core->applyActivityAnswer (r);
    });
}

void AppCore::applyActivityAnswer (const Net::Result& r)
{
    const auto now = AppClock::now();
    if (r.status == 404)
    {
        activityOn = false;
        activityBlockedUntil = now + notFoundWaitMs;
        return;
    }
    if (r.status != 200)
    {
        // Four times the usual interval, kept within 5 to 60 seconds: 10 s gives 40 s, 1 s gives 5
        // s.
        nextActivityPollAt = now + juce::jlimit<juce::int64> (5000, 60000, (juce::int64) activityPollSeconds * 4000);
        return;
    }
    const auto answer = r.body.getSize() > 0 && (juce::int64) r.body.getSize() <= feedReplyLimit ? OutsideJson::parse (r.body) : juce::var();
    if (! JsonValues::isObject (answer))
    {
        nextActivityPollAt = now + 15000;
        return;
    }

    activityOn = true;
    const auto every = answer.getProperty ("every", 15);
    // Rounded down, then clamped: 7.9 gives 7, 0 gives 1, 300 gives 60; anything but a number
    // gives 15.
    activityPollSeconds = isNumber (every) ? (int) juce::jlimit (1.0, 60.0, std::floor ((double) every)) : 15;
    nextActivityPollAt = now + activityPollSeconds * 1000;
    if (! windowVisible && now >= state.liveUntil && activityPollSeconds < 60)
        nextActivityPollAt = now + 60000;
    // jmax only lengthens the wait. Intervals of 14 seconds or less stay as the service asked.
    if (liveLineFresh() && activityPollSeconds > 14)
        nextActivityPollAt = juce::jmax (nextActivityPollAt, now + 60000);

    // Must be read before the cursor moves below, or no answer would count as the first.
    const bool initial = activityCursor < 0;
    if (const auto c = answer.getProperty ("cursor", -1); isNumber (c) && (juce::int64) c >= 0)
        activityCursor = juce::jmax (activityCursor, (juce::int64) c);

    // Compared as JSON text, so a holds list with the same content sends no event.
    const auto holdsBefore = juce::JSON::toString (activityHolds, true);
    if (const auto holds = answer.getProperty ("holds", {}); holds.isArray())
        activityHolds = holds;
    const bool holdsChanged = juce::JSON::toString (activityHolds, true) != holdsBefore;

    juce::Array<juce::var> fresh;
    if (const auto* events = answer.getProperty ("events", {}).getArray())
        for (const auto& e : *events)
        {
            if (! JsonValues::isObject (e) || idFromVar (e["draft"]).isEmpty())
                continue;
            const auto id = e["id"];
            // Looks in activityEvents, which grows in this loop, so a numeric id repeated within
            // one answer is dropped too. Events without a numeric id never match.
            const bool seen = std::any_of (activityEvents.begin(), activityEvents.end(), [&id] (const juce::var& kept) {
                return isNumber (id) && isNumber (kept["id"]) && (juce::int64) kept["id"] == (juce::int64) id;
            });
            if (seen)
                continue;
            fresh.add (e);
            activityEvents.add (e);
        }
    // Drops the oldest from the front; fresh still carries every new event to the windows.
    while (activityEvents.size() > maxKeptEvents)
        activityEvents.remove (0);

    if (! fresh.isEmpty() || holdsChanged)
    {
        std::vector<juce::NamedValueSet::NamedValue> payload { { "events", fresh }, { "holds", activityHolds } };
        if (initial)
            payload.emplace_back ("initial", true);
        sendEvent ("aiActivity", OutsideJson::objectOf (std::move (payload)));
    }
    if (initial)
        return;
    for (const auto& e : fresh)
        if (e["kind"].toString() == "built")
        {
            takeBuiltEvent (e);
            requestSync (500);
        }
}

juce::var AppCore::aiActivity() const
{
    return OutsideJson::objectOf ({ { "events", activityEvents }, { "cursor", activityCursor }, { "holds", activityHolds }, { "on", activityOn } });
}

void AppCore::takeBuiltEvent (const juce::var& event)
{
    fetchOwnDraft (event);
    if (builtEventHook)
        builtEventHook (event);
}

void AppCore::resetActivity()
{
    activityCursor = -1;
    activityEvents.clear();
    activityHolds = juce::var (juce::Array<juce::var>());
    // Polls at once, unless a 404 wait or a request under way still holds it back.
    nextActivityPollAt = 0;
}
