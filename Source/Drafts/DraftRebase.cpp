// The rebase onto a newer version: the project's sources backed up, the working copy pulled, and the
// person's fine-tune edits merged onto the pulled package and written as edited.orvek.
#include "Drafts/DraftAssets.h"
#include "Drafts/DraftLinks.h"
#include "Drafts/DraftSyncer.h"
#include "Drafts/FineTuneMerge.h"
#include "Drafts/Sessions.h"
#include "Foundation/Crypto.h"
#include "Foundation/FileUtil.h"
#include "Foundation/OutsideJson.h"
#include "Packages/Package.h"
#include "Packages/PackageWriter.h"
#include "Stores/StoreLibrary.h"

#include <cmath>
#include <map>

namespace
{
    // 4 MiB for each file. A larger source is not backed up and so cannot be put back after a
    // failed pull.
    constexpr juce::int64 maxBackedUpBytes = 4194304;

    // A missing value arrives as a void var and gives false, so callers need no separate check for
    // it.
    bool isObject (const juce::var& v) { return v.getDynamicObject() != nullptr && ! v.isArray(); }

    juce::String nameFor (const juce::var& param, const juce::String& id)
    {
        const auto name = param.getProperty ("name", {}).toString();
        return (name.isNotEmpty() ? name : id).substring (0, 40);
    }

    // Answers paths relative to the project, so that the plugin folder's "dsp.cpp" and the
    // project's own stay apart in the backup. When both folders are the same, the duplicate check
    // keeps one path.
    juce::StringArray backupCandidates (const juce::File& folder)
    {
        juce::StringArray out;
        for (const auto& dir : { folder, DraftAssets::pluginFolder (folder) })
        {
            if (dir == juce::File() || dir.isSymbolicLink() || ! dir.isDirectory())
                continue;
            for (const auto* name : { "dsp.cpp", "manifest.json", "ui.html" })
            {
                const auto file = dir.getChildFile (name);
                if (file.existsAsFile() && ! file.isSymbolicLink() && file.getSize() <= maxBackedUpBytes)
                    out.addIfNotAlreadyThere (file.getRelativePathFrom (folder));
            }
        }
        return out;
    }

    /** The manifest's controls by id (the first of an id), sharing the manifest's objects. */
    std::map<juce::String, juce::var> paramsById (const juce::var& manifest)
    {
        // emplace does not overwrite, so a repeated id keeps its first control. Changing a mapped
        // object changes the manifest it came from, which reapplyFineTune relies on.
        std::map<juce::String, juce::var> out;
        if (const auto* params = manifest.getProperty ("params", {}).getArray())
            for (const auto& p : *params)
                if (p.hasProperty ("id"))
                    out.emplace (p["id"].toString(), p);
        return out;
    }

    juce::var found (const std::map<juce::String, juce::var>& map, const juce::String& id)
    {
        const auto it = map.find (id);
        return it != map.end() ? it->second : juce::var();
    }

    // Starts at 0, so an empty log or one without usable numbers makes the next entry number 1.
    int largestSeq (const juce::Array<juce::var>& log)
    {
        int n = 0;
        for (const auto& e : log)
        {
            const auto v = e.getProperty ("seq", {});
            const double d = v.isInt() || v.isInt64() || v.isDouble() ? (double) v : 0.0;
            if (std::isfinite (d) && std::abs (d) <= 2000000000.0)
                n = juce::jmax (n, (int) d);
        }
        return n;
    }
}

// Compares the JSON text, so the order of properties counts: {"a":1,"b":2} and {"b":2,"a":1} are
// unequal. Two missing values are equal.
bool jsonEqual (const juce::var& a, const juce::var& b)
{
    return juce::JSON::toString (a, true, 15) == juce::JSON::toString (b, true, 15);
}

// Copying a var shares its object or array. The detour through JSON text gives an independent one,
// while plain values need no detour.
juce::var deepCopy (const juce::var& value)
{
    if (value.getDynamicObject() != nullptr || value.isArray())
        return juce::JSON::parse (juce::JSON::toString (value, true, 15));
    return value;
}

// The hasProperty test matters for an empty id: a control without any id would otherwise match it.
juce::var paramById (const juce::var& manifest, const juce::String& id)
{
    if (const auto* params = manifest.getProperty ("params", {}).getArray())
        for (const auto& p : *params)
            if (p.getProperty ("id", {}).toString() == id && p.hasProperty ("id"))
                return p;
    return {};
}

