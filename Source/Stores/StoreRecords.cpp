/*
 * Stores sessions, jobs, program session ids and the cached model as SQLite rows, together with a
 * short journal of state changes. A session or job arrives as a JSON object, is written whole as
 * text, and has some of its properties copied into columns; the readers that return objects parse
 * the text again, not the columns. Public functions enter through write or read, while putSession,
 * putJob, sessionMetaOf and journal take an open Db and can be called inside such a callback. The
 * putters read the old state before they write, since the journal entry needs both.
 */
#include "Stores/StoreRecords.h"
#include "Foundation/Identifiers.h"
#include "Foundation/OutsideJson.h"
#include "Stores/StoreLibrary.h"

namespace Store
{
namespace
{
    // Counts back from the highest journal number n; journal trims to it after each insert.
    constexpr int journalKept = 500;
    // Counts rows, not keys: a key used with three tools takes three of them.
    constexpr int programSessionsKept = 800;

    int64_t now()
    {
        return juce::Time::currentTimeMillis();
    }

    // The property's text: the fallback when absent, empty when present but void.
    juce::String textOf (const juce::var& object, const char* key, const juce::String& fallback = {})
    {
        const auto* dynamic = object.getDynamicObject();
        if (dynamic == nullptr || ! dynamic->hasProperty (key))
            return fallback;
        // Only an absent property gets the fallback: putSession stores a meta without "state" as
        // "open", but one with "state": null as empty text.
        return dynamic->getProperty (key).toString();
    }

    // The property as a number: numbers as they are, anything else as decimal text, absent as 0.
    int64_t numberOf (const juce::var& object, const char* key)
    {
        const auto* dynamic = object.getDynamicObject();
        if (dynamic == nullptr || ! dynamic->hasProperty (key))
            return 0;

        const auto& value = dynamic->getProperty (key);
        // The cast drops a fraction, so 12.9 gives 12.
        if (value.isInt() || value.isInt64() || value.isDouble())
            return static_cast<int64_t> (static_cast<juce::int64> (value));
        if (value.isBool())
            return static_cast<bool> (value) ? 1 : 0;
        // Reads leading digits and gives 0 when there are none: "42" gives 42, while "abc" and a
        // void value give 0.
        return value.toString().getLargeIntValue();
    }

    // JUCE counts arrays as objects too; the store wants JSON objects only.
    bool isJsonObject (const juce::var& value)
    {
        return value.getDynamicObject() != nullptr;
    }

    // Void stands for everything that is not a JSON object, so callers need only one test
    // afterwards.
    juce::var parseObject (const juce::String& text)
    {
        auto value = OutsideJson::parse (text);
        return isJsonObject (value) ? value : juce::var();
    }

    juce::var emptyObject()
    {
        return juce::var (new juce::DynamicObject());
    }

    // The first row's text column for the statement with ?1 (and ?2) bound; empty when none.
    juce::String readText (const juce::String& sql, const juce::String& first, const juce::String& second = {})
    {
        // Stays empty when the read fails too, so callers cannot tell that from a missing row.
        juce::String result;
        read ([&] (Db& db)
        {
            auto statement = prepare (db, sql);
            bindText (statement, 1, first);
            bindText (statement, 2, second);
            if (stepRow (statement))
                result = columnText (statement, 0);
        });
        return result;
    }

    // A record stored with another state than before ("-" when it was new or had none).
    void journalNewState (Db& db, const juce::String& entity, const juce::String& old, const juce::String& state)
    {
        // Saving a record again in the same state leaves no entry. A first save as "open" is
        // journalled from "-" to "open"; a new job without a state compares empty with empty and
        // adds nothing.
        if (state != old)
            journal (db, entity, old.isEmpty() ? juce::String ("-") : old, state, "write");
    }

