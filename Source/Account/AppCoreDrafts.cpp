// A session's link to the account: its server plug-in made once under a kept idempotency key, a
// working copy for an edit of a published plug-in, and deleting a session here with what that means
// on the account (a working copy or an unpublished draft goes, a published plug-in stays); the
// account's working copies handed to the draft syncer after each sync answer.
#include "Account/AppCore.h"
#include "Account/AccountSyncState.h"
#include "Drafts/AiBuild.h"
#include "Drafts/DraftSyncer.h"
#include "Drafts/Sessions.h"
#include "Foundation/Identifiers.h"
#include "Foundation/OutsideJson.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"
#include "Packages/JsonValues.h"
#include "Platform/Trash.h"

namespace
{
// Both account POSTs and both kinds of DELETE here share this timeout; the limits below are in
// bytes and differ for create and delete answers.
constexpr int draftTimeoutMs = 8000;
constexpr juce::int64 draftReplyLimit = 262144, deleteReplyLimit = 65536;

// No HTTP answer, an empty body or one over the limit all give a void var. Callers index the
// result directly, so those cases read as missing fields and need no checks of their own.
juce::var parsedBody (const Net::Result& r, juce::int64 limit)
{
    if (r.status < 1 || r.body.isEmpty() || (juce::int64) r.body.getSize() > limit)
        return {};
    return OutsideJson::parse (r.body);
}


juce::MemoryBlock bodyOf (const juce::var& value)
{
    // The one-line JSON form is used, and the byte count leaves out the terminating zero, so the
    // body ends at the last character of the text.
    const auto text = juce::JSON::toString (value, true);
    return { text.toRawUTF8(), text.getNumBytesAsUTF8() };
}

bool signedIn() { return Account::readAuth().token.isNotEmpty(); }

/** The reply of "sessionDelete" as it is so far. */
struct DeleteReply
{
    // One instance is shared between deleteSession and its network callbacks, which fill it in
    // step by step; the defaults describe a deletion that has not happened.
    bool ok = false, removed = false, kept = false;
    juce::String error, deleted, accountError;

    // Takes a snapshot, so it must be called after the last field is set. A refusal carries only
    // ok and error, while removedFromAccount and deleted appear only once ok is true.
    juce::var toVar() const
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("ok", ok);
        if (error.isNotEmpty())
            o->setProperty ("error", error);
        if (ok)
        {
            o->setProperty ("removedFromAccount", removed);
            o->setProperty ("deleted", deleted);
        }
        if (kept)
            o->setProperty ("kept", true);
        if (accountError.isNotEmpty())
            o->setProperty ("accountError", accountError);
        return juce::var (o);
    }
};
}

bool isClientKey (const juce::String& text)
{
    // Neither spaces nor line breaks pass, which matters because createServerDraft puts the key
    // straight into a request header line. The 32 hex digits of a juce::Uuid pass; an empty key
    // fails on length.
    return text.length() >= 8 && text.length() <= 64
           && text.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-");
}

juce::String shaFromVar (const juce::var& value)
{
    // A value that is not a string is refused rather than converted to text, so the result is
    // either a full SHA-256 hex string or empty.
    return value.isString() && isSha256Hex (value.toString()) ? value.toString() : juce::String();
}

//==================================================================================================
// The server plug-in and the working copy

