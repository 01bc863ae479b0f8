/*
 * Keeps the account's records about packages by their SHA-256: which are in the library, what is
 * known of their releases, and which were built here. The public functions check their arguments
 * and then wrap the SQL in a read or write job, while the Db versions run inside a job the caller
 * already has, so several can share one transaction. Several release setters first read the row to
 * avoid a needless write, and some repeat the condition in SQL because the row may change in
 * between. Provenance is not stored but worked out from these tables at each request.
 */
#include "Stores/StoreLibrary.h"
#include "Stores/StoreRecords.h"

#include "Foundation/Identifiers.h"


namespace Store
{
namespace
{
    int64_t now()
    {
        return juce::Time::currentTimeMillis();
    }

    juce::String libraryEntity (const juce::String& sha)
    {
        // Shortens the 64-digit hash to 16 for the journal's entity name; table lookups use the
        // full hash.
        return "library:" + sha.substring (0, 16);
    }

    bool isValidFileName (const juce::String& file)
    {
        return file.isNotEmpty() && ! file.containsChar ('/');
    }

    // The reads below run inside a caller's read job, so one answer comes from one snapshot.

    ReleaseInfo releaseOf (Db& db, const juce::String& sha)
    {
        auto statement = prepare (db, "SELECT plugin, origin, verified, edit FROM releases WHERE sha=?1");
        bindText (statement, 1, sha);
        if (! stepRow (statement))
            return {};
        // The values are reordered here: the SELECT gives plugin, origin, verified, edit as
        // columns 0 to 3, while the struct takes a found flag, then verified, plugin, origin,
        // edit. A change to either order must be matched in the other.
        return { true, columnInt64 (statement, 2) != 0, columnText (statement, 0), columnText (statement, 1),
                 columnText (statement, 3) };
    }

    juce::String pluginOriginOf (Db& db, const juce::String& id)
    {
        auto statement = prepare (db, "SELECT origin FROM plugins WHERE public_id=?1");
        bindText (statement, 1, id);
        return stepRow (statement) ? columnText (statement, 0) : juce::String();
    }

    // The result tells whether a built row exists, which may be true with an empty session. The
    // session pointer may be null and is left untouched when there is no row.
    bool builtSessionOf (Db& db, const juce::String& sha, juce::String* session)
    {
        auto statement = prepare (db, "SELECT session FROM built WHERE sha=?1");
        bindText (statement, 1, sha);
        if (! stepRow (statement))
            return false;
        if (session != nullptr)
            *session = columnText (statement, 0);
        return true;
    }

    // Built here, else the account's own plug-in, else the service's answer: in that order.
    Provenance provenanceIn (Db& db, const ReleaseInfo& info, const juce::String& sha)
    {
        juce::String session;
        if (builtSessionOf (db, sha, &session))
        {
            auto plugin = info.plugin;
            // The release's own id comes first. The draft's meta is consulted only when that id is
            // empty, and its value is taken only if it has the form of a plug-in id.
            if (plugin.isEmpty() && session.isNotEmpty())
            {
                const auto meta = sessionMetaOf (db, session);
                const auto named = meta.getProperty ("plugin", {}).toString();
                if (isPluginIdText (named))
                    plugin = named;
            }
            return { true, "yes", "built", plugin };
        }

        if (info.plugin.isNotEmpty() && pluginOriginOf (db, info.plugin) == "mine")
            return { true, "yes", "owner", info.plugin };

        // Any other value, such as the empty text of a release without an answer, falls through to
        // the default result.
        if (info.edit == "yes" || info.edit == "no")
            return { true, info.edit, "server", info.plugin };

        return {};
    }