    // Returns the first column of whatever statement it is given; the meta readers use it as well.
    // found tells a missing row from one whose text is empty.
    juce::String stateOf (Db& db, const juce::String& sql, const juce::String& id, bool& found)
    {
        auto statement = prepare (db, sql);
        bindText (statement, 1, id);
        found = stepRow (statement);
        return found ? columnText (statement, 0) : juce::String();
    }
}

juce::String toJsonText (const juce::var& value)
{
    // Single-line text, with at most 15 decimal places for fractions.
    return juce::JSON::toString (value, true, 15);
}

//==================================================================================================
bool Db::putSession (Db& db, const juce::String& id, const juce::var& meta)
{
    if (id.isEmpty() || ! isJsonObject (meta))
        return false;

    bool found = false;
    // Must come before the upsert; afterwards the row would already hold the new state and no
    // change would be journalled.
    const auto old = stateOf (db, "SELECT state FROM sessions WHERE id=?1", id, found);
    const auto state = textOf (meta, "state", "open");

    // An upsert and not INSERT OR REPLACE, because replacing the row would lose the columns not
    // named here, such as package_id and old_name. stamp starts at 1 and grows by one with each
    // later write, even when the meta is unchanged.
    auto statement = prepare (db,
        "INSERT INTO sessions (id, kind, type, title, state, plugin, server_draft, wc, created, updated, stamp, meta)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 1, ?11)"
        " ON CONFLICT(id) DO UPDATE SET kind=excluded.kind, type=excluded.type, title=excluded.title,"
        " state=excluded.state, plugin=excluded.plugin, server_draft=excluded.server_draft, wc=excluded.wc,"
        " created=excluded.created, updated=excluded.updated, meta=excluded.meta, stamp=sessions.stamp+1");
    bindText (statement, 1, id);
    bindText (statement, 2, textOf (meta, "kind", "new"));
    bindText (statement, 3, textOf (meta, "type"));
    bindText (statement, 4, textOf (meta, "title"));
    bindText (statement, 5, state);
    bindText (statement, 6, textOf (meta, "plugin"));
    bindInt64 (statement, 7, numberOf (meta, "serverDraft"));
    bindText (statement, 8, textOf (meta, "wc"));
    bindInt64 (statement, 9, numberOf (meta, "created"));
    bindInt64 (statement, 10, numberOf (meta, "updated"));
    bindText (statement, 11, toJsonText (meta));
    if (! stepDone (statement))
        return false;

    // journal cuts the entity at 80 characters, so 72 remain for the id after "session:".
    journalNewState (db, "session:" + id, old, state);
    return true;
}

bool writeSession (const juce::String& id, const juce::var& meta)
{
    if (id.isEmpty() || ! isJsonObject (meta))
        return false;
    return write ([&] (Db& db) { return Db::putSession (db, id, meta); });
}

bool updateSessionMeta (const juce::String& id, const std::function<bool (juce::DynamicObject&)>& change)
{
    // Calling an empty std::function would throw.
    if (! change)
        return false;

    // Reading, changing and storing happen in one write callback. When change returns false,
    // nothing is stored and the stamp stays as it was.
    return write ([&] (Db& db)
    {
        bool found = false;
        const auto text = stateOf (db, "SELECT meta FROM sessions WHERE id=?1", id, found);
        if (! found)
            return false;

        // Text that does not parse to an object is replaced by an empty one, so change can rely on
        // getting an object but not on finding any property in it.
        auto meta = parseObject (text);
        if (! isJsonObject (meta))
            meta = emptyObject();
        // The var and the reference share one object, so edits made by change are already in meta
        // when it is stored.
        if (! change (*meta.getDynamicObject()))
            return false;
        return Db::putSession (db, id, meta);
    });
}

bool deleteSession (const juce::String& id)
{
    return write ([&] (Db& db)
    {
        bool found = false;
        // Fetched first because the journal entry names the last state, which is gone once the row
        // is deleted.
        const auto state = stateOf (db, "SELECT state FROM sessions WHERE id=?1", id, found);
        if (! found || ! run (db, "DELETE FROM sessions WHERE id=?1", { id }))
            return false;

        // Program session rows use the session's id as their key. The outcome here does not affect
        // the result.
        run (db, "DELETE FROM program_sessions WHERE key=?1", { id });
        journal (db, "session:" + id, state, "-", "deleted");
        return true;
    });
}

void setSessionPackage (const juce::String& packageId, const juce::String& sessionId)
{
    if (packageId.isEmpty())
        return;

    juce::ignoreUnused (write ([&] (Db& db)
    {
        // Keeps a package on one session at most: if A holds P and P is given to B, A is set to
        // NULL before B receives it. With an unknown sessionId, P ends up on no session.
        run (db, "UPDATE sessions SET package_id=NULL WHERE package_id=?1", { packageId });
        return run (db, "UPDATE sessions SET package_id=?1 WHERE id=?2", { packageId, sessionId });
    }));
}

void clearSessionPackage (const juce::String& sessionId)
{
    juce::ignoreUnused (write ([&] (Db& db)
    {
        // NULL never matches an = comparison, so findSessionByPackage cannot find the session
        // through this column any more.
        return run (db, "UPDATE sessions SET package_id=NULL WHERE id=?1", { sessionId });
    }));
}

bool hasSession (const juce::String& id)
{
    bool found = false;
    read ([&] (Db& db) { found = hasRow (db, "SELECT 1 FROM sessions WHERE id=?1", id); });
    return found;
}

juce::var sessionMetaOf (Db& db, const juce::String& id)
{
    bool found = false;
    const auto text = stateOf (db, "SELECT meta FROM sessions WHERE id=?1", id, found);
    // Void means there is no such session; a session whose stored text is unusable gives an empty
    // object instead.
    if (! found)
        return {};
    const auto meta = parseObject (text);
    return isJsonObject (meta) ? meta : emptyObject();
}

juce::var readSessionMeta (const juce::String& id)
{
    juce::var meta;
    read ([&] (Db& db) { meta = sessionMetaOf (db, id); });
    return meta;
}

int64_t sessionStamp (const juce::String& id)
{
    // Cannot be mistaken for a stored stamp, as those start at 1. It also stands for a failed
    // read.
    int64_t stamp = -1;
    read ([&] (Db& db)
    {
        auto statement = prepare (db, "SELECT stamp FROM sessions WHERE id=?1");
        bindText (statement, 1, id);
        if (stepRow (statement))
            stamp = columnInt64 (statement, 0);
    });
    return stamp;
}

juce::StringArray listSessionIds()
{
    juce::StringArray ids;
    read ([&] (Db& db)
    {
        // Starts from an empty list, so a callback run again would not leave ids twice.
        ids.clear();
        auto statement = prepare (db, "SELECT id FROM sessions ORDER BY id");
        while (stepRow (statement))
            ids.add (columnText (statement, 0));
    });
    return ids;
}

std::map<juce::String, int64_t> sessionStamps()
{
    // Comparing two such maps shows which sessions were rewritten between them. A session deleted
    // and stored again starts over at 1.
    std::map<juce::String, int64_t> stamps;
    read ([&] (Db& db)
    {
        stamps.clear();
        auto statement = prepare (db, "SELECT id, stamp FROM sessions");
        while (stepRow (statement))
            stamps[columnText (statement, 0)] = columnInt64 (statement, 1);
    });
    return stamps;
}

std::vector<std::pair<juce::String, juce::var>> listSessions()
{
    std::vector<std::pair<juce::String, juce::var>> sessions;
    read ([&] (Db& db)
    {
        sessions.clear();
        auto statement = prepare (db, "SELECT id, meta FROM sessions ORDER BY id");
        while (stepRow (statement))
        {
            auto meta = parseObject (columnText (statement, 1));
            sessions.emplace_back (columnText (statement, 0), isJsonObject (meta) ? meta : emptyObject());
        }
    });
    return sessions;
}

juce::String findSessionByOldName (const juce::String& name)
{
    return name.isEmpty() ? juce::String() : readText ("SELECT id FROM sessions WHERE old_name=?1", name);
}

juce::String findSessionByPackage (const juce::String& packageId)
{
    // One row is enough, since setSessionPackage takes the package from any other session first.
    return packageId.isEmpty() ? juce::String() : readText ("SELECT id FROM sessions WHERE package_id=?1", packageId);
}

//==================================================================================================
bool Db::putJob (Db& db, const juce::String& id, const juce::var& body)
{
    if (id.isEmpty() || ! isJsonObject (body))
        return false;

    bool found = false;
    const auto old = stateOf (db, "SELECT state FROM jobs WHERE id=?1", id, found);
    // Unlike a session, a job has no default state; without the property it is stored as empty
    // text.
    const auto state = textOf (body, "state");

    auto statement = prepare (db, "INSERT OR REPLACE INTO jobs (id, session, state, created, body)"
                                  " VALUES (?1, ?2, ?3, ?4, ?5)");
    bindText (statement, 1, id);
    bindText (statement, 2, textOf (body, "session"));
    bindText (statement, 3, state);
    bindInt64 (statement, 4, numberOf (body, "created"));
    bindText (statement, 5, toJsonText (body));
    if (! stepDone (statement))
        return false;

    journalNewState (db, "job:" + id, old, state);
    return true;
}

bool writeJob (const juce::String& id, const juce::var& body)
{
    if (id.isEmpty() || ! isJsonObject (body))
        return false;
    return write ([&] (Db& db) { return Db::putJob (db, id, body); });
}

bool deleteJob (const juce::String& id)
{
    return write ([&] (Db& db)
    {
        if (! run (db, "DELETE FROM jobs WHERE id=?1", { id }))
            return false;
        // The old state is not read here, hence the "?".
        journal (db, "job:" + id, "?", "-", "forgotten");
        return true;
    });
}

juce::var readJob (const juce::String& id)
{
    return parseObject (readText ("SELECT body FROM jobs WHERE id=?1", id));
}

std::vector<juce::var> listJobs()
{
    std::vector<juce::var> jobs;
    read ([&] (Db& db)
    {
        jobs.clear();
        // The id settles the order of jobs created in the same millisecond or without a time.
        auto statement = prepare (db, "SELECT body FROM jobs ORDER BY created, id");
        while (stepRow (statement))
            if (auto body = parseObject (columnText (statement, 0)); isJsonObject (body))
                jobs.push_back (body);
    });
    return jobs;
}

//==================================================================================================
juce::String programSessionId (const juce::String& key, const juce::String& tool)
{
    juce::String sid;
    read ([&] (Db& db)
    {
        auto statement = prepare (db, "SELECT sid FROM program_sessions WHERE key=?1 AND tool=?2");
        bindText (statement, 1, key);
        bindText (statement, 2, tool);
        if (stepRow (statement))
            sid = columnText (statement, 0);
    });
    return sid;
}

bool saveProgramSessionId (const juce::String& key, const juce::String& tool, const juce::String& sid)
{
    return write ([&] (Db& db)
    {
        auto statement = prepare (db, "INSERT OR REPLACE INTO program_sessions (key, tool, sid, at) VALUES (?1, ?2, ?3, ?4)");
        bindText (statement, 1, key);
        bindText (statement, 2, tool);
        bindText (statement, 3, sid);
        // Each save makes the row the newest for the trimming below; looking an id up does not.
        bindInt64 (statement, 4, now());
        if (! stepDone (statement))
            return false;

        // Trims by age over all keys together: with 801 rows, the one with the oldest time goes.
        exec (db, "DELETE FROM program_sessions WHERE rowid NOT IN (SELECT rowid FROM program_sessions"
                  " ORDER BY at DESC LIMIT " + juce::String (programSessionsKept) + ")");
        return true;
    });
}

bool renameProgramSessions (const juce::String& oldKey, const juce::String& newKey)
{
    // Copying a key onto itself and then deleting the old key would delete every row of it.
    if (oldKey == newKey)
        return true;

    return write ([&] (Db& db)
    {
        // Takes over the old time, so renaming does not make a row younger for the trimming in
        // saveProgramSessionId.
        auto copy = prepare (db, "INSERT OR REPLACE INTO program_sessions (key, tool, sid, at)"
                                 " SELECT ?2, tool, sid, at FROM program_sessions WHERE key=?1");
        bindText (copy, 1, oldKey);
        bindText (copy, 2, newKey);
        // The old rows go only after the copy succeeded; otherwise their ids would be lost.
        return stepDone (copy) && run (db, "DELETE FROM program_sessions WHERE key=?1", { oldKey });
    });
}

bool journal (Db& db, const juce::String& entity, const juce::String& fromState,
              const juce::String& toState, const juce::String& cause)
{
    auto statement = prepare (db, "INSERT INTO journal (at, entity, from_state, to_state, cause) VALUES (?1, ?2, ?3, ?4, ?5)");
    bindInt64 (statement, 1, now());
    bindText (statement, 2, entity.substring (0, 80));
    bindText (statement, 3, fromState.substring (0, 40));
    bindText (statement, 4, toState.substring (0, 40));
    bindText (statement, 5, cause.substring (0, 40));
    stepDone (statement);

    // With a highest n of 1200, rows up to 700 go and 701 to 1200 stay. With 300 the limit is -200
    // and nothing is deleted.
    return exec (db, "DELETE FROM journal WHERE n <= (SELECT MAX(n) - " + juce::String (journalKept) + " FROM journal)");
}

//==================================================================================================
juce::var loadModel()
{
    juce::var model;
    read ([&] (Db& db)
    {
        model = parseObject (Db::getMeta (db, "model"));
        // Without a stored model the result is void, even if the plugins table has rows.
        if (! isJsonObject (model))
            return;

        juce::Array<juce::var> plugins;
        auto statement = prepare (db, "SELECT item FROM plugins ORDER BY public_id");
        while (stepRow (statement))
            if (auto item = parseObject (columnText (statement, 0)); isJsonObject (item))
                plugins.add (item);
        // The list is set even when empty, and is ordered by public_id, not as saveModel received
        // it.
        model.getDynamicObject()->setProperty ("plugins", plugins);
    });
    return model;
}

bool saveModel (const juce::var& model)
{
    if (! isJsonObject (model))
        return false;

    // A var shares its object, so removing "plugins" from model itself would change the caller's
    // copy. Going through text gives a separate one.
    const auto copy = parseObject (toJsonText (model));
    if (! isJsonObject (copy))
        return false;

    // Taken out before the property is removed; the var keeps the array alive for the loop below.
    const auto plugins = copy.getProperty ("plugins", {});
    copy.getDynamicObject()->removeProperty ("plugins");
    const auto modelText = toJsonText (copy);

    return write ([&] (Db& db)
    {
        // The table is rebuilt from the new model, so plug-ins no longer listed disappear. A model
        // without a "plugins" array leaves it empty.
        if (! exec (db, "DELETE FROM plugins"))
            return false;

        if (const auto* items = plugins.getArray())
        {
            for (const auto& item : *items)
            {
                const auto publicId = item.getProperty ("publicId", {}).toString();
                // An item with an unusable id is left out without failing the whole save.
                if (! isPluginIdText (publicId))
                    continue;

                auto insert = prepare (db, "INSERT OR REPLACE INTO plugins (public_id, origin, stage, type, item)"
                                           " VALUES (?1, ?2, ?3, ?4, ?5)");
                bindText (insert, 1, publicId);
                bindText (insert, 2, item.getProperty ("origin", {}).toString());
                bindText (insert, 3, item.getProperty ("stage", {}).toString());
                bindText (insert, 4, item.getProperty ("type", {}).toString());
                bindText (insert, 5, toJsonText (item));
                if (! stepDone (insert))
                    return false;
            }
        }

        return run (db, "INSERT OR REPLACE INTO meta (k, v) VALUES ('model', ?1)", { modelText });
    });
}

bool clearAccountData()
{
    return write ([] (Db& db)
    {
        // Sessions, the journal and the other meta keys are not in this list and stay. The first
        // statement that fails ends the loop.
        for (const auto* sql : { "DELETE FROM plugins", "DELETE FROM releases", "DELETE FROM library",
                                 "DELETE FROM jobs", "DELETE FROM program_sessions", "DELETE FROM meta WHERE k='model'" })
            if (! exec (db, sql))
                return false;

        journal (db, "account", "here", "removed", "remove_computer");
        return true;
    });
}
}