void AppCore::createServerDraft (const juce::String& sessionId, const juce::String& title, std::function<void (int, const juce::var&)> done)
{
    const auto folder = Sessions::folderOf (sessionId);
    // Status 0 tells the caller that no usable server answer exists; it is used for each local
    // refusal below as well.
    if (! signedIn() || ! Sessions::isSessionFolder (folder))
        return done (0, {});
    const auto meta = Sessions::readMeta (folder);
    const auto plugin = idFromVar (meta["plugin"]);
    const auto entry = state.plugin (plugin);
    // Any one sign is enough: the session's own state, a site id above 0, or the stage in the
    // account state. The last one catches a plug-in whose publication the session's metadata does
    // not show yet.
    const bool editsPublished = meta["state"].toString() == "published" || intFromVar (meta["sitePluginId"], 0) > 0
                                || (plugin.isNotEmpty() && entry["stage"].toString() == "published");
    const auto kind = meta["kind"].toString().isEmpty() ? juce::String ("new") : meta["kind"].toString();
    // A session already linked to a plug-in may go on only if it still holds a valid draft key,
    // because then the POST repeats the earlier request under the same key. Linked without such a
    // key, it gets no new plug-in.
    if (kind != "new" || editsPublished || (plugin.isNotEmpty() && ! isClientKey (meta["draftKey"].toString())))
        return done (0, {});
    // An earlier refusal was stored in the metadata, so it is answered here in the server's form
    // without another request.
    if (JsonValues::isTrue (meta["copyRefused"]) && plugin.isEmpty())
        return done (403, OutsideJson::objectOf ({ { "error", "This plugin does not allow copies." }, { "code", "no_copy" } }));

    juce::String key;
    (void) Sessions::editMeta (folder, [&key] (juce::DynamicObject& m) {
        // The key is stored before anything is sent. If the reply is lost, the next call finds the
        // same key here and repeats the request under it instead of starting a second one.
        key = m.getProperty ("draftKey").toString();
        if (isClientKey (key))
            return false;
        key = juce::Uuid().toString().toLowerCase();
        m.setProperty ("draftKey", key);
        return true;
    });
    // Reading the metadata back proves that the key was kept. Sending with an unsaved key would
    // let a later retry use a different one and create a second plug-in.
    if (key.isEmpty() || Sessions::readMeta (folder)["draftKey"].toString() != key)
        return done (0, {});

    auto* body = new juce::DynamicObject();
    body->setProperty ("title", title);
    if (const auto from = idFromVar (meta["copyOf"]["plugin"]); from.isNotEmpty())
        body->setProperty ("forked_from", from);
    // The reply can arrive after this object is gone. The callback then returns at once and done
    // is not called.
    std::weak_ptr<AppCore> weak = weak_from_this();
    request ("POST", marketplaceBase() + "/api/plugins", bodyOf (juce::var (body)), "application/json",
             "Idempotency-Key: " + key + "\r\n", draftTimeoutMs, draftReplyLimit,
             [weak, folder, done = std::move (done)] (const Net::Result& r) {
                 const auto core = weak.lock();
                 if (core == nullptr)
                     return;
                 const auto answer = parsedBody (r, draftReplyLimit);
                 // done normally gets the HTTP status, but a 201 whose content cannot be used is
                 // turned into 0 below.
                 int status = r.status;
                 if (r.status == 201)
                 {
                     const auto publicId = idFromVar (answer["plugin"]["publicId"]);
                     const auto copy = answer["workingCopy"];
                     const auto number = intFromVar (copy["number"], 0);
                     const auto id = copy["id"].toString().substring (0, 80);
                     bool conflict = false;
                     if (publicId.isNotEmpty() && number > 0)
                         (void) Sessions::editMeta (folder, [&] (juce::DynamicObject& m) {
                             // The session may have been linked while the request was under way.
                             // If it now names plug-in A and the answer names B, the link to A
                             // stays, nothing is written and done gets status 0.
                             const auto named = idFromVar (m.getProperty ("plugin"));
                             if (named.isNotEmpty() && named != publicId)
                                 return (conflict = true, false);
                             m.setProperty ("plugin", publicId);
                             m.setProperty ("serverDraft", number);
                             if (id.isNotEmpty())
                                 m.setProperty ("wcId", id);
                             return true;
                         });
                     // Stored in the state at once, so code that looks through the working copies
                     // finds this one without waiting for the next sync.
                     if (! conflict && id.isNotEmpty() && publicId.isNotEmpty() && number > 0)
                         core->state.workingCopies[id] = sanitiseJson (copy, 0);
                     if (publicId.isEmpty() || number <= 0 || conflict)
                         status = 0;
                 }
                 else if (r.status == 403 && answer["code"].toString() == "no_copy")
                 {
                     (void) Sessions::editMeta (folder, [] (juce::DynamicObject& m) {
                         // Remembers the refusal for the check near the top of this method; a
                         // second refusal leaves the metadata as it is.
                         if (JsonValues::isTrue (m.getProperty ("copyRefused")))
                             return false;
                         m.setProperty ("copyRefused", true);
                         return true;
                     });
                 }
                 // Runs after failures too, since a lost reply can hide a plug-in that the server
                 // did create and a sync can then bring it in.
                 ++core->changeCount;
                 core->requestSync (0);
                 done (status, answer);
             });
}

