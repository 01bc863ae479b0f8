#pragma once

#include <juce_core/juce_core.h>
#include <map>
#include <vector>

/** The account as the service last described it in its answer to GET "/api/sync": plug-ins, working
    copies, server jobs, notifications, quota and live timing, the racks and presets lists of the last
    answer, the sync mode and the texts the page shows. The account core keeps one; it is reset when
    the sign-in changes, restored from the cached account model at start and changed by every good
    answer. Everything taken from an answer is bounded (every list a cap, every text a length, every
    value copied through sanitiseJson); a value that is not an object applies nothing.

    Message thread only (no lock). */
class AccountSyncState
{
public:
    using Map = std::map<juce::String, juce::var>;

    AccountSyncState() = default;

    /** Every field back to its start value, except live until and live every. */
    void reset();

    /** Applies one answer; answers whether the page view changed. Not an object: nothing changes. */
    bool applySyncAnswer (const juce::var& answer);

    /** The page's account object: plugins, workingCopies, jobs, notifications, quota, stale. */
    juce::var pageView() const;

    /** The page view as it is cached in the account store, with the key, mode, cursor and the two
        notification flags added; share links are left out. Void when it cannot be built. */
    juce::var modelForCache (const juce::String& key) const;

    /** Takes a cached model made for this key in mode "sync"; the state is then stale until the next
        answer. False (nothing changes) for another key, an empty key or another mode. */
    bool restoreFromModel (const juce::var& model, const juce::String& key);

    /** Keeps the notification when it normalises (the 200 highest ids stay). */
    void addNotification (const juce::var& item);

    /** Some server job is "queued" or "checking". */
    bool hasActiveJob() const;
    /** Some plug-in's listing is "submitted". */
    bool hasSubmittedListing() const;
    /** The first working copy whose "number" is n (n above 0); void when none. */
    juce::var workingCopyByNumber (int n) const;
    /** The account's plug-in entry with this public id; void when none. */
    juce::var plugin (const juce::String& publicId) const;

    /** Merges the array's entries by the key's id: "removed" erases, a new id beyond cap is dropped.
        Answers whether the map changed. */
    static bool mergeList (Map& map, const juce::var& array, const juce::String& keyName, int cap);
    /** Stores the array's entries by the key's id, at most 5000; "removed" is not read. */
    static void fillList (Map& map, const juce::var& array, const juce::String& keyName);

    // The fields, in order (see the class comment).
    juce::String mode { "unknown" };      // "unknown", "sync", "offline", "update", "signedout"
    juce::String errorText;
    juce::String cursor;                  // at most 80 characters
    juce::String updateMessage;           // at most 300
    juce::String minAppVersion;           // at most 20
    juce::int64 liveUntil = 0;            // ms since 1970; 0 none
    int liveEvery = 2000;                 // 1000 to 10000 ms
    int protocol = 0;
    juce::int64 syncedAt = 0;
    bool stale = false;
    Map plugins;                          // by "publicId", at most 5000
    Map workingCopies;                    // by "id", at most 1000
    Map jobs;                             // by "id", at most 400
    std::map<juce::int64, juce::var> notifications;  // normalised, by id, at most 200
    int unread = 0;
    int notesSupported = -1;              // -1 unknown, 0 no, 1 yes
    bool notesHistory = false;
    juce::var quota;
    bool uiTester = false;
    std::vector<juce::var> racksList;     // at most 500
    bool racksComplete = false;
    bool racksCarried = false;
    std::vector<juce::var> presetsList;   // at most 6000
    bool presetsComplete = false;
    bool presetsCarried = false;
};

/** A bounded copy of service JSON: texts cut to 4000 characters, non-finite numbers void, the first
    200 elements of an array, the first 80 properties of an object (names of at most 60 characters,
    never "__proto__", "constructor" or "prototype"), void from depth 6 on. Callers start at 0. */
juce::var sanitiseJson (const juce::var& value, int depth);

/** A notification of the sync answer as the page shows it (Notifications::notificationItem, read
    as from the sync); void unless the item is an object whose "id" is a whole number from 1 to 2^53 - 1. */
juce::var normaliseNotification (const juce::var& item);

/** Whether two JSON values are the same: same kinds, texts, numbers, and members in the same order. */
bool sameJson (const juce::var& a, const juce::var& b);

/** A finite number within -2e9 to 2e9, truncated toward zero; else the fallback. */
int intFromVar (const juce::var& value, int fallback);