    // The plug-in id from an unsigned source: a verified release keeps the id its statement proved.
    bool updateUnverifiedPlugin (Db& db, const juce::String& sha, const juce::String& plugin)
    {
        // An UPDATE that matches no row still completes, so this returns true for a verified
        // release while leaving its id alone.
        return run (db, "UPDATE releases SET plugin=?2 WHERE sha=?1 AND verified=0", { sha, plugin });
    }
}

//==================================================================================================
bool Db::addToLibrary (Db& db, const juce::String& sha, const juce::String& file)
{
    if (! isSha256Hex (sha) || ! isValidFileName (file))
        return false;

    // Asked before the insert, since afterwards the row exists either way; only a new row gets an
    // "added" journal entry.
    const bool existed = hasRow (db, "SELECT 1 FROM library WHERE sha=?1", sha);
    // On a conflict only the file name changes: the first added time and the hidden flag stay as
    // they were.
    auto statement = prepare (db, "INSERT INTO library (sha, file, added) VALUES (?1, ?2, ?3)"
                                  " ON CONFLICT(sha) DO UPDATE SET file=excluded.file");
    bindText (statement, 1, sha);
    bindText (statement, 2, file);
    bindInt64 (statement, 3, now());
    if (! stepDone (statement))
        return false;

    if (! existed)
        journal (db, libraryEntity (sha), "-", "in", "added");
    // Also raised when an existing row merely gets another name, because listings show the file
    // name.
    noteLibraryChange();
    return true;
}

bool addToLibrary (const juce::String& sha, const juce::String& file)
{
    // Checked here as well, so bad arguments return at once instead of waiting for the worker and
    // opening a transaction.
    if (! isSha256Hex (sha) || ! isValidFileName (file))
        return false;
    return write ([&] (Db& db) { return Db::addToLibrary (db, sha, file); });
}

bool removeFromLibrary (const juce::String& sha)
{
    if (! isSha256Hex (sha))
        return false;

    return write ([&] (Db& db)
    {
        // The row is looked up first because a DELETE that matches nothing also succeeds. An
        // absent hash thus returns false, with no journal entry and no counter change.
        if (! hasRow (db, "SELECT 1 FROM library WHERE sha=?1", sha)
            || ! run (db, "DELETE FROM library WHERE sha=?1", { sha }))
            return false;

        journal (db, libraryEntity (sha), "in", "-", "removed");
        noteLibraryChange();
        return true;
    });
}

bool setLibraryHidden (const juce::String& sha, bool hidden)
{
    if (! isSha256Hex (sha))
        return false;

    return write ([&] (Db& db)
    {
        auto statement = prepare (db, "SELECT hidden FROM library WHERE sha=?1");
        bindText (statement, 1, sha);
        if (! stepRow (statement))
            return false;
        // Already in the wanted state: success without a journal entry or a counter change. A
        // stored 1 with hidden true ends here, as does a stored 0 with hidden false.
        if ((columnInt64 (statement, 0) != 0) == hidden)
            return true;
        // Ends the SELECT, which is still standing on its row, before the same table is updated.
        statement.reset();

        auto update = prepare (db, "UPDATE library SET hidden=?2 WHERE sha=?1");
        bindText (update, 1, sha);
        bindInt64 (update, 2, hidden ? 1 : 0);
        if (! stepDone (update))
            return false;

        if (hidden)
            journal (db, libraryEntity (sha), "in", "hidden", "older");
        else
            journal (db, libraryEntity (sha), "hidden", "in", "shown");
        noteLibraryChange();
        return true;
    });
}

bool touchLibraryFile (const juce::String& sha)
{
    if (! isSha256Hex (sha))
        return false;

    return write ([&] (Db& db)
    {
        // Returns true even when the hash has no library row, since the UPDATE then simply changes
        // nothing. Use times are neither journaled nor counted as library changes.
        auto statement = prepare (db, "UPDATE library SET used_at=?2 WHERE sha=?1");
        bindText (statement, 1, sha);
        bindInt64 (statement, 2, now());
        return stepDone (statement);
    });
}

bool isInLibrary (const juce::String& sha)
{
    bool found = false;
    if (isSha256Hex (sha))
        read ([&] (Db& db) { found = hasRow (db, "SELECT 1 FROM library WHERE sha=?1", sha); });
    return found;
}

std::vector<LibraryEntry> listLibrary()
{
    std::vector<LibraryEntry> entries;
    read ([&] (Db& db)
    {
        entries.clear();
        // NOCASE folds ASCII letters, so "a" sorts before "B"; the hash settles equal names and
        // keeps the order the same from call to call.
        auto statement = prepare (db, "SELECT sha, file, added, hidden, used_at FROM library"
                                      " ORDER BY file COLLATE NOCASE, sha");
        while (stepRow (statement))
            entries.push_back ({ columnText (statement, 0), columnText (statement, 1), columnInt64 (statement, 2),
                                 columnInt64 (statement, 3) != 0, columnInt64 (statement, 4) });
    });
    return entries;
}

//==================================================================================================
bool Db::ensureRelease (Db& db, const juce::String& sha)
{
    // An existing row keeps all its values, including its first time, and the call succeeds
    // whether or not a row was added.
    auto statement = prepare (db, "INSERT INTO releases (sha, at) VALUES (?1, ?2) ON CONFLICT(sha) DO NOTHING");
    bindText (statement, 1, sha);
    bindInt64 (statement, 2, now());
    return stepDone (statement);
}

bool Db::setReleasePlugin (Db& db, const juce::String& sha, const juce::String& plugin)
{
    // The row is ensured last, so invalid input creates none. It has to exist before the update,
    // which would otherwise succeed without storing the id.
    if (! isSha256Hex (sha) || ! isPluginIdText (plugin) || ! ensureRelease (db, sha))
        return false;
    return updateUnverifiedPlugin (db, sha, plugin);
}

bool writeReleasePlugin (const juce::String& sha, const juce::String& plugin)
{
    if (! isSha256Hex (sha) || ! isPluginIdText (plugin))
        return false;

    const auto info = readRelease (sha);
    // Saves a write transaction when the id is already there or a verified one stands in its
    // place. The latter returns true although the given id was not stored.
    if (info.plugin == plugin || (info.verified && info.plugin.isNotEmpty()))
        return true;

    // The update tests verified again inside the transaction, so a verification that lands after
    // the read above is not overwritten.
    return write ([&] (Db& db) { return Db::setReleasePlugin (db, sha, plugin); });
}

void setReleasePlugin (const juce::String& sha, const juce::String& plugin)
{
    if (isPluginIdText (plugin))
        juce::ignoreUnused (writeReleasePlugin (sha, plugin));
}

void setVerifiedReleasePlugin (const juce::String& sha, const juce::String& plugin)
{
    if (! isSha256Hex (sha) || ! isPluginIdText (plugin))
        return;

    const auto info = readRelease (sha);
    // Both conditions are needed: an unverified row with the same id must still be written to
    // become verified. Unlike the unsigned route, this one replaces an id that is already
    // verified.
    if (info.verified && info.plugin == plugin)
        return;

    juce::ignoreUnused (write ([&] (Db& db)
    {
        return Db::ensureRelease (db, sha)
            && run (db, "UPDATE releases SET plugin=?2, verified=1 WHERE sha=?1", { sha, plugin });
    }));
}

void setReleaseEdit (const juce::String& sha, bool edit, const juce::String& plugin)
{
    const auto info = readRelease (sha);
    const juce::String wanted = edit ? "yes" : "no";
    // Nothing to do when the answer is unchanged and the plug-in id adds nothing: none given, the
    // same one, or a verified release whose id may not be changed from here.
    if (info.edit == wanted && (plugin.isEmpty() || info.plugin == plugin || info.verified))
        return;

    if (! isSha256Hex (sha))
        return;

    // A malformed id is dropped, but the edit answer is still stored.
    const auto kept = isPluginIdText (plugin) ? plugin : juce::String();
    juce::ignoreUnused (write ([&] (Db& db)
    {
        if (! Db::ensureRelease (db, sha))
            return false;
        if (kept.isNotEmpty())
            updateUnverifiedPlugin (db, sha, kept);
        if (! run (db, "UPDATE releases SET edit=?2 WHERE sha=?1", { sha, wanted }))
            return false;
        noteLibraryChange();
        return true;
    }));
}

bool setReleaseOrigin (const juce::String& sha, const juce::String& origin)
{
    if (! isSha256Hex (sha) || (origin != "link" && origin != "market"))
        return false;

    // The first origin wins: a release recorded as "link" stays so when "market" arrives later,
    // and the caller still gets true.
    if (readRelease (sha).origin.isNotEmpty())
        return true;

    return write ([&] (Db& db)
    {
        // The test for an empty origin is repeated in SQL: if two threads both pass the read
        // above, the second update matches no row and the first origin stays.
        return Db::ensureRelease (db, sha)
            && run (db, "UPDATE releases SET origin=?2 WHERE sha=?1 AND origin=''", { sha, origin });
    });
}

ReleaseInfo readRelease (const juce::String& sha)
{
    ReleaseInfo info;
    if (isSha256Hex (sha))
        read ([&] (Db& db) { info = releaseOf (db, sha); });
    return info;
}

std::vector<std::pair<juce::String, juce::String>> listReleaseOrigins()
{
    std::vector<std::pair<juce::String, juce::String>> origins;
    read ([&] (Db& db)
    {
        origins.clear();
        auto statement = prepare (db, "SELECT sha, origin FROM releases WHERE origin<>''");
        while (stepRow (statement))
            origins.emplace_back (columnText (statement, 0), columnText (statement, 1));
    });
    return origins;
}

juce::String pluginOrigin (const juce::String& id)
{
    juce::String origin;
    if (id.isNotEmpty())
        read ([&] (Db& db) { origin = pluginOriginOf (db, id); });
    return origin;
}

//==================================================================================================
bool Db::markBuilt (Db& db, const juce::String& sha, const juce::String& session)
{
    if (! isSha256Hex (sha))
        return false;

    // A session is filled in only while the stored one is empty: "" followed by "a" gives "a", and
    // a later "b" leaves "a" in place. The time of the first record is kept too.
    auto statement = prepare (db, "INSERT INTO built (sha, session, at) VALUES (?1, ?2, ?3)"
                                  " ON CONFLICT(sha) DO UPDATE SET session=CASE WHEN built.session=''"
                                  " THEN excluded.session ELSE built.session END");
    bindText (statement, 1, sha);
    bindText (statement, 2, session);
    bindInt64 (statement, 3, now());
    return stepDone (statement);
}

bool markBuilt (const juce::String& sha, const juce::String& session)
{
    if (! isSha256Hex (sha))
        return false;
    return write ([&] (Db& db) { return Db::markBuilt (db, sha, session); });
}

bool builtSession (const juce::String& sha, juce::String* session)
{
    bool found = false;
    // Handing the caller's pointer into the job works because read runs it on this thread before
    // returning.
    if (isSha256Hex (sha))
        read ([&] (Db& db) { found = builtSessionOf (db, sha, session); });
    return found;
}

//==================================================================================================
Provenance provenanceOf (const juce::String& sha)
{
    Provenance provenance;
    if (isSha256Hex (sha))
        read ([&] (Db& db) { provenance = provenanceIn (db, releaseOf (db, sha), sha); });
    // Both lookups share one read job, so the release row and the built and plug-in rows come from
    // the same snapshot.
    return provenance;
}

bool isMine (const juce::String& sha)
{
    const auto provenance = provenanceOf (sha);
    // An unknown provenance counts as not mine, just like an explicit "no".
    return provenance.known && provenance.mine == "yes";
}

juce::String pluginOfRelease (const juce::String& sha)
{
    juce::String plugin;
    if (isSha256Hex (sha))
        read ([&] (Db& db)
        {
            const auto info = releaseOf (db, sha);
            // With an empty release id, only the built case can still supply one, through its
            // draft's meta; the other cases would return the same empty id.
            plugin = info.plugin.isNotEmpty() ? info.plugin : provenanceIn (db, info, sha).plugin;
        });
    return plugin;
}

juce::String verifiedPluginOfRelease (const juce::String& sha)
{
    const auto info = readRelease (sha);
    // An id from an unsigned source is withheld: the result is empty unless the release is
    // verified and the id is well formed.
    return info.verified && isPluginIdText (info.plugin) ? info.plugin : juce::String();
}
}

// Gives code outside the namespace a way to record a build; it blocks until the write has ended,
// as markBuilt does.
bool recordBuilt (const juce::String& sha, const juce::String& session)
{
    return Store::markBuilt (sha, session);
}