void AppCore::createWorkingCopy (const juce::String& sessionId)
{
    const auto folder = Sessions::folderOf (sessionId);
    if (! Sessions::isSessionFolder (folder) || state.mode != "sync")
        return;
    const auto meta = Sessions::readMeta (folder);
    const auto plugin = idFromVar (meta["plugin"]);
    // A session without a stored state counts as open.
    const auto stateText = meta["state"].toString().isEmpty() ? juce::String ("open") : meta["state"].toString();
    // Only an open edit session of a published plug-in gets a working copy, and only while it has
    // no draft number. A number above 0 means one was already recorded, so repeated calls stop
    // here.
    if (meta["kind"].toString() != "edit" || intFromVar (meta["serverDraft"], 0) > 0 || stateText != "open"
        || plugin.isEmpty() || state.plugin (plugin)["stage"].toString() != "published")
        return;
    std::weak_ptr<AppCore> weak = weak_from_this();
    request ("POST", marketplaceBase() + "/api/plugins/" + plugin + "/working-copies", bodyOf (juce::var (new juce::DynamicObject())),
             "application/json", {}, draftTimeoutMs, draftReplyLimit, [weak, folder, sessionId] (const Net::Result& r) {
                 const auto core = weak.lock();
                 // Both 200 and 201 are accepted, and both must carry a workingCopy with a
                 // positive number and an id.
                 if (core == nullptr || (r.status != 200 && r.status != 201))
                     return;
                 const auto copy = parsedBody (r, draftReplyLimit)["workingCopy"];
                 const auto number = intFromVar (copy["number"], 0);
                 const auto id = copy["id"].toString().substring (0, 80);
                 if (number <= 0 || id.isEmpty())
                     return;
                 (void) Sessions::editMeta (folder, [&] (juce::DynamicObject& m) {
                     // If another answer recorded a number while this request was out, the first
                     // one stays in the metadata.
                     if (intFromVar (m.getProperty ("serverDraft"), 0) > 0)
                         return false;
                     m.setProperty ("serverDraft", number);
                     m.setProperty ("wc", id);
                     return true;
                 });
                 core->state.workingCopies[id] = sanitiseJson (copy, 0);
                 ++core->changeCount;
                 // Queued after the metadata edit, so the working copy's number and id are written
                 // before the syncer is told about the session.
                 core->draftSyncer().queueNoteChange (sessionId);
                 core->requestSync (0);
             });
}

//==================================================================================================
// Deleting a session

