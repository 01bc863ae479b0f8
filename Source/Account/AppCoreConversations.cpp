// The own AI's conversations kept with the account's plug-ins: a session log read as transcript
// entries, sent once as an import and then entry by entry as the log grows, one batch in flight, the
// progress kept in the session meta.
#include "Account/AppCore.h"
#include "Account/AppClock.h"
#include "Drafts/AiBuild.h"
#include "Drafts/Sessions.h"
#include "Foundation/Identifiers.h"
#include "Foundation/OutsideJson.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"
#include "Packages/JsonValues.h"
#include "Screens/UiBundles.h"
#include "Stores/StoreRecords.h"

#include <sodium.h>

namespace
{
// Uploads session logs to the account's plug-ins in small steps. uploadConversations decides
// whether a pass is due and copies its state into a ConversationScan; scanConversations reads the
// metas on a pool thread and prepares at most one batch; conversationScanned takes the results
// back on the message thread and sendConversation posts the batch. Progress is the client id of
// the last entry sent, stored as convLast, so an entry must get the same id each time its log is
// read. convUploading keeps a second pass from starting during either stage.
constexpr int batchSize = 50;
constexpr int maxText = 32000;
constexpr int conversationTimeoutMs = 20000;
constexpr juce::int64 conversationReplyLimit = 262144;
constexpr juce::int64 idlePassMs = 30000, completeGapMs = 2000, partGapMs = 300;
constexpr juce::int64 goneRetryMs = 600000, refusedRetryMs = 3600000, fullPauseMs = 3600000;
constexpr juce::int64 failedGapMs = 10000, busyGapMs = 60000;

juce::String hexOf (const unsigned char* bytes, size_t length)
{
    return juce::String::toHexString (bytes, (int) length, 0);
}

juce::String sha256Hex (const juce::String& text)
{
    unsigned char out[crypto_hash_sha256_BYTES];
    crypto_hash_sha256 (out, (const unsigned char*) text.toRawUTF8(), text.getNumBytesAsUTF8());
    return hexOf (out, sizeof (out));
}

// Decides whether a log entry's own cid can serve as its client id; one that is too short, too
// long or has other characters is replaced by a hashed id in transcriptEntryOf.
bool isClientId (const juce::String& text)
{
    return text.length() >= 8 && text.length() <= 100
           && text.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_:.-");
}

// Gives an empty string for anything but a string, so a number such as 5 in a log field is not
// turned into text.
juce::String textOf (const juce::var& v) { return v.isString() ? v.toString() : juce::String(); }

juce::String fileKind (const juce::String& kind)
{
    return kind == "picture" || kind == "sound" || kind == "font" ? kind : juce::String ("file");
}

// Describes at most 8 files of an entry. fileInfo is used whenever it is an array, even an empty
// one; only without it does the plain "files" name list serve, with kind "file" and 0 bytes.
juce::var filesOf (const juce::var& entry)
{
    juce::Array<juce::var> files;
    if (const auto* info = entry["fileInfo"].getArray())
    {
        for (const auto& item : *info)
        {
            if (files.size() >= 8)
                break;
            const auto name = textOf (item["name"]).substring (0, 80);
            if (name.trim().isEmpty())
                continue;
            // Kinds other than picture, sound and font become "file", and a negative size becomes
            // 0.
            files.add (OutsideJson::objectOf ({ { "name", name }, { "kind", fileKind (textOf (item["kind"])) },
                                                { "bytes", juce::jmax (0, intFromVar (item["bytes"], 0)) } }));
        }
    }
    else if (const auto* names = entry["files"].getArray())
    {
        for (const auto& item : *names)
        {
            if (files.size() >= 8)
                break;
            if (! item.isString() || item.toString().trim().isEmpty())
                continue;
            files.add (OutsideJson::objectOf ({ { "name", item.toString().substring (0, 80) }, { "kind", "file" }, { "bytes", 0 } }));
        }
    }
    return files;
}

// Describes a build that passed. The stage comes from the status object if there is one, otherwise
// from hasUi, and is left out when the entry has neither.
juce::var buildNote (const juce::var& entry, const juce::String& text)
{
    auto* note = new juce::DynamicObject();
    note->setProperty ("outcome", "passed");
    if (text.isNotEmpty())
        note->setProperty ("name", text.substring (0, 80));
    if (JsonValues::isNumber (entry["version"]))
        note->setProperty ("version", intFromVar (entry["version"], 0));
    if (const auto status = entry["status"]; JsonValues::isObject (status))
    {
        // Only "engine" is kept as such; any other or missing stage counts as "screen".
        note->setProperty ("stage", textOf (status["stage"]) == "engine" ? "engine" : "screen");
        if (const auto summary = textOf (status["summary"]).substring (0, 400); summary.trim().isNotEmpty())
            note->setProperty ("summary", summary);
        if (const auto look = textOf (status["look"]).substring (0, 160); look.trim().isNotEmpty())
            note->setProperty ("look", look);
        juce::Array<juce::var> changes;
        if (const auto* items = status["changes"].getArray())
            for (const auto& item : *items)
                if (item.isString() && changes.size() < 12)
                    changes.add (item.toString().substring (0, 160));
        if (! changes.isEmpty())
            note->setProperty ("changes", changes);
    }
    else if (entry.hasProperty ("hasUi"))
    {
        note->setProperty ("stage", JsonValues::isTrue (entry["hasUi"]) ? "screen" : "engine");
    }
    return juce::var (note);
}

// Builds one entry of the request. Fields without a value are left out instead of sent empty, and
// dup_key is set only for imports, as batchBody passes an empty key otherwise.
juce::var entryObject (const AppCore::TranscriptEntry& e, const juce::String& dupKey)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("client_id", e.clientId);
    o->setProperty ("who", e.who);
    o->setProperty ("kind", e.kind);
    o->setProperty ("text", e.text);
    if (e.who == "own-ai")
        o->setProperty ("program", e.program);
    if (e.saidAt > 0)
        o->setProperty ("said_at", e.saidAt);
    if (const auto* files = e.files.getArray(); files != nullptr && ! files->isEmpty())
        o->setProperty ("files", e.files);
    if (JsonValues::isObject (e.note))
        o->setProperty ("note", e.note);
    if (dupKey.isNotEmpty())
        o->setProperty ("dup_key", dupKey);
    return juce::var (o);
}
}