// A three-way merge in which an edit of mine beats theirs, and untouched values follow theirs.
// With base {a:1,b:2}, mine {a:5,b:2} and theirs {a:1,b:9,c:3}, the result is {a:5,b:9,c:3}.
// Objects are merged property by property, while an edited array or plain value replaces theirs
// whole.
juce::var mergeEdits (const juce::var& base, const juce::var& mine, const juce::var& theirs)
{
    if (jsonEqual (mine, base))
        return deepCopy (theirs);
    if (isObject (mine) && (isObject (theirs) || theirs.isVoid()))
    {
        auto* out = new juce::DynamicObject();
        if (auto* t = theirs.getDynamicObject())
            for (const auto& p : t->getProperties())
                out->setProperty (p.name, deepCopy (p.value));
        // Without a base object, each property of mine is compared with void and so counts as an
        // edit.
        const bool withBase = isObject (base);
        for (const auto& p : mine.getDynamicObject()->getProperties())
        {
            const auto merged = mergeEdits (withBase ? base[p.name] : juce::var(), p.value, theirs.isVoid() ? juce::var() : theirs[p.name]);
            // Void means that mine left the property alone and theirs dropped it, so it stays
            // dropped.
            if (merged.isVoid())
                out->removeProperty (p.name);
            else
                out->setProperty (p.name, merged);
        }
        // A property in the base but not in mine was deleted by the person. It goes even if theirs
        // changed it.
        if (withBase)
            for (const auto& p : base.getDynamicObject()->getProperties())
                if (! mine.hasProperty (p.name))
                    out->removeProperty (p.name);
        return juce::var (out);
    }
    return deepCopy (mine);
}

juce::var reapplyFineTune (const juce::var& base, const juce::var& mine, const juce::var& newer, juce::StringArray& notApplied)
{
    // Without two usable manifests there is nothing to merge, and the newer one is answered
    // unchanged.
    if (! isObject (newer) || ! isObject (mine))
        return deepCopy (newer);
    // All changes go into this copy. The caller compares the result with newer to see whether
    // anything was put back at all.
    auto merged = deepCopy (newer);
    auto* m = merged.getDynamicObject();
    const bool withBase = isObject (base);

    // The base is checked as well, so that a key the person removed is noticed: mine is then void,
    // the merge gives void, and the key is removed here too.
    for (const auto* key : { "uiedit", "layout" })
        if (mine.hasProperty (key) || (withBase && base.hasProperty (key)))
        {
            const auto v = mergeEdits (withBase ? base[key] : juce::var(), mine[key], newer[key]);
            if (v.isVoid())
                m->removeProperty (key);
            else
                m->setProperty (key, v);
        }

    // Needs the base, since without it a differing name could just as well be the newer version's
    // own change.
    if (withBase)
        if (const auto name = mine["name"]; name.isString() && name.toString().isNotEmpty() && name.toString() != base["name"].toString())
            m->setProperty ("name", name);

    const auto baseParams = withBase ? paramsById (base) : std::map<juce::String, juce::var>();
    // Shares objects with merged, so the names and labels set through target below land directly
    // in the result.
    const auto mergedParams = paramsById (merged);
    const auto mineParams = paramsById (mine);
    if (const auto* params = mine["params"].getArray())
        for (const auto& p : *params)
        {
            const auto id = p.getProperty ("id", {}).toString();
            if (id.isEmpty())
                continue;
            const auto b = found (baseParams, id);
            // With a base, a name counts as edited only if the control was in it and the name
            // differs. Without one, each control's name is treated as edited, and empty names are
            // filtered out further down.
            const bool nameEdited = withBase ? isObject (b) && p["name"].toString() != b["name"].toString() : true;
            const bool labelsEdited = withBase ? isObject (b) && ! jsonEqual (p["labels"], b["labels"]) : p["labels"].isArray();
            const auto name = nameFor (p, id);
            auto n = found (mergedParams, id);
            if (auto* target = n.getDynamicObject(); target != nullptr && ! n.isArray())
            {
                if (nameEdited && p["name"].toString() != n["name"].toString() && (withBase || p["name"].toString().isNotEmpty()))
                    target->setProperty ("name", p["name"]);
                if (labelsEdited && p["labels"].isArray())
                {
                    // Choice names fit only the same number of choices. Three names for a control
                    // that now has four are reported instead of applied, or skipped without a note
                    // when there is no base to show they were edited.
                    if (n["labels"].isArray() && n["labels"].size() == p["labels"].size())
                        target->setProperty ("labels", deepCopy (p["labels"]));
                    else if (withBase)
                        notApplied.add ("your choice names for " + name + ": its choices changed");
                }
            }
            else if (withBase && (nameEdited || labelsEdited))
            {
                notApplied.add ("your name for " + name + ": that control is gone");
            }
        }

    if (auto* knobs = merged["layout"]["knobs"].getDynamicObject(); knobs != nullptr && ! merged["layout"]["knobs"].isArray())
    {
        // The keys are collected first because removing a property while walking the same set
        // would disturb the loop.
        juce::StringArray gone;
        for (const auto& p : knobs->getProperties())
            if (found (mergedParams, p.name.toString()).isVoid())
                gone.add (p.name.toString());
        for (const auto& key : gone)
        {
            knobs->removeProperty (key);
            const auto mineValue = mine["layout"]["knobs"][juce::Identifier (key)];
            const auto baseValue = withBase ? base["layout"]["knobs"][juce::Identifier (key)] : juce::var();
            // Reported only when the position was the person's own. One that equals the base is
            // dropped without a note.
            if (! mineValue.isVoid() && ! jsonEqual (mineValue, baseValue))
                notApplied.add ("where you put " + nameFor (found (mineParams, key), key) + ": that control is gone");
        }
    }
    return merged;
}