void AppCore::deleteSession (const juce::String& sessionId, bool localOnly, std::function<void (const juce::var&)> reply)
{
    // Held by shared pointer because the network callbacks complete it after this function has
    // returned.
    auto answer = std::make_shared<DeleteReply>();
    const auto folder = Sessions::folderOf (sessionId);
    if (! Sessions::isSessionFolder (folder))
    {
        answer->error = "no such session";
        return reply (answer->toVar());
    }
    const auto build = builds.find (sessionId);
    // Checked before anything is touched, so a refused deletion leaves the session whole, whether
    // the build runs in this process or elsewhere.
    if ((build != builds.end() && build->second != nullptr && build->second->isBuilding()) || Sessions::isBusyElsewhere (folder))
    {
        answer->error = "It is still building. Stop it first.";
        return reply (answer->toVar());
    }

    // Everything the account side needs is read now, because the metadata goes away with the
    // folder. pluginIdOfSession may also still write to it.
    const auto meta = Sessions::readMeta (folder);
    const auto serverDraft = intFromVar (meta["serverDraft"], 0);
    const auto plugin = pluginIdOfSession (folder);
    const auto wc = meta["wc"].toString().substring (0, 80);
    const bool isEdit = meta["kind"].toString() == "edit";
    const bool account = signedIn();
    // Decides whether the account holds something unpublished to remove. A new session with a
    // plug-in id qualifies even with draft number 0, while an edit session needs a number of at
    // least 1. localOnly, signed out, gone or published all rule it out.
    const bool removeDraft = ! localOnly && ! JsonValues::isTrue (meta["syncGone"]) && ! JsonValues::isTrue (meta["syncPublished"])
                             && meta["state"].toString() != "published" && account
                             && (serverDraft >= 1 || (! isEdit && plugin.isNotEmpty()));

    if (builds.erase (sessionId) > 0)
        ++changeCount;
    // Both calls take the session folder, so they come before it is moved away.
    Sessions::unlinkPackage (folder);
    (void) Sessions::deleteRecord (folder);
    // Permanent deletion is only the fallback when the folder cannot go to the trash.
    if (! Platform::moveToTrash (folder))
        (void) folder.deleteRecursively();
    ++changeCount;
    // ok speaks for the local part only. If the account side fails later, ok stays true and
    // accountError carries the reason.
    answer->ok = true;

    std::weak_ptr<AppCore> weak = weak_from_this();
    const auto base = marketplaceBase();
    // A DELETE whose answer decides what the page hears: the account side counts as done on 2xx or 404.
    const auto deleteThen = [this, weak, answer, reply] (const juce::String& address, const juce::String& deleted) {
        // Set in advance and taken back in the callback on failure; deleted keeps naming what the
        // request was aimed at.
        answer->removed = true;
        answer->deleted = deleted;
        request ("DELETE", address, {}, {}, {}, draftTimeoutMs, deleteReplyLimit, [weak, answer, reply] (const Net::Result& r) {
            if ((r.status < 200 || r.status > 299) && r.status != 404)
            {
                answer->removed = false;
                answer->accountError = r.status > 0 ? "The server answered " + juce::String (r.status) + ": the changes stay on your account"
                                                    : juce::String ("Could not connect: the changes stay on your account. Try again when you are online.");
            }
            // Only the sync depends on the object still being alive; the reply goes out either
            // way.
            if (const auto core = weak.lock())
                core->requestSync (0);
            reply (answer->toVar());
        });
    };

    const auto entry = state.plugin (plugin);
    // The stage in the account state is relied on only when syncing is on and the state is not
    // stale.
    const bool inStep = state.mode == "sync" && ! state.stale;
    // Tested before removeDraft, so a session marked as published, for which removeDraft is false,
    // still gets its working copy removed or hears that the plug-in was kept.
    if (! localOnly && plugin.isNotEmpty() && account && inStep && entry["origin"].toString() == "mine" && entry["stage"].toString() == "published")
    {
        auto copy = wc;
        // Without an id in the metadata, the state is searched for a copy of this plug-in that is
        // active or has no state. If several match, the last one visited is used.
        if (copy.isEmpty())
            for (const auto& [id, c] : state.workingCopies)
                if (idFromVar (c["plugin"]) == plugin && (c["state"].toString().isEmpty() || c["state"].toString() == "active"))
                    copy = id;
        // There is no working copy to remove, so no request is sent and the published plug-in is
        // reported as kept.
        if (copy.isEmpty())
        {
            answer->deleted = "kept";
            answer->kept = true;
            return reply (answer->toVar());
        }
        return deleteThen (base + "/api/working-copies/" + copy, "working copy");
    }
    if (! removeDraft)
        return reply (answer->toVar());
    // Reached when the plug-in could not be confirmed as the user's own published one. An edit
    // never deletes the plug-in itself, only a working copy whose id is known.
    if (isEdit)
    {
        if (wc.isNotEmpty())
            return deleteThen (base + "/api/working-copies/" + wc, "working copy");
        return reply (answer->toVar());
    }
    // With no plug-in id, removeDraft can only be true because the draft number is at least 1, so
    // that number is enough for the address.
    if (plugin.isEmpty())
        return deleteThen (base + "/api/drafts/" + juce::String (serverDraft), "for good");

    // A placeholder: both paths in step that send a reply overwrite it first.
    answer->deleted = "pending";
    auto step = [weak, answer, reply, plugin, base] {
        const auto core = weak.lock();
        if (core == nullptr)
            return;
        // Looked up again because step may run after a sync, and the plug-in may have turned out
        // to be published since the first look.
        const auto e = core->state.plugin (plugin);
        if (core->state.mode == "sync" && ! core->state.stale && e["stage"].toString() == "published")
        {
            answer->deleted = "kept";
            answer->kept = true;
            return reply (answer->toVar());
        }
        // The query limits the deletion to drafts. If the plug-in was published without the local
        // state knowing, the server answers 409 with not_draft and it is reported as kept.
        core->request ("DELETE", base + "/api/plugins/" + plugin + "?only=draft", {}, {}, {}, draftTimeoutMs, deleteReplyLimit,
                       [weak, answer, reply] (const Net::Result& r) {
                           const auto body = parsedBody (r, deleteReplyLimit);
                           // Cleared first, so a 404 ends with an empty deleted, removed still
                           // false and no error.
                           answer->deleted = {};
                           if (r.status == 200)
                               answer->deleted = "for good", answer->removed = true;
                           else if (r.status == 409 && body["code"].toString() == "not_draft")
                               answer->deleted = "kept", answer->kept = true;
                           else if (r.status != 404)
                               answer->accountError = r.status > 0 ? "The server answered " + juce::String (r.status) + ": the plugin stays on your account"
                                                                   : juce::String ("Could not connect. The plugin stays on your account.");
                           if (const auto c = weak.lock())
                               c->requestSync (0);
                           reply (answer->toVar());
                       });
    };
    // With a current state that knows the plug-in, the deletion goes ahead at once. Otherwise the
    // sync cursor is dropped and step is handed to whenSynced; if the state is still not current
    // by then, step leaves the decision to the server.
    if (inStep && JsonValues::isObject (entry))
        return step();
    state.cursor = {};
    whenSynced (std::move (step), 15000);
}

