// The presets files' side of the sync with the account's copy on the service: the requests owed and
// what each answer of the service does to the plug-in's file.
#include "Stores/PresetStore.h"
#include "Foundation/Account.h"
#include "Stores/RackStore.h"
#include "Stores/StoredJson.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace
{
    // Counts 17 characters with its leading space, which applyUpdateConflict takes off the name
    // limit before appending it.
    constexpr const char* otherComputer = " (other computer)";

    // The same keys read local records and service entries, but "id" means different things: a
    // service entry's id is what a local record keeps under "remote", while the record's own "id"
    // is local.
    const juce::Identifier idKey ("id"), remoteKey ("remote"), accountField ("account"), baseKey ("base"), updatedKey ("updated"),
        dirtyKey ("dirty"), deletedKey ("deleted"), toldKey ("told"), revKey ("rev"), idemKey ("idem"), nameKey ("name"),
        valuesKey ("values"), pluginKey ("plugin"), removedKey ("removed");

    using StoredJson::numberOf;
    using StoredJson::text;
    using StoredJson::wholeOrDouble;

    // The presence of "deleted" makes a tombstone, whatever its value. Something that is not an
    // object is not live either, so code that edits after this check can rely on having an object.
    bool isLive (const juce::var& record)
    {
        const auto* object = record.getDynamicObject();
        return object != nullptr && ! object->hasProperty (deletedKey);
    }

    // A missing key reads as true. A record without "dirty" therefore counts as changed and is
    // uploaded, and a tombstone without "told" counts as told and is not sent, so code that owes a
    // deletion must write told = false explicitly.
    bool flag (const juce::var& record, const juce::Identifier& key)
    {
        const auto* object = record.getDynamicObject();
        return object == nullptr || ! object->hasProperty (key) || static_cast<bool> (object->getProperty (key));
    }

    // Both parts must match: a record linked under another account is not this account's record,
    // even with the same service id.
    bool linkedTo (const juce::var& record, const juce::String& remote, const juce::String& key)
    {
        return text (record, remoteKey) == remote && text (record, accountField) == key;
    }

    // Answers the first match in file order, or -1. The live argument picks the side: true
    // searches live records, false searches tombstones.
    int indexOfLinked (const juce::Array<juce::var>& records, const juce::String& remote, const juce::String& key, bool live)
    {
        for (int i = 0; i < records.size(); ++i)
            if (isLive (records.getReference (i)) == live && linkedTo (records.getReference (i), remote, key))
                return i;
        return -1;
    }

    // The service's "updated" stamp, with negatives raised to 0, becomes the record's base, the
    // version the local copy was last level with. applyServerList clamps the same way before it
    // compares against a base.
    juce::var baseOf (const juce::var& servicePreset) { return wholeOrDouble (std::max (0.0, numberOf (servicePreset, updatedKey))); }

    // Changes a clone and puts it back in the slot, because the record objects are shared with
    // other reads and must not change under them. The index must be valid and the record must be
    // an object, since the pointer is used unchecked.
    template <typename Edit>
    void edit (juce::Array<juce::var>& records, int index, Edit&& how)
    {
        auto copy = records.getReference (index).clone();
        how (*copy.getDynamicObject());
        records.set (index, copy);
    }

    // Cuts the record from its service copy so that requestOf turns it into a post, as if it were
    // new. The name, values and local id stay.
    void unlink (juce::Array<juce::var>& records, int index)
    {
        edit (records, index, [] (juce::DynamicObject& o) {
            for (const auto& key : { remoteKey, accountField, baseKey })
                o.removeProperty (key);
            o.setProperty (dirtyKey, true);
            // A post without "idem" uses the local id as its key, so an earlier upload of this
            // record may already have used that. Adding eight characters of a new id gives the
            // next post a key of its own.
            o.setProperty (idemKey, o.getProperty (idKey).toString() + "-" + PresetStore::newId().substring (1, 9));
        });
    }

    // Overwrites name, values, updated and base with the service's and marks the record clean;
    // local id, created and rev stay. An entry that fromServer turns down leaves the record as it
    // was. Local edits would be lost here, so the caller checks that the record is not dirty.
    void adoptServer (juce::Array<juce::var>& records, int index, const juce::var& entry)
    {
        const auto f = PresetStore::fromServer (entry, text (records.getReference (index), accountField));
        if (f.isVoid())
            return;
        edit (records, index, [&] (juce::DynamicObject& o) {
            for (const auto& key : { nameKey, valuesKey, updatedKey, baseKey })
                o.setProperty (key, f[key]);
            o.setProperty (dirtyKey, false);
        });
    }

    // Clears dirty when the record is still at the revision that was sent. Sent at rev 3 and still
    // 3, it becomes clean; if it has reached 4 meanwhile, it stays dirty and the newer content is
    // owed again.
    void clearDirtyAt (juce::DynamicObject& o, int sentRev)
    {
        if ((int) StoredJson::number (o.getProperty (revKey)) == sentRev)
            o.setProperty (dirtyKey, false);
    }

    bool isServiceId (const juce::String& id) { return RackStore::isRemoteId (id); }

    /** A tombstone told: the service has nothing more to hear of it. */
    void tell (juce::Array<juce::var>& records, int index)
    {
        edit (records, index, [] (juce::DynamicObject& o) { o.setProperty (toldKey, true); });
    }

    /** The clean record becomes a told tombstone; a dirty one is unlinked and goes up again. */
    void settleGone (juce::Array<juce::var>& records, int index)
    {
        // Unsent local edits outlive the removal on the service: unlinking turns them into a new
        // post instead of deleting them with the preset.
        if (flag (records.getReference (index), dirtyKey))
            unlink (records, index);
        else
            PresetStore::markDeleted (records, index, true);
    }

    // Builds one request from a record. A tombstone gives a delete, a live record without a
    // service id a post, and a live record with one a patch. A delete ends early and carries no
    // rev, idem or body.
    juce::var requestOf (const juce::String& pluginId, const juce::var& record, const juce::String& key)
    {
        auto* o = new juce::DynamicObject();
        juce::var request (o);
        const bool live = isLive (record);
        const auto remote = text (record, remoteKey);
        o->setProperty ("op", ! live ? "delete" : remote.isEmpty() ? "post" : "patch");
        o->setProperty ("plugin", pluginId);
        o->setProperty ("id", text (record, idKey));
        o->setProperty ("remote", remote);
        o->setProperty ("base", wholeOrDouble (numberOf (record, baseKey)));
        if (! live)
        {
            // The deletion stamp goes under "updated" so that pendingRequests can sort deletes and
            // changes by the same key.
            o->setProperty ("updated", wholeOrDouble (numberOf (record, deletedKey)));
            return request;
        }
        juce::ignoreUnused (key);
        // The revision travels with the request so that it can come back as sentRev, where
        // clearDirtyAt compares it with the record's revision at that time.
        o->setProperty ("rev", (int) numberOf (record, revKey));
        o->setProperty ("updated", wholeOrDouble (numberOf (record, updatedKey)));
        const auto idem = text (record, idemKey);
        o->setProperty ("idem", idem.isNotEmpty() ? idem : text (record, idKey));
        auto* body = new juce::DynamicObject();
        // The body names the plug-in for a post only; a patch addresses a preset that already
        // exists under its service id.
        if (remote.isEmpty())
            body->setProperty ("plugin", pluginId);
        body->setProperty ("name", record[nameKey]);
        body->setProperty ("values", record[valuesKey]);
        o->setProperty ("body", juce::var (body));
        return request;
    }

    /** One locked change of the plug-in's file; a failure leaves the file as it was. */
    bool changeFile (const juce::String& pluginId, const std::function<void (juce::Array<juce::var>&)>& step)
    {
        bool changed = false;
        // The step has no error of its own, so it answers an empty string, and the error text from
        // the change is dropped. Callers learn only whether the records changed.
        juce::ignoreUnused (PresetStore::change (pluginId, [&] (juce::Array<juce::var>& records) {
            step (records);
            return juce::String();
        }, &changed));
        return changed;
    }
}