namespace
{
/** The transcript entry of one log entry under the program it was said with; false when it keeps none. */
bool transcriptEntryOf (const juce::var& entry, int index, const juce::String& program, const juce::String& sessionId,
                        const juce::String& rolloutId, AppCore::TranscriptEntry& e)
{
    // Drops whatever was said under another program, including the "orvek" that stands in when a
    // session has no provider.
    if (program != "claude" && program != "codex")
        return false;
    // These are the via values that takeFinishedBuilds and takeConnectorLoads give to
    // loadBuiltPackage.
    if (const auto via = textOf (entry["via"]); via == "orvek" || via == "connector")
        return false;
    const auto type = textOf (entry["type"]);
    e.index = index;
    const auto text = textOf (entry["text"]);
    if (type == "you")
    {
        e.who = "person", e.kind = "message", e.text = text;
        e.files = filesOf (entry);
    }
    else if (type == "text" || type == "tool")
    {
        e.who = "own-ai", e.kind = type == "text" ? "reply" : "step", e.text = text;
    }
    else if (type == "loaded")
    {
        e.who = "own-ai", e.kind = "build";
        // A package named "Echo" gives "Echo is ready".
        e.text = text.isNotEmpty() ? text + " is ready" : juce::String ("build passed");
        e.note = buildNote (entry, text);
    }
    else if (type == "agentbad")
    {
        e.who = "own-ai", e.kind = "build", e.text = "build failed";
        // At most the first three failures are listed, each on a line of its own.
        if (const auto* failed = entry["failed"].getArray())
            for (int i = 0; i < juce::jmin (3, failed->size()); ++i)
                e.text << "\n" << failed->getReference (i).toString();
        e.note = OutsideJson::objectOf ({ { "outcome", "failed" } });
    }
    else
    {
        return false;
    }
    // Cut first, then tested, so a text that is blank within the limit keeps no entry, and neither
    // does a message that has files but no words.
    e.text = e.text.substring (0, maxText);
    if (e.text.trim().isEmpty())
        return false;
    e.program = program == "claude" ? "Claude Code" : "Codex";
    if (const auto cid = textOf (entry["cid"]); isClientId (cid))
    {
        e.clientId = cid;
    }
    else
    {
        // The hash is taken over the uncut log text and the entry's seq, or its log position when
        // seq is below 1. The same entry thus gets the same id on each reading, which finding
        // convLast relies on; without a seq, that holds only while the entry keeps its position.
        // The id is "imp-" and 40 hex digits, 44 characters.
        const auto seq = intFromVar (entry["seq"], 0);
        const juce::String source = rolloutId + "|" + sessionId + "|" + juce::String (seq >= 1 ? seq : index) + "|" + text;
        e.clientId = "imp-" + sha256Hex (source).substring (0, 40);
    }
    // Log times are in milliseconds and said_at is in whole seconds: 1700000000500 gives
    // 1700000000. Values too small to be such a time leave saidAt untouched.
    if (const auto at = entry["at"]; JsonValues::isNumber (at) && (double) at > 100000000000.0)
        e.saidAt = (juce::int64) std::floor ((double) at / 1000.0);
    return true;
}

/** The client id of the log's last transcript entry, read from the end; empty when it has none. */
juce::String lastClientId (const juce::var& log, const juce::String& provider, const juce::String& sessionId, const juce::String& rolloutId)
{
    const auto* entries = log.getArray();
    if (entries == nullptr)
        return {};
    for (int index = entries->size(); --index >= 0;)
    {
        const auto& entry = entries->getReference (index);
        if (textOf (entry["type"]) == "who")
            continue;
        auto program = provider.isEmpty() ? juce::String ("orvek") : provider;
        // Looks back for the nearest "who" entry, which gives the same program that
        // buildTranscript carries forward. The two must agree, or the scan would compare convLast
        // with an id that the upload never used.
        for (int before = index; --before >= 0;)
            if (const auto& earlier = entries->getReference (before); textOf (earlier["type"]) == "who")
            {
                program = textOf (earlier["who"]);
                break;
            }
        if (AppCore::TranscriptEntry e; transcriptEntryOf (entry, index, program, sessionId, rolloutId, e))
            return e.clientId;
    }
    return {};
}
}

