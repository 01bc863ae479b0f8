// The racks file's side of the sync with the account's copy on the service: the requests owed and
// what each answer of the service does to racks.json.
#include "Stores/RackStore.h"
#include "Foundation/FileUtil.h"
#include "Stores/StoredJson.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace
{
    constexpr const char* otherComputer = " (other computer)";

    /** The keys read most, made once (an Identifier made from text takes the pool's lock). */
    const juce::Identifier idKey ("id"), remoteKey ("remote"), accountField ("account"), baseKey ("base"),
        updatedKey ("updated"), dirtyKey ("dirty");

    using StoredJson::numberOf;
    using StoredJson::text;
    using StoredJson::wholeOrDouble;

    // A record without the flag counts as dirty, as in normalise, so a doubtful rack is sent or
    // unlinked instead of being overwritten or removed.
    bool dirtyOf (const juce::var& record)
    {
        const auto* object = record.getDynamicObject();
        return object == nullptr || ! object->hasProperty (dirtyKey) || static_cast<bool> (object->getProperty (dirtyKey));
    }

    // Both parts have to match, as a rack linked under another account must not be touched by this
    // account's answers. Tombstones use the same two keys, so this serves them too.
    bool linkedTo (const juce::var& record, const juce::String& remote, const juce::String& key)
    {
        return text (record, remoteKey) == remote && text (record, accountField) == key;
    }

    int indexOfLinked (const juce::Array<juce::var>& racks, const juce::String& remote, const juce::String& key)
    {
        for (int i = 0; i < racks.size(); ++i)
            if (linkedTo (racks.getReference (i), remote, key))
                return i;
        return -1;
    }

    bool hasTombstone (const juce::Array<juce::var>& gone, const juce::String& remote, const juce::String& key)
    {
        // Works on tombstones because the search looks only at the remote and account keys.
        return indexOfLinked (gone, remote, key) >= 0;
    }

    void dropTombstones (juce::Array<juce::var>& gone, const juce::String& remote, const juce::String& key)
    {
        // Runs backwards so that a removal does not shift an element still to be looked at;
        // duplicates all go.
        for (int i = gone.size(); --i >= 0;)
            if (linkedTo (gone.getReference (i), remote, key))
                gone.remove (i);
    }

    /** A copy of the rack at the index, changed by the edit, put back in its place. */
    template <typename Edit>
    void edit (juce::Array<juce::var>& racks, int index, Edit&& how)
    {
        // The record is shared with the kept File and with the copies that change compares
        // against. Edited in place it would look unchanged there, and nothing would be written.
        auto copy = racks.getReference (index).clone();
        how (*copy.getDynamicObject());
        racks.set (index, copy);
    }

    // The padding fixes the length before the first eight digits are taken. An id of 17 characters
    // gives 26 and the longest valid id, 40, gives 49, both within the 64 that isIdem allows.
    juce::String freshIdem (const juce::String& id)
    {
        const auto bits = juce::Random::getSystemRandom().nextInt64();
        return id + "-" + juce::String::toHexString (bits).paddedLeft ('0', 16).substring (0, 8);
    }

    /** Local only again: sent as a new rack under a fresh key. */
    void unlink (juce::Array<juce::var>& racks, int index)
    {
        // Without remote, pendingRequests sends the rack as a post instead of a patch. The new
        // idem sets that create apart from the one that first made the rack.
        edit (racks, index, [] (juce::DynamicObject& o) {
            for (const auto* key : { "remote", "account", "base" })
                o.removeProperty (key);
            o.setProperty ("dirty", true);
            o.setProperty ("idem", freshIdem (o.getProperty ("id").toString()));
        });
    }

    /** A clean rack takes the service's name, slots, updated and base. */
    void adoptServer (juce::Array<juce::var>& racks, int index, const juce::var& entry)
    {
        // The rack built here has a new local id, but only four of its keys are copied, so the
        // local id, created and rev stay. If it cannot be used, base stays old as well, and the
        // next list that names the rack tries again.
        const auto built = RackStore::fromServer (entry, text (racks.getReference (index), accountField));
        if (built.isVoid())
            return;
        edit (racks, index, [&] (juce::DynamicObject& o) {
            for (const auto* key : { "name", "slots", "updated", "base" })
                o.setProperty (key, built[key]);
            o.setProperty ("dirty", false);
        });
    }

    void linkTo (juce::DynamicObject& o, const juce::String& remote, const juce::String& key, const juce::var& base)
    {
        o.setProperty ("remote", remote);
        o.setProperty ("account", key);
        o.setProperty ("base", base);
    }

    // The service's updated time serves as the base: it marks the version that the local rack was
    // last in step with.
    juce::var baseOf (const juce::var& serverRack)
    {
        return wholeOrDouble (std::max (0.0, numberOf (serverRack, updatedKey)));
    }

    juce::var pendingOf (const char* op, const juce::var& rack)
    {
        auto* o = new juce::DynamicObject();
        juce::var request (o);
        o->setProperty ("op", op);
        o->setProperty ("id", text (rack, idKey));
        o->setProperty ("remote", text (rack, remoteKey));
        o->setProperty ("base", wholeOrDouble (numberOf (rack, baseKey)));
        // The rev goes along so that the answer can be matched with it: it comes back as sentRev
        // and shows whether the rack was changed meanwhile.
        o->setProperty ("rev", (int) numberOf (rack, "rev"));
        const auto idem = text (rack, "idem");
        // applyCreated removes idem once a rack is linked, and the local id then stands in for it.
        o->setProperty ("idem", idem.isNotEmpty() ? idem : text (rack, idKey));
        auto* body = new juce::DynamicObject();
        body->setProperty ("name", rack["name"]);
        // The kind goes out only with a create; a patch carries just the name and the slots.
        if (juce::String (op) == "post")
            body->setProperty ("kind", rack["kind"]);
        body->setProperty ("slots", rack["slots"]);
        o->setProperty ("body", juce::var (body));
        return request;
    }

    /** The name of the service's version kept beside the local one. */
    juce::String otherComputerName (const juce::String& name)
    {
        // A name that has the ending already is left alone, so repeated conflicts do not pile it
        // up.
        if (name.endsWith (otherComputer))
            return name;
        // The ending has 17 characters, so 43 of the name's 60 remain. The cut falls on the name,
        // as the cap in cleanName would otherwise cut into the ending.
        return name.substring (0, RackStore::maxNameLength - juce::String (otherComputer).length()).trimEnd() + otherComputer;
    }
}