namespace PresetStore
{
    juce::StringArray pluginsWithFiles()
    {
        juce::StringArray plugins;
        const auto folder = Account::folder().getChildFile ("Presets");
        if (! folder.isDirectory())
            return plugins;
        // Looks at the top level of the folder only. Files moved aside as <plugin>.bad-<ms> do not
        // end in .json and are passed over, as are names that are not valid plug-in ids.
        for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*.json", juce::File::findFiles))
            if (const auto name = entry.getFile().getFileNameWithoutExtension(); isValidPluginId (name))
                plugins.add (name);
        plugins.sort (false);
        return plugins;
    }

    // Takes no lock across the whole pass, so a record can change before its answer arrives. The
    // apply functions therefore look the record up again by id and check its state before they
    // write.
    juce::var pendingRequests (const juce::String& key)
    {
        juce::Array<juce::var> deletes, changes;
        if (key.isEmpty())
            return juce::var (deletes);
        for (const auto& pluginId : pluginsWithFiles())
        {
            for (const auto& record : records (pluginId))
            {
                if (! isLive (record))
                {
                    // A tombstone is owed when this account has a service copy to delete and has
                    // not been told. One that was never uploaded has no remote and needs no
                    // request.
                    if (text (record, remoteKey).isNotEmpty() && text (record, accountField) == key && ! flag (record, toldKey))
                        deletes.add (requestOf (pluginId, record, key));
                }
                else if (flag (record, dirtyKey) && (text (record, remoteKey).isEmpty() || text (record, accountField) == key))
                {
                    // A record without a service id goes up under whichever account key is given;
                    // a linked one goes up under its own account only.
                    changes.add (requestOf (pluginId, record, key));
                }
            }
        }
        // The sort is stable, so equal stamps keep plug-in order and then file order. Deletes stay
        // in front whatever their age: a delete stamped 50 still precedes a change stamped 10.
        const auto byUpdated = [] (const juce::var& a, const juce::var& b) { return numberOf (a, updatedKey) < numberOf (b, updatedKey); };
        std::stable_sort (deletes.begin(), deletes.end(), byUpdated);
        std::stable_sort (changes.begin(), changes.end(), byUpdated);
        deletes.addArray (changes);
        return juce::var (deletes);
    }