// Turns a log into transcript entries in log order. The program starts as the provider, or "orvek"
// without one, and each "who" entry switches it for the entries after it without becoming an entry
// itself. The index passed on is the position in the log, not in the result, because the hashed
// ids may use it.
std::vector<AppCore::TranscriptEntry> AppCore::buildTranscript (const juce::var& log, const juce::String& provider,
                                                               const juce::String& sessionId, const juce::String& rolloutId)
{
    std::vector<TranscriptEntry> out;
    const auto* entries = log.getArray();
    if (entries == nullptr)
        return out;
    auto program = provider.isEmpty() ? juce::String ("orvek") : provider;
    for (int index = 0; index < entries->size(); ++index)
    {
        const auto& entry = entries->getReference (index);
        if (textOf (entry["type"]) == "who")
            program = textOf (entry["who"]);
        else if (TranscriptEntry e; transcriptEntryOf (entry, index, program, sessionId, rolloutId, e))
            out.push_back (std::move (e));
    }
    return out;
}

// convOwnChanges grows with each accepted batch, so the counter moves and the next pass is not
// held back by the 30 second idle wait.
int AppCore::conversationCounter() const noexcept { return AiBuild::conversationChanges() + convOwnChanges; }

// One pass's reading of the sessions, made on the pool: the sessions found with nothing to send, and
// the one batch to send, if any.
struct AppCore::ConversationScan
{
    juce::int64 now = 0;
    juce::String account;
    std::map<juce::String, int64_t> idle;        // in: as the pass began; out: with those found idle
    // Per session, the time before which it is skipped; the scan only reads this copy.
    std::map<juce::String, juce::int64> retry;
    bool marked = false;                         // a session was marked imported
    juce::File folder;                           // the batch's session; none when nothing goes
    // lastId belongs to the last entry in body and becomes convLast once the service has accepted
    // it.
    juce::String plugin, lastId, body;
    // import marks a batch of a log not yet wholly imported; complete means the batch reaches the
    // transcript's end.
    bool import = false, complete = false;
};

namespace
{
/** The request body of the transcript's entries from start, up to a batch; end is where it stops. */
juce::String batchBody (const std::vector<AppCore::TranscriptEntry>& transcript, size_t start, bool import, const juce::var& created,
                        size_t& end)
{
    // With 120 entries and start at 50, end is 100 and the last 20 wait for another pass.
    end = juce::jmin (transcript.size(), start + (size_t) batchSize);
    juce::Array<juce::var> entries;
    crypto_hash_sha256_state lines;
    crypto_hash_sha256_init (&lines);
    for (size_t i = 0; i < end; ++i)
    {
        juce::String dupKey;
        if (import)
        {
            const auto& e = transcript[i];
            const juce::String line = (i > 0 ? "\n" : "") + e.who + "|" + e.kind + "|" + e.text;
            crypto_hash_sha256_update (&lines, (const unsigned char*) line.toRawUTF8(), line.getNumBytesAsUTF8());
            if (i >= start)
            {
                // Finishing a hash ends its state, so a copy is finished and the running one goes
                // on to the next line.
                auto copy = lines;
                unsigned char out[crypto_hash_sha256_BYTES];
                crypto_hash_sha256_final (&copy, out);
                dupKey = hexOf (out, sizeof (out));
            }
        }
        if (i >= start)
            entries.add (entryObject (transcript[i], dupKey));
    }
    auto* body = new juce::DynamicObject();
    body->setProperty ("entries", entries);
    if (import)
    {
        body->setProperty ("import", true);
        // Milliseconds to seconds as for said_at; a missing or too small time is left out.
        if (const auto ms = JsonValues::isNumber (created) ? (double) created : 0.0; ms > 100000000000.0)
            body->setProperty ("created", (juce::int64) std::floor (ms / 1000.0));
    }
    return juce::JSON::toString (juce::var (body), true);
}
}