namespace RackStore
{
    juce::var pendingRequests (const juce::String& accountKey)
    {
        juce::Array<juce::var> requests;
        if (accountKey.isEmpty())
            return juce::var (requests);

        File file;
        {
            FileLock lock;
            // Goes on without the lock after the wait, as the reads in RackStore do; nothing is
            // written here.
            juce::ignoreUnused (FileLock::acquire (lock, lockFile(), readWaitMs));
            file = load();
        }
        for (const auto& entry : file.gone)
        {
            // Tombstones of other accounts stay in the file until their own key asks.
            if (text (entry, accountField) != accountKey)
                continue;
            auto* o = new juce::DynamicObject();
            o->setProperty ("op", "delete");
            o->setProperty ("remote", text (entry, remoteKey));
            o->setProperty ("base", wholeOrDouble (numberOf (entry, baseKey)));
            requests.add (juce::var (o));
        }

        // Sorted on a copy of the array, and stable, so racks with the same updated time go out in
        // file order.
        auto racks = file.racks;
        std::stable_sort (racks.begin(), racks.end(), [] (const juce::var& a, const juce::var& b) {
            return numberOf (a, updatedKey) < numberOf (b, updatedKey);
        });
        for (const auto& rack : racks)
        {
            if (! dirtyOf (rack))
                continue;
            const auto remote = text (rack, remoteKey);
            // A rack without a link is owed to whichever account asks. A dirty rack linked under
            // another account is passed over and waits for that one.
            if (remote.isEmpty())
                requests.add (pendingOf ("post", rack));
            else if (text (rack, accountField) == accountKey)
                requests.add (pendingOf ("patch", rack));
        }
        return juce::var (requests);
    }

    bool isSynced (const juce::var& record, const juce::String& accountKey)
    {
        return accountKey.isNotEmpty() && text (record, remoteKey).isNotEmpty() && text (record, accountField) == accountKey
            && ! dirtyOf (record);
    }

    juce::var fromServer (const juce::var& serverRack, const juce::String& accountKey)
    {
        if (! serverRack.isObject())
            return {};
        auto* o = new juce::DynamicObject();
        juce::var record (o);
        // The service's id goes into remote, while the rack gets a local id of its own, new on
        // each call.
        o->setProperty ("id", newId());
        for (const auto* key : { "kind", "name", "created", "updated", "slots" })
            o->setProperty (key, serverRack.getProperty (key, {}));
        o->setProperty ("remote", text (serverRack, idKey));
        o->setProperty ("account", accountKey);
        o->setProperty ("base", baseOf (serverRack));
        o->setProperty ("dirty", false);
        o->setProperty ("rev", 0);
        auto rack = normalise (record);
        // normalise quietly leaves out a link it cannot use. With the malformed id ABC the rack
        // comes back without remote, the two texts differ, and the answer is void instead of an
        // unlinked rack.
        if (rack.isVoid() || text (rack, remoteKey) != text (serverRack, idKey))
            return {};
        return rack;
    }