    // Gives the service preset a fresh local id and stores its service id as the link. The base
    // equals its updated stamp and dirty is false, so the new record owes nothing. The result
    // passes through normalise, which may answer void, so callers must check.
    juce::var fromServer (const juce::var& servicePreset, const juce::String& key)
    {
        if (! servicePreset.isObject())
            return {};
        auto* o = new juce::DynamicObject();
        juce::var record (o);
        o->setProperty (idKey, newId());
        o->setProperty (nameKey, servicePreset[nameKey]);
        o->setProperty (valuesKey, servicePreset[valuesKey]);
        o->setProperty ("created", wholeOrDouble (numberOf (servicePreset, "created")));
        o->setProperty (updatedKey, wholeOrDouble (numberOf (servicePreset, updatedKey)));
        o->setProperty (remoteKey, text (servicePreset, idKey));
        o->setProperty (accountField, key);
        o->setProperty (baseKey, wholeOrDouble (numberOf (servicePreset, updatedKey)));
        o->setProperty (dirtyKey, false);
        o->setProperty (revKey, 0);
        return normalise (record);
    }

    // Names must match exactly. If either side's values are not an object, the two are equal only
    // when neither is.
    bool sameContent (const juce::var& a, const juce::var& b)
    {
        if (text (a, nameKey) != text (b, nameKey))
            return false;
        auto* x = a[valuesKey].getDynamicObject();
        auto* y = b[valuesKey].getDynamicObject();
        if (x == nullptr || y == nullptr)
            return x == y;
        // With equal counts, finding each key of x in y proves that the key sets are the same, so
        // the reverse check is not needed.
        if (x->getProperties().size() != y->getProperties().size())
            return false;
        for (const auto& property : x->getProperties())
        {
            if (! y->hasProperty (property.name))
                return false;
            const auto v = StoredJson::number (property.value), w = StoredJson::number (y->getProperty (property.name));
            // The tolerance scales with the first value but not below 1: for 2000 it is 0.000002,
            // and for 0.5 it is 0.000000001. This absorbs small rounding differences between the
            // two copies.
            if (std::abs (v - w) > std::max (std::abs (v), 1.0) * 1e-9)
                return false;
        }
        return true;
    }

