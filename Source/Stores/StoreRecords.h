#pragma once

#include "Stores/Store.h"

#include <map>
#include <utility>
#include <vector>

/** The account store's records of local drafts (sessions), background jobs, the coding agents' own
    session ids (program sessions), the journal of state changes and the cached plug-in model.

    Writes run through Store::write and reads through Store::read: any thread. A store that cannot be
    opened or is read-only makes writes answer false and reads give their empty answers (void, empty
    list, empty text, -1, false). Stored text that is not valid JSON reads as an empty object (draft
    meta) or is left out (jobs, model items). */
namespace Store
{
    //==============================================================================================
    // Drafts (table sessions). Session ids are used as given.

    /** Stores the draft's meta object (one write); see Db::putSession. False for an empty id or a meta
        that is not an object. */
    [[nodiscard]] bool writeSession (const juce::String& id, const juce::var& meta);

    /** In one write: reads the draft's meta (an empty object when the stored text is not an object),
        lets change alter it and stores it when change answers true. False when the draft is missing
        (change is not called), change is empty or answers false. change runs on the worker thread
        while the caller waits: it must not wait for the caller's thread. */
    [[nodiscard]] bool updateSessionMeta (const juce::String& id, const std::function<bool (juce::DynamicObject&)>& change);

    /** Deletes the draft's record and its program sessions; false when there was none. */
    [[nodiscard]] bool deleteSession (const juce::String& id);

    /** Gives the package id to this draft and takes it from any other; nothing for an empty id. */
    void setSessionPackage (const juce::String& packageId, const juce::String& sessionId);

    /** Takes the package id from the draft. */
    void clearSessionPackage (const juce::String& sessionId);

    bool hasSession (const juce::String& id);

    /** The stored meta object; void when there is no row. */
    juce::var readSessionMeta (const juce::String& id);

    /** readSessionMeta inside a caller's read or write job. */
    juce::var sessionMetaOf (Db& db, const juce::String& id);

    /** The record's update count; -1 when there is no row. */
    int64_t sessionStamp (const juce::String& id);

    juce::StringArray listSessionIds();

    /** The update count of every record by id, in one read. */
    std::map<juce::String, int64_t> sessionStamps();

    /** (id, meta) of every draft ordered by id. */
    std::vector<std::pair<juce::String, juce::var>> listSessions();

    /** The draft whose folder had that name before it got an id; empty when none or for an empty name. */
    juce::String findSessionByOldName (const juce::String& name);

    /** The draft that holds the package id; empty when none or for an empty id. */
    juce::String findSessionByPackage (const juce::String& packageId);

    //==============================================================================================
    // Jobs, program sessions, journal, model.

    /** Stores the job's body (one write); see Db::putJob. */
    [[nodiscard]] bool writeJob (const juce::String& id, const juce::var& body);

    /** Deletes the job; true also when there was none (journalled as forgotten). */
    [[nodiscard]] bool deleteJob (const juce::String& id);

    /** The stored body; void when missing or not an object. */
    juce::var readJob (const juce::String& id);

    /** Every body that is an object, ordered by created, then id. */
    std::vector<juce::var> listJobs();

    /** The agent program's own session id for the key and tool; empty when none. */
    juce::String programSessionId (const juce::String& key, const juce::String& tool);

    /** Stores the id with at = now; only the 800 most recently stored rows stay. */
    [[nodiscard]] bool saveProgramSessionId (const juce::String& key, const juce::String& tool, const juce::String& sid);

    /** Moves the old key's rows to the new key (keeping tool, sid and at). Equal keys change nothing. */
    [[nodiscard]] bool renameProgramSessions (const juce::String& oldKey, const juce::String& newKey);

    /** Appends a journal entry inside the caller's write (entity cut to 80 characters, the others to 40)
        and keeps the last 500 entries; answers whether the trimming ran. */
    bool journal (Db& db, const juce::String& entity, const juce::String& fromState,
                  const juce::String& toState, const juce::String& cause);

    /** The cached plug-in model with its "plugins" ordered by public id; void when none is stored. */
    juce::var loadModel();

    /** Replaces the cached model whole (items whose "publicId" is not a valid plug-in id are left out);
        false when the model is not an object or the write fails (nothing changes then). */
    [[nodiscard]] bool saveModel (const juce::var& model);

    /** Deletes the account's plug-ins, releases, library, jobs, program sessions and model; drafts, built
        records, the journal and meta 'imported' stay. One journal entry. */
    [[nodiscard]] bool clearAccountData();

    /** JSON text as the store keeps it: one line, at most 15 decimal places. */
    juce::String toJsonText (const juce::var& value);
}