    // The slots compare as text because cleanSlots writes their keys in a fixed order and their
    // values in number order. Both sides must therefore be normalised racks.
    juce::String contentKey (const juce::var& rack)
    {
        return text (rack, "kind") + "\n" + text (rack, "name") + "\n" + StoredJson::oneLine (rack.getProperty ("slots", {}));
    }

    bool applyServerList (const juce::var& list, bool full, const juce::String& key)
    {
        // A partial list has to be an array. A full one that is not counts as empty, and the pass
        // at the end still runs.
        if (key.isEmpty() || (! list.isArray() && ! full))
            return false;
        const auto* entries = list.getArray();
        return change ([&] (File& file) {
            // The remote ids that the service still holds; the pass for a full list treats the
            // rest as gone.
            std::set<juce::String> seen;
            if (entries != nullptr)
            {
                for (const auto& entry : *entries)
                {
                    const auto remote = text (entry, idKey);
                    if (! isRemoteId (remote))
                        continue;
                    const auto linked = indexOfLinked (file.racks, remote, key);
                    if (static_cast<bool> (entry.getProperty ("removed", false)))
                    {
                        // Removed on the service: a clean rack goes here too, while one with
                        // unsent changes stays as a local rack and is sent as a new one.
                        if (linked >= 0)
                        {
                            if (dirtyOf (file.racks.getReference (linked)))
                                unlink (file.racks, linked);
                            else
                                file.racks.remove (linked);
                        }
                        // The service has already removed it, so the delete is no longer owed.
                        dropTombstones (file.gone, remote, key);
                        continue;
                    }
                    seen.insert (remote);
                    if (linked >= 0)
                    {
                        const auto& rack = file.racks.getReference (linked);
                        // A base of 1000 against an updated of 2000 means the service has another
                        // version, which a clean rack takes over. A dirty rack keeps its old base,
                        // so its patch still names the version it was made from.
                        if (std::max (0.0, numberOf (entry, updatedKey)) != numberOf (rack, baseKey) && ! dirtyOf (rack))
                            adoptServer (file.racks, linked, entry);
                        continue;
                    }
                    // Deleted here but not yet there: adding it would bring back a rack whose
                    // delete is still owed.
                    if (hasTombstone (file.gone, remote, key))
                        continue;
                    auto built = fromServer (entry, key);
                    if (built.isVoid())
                        continue;
                    const auto content = contentKey (built);
                    // Looks for a local rack with the same content that was never linked, or was
                    // unlinked. Linking that one avoids a second, identical rack beside it.
                    int same = -1;
                    for (int i = 0; i < file.racks.size() && same < 0; ++i)
                        if (text (file.racks.getReference (i), remoteKey).isEmpty() && contentKey (file.racks.getReference (i)) == content)
                            same = i;
                    if (same >= 0)
                        edit (file.racks, same, [&] (juce::DynamicObject& o) {
                            linkTo (o, remote, key, built["base"]);
                            o.setProperty ("dirty", false);
                            // No create is owed any more, so its idem goes, as in applyCreated.
                            o.removeProperty ("idem");
                        });
                    else if (file.racks.size() < maxRacksRead)
                        file.racks.add (built);
                }
            }
            // A partial list says nothing about the racks it leaves out, so only a full one may
            // remove them.
            if (! full)
                return;
            for (int i = file.racks.size(); --i >= 0;)
            {
                const auto& rack = file.racks.getReference (i);
                const auto remote = text (rack, remoteKey);
                if (text (rack, accountField) != key || remote.isEmpty() || seen.count (remote) > 0)
                    continue;
                // The same rule as for an entry marked removed: unsent changes survive as a local
                // rack.
                if (dirtyOf (rack))
                    unlink (file.racks, i);
                else
                    file.racks.remove (i);
            }
            // A tombstone whose rack the service no longer lists has nothing left to delete.
            for (int i = file.gone.size(); --i >= 0;)
                if (text (file.gone.getReference (i), accountField) == key && seen.count (text (file.gone.getReference (i), remoteKey)) == 0)
                    file.gone.remove (i);
        });
    }