    // Sorts the entries by plug-in first, then makes one locked change per file. In each file
    // removals come first, then present entries, then, for a full list, the linked records the
    // list did not mention. Answers whether any file changed.
    bool applyServerList (const juce::var& listGiven, bool full, const juce::String& key)
    {
        // Without an account key no link can be matched. With full set, a value that is not an
        // array counts as an empty list, so each linked record of the account is then treated as
        // gone.
        if (key.isEmpty() || (! listGiven.isArray() && ! full))
            return false;

        std::vector<juce::var> removed;
        std::map<juce::String, std::vector<juce::var>> byPlugin;
        std::set<juce::String> seen;
        if (const auto* entries = listGiven.getArray())
        {
            for (const auto& entry : *entries)
            {
                if (! entry.isObject() || ! isServiceId (text (entry, idKey)))
                    continue;
                if (static_cast<bool> (entry.getProperty (removedKey, false)))
                {
                    // Removals are kept apart from the per-plug-in groups because they may come
                    // without a plug-in id; such an entry is tried against every file.
                    removed.push_back (entry);
                    continue;
                }
                const auto pluginId = text (entry, pluginKey);
                if (! isValidPluginId (pluginId))
                    continue;
                byPlugin[pluginId].push_back (entry);
                seen.insert (text (entry, idKey));
            }
        }

        // Plug-ins that appear in the list but have no file yet are added, so that their first
        // presets can create one.
        auto plugins = pluginsWithFiles();
        for (const auto& [pluginId, entries] : byPlugin)
            if (! plugins.contains (pluginId))
                plugins.add (pluginId);

        bool anyChanged = false;
        const std::vector<juce::var> none;
        for (const auto& pluginId : plugins)
        {
            const auto found = byPlugin.find (pluginId);
            const auto& entries = found == byPlugin.end() ? none : found->second;
            if (entries.empty() && removed.empty() && ! full)
                continue;
            // The |= runs the change for each plug-in even after an earlier one has set the
            // result; a short-circuiting || would skip the remaining files.
            anyChanged |= changeFile (pluginId, [&] (juce::Array<juce::var>& records) {
                // Linked records by service id, kept up to date as the step changes them.
                std::map<juce::String, int> live, tombstones;
                // Walks backwards so that, with duplicate links, the lowest index is written last
                // and wins, the same record indexOfLinked would find.
                for (int i = records.size(); --i >= 0;)
                    if (text (records.getReference (i), accountField) == key && text (records.getReference (i), remoteKey).isNotEmpty())
                        (isLive (records.getReference (i)) ? live : tombstones)[text (records.getReference (i), remoteKey)] = i;

                for (const auto& entry : removed)
                {
                    if (const auto p = text (entry, pluginKey); p.isNotEmpty() && p != pluginId)
                        continue;
                    const auto remote = text (entry, idKey);
                    if (const auto it = live.find (remote); it != live.end())
                    {
                        settleGone (records, it->second);
                        // A clean record is now a tombstone and moves to that map, so an entry
                        // with the same id further on cannot bring it back. A dirty one was
                        // unlinked, is still live, and belongs in neither map.
                        if (! isLive (records.getReference (it->second)))
                            tombstones.emplace (remote, it->second);
                        live.erase (it);
                    }
                    if (const auto it = tombstones.find (remote); it != tombstones.end())
                        tell (records, it->second);
                }

                for (const auto& entry : entries)
                {
                    const auto remote = text (entry, idKey);
                    if (const auto it = live.find (remote); it != live.end())
                    {
                        // A clean record takes the service's version when the stamps differ in
                        // either direction: base 100 against 120 is adopted. A dirty one is left
                        // alone, and the answer to its patch settles the two versions.
                        const auto& record = records.getReference (it->second);
                        if (std::max (0.0, numberOf (entry, updatedKey)) != numberOf (record, baseKey) && ! flag (record, dirtyKey))
                            adoptServer (records, it->second, entry);
                        continue;
                    }
                    // The service may still list a preset whose deletion it has not heard of yet;
                    // adding it here would undo the user's deletion.
                    if (tombstones.count (remote) > 0)
                        continue;
                    auto f = fromServer (entry, key);
                    if (f.isVoid())
                        continue;
                    // An unlinked live record with the same content may be this very preset, for
                    // instance when an upload succeeded but its answer was lost. Linking it avoids
                    // a second copy and a second upload.
                    int same = -1;
                    for (int i = 0; i < records.size() && same < 0; ++i)
                        if (isLive (records.getReference (i)) && text (records.getReference (i), remoteKey).isEmpty()
                            && sameContent (records.getReference (i), f))
                            same = i;
                    if (same >= 0)
                    {
                        edit (records, same, [&] (juce::DynamicObject& o) {
                            o.setProperty (remoteKey, remote);
                            o.setProperty (accountField, key);
                            o.setProperty (baseKey, f[baseKey]);
                            o.setProperty (dirtyKey, false);
                            o.removeProperty (idemKey);
                        });
                        // Recording the new link makes a repeated entry for the same id take the
                        // live branch above instead of adding another record.
                        live[remote] = same;
                    }
                    else if (records.size() < maxRecords)
                    {
                        records.add (f);
                        live[remote] = records.size() - 1;
                    }
                }

                // A partial list says nothing about the presets it leaves out, so absence counts
                // as removal only when the list is full.
                if (! full)
                    return;
                for (int i = records.size(); --i >= 0;)
                {
                    const auto& record = records.getReference (i);
                    const auto remote = text (record, remoteKey);
                    // Records of other accounts and records never uploaded are not judged by this
                    // list. The seen ids cover all plug-ins, so a preset listed under another
                    // plug-in is not taken as gone.
                    if (text (record, accountField) != key || remote.isEmpty() || seen.count (remote) > 0)
                        continue;
                    // The service no longer has the preset: a live record is settled as gone, and
                    // a tombstone that still owed a delete has nothing left to send.
                    if (isLive (record))
                        settleGone (records, i);
                    else if (! flag (record, toldKey))
                        tell (records, i);
                }
            });
        }
        return anyChanged;
    }