// Visits the sessions in order up to the first with something to send. Any thread.
void AppCore::scanConversations (ConversationScan& scan)
{
    // A session found with nothing to send is read again only once its row changed.
    const auto rollout = UiBundles::rolloutId();
    for (const auto& [id, stamp] : Store::sessionStamps())
    {
        // An unchanged stamp means the session is as it was when found idle, so its meta is not
        // read.
        if (const auto idle = scan.idle.find (id); idle != scan.idle.end() && idle->second == stamp)
            continue;
        const auto folder = Sessions::folderOf (id);
        if (! Sessions::isSessionFolder (folder))
            continue;
        const auto meta = Sessions::readMeta (folder);
        const auto plugin = idFromVar (meta["plugin"]);
        const auto stateText = textOf (meta["state"]);
        // An empty state counts as open. A session without a plug-in has nowhere to send to, and
        // gets another look when its stamp changes.
        if (plugin.isEmpty() || (stateText.isNotEmpty() && stateText != "open"))
        {
            scan.idle[id] = stamp;
            continue;
        }
        // Not marked idle, so the session is tried again after the wait even if nothing in it
        // changed.
        if (const auto retry = scan.retry.find (id); retry != scan.retry.end() && scan.now < retry->second)
            continue;
        const bool imported = JsonValues::isTrue (meta["convImported"]);
        // Sent up to its last entry already: nothing to build.
        if (const auto last = textOf (meta["convLast"]); imported && last.isNotEmpty()
                                                          && lastClientId (meta["log"], textOf (meta["provider"]), id, rollout) == last)
        {
            scan.idle[id] = stamp;
            continue;
        }
        const auto transcript = buildTranscript (meta["log"], textOf (meta["provider"]), id, rollout);
        size_t start = 0;
        // Continues after the last entry the service accepted. If convLast is empty or no longer
        // found in the transcript, start stays 0 and sending begins from the first entry.
        if (const auto last = textOf (meta["convLast"]); last.isNotEmpty())
            for (size_t i = 0; i < transcript.size(); ++i)
                if (transcript[i].clientId == last)
                {
                    start = i + 1;
                    break;
                }
        if (start >= transcript.size())
        {
            // A log with nothing left to send counts as imported. When the mark has to be written
            // first, the session is not noted as idle in this pass; a later one reads it again and
            // does that.
            if (imported)
            {
                scan.idle[id] = stamp;
            }
            else if (Sessions::editMeta (folder, [] (juce::DynamicObject& m) {
                         m.setProperty ("convImported", true);
                         return true;
                     }))
            {
                scan.marked = true;
            }
            continue;
        }
        size_t end = 0;
        scan.body = batchBody (transcript, start, ! imported, meta["created"], end);
        scan.folder = folder;
        scan.plugin = plugin;
        scan.import = ! imported;
        scan.complete = end == transcript.size();
        // start is below the transcript's size here, so end is at least 1 and this index is valid.
        scan.lastId = transcript[end - 1].clientId;
        // One batch per pass: the sessions after this one wait for a later pass.
        return;
    }
}