    void applyCreated (const juce::String& localId, int sentRev, const juce::String& key, const juce::var& serverRack)
    {
        const auto remote = text (serverRack, idKey);
        // Without a usable remote id there is nothing to link to, so the rack stays dirty and the
        // create stays owed.
        if (! isRemoteId (remote) || key.isEmpty())
            return;
        change ([&] (File& file) {
            if (indexOfId (file.racks, localId) >= 0)
            {
                // A list applied while the create was under way may have added the new server rack
                // as a rack of its own. That clean double goes, or two local racks would be linked
                // to one server rack.
                for (int i = file.racks.size(); --i >= 0;)
                {
                    const auto& other = file.racks.getReference (i);
                    if (text (other, idKey) != localId && linkedTo (other, remote, key) && ! dirtyOf (other))
                        file.racks.remove (i);
                }
                // Looked up again because the removals above may have moved it.
                const auto index = indexOfId (file.racks, localId);
                edit (file.racks, index, [&] (juce::DynamicObject& o) {
                    linkTo (o, remote, key, baseOf (serverRack));
                    o.removeProperty ("idem");
                    // If rev 1 was sent and the rack is now at 2, it stays dirty. As it has a link
                    // from here on, the newer content goes out as a patch.
                    if ((int) StoredJson::number (o.getProperty ("rev")) == sentRev)
                        o.setProperty ("dirty", false);
                });
            }
            else if (indexOfLinked (file.racks, remote, key) < 0 && ! hasTombstone (file.gone, remote, key))
            {
                // Removed here while the create was under way: the new server rack is deleted next.
                auto* o = new juce::DynamicObject();
                linkTo (*o, remote, key, baseOf (serverRack));
                file.gone.add (juce::var (o));
            }
        });
    }

    // Leaves no tombstone, unlike RackStore::remove, so no delete is owed afterwards.
    bool dropRemoved (const juce::String& localId)
    {
        return change ([&] (File& file) {
            if (const auto index = indexOfId (file.racks, localId); index >= 0)
                file.racks.remove (index);
        });
    }

    bool applyUpdated (const juce::String& localId, int sentRev, const juce::var& serverRack)
    {
        return change ([&] (File& file) {
            const auto index = indexOfId (file.racks, localId);
            // The rack may have been removed, unlinked or linked anew since the request was sent;
            // the answer then no longer concerns it.
            if (index < 0 || text (file.racks.getReference (index), remoteKey) != text (serverRack, idKey))
                return;
            edit (file.racks, index, [&] (juce::DynamicObject& o) {
                // The base moves on even when the rack was changed meanwhile, so the next patch
                // starts from the version the service has now.
                o.setProperty ("base", baseOf (serverRack));
                if ((int) StoredJson::number (o.getProperty ("rev")) == sentRev)
                    o.setProperty ("dirty", false);
            });
        });
    }

    bool applyUpdateConflict (const juce::String& localId, int sentRev, const juce::String& key, const juce::var& serverRack)
    {
        return change ([&] (File& file) {
            const auto index = indexOfId (file.racks, localId);
            if (index < 0 || text (file.racks.getReference (index), remoteKey) != text (serverRack, idKey))
                return;
            auto built = fromServer (serverRack, key);
            // The service's version cannot be kept here, so the local one is cut loose and goes
            // out as a new rack.
            if (built.isVoid())
            {
                unlink (file.racks, index);
                return;
            }
            // Both sides made the same change, so there is nothing to keep twice; taking the new
            // base settles it.
            if (contentKey (built) == contentKey (file.racks.getReference (index)))
            {
                edit (file.racks, index, [&] (juce::DynamicObject& o) {
                    o.setProperty ("base", built["base"]);
                    if ((int) StoredJson::number (o.getProperty ("rev")) == sentRev)
                        o.setProperty ("dirty", false);
                });
                return;
            }
            // The contents differ, so both are kept: the local rack loses its link and is sent as
            // a new one, and the service's version comes in beside it with the link.
            unlink (file.racks, index);
            auto* o = built.getDynamicObject();
            o->setProperty ("name", otherComputerName (text (built, "name")));
            // The changed name exists only here, so the service's version is marked dirty and its
            // new name goes out as a patch.
            o->setProperty ("dirty", true);
            o->setProperty ("rev", 1);
            if (file.racks.size() < maxRacksRead)
                file.racks.add (built);
        });
    }

    bool forgetRemote (const juce::String& localId)
    {
        return change ([&] (File& file) {
            // The rack itself stays, marked dirty, so the next requests create it again on the
            // service.
            if (const auto index = indexOfId (file.racks, localId); index >= 0)
                unlink (file.racks, index);
        });
    }

    bool dropTombstone (const juce::String& remoteId, const juce::String& key)
    {
        // With no matching tombstone nothing changes, so the file is not written and the answer is
        // false.
        return change ([&] (File& file) { dropTombstones (file.gone, remoteId, key); });
    }

    bool restoreDeleted (const juce::String& remoteId, const juce::String& key, const juce::var& serverRack)
    {
        return change ([&] (File& file) {
            // The tombstone goes even when the rack cannot be brought back below, so the delete is
            // not sent again.
            dropTombstones (file.gone, remoteId, key);
            // A rack already linked to this id is not added twice, and a server rack with another
            // id is not taken in its place.
            if (indexOfLinked (file.racks, remoteId, key) >= 0 || text (serverRack, idKey) != remoteId)
                return;
            // The rack comes back under a new local id, as the one it had before the removal is
            // not in the tombstone.
            if (auto built = fromServer (serverRack, key); ! built.isVoid() && file.racks.size() < maxRacksRead)
                file.racks.add (built);
        });
    }
}