    // Links the local record to the copy its post created. The record may have been edited or
    // deleted since it was sent, and a list may already have brought in the same service preset,
    // so each case is handled under the lock.
    void applyCreated (const juce::String& pluginId, const juce::String& localId, int sentRev, const juce::String& key,
                       const juce::var& servicePreset)
    {
        const auto remote = text (servicePreset, idKey);
        if (! isServiceId (remote) || key.isEmpty())
            return;
        changeFile (pluginId, [&] (juce::Array<juce::var>& records) {
            const auto index = indexOfId (records, localId);
            if (index < 0)
                return;
            // If another live record already holds this service id, the tombstone is not linked,
            // because the delete it would then owe would take that record's service copy away.
            if (! isLive (records.getReference (index)))
            {
                // Deleted while its upload was under way: the new service copy is deleted next.
                if (indexOfLinked (records, remote, key, true) < 0)
                    edit (records, index, [&] (juce::DynamicObject& o) {
                        o.setProperty (remoteKey, remote);
                        o.setProperty (accountField, key);
                        o.setProperty (baseKey, baseOf (servicePreset));
                        // Must be written out, since a missing "told" reads as told and
                        // pendingRequests would then never send the delete.
                        o.setProperty (toldKey, false);
                    });
                return;
            }
            // A list that arrived before this answer may have added its own record for the new
            // service preset. Clean duplicates are removed so that one record holds the link; a
            // dirty one stays because it carries unsent edits.
            for (int i = records.size(); --i >= 0;)
            {
                const auto& other = records.getReference (i);
                if (i != index && isLive (other) && linkedTo (other, remote, key) && ! flag (other, dirtyKey))
                    records.remove (i);
            }
            // The index is looked up again because removals shift it: with the record at 5 and a
            // duplicate removed at 2, it now sits at 4, and the old index would edit its
            // neighbour.
            edit (records, indexOfId (records, localId), [&] (juce::DynamicObject& o) {
                o.setProperty (remoteKey, remote);
                o.setProperty (accountField, key);
                o.setProperty (baseKey, baseOf (servicePreset));
                o.removeProperty (idemKey);
                clearDirtyAt (o, sentRev);
            });
        });
    }

    // Ignores the answer if the record is gone, deleted or linked to another service preset by
    // now. The base moves on even when newer edits keep the record dirty, so the next patch starts
    // from the version just accepted.
    void applyUpdated (const juce::String& pluginId, const juce::String& localId, int sentRev, const juce::var& servicePreset)
    {
        changeFile (pluginId, [&] (juce::Array<juce::var>& records) {
            const auto index = indexOfId (records, localId);
            if (index < 0 || ! isLive (records.getReference (index))
                || text (records.getReference (index), remoteKey) != text (servicePreset, idKey))
                return;
            edit (records, index, [&] (juce::DynamicObject& o) {
                o.setProperty (baseKey, baseOf (servicePreset));
                clearDirtyAt (o, sentRev);
            });
        });
    }