juce::StringArray backupProjectFiles (const juce::File& folder)
{
    const auto backup = folder.getChildFile (".backup");
    // An earlier backup is cleared first, so files of a former rebase cannot mix with this one.
    // For a link, the link itself is deleted and not what it points to.
    if (backup.isSymbolicLink() || backup.existsAsFile())
        (void) backup.deleteFile();
    else if (backup.isDirectory())
        (void) backup.deleteRecursively (false);
    if (! FileUtil::createPrivateFolder (backup))
        return {};
    juce::StringArray copied;
    for (const auto& path : backupCandidates (folder))
    {
        const auto target = backup.getChildFile (path);
        // A relative path that climbs out of the project would also climb out of the backup
        // folder, and is skipped.
        if (! target.isAChildOf (backup) || ! target.getParentDirectory().createDirectory())
            continue;
        if (folder.getChildFile (path).copyFileTo (target))
            copied.add (path);
    }
    // Lists only what was really copied, so a restore does not look for files that never reached
    // the backup.
    return copied;
}

void restoreProjectFiles (const juce::File& folder, const juce::StringArray& copied, const juce::StringArray& filter)
{
    const auto backup = folder.getChildFile (".backup");
    if (! backup.isDirectory() || backup.isSymbolicLink())
        return;
    for (const auto& path : copied)
    {
        // An empty filter means all files. Otherwise the bare name is compared, so "manifest.json"
        // covers the project's own and the one in the plugin folder.
        if (! filter.isEmpty() && ! filter.contains (juce::File::createFileWithoutCheckingPath (path).getFileName()))
            continue;
        const auto copy = backup.getChildFile (path);
        const auto target = folder.getChildFile (path);
        if (! copy.existsAsFile() || copy.isSymbolicLink() || ! target.isAChildOf (folder) || target.isSymbolicLink())
            continue;
        juce::MemoryBlock bytes;
        if (copy.loadFileAsData (bytes))
            (void) FileUtil::writeFileReplacing (target, bytes.getData(), bytes.getSize());
    }
}