//==================================================================================================
// Sessions and plug-ins

juce::String AppCore::pluginIdOfSession (const juce::File& folder)
{
    const auto meta = Sessions::readMeta (folder);
    if (const auto plugin = idFromVar (meta["plugin"]); plugin.isNotEmpty())
        return plugin;
    // Falls back on the draft number: with serverDraft 12, the plug-in of working copy 12 is
    // taken. It is then saved in the metadata, so later calls no longer depend on the account
    // state.
    const auto plugin = idFromVar (state.workingCopyByNumber (intFromVar (meta["serverDraft"], 0))["plugin"]);
    if (plugin.isNotEmpty())
        (void) Sessions::editMeta (folder, [&plugin] (juce::DynamicObject& m) {
            if (m.getProperty ("plugin").toString() == plugin)
                return false;
            m.setProperty ("plugin", plugin);
            return true;
        });
    return plugin;
}

juce::File AppCore::latestSessionOfPlugin (const juce::String& plugin) const
{
    if (idFromVar (plugin).isEmpty())
        return {};
    juce::File best;
    // Starts below zero so that a session without a numeric updated value, which scores 0, can
    // still be chosen.
    double bestScore = -1.0;
    for (const auto& [folder, meta] : Sessions::listAll())
    {
        if (meta["plugin"].toString() != plugin)
            continue;
        const auto stateText = meta["state"].toString();
        // The bonus puts open sessions first: open with updated 1000 scores 1e15 + 1000 and beats
        // a closed one with 2000. A double still holds whole numbers exactly at that size, so the
        // time goes on deciding between open ones.
        const double score = (JsonValues::isNumber (meta["updated"]) ? (double) meta["updated"] : 0.0)
                             + (stateText.isEmpty() || stateText == "open" ? 1e15 : 0.0);
        // On a tie the session listed first stays.
        if (score > bestScore)
            best = folder, bestScore = score;
    }
    return best;
}

//==================================================================================================
// The account's working copies for the draft syncer

void AppCore::handWorkingCopiesToSyncer()
{
    juce::Array<juce::var> drafts, published;
    for (const auto& [key, copy] : state.workingCopies)
    {
        const auto stateText = copy.getProperty ("state", {});
        // Published copies go in a short list with just number and plug-in, active ones or those
        // without a state go in full, and other states are left out.
        if (stateText.toString() == "published")
        {
            // Published copies past the first 400 are dropped without notice; drafts have no such
            // cap.
            if (published.size() < 400)
            {
                auto* o = new juce::DynamicObject();
                o->setProperty ("id", intFromVar (copy["number"], 0));
                o->setProperty ("plugin", copy["plugin"]);
                published.add (juce::var (o));
            }
            continue;
        }
        if (! stateText.isVoid() && stateText.toString() != "active")
            continue;
        const auto snapshot = copy["snapshot"];
        const bool hasSnapshot = JsonValues::isObject (snapshot);
        auto* o = new juce::DynamicObject();
        o->setProperty ("id", intFromVar (copy["number"], 0));
        o->setProperty ("publicId", copy["id"]);
        o->setProperty ("title", copy["title"]);
        o->setProperty ("rev", intFromVar (copy["rev"], 0));
        // Each pair gives the name to write and the snapshot field to read. Without a snapshot the
        // four properties are still set, with void values.
        for (const auto& [name, from] : { std::pair { "snapshotBytes", "bytes" }, { "snapshotAt", "at" }, { "device", "device" }, { "via", "via" } })
            o->setProperty (name, hasSnapshot ? snapshot[from] : juce::var());
        o->setProperty ("plugin", copy["plugin"]);
        // The type comes from the plug-in's entry, not from the copy. A sampler counts as an
        // instrument, other non-empty types become effect, and with no known type the property is
        // left out.
        const auto type = state.plugin (idFromVar (copy["plugin"])).getProperty ("type", {}).toString();
        if (type.isNotEmpty())
            o->setProperty ("type", type == "instrument" || type == "sampler" ? "instrument" : "effect");
        drafts.add (juce::var (o));
    }
    // Called even when both lists are empty, so the syncer also hears that no copies are left.
    draftSyncerHolder->queueApplyDrafts (drafts, published);
}