void AppCore::uploadConversations()
{
    const auto now = AppClock::now();
    if (convUploading || now < convNextPass || now < convPauseUntil)
        return;
    if (Account::readAuth().token.isEmpty() || ! isAcceptableServerUrl (marketplaceBase()) || state.mode != "sync")
        return;
    const auto counter = conversationCounter();
    // With no change counted, a pass still runs once 30 seconds have gone by, which also picks up
    // sessions whose retry time has passed.
    if (counter == convSeenCounter && now - convLastPass < idlePassMs)
        return;
    convSeenCounter = counter;
    convLastPass = now;

    // The metas are read on the pool, off the message thread; the pass counts as in flight until
    // its batch has been answered.
    auto scan = std::make_shared<ConversationScan>();
    // The scan gets copies, so the pool thread never touches the maps that the message thread
    // changes.
    scan->now = now;
    // Compared again when the scan returns, so that results read for one account are not used for
    // another.
    scan->account = accountKey();
    scan->idle = convIdle;
    scan->retry = convRetry;
    convUploading = true;
    std::weak_ptr<AppCore> weak = weak_from_this();
    // The job holds only a weak pointer and the scan, so the core may go away while it runs; the
    // result is then dropped.
    workPool().addJob ([weak, scan] {
        scanConversations (*scan);
        juce::MessageManager::callAsync ([weak, scan] {
            if (const auto core = weak.lock())
                core->conversationScanned (*scan);
        });
    });
}

void AppCore::conversationScanned (const ConversationScan& scan)
{
    // sendConversation sets this again in the same call when there is a batch, so no other pass
    // can start in between.
    convUploading = false;
    // Drops the whole result, the idle stamps included, because the account changed during the
    // scan.
    if (scan.account != accountKey())
        return;
    for (const auto& [id, stamp] : scan.idle)
        convIdle[id] = stamp;
    if (scan.marked)
    {
        ++changeCount;
        modelChanged();
    }
    // Sign-in and mode are checked again, as either may have changed while the pool was reading.
    if (scan.folder != juce::File() && Account::readAuth().token.isNotEmpty() && state.mode == "sync")
        sendConversation (scan);
}

void AppCore::sendConversation (const ConversationScan& scan)
{
    // The values are copied out because the answer arrives after the scan object may be gone.
    const auto folder = scan.folder;
    const auto lastId = scan.lastId;
    const bool import = scan.import, complete = scan.complete;
    const auto id = Sessions::idOf (folder);
    convUploading = true;
    std::weak_ptr<AppCore> weak = weak_from_this();
    request ("POST", marketplaceBase() + "/api/plugins/" + scan.plugin + "/conversation",
             { scan.body.toRawUTF8(), scan.body.getNumBytesAsUTF8() }, "application/json", {}, conversationTimeoutMs,
             conversationReplyLimit, [weak, folder, id, lastId, import, complete] (const Net::Result& r) {
                 const auto core = weak.lock();
                 if (core == nullptr)
                     return;
                 core->convUploading = false;
                 const auto now = AppClock::now();
                 const auto code = r.body.isEmpty() ? juce::String() : OutsideJson::parse (r.body)["code"].toString().substring (0, 40);
                 if (r.status == 200)
                 {
                     (void) Sessions::editMeta (folder, [&] (juce::DynamicObject& m) {
                         // Written only after a 200, so a failed batch is built again from the
                         // same place.
                         m.setProperty ("convLast", lastId);
                         // An import of 120 entries goes as 50, 50 and 20, and only the third
                         // batch sets the mark. Until then each batch is sent as an import with
                         // dup keys.
                         if (import && complete)
                             m.setProperty ("convImported", true);
                         return true;
                     });
                     ++core->convOwnChanges;
                     ++core->changeCount;
                     core->modelChanged();
                     // 300 ms to the next batch while entries remain, 2 seconds once the
                     // transcript is fully sent.
                     core->convNextPass = now + (complete ? completeGapMs : partGapMs);
                 }
                 else if (r.status == 404)
                 {
                     // Holds back this session alone for ten minutes; others can go on.
                     core->convRetry[id] = now + goneRetryMs;
                 }
                 else if (r.status == 413 && code == "account_full")
                 {
                     // A full account concerns every session, so all uploads pause for an hour.
                     // This has to be tested before the general 413 branch below, which would hold
                     // back just one session.
                     core->convPauseUntil = now + fullPauseMs;
                 }
                 else if (r.status == 400 || r.status == 413)
                 {
                     DBG ("orvek: the conversation refused lines of " << id << " (" << r.status << " " << code << ")");
                     // The same lines would be sent again, so this session waits an hour.
                     core->convRetry[id] = now + refusedRetryMs;
                 }
                 else
                 {
                     // Waits 60 seconds after a 429 and 10 seconds after any other failure, for
                     // all sessions.
                     core->convNextPass = now + (r.status == 429 ? busyGapMs : failedGapMs);
                     // Makes the counter look changed, so the retry comes after that gap and not
                     // after the longer idle wait.
                     core->convSeenCounter = -1;
                 }
             });
}