//==================================================================================================
void DraftSyncer::rebaseOnNewer (const juce::String& id, const juce::File& folder, int number, Reply reply)
{
    // The person's manifest, the base and the source files must all be taken before the pull,
    // which replaces the project's content. If manifest.json cannot be read, the newest built
    // manifest stands in for it.
    auto mine = OutsideJson::parse (folder.getChildFile ("manifest.json").loadFileAsString());
    if (! isObject (mine))
        mine = newestBuiltManifest (folder);
    const auto base = OutsideJson::parse (folder.getChildFile (".orvek-base.json").loadFileAsString());
    const auto title = Sessions::readMeta (folder).getProperty ("title", {}).toString();
    const auto copies = backupProjectFiles (folder);

    juce::var pulled;
    // leaveLog is set because this method writes its own entries at the end. No conflict check is
    // asked for, so local edits do not stop the pull. The reply arrives before the call returns,
    // which the reference to pulled depends on.
    pullWorkingCopy (number, title, folder, { .link = true, .leaveLog = true }, [&pulled] (juce::var v) { pulled = v; });
    if (! (bool) pulled.getProperty ("ok", false))
    {
        restoreProjectFiles (folder, copies, {});
        return reply (isObject (pulled) ? pulled : replyJson (false, "could not get the newer version"));
    }

    std::shared_ptr<const Package> package;
    const auto newer = newestBuiltManifest (folder, &package);
    juce::String error;
    bool verified = false;
    juce::StringArray notApplied;
    const bool mineIsObject = isObject (mine);
    if (package != nullptr && mineIsObject)
    {
        const auto merged = reapplyFineTune (base, mine, newer, notApplied);
        // If nothing differs, no package is written and the log just says that the newer version
        // is here.
        if (! jsonEqual (merged, newer))
        {
            FileLock work;
            // The pull has released its locks by now, so the work lock is taken again for writing
            // the package and manifest.
            if (! FileLock::acquire (work, Sessions::lockFile (folder, "work"), 3000))
                error = "a build is running in this project";
            else
            {
                // The writer gets its own copy, so merged stays as it is for the comparisons
                // further down.
                const auto bytes = PackageWriter::writePackage (*package, deepCopy (merged), false, error);
                if (error.isEmpty())
                {
                    const auto edited = folder.getChildFile ("edited.orvek");
                    // Written beside the target and then swapped in, so a failed write does not
                    // leave a half-written edited.orvek. The ".tmp" ending keeps it out of the
                    // "*.orvek" searches.
                    const auto temporary = folder.getChildFile (".edited.orvek.tmp");
                    if (! temporary.replaceWithData (bytes.getData(), bytes.getSize()) || ! FileUtil::replaceFile (temporary, edited))
                    {
                        temporary.deleteFile();
                        error = "could not write to the project folder";
                    }
                    else
                    {
                        // The edited package must count as the newest build even if another file's
                        // time lies ahead of the clock. With now at 10000 and another package at
                        // 12000, it gets 13000.
                        auto at = juce::Time::getCurrentTime().toMilliseconds();
                        for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*.orvek", juce::File::findFiles, juce::File::FollowSymlinks::no))
                            if (entry.getFile() != edited)
                                at = juce::jmax (at, entry.getModificationTime().toMilliseconds() + 1000);
                        (void) edited.setLastModificationTime (juce::Time (at));
                        const auto plugin = DraftAssets::pluginFolder (folder);
                        const auto manifestFolder = plugin != juce::File() ? plugin : folder;
                        // Line ends are first reduced to "\n" and then turned into "\r\n", so that
                        // an existing "\r\n" does not become "\r\r\n".
                        const auto text = juce::JSON::toString (DraftAssets::reconcileManifest (manifestFolder, merged)).replace ("\r\n", "\n").replace ("\n", "\r\n");
                        (void) FileUtil::writeFileReplacing (manifestFolder.getChildFile ("manifest.json"), text.toRawUTF8(), text.getNumBytesAsUTF8());
                        const auto sha = Crypto::sha256Hex (bytes.getData(), bytes.getSize()).toLowerCase();
                        (void) recordBuilt (sha, id);
                        (void) editMeta (folder, [&sha] (juce::DynamicObject& m) { m.setProperty ("syncRebased", sha); return true; });

                        // Both results are read back from disk and compared on the four keys that
                        // can carry fine-tune edits. Only if manifest and newest build both match
                        // merged does the log say the edits are on top.
                        const auto written = OutsideJson::parse (manifestFolder.getChildFile ("manifest.json").loadFileAsString());
                        const auto built = newestBuiltManifest (folder);
                        verified = isObject (written) && isObject (built);
                        for (const auto* key : { "uiedit", "layout", "name", "params" })
                            verified = verified && jsonEqual (merged[key], written[key]) && jsonEqual (merged[key], built[key]);
                        if (! verified)
                            error = "they did not reach the project folder";
                    }
                }
            }
        }
    }
    else if (mineIsObject)
    {
        error = "the newer version has no plugin to put them on";
    }
    // Puts back just the person's manifest. The pulled dsp.cpp and ui.html stay, as the newer
    // version itself did arrive.
    if (error.isNotEmpty() && mineIsObject)
        restoreProjectFiles (folder, copies, { "manifest.json" });

    (void) editMeta (folder, [&] (juce::DynamicObject& m) {
        juce::Array<juce::var> log;
        if (const auto* old = m.getProperty ("log").getArray())
            log = *old;
        // Numbering goes on from the highest seq: after 7, the outcome becomes 8 and the first
        // "not put back" note 9.
        int seq = largestSeq (log);
        const auto add = [&] (const juce::String& text) {
            auto* e = new juce::DynamicObject();
            e->setProperty ("type", "tool");
            e->setProperty ("text", text);
            e->setProperty ("seq", ++seq);
            log.add (juce::var (e));
        };
        add (error.isNotEmpty() ? "The newer version is here. Your fine-tune edits could not be put back: " + error
             : verified         ? juce::String ("The newer version is here, with your fine-tune edits on top.")
                                : juce::String ("The newer version is here."));
        for (const auto& item : notApplied)
            add ("not put back: " + item);
        m.setProperty ("log", log);
        // Raised together with the log, as the pull does when it changes one. The pull left both
        // alone because of leaveLog.
        m.setProperty ("logEpoch", draftInt (m.getProperty ("logEpoch")) + 1);
        return true;
    });
    metaCache.erase (id);
    addConnectorLoad (id);

    // The answer is ok even when error has text, because the newer version is in place and only
    // the edits are missing. A failed pull was answered earlier.
    auto answer = replyJson (true, error);
    juce::Array<juce::var> list;
    for (const auto& item : notApplied)
        list.add (item);
    answer.getDynamicObject()->setProperty ("notApplied", list);
    answer.getDynamicObject()->setProperty ("rebased", true);
    reply (answer);
}