    // Settles a patch refused because the service holds another version. Equal content needs just
    // the new base; otherwise both versions are kept, the local one as a new post and the
    // service's under a marked name.
    void applyUpdateConflict (const juce::String& pluginId, const juce::String& localId, int sentRev, const juce::String& key,
                              const juce::var& servicePreset)
    {
        changeFile (pluginId, [&] (juce::Array<juce::var>& records) {
            const auto index = indexOfId (records, localId);
            if (index < 0 || ! isLive (records.getReference (index))
                || text (records.getReference (index), remoteKey) != text (servicePreset, idKey))
                return;
            auto f = fromServer (servicePreset, key);
            if (f.isVoid())
            {
                // The service's version cannot be stored here, so the local one is cut loose and
                // goes up as a new preset.
                unlink (records, index);
                return;
            }
            if (sameContent (f, records.getReference (index)))
            {
                edit (records, index, [&] (juce::DynamicObject& o) {
                    o.setProperty (baseKey, wholeOrDouble (numberOf (f, baseKey)));
                    clearDirtyAt (o, sentRev);
                });
                return;
            }
            // The local record gives up the link before f is added, so that the service id belongs
            // to one live record, the service's own version.
            unlink (records, index);
            auto* o = f.getDynamicObject();
            const auto name = text (f, nameKey);
            // Cuts the name to 60 - 17 = 43 characters, trims trailing spaces and appends the
            // suffix, so the result fits the 60 character limit. A name that already ends in the
            // suffix is kept, so repeated conflicts do not stack it.
            o->setProperty (nameKey, name.endsWith (otherComputer)
                                         ? name
                                         : name.substring (0, maxNameLength - juce::String (otherComputer).length()).trimEnd() + otherComputer);
            // The changed name is not on the service yet, so the copy is dirty and, still having
            // its link, goes up as a patch.
            o->setProperty (dirtyKey, true);
            o->setProperty (revKey, 1);
            if (records.size() < maxRecords)
                records.add (f);
        });
    }

    // The live record stays and is owed again as a post with a new idem key.
    void forgetRemote (const juce::String& pluginId, const juce::String& localId)
    {
        changeFile (pluginId, [&] (juce::Array<juce::var>& records) {
            if (const auto index = indexOfId (records, localId); index >= 0 && isLive (records.getReference (index)))
                unlink (records, index);
        });
    }

    void dropRemoved (const juce::String& pluginId, const juce::String& localId)
    {
        changeFile (pluginId, [&] (juce::Array<juce::var>& records) {
            const auto index = indexOfId (records, localId);
            if (index < 0 || ! isLive (records.getReference (index)))
                return;
            // The link goes before the record becomes a tombstone, so no delete can be owed for
            // it, and a later list no longer matches it by service id.
            edit (records, index, [] (juce::DynamicObject& o) { o.removeProperty (remoteKey); });
            markDeleted (records, index, true);
        });
    }

    // Marks the tombstone told and leaves it in the file, where it keeps a late list from bringing
    // the preset back.
    void dropTombstone (const juce::String& pluginId, const juce::String& remoteId, const juce::String& key)
    {
        changeFile (pluginId, [&] (juce::Array<juce::var>& records) {
            if (const auto index = indexOfLinked (records, remoteId, key, false); index >= 0)
                tell (records, index);
        });
    }

    // Brings back a preset whose deletion did not stand on the service. The tombstone loses its
    // link and counts as told, so it neither sends another delete nor blocks the service id in
    // applyServerList.
    void restoreDeleted (const juce::String& pluginId, const juce::String& remoteId, const juce::String& key,
                         const juce::var& servicePreset)
    {
        changeFile (pluginId, [&] (juce::Array<juce::var>& records) {
            if (const auto index = indexOfLinked (records, remoteId, key, false); index >= 0)
                edit (records, index, [] (juce::DynamicObject& o) {
                    o.setProperty (toldKey, true);
                    for (const auto& k : { remoteKey, accountField, baseKey })
                        o.removeProperty (k);
                });
            // Adds nothing if a live record already holds the link, which keeps a repeated call
            // from making duplicates, or if the given preset is not the one asked for.
            if (indexOfLinked (records, remoteId, key, true) >= 0 || text (servicePreset, idKey) != remoteId)
                return;
            // The preset returns as a new record with a new local id, unless it cannot be stored
            // or the file already holds the maximum number of records.
            if (auto f = fromServer (servicePreset, key); ! f.isVoid() && records.size() < maxRecords)
                records.add (f);
        });
    }
}
