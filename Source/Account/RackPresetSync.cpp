/*
 * Runs one request chain for racks and one for presets with the same code, told apart by a bundle
 * of constants and references into the core. A pass sends either the list fetch or one owed
 * change; the handler of the answer gives the result to the store and calls the pass again, so a
 * chain moves one answer at a time. The sign-in key taken at sending is compared at answering, so
 * a late answer for another sign-in changes no store. A list carried by a sync answer can take the
 * place of the fetch.
 */
#include "Account/RackPresetSync.h"
#include "Account/AppClock.h"
#include "Account/AppCore.h"
#include "Foundation/OutsideJson.h"
#include "Foundation/Settings.h"
#include "Packages/JsonValues.h"
#include "Stores/PresetStore.h"
#include "Stores/RackStore.h"
#include "Stores/StoredJson.h"

/** The twin passes; one Kind tells racks from presets. A friend of AppCore. */
struct RackPresetPass
{
    // Bundles what differs between the two kinds. The last five members refer to fields of the
    // core, so a short-lived Kind still changes the lasting state and a handler can build a new
    // one for its answer.
    struct Kind
    {
        // Picks PresetStore when true and RackStore when false.
        bool presets;
        const char* path;   // "/api/racks"
        const char* one;    // "rack"
        const char* many;   // "racks"
        int maxSteps, listTimeoutMs;
        juce::int64 listLimit;
        // 0 is paused until pauseUntil, -1 means the list must be fetched first, and 1 lets owed
        // changes go out.
        int& state;
        // Counts answers to changes since the last reset; list answers do not count.
        int& steps;
        bool& busy;
        juce::int64& pauseUntil;
        // The time before which a record is passed over, under its key from recordKey.
        std::map<juce::String, juce::int64>& waits;
    };

    // The braces fill Kind by position, so the values must stay in the order of its members.
    static Kind racks (AppCore& c)
    {
        return { false, "/api/racks", "rack", "racks", RackPresetSync::racksMaxSteps, 10000, 1048576,
                 c.racksState, c.racksPasses, c.racksInFlight, c.racksNextTry, c.racksRetry };
    }

    static Kind presets (AppCore& c)
    {
        // A preset list may be eight times as large as a rack list (8388608 against 1048576 bytes)
        // and gets 15 seconds in place of 10.
        return { true, "/api/presets", "preset", "presets", RackPresetSync::presetsMaxSteps, 15000, 8388608,
                 c.presetsState, c.presetsPasses, c.presetsInFlight, c.presetsNextTry, c.presetsRetry };
    }

    using KindOf = Kind (*) (AppCore&);

    // A delete is known by its remote id, other requests by their local id. The minus sign keeps
    // them apart: remote "abc" gives "-abc", which does not hold up a local record "abc".
    static juce::String recordKey (const juce::var& request)
    {
        return request["op"].toString() == "delete" ? "-" + request["remote"].toString() : request["id"].toString();
    }

    // Sends at most one request and returns. Extra calls do nothing while the kind is busy, paused
    // or signed out, or when no owed request is due.
    static void pass (AppCore& core, KindOf kindOf)
    {
        auto kind = kindOf (core);
        if (kind.busy)
            return;
        const auto key = AppCore::accountKey();
        const auto base = marketplaceBase();
        if (key.isEmpty() || core.state.mode != "sync")
            return;
        const auto now = AppClock::now();
        if (kind.state == 0)
        {
            if (now < kind.pauseUntil)
                return;
            // After a pause, support counts as unknown again, so the list is fetched before a
            // change is sent.
            kind.state = -1;
        }

        // Kept with the request so that its handler can tell whether the sign-in changed while it
        // was out.
        const auto signIn = core.currentSignInKey;
        auto* self = &core;
        if (kind.state == -1)
        {
            kind.busy = true;
            core.request ("GET", base + kind.path, {}, {}, "Accept: application/json\r\n", kind.listTimeoutMs, kind.listLimit,
                          [self, kindOf, signIn, key] (const Net::Result& result) { listAnswered (*self, kindOf, signIn, key, result); });
            return;
        }

        const auto pending = kind.presets ? PresetStore::pendingRequests (key) : RackStore::pendingRequests (key);
        juce::var chosen;
        for (const auto& request : *pending.getArray())
        {
            // A record that must wait is skipped and the next one gets its turn, so one refused
            // record does not block the rest.
            const auto wait = kind.waits.find (recordKey (request));
            if (wait == kind.waits.end() || now >= wait->second)
            {
                chosen = request;
                break;
            }
        }
        if (chosen.isVoid())
            return;

        kind.busy = true;
        const auto op = chosen["op"].toString();
        // Cast to a whole number so that the header reads 7 and not 7.0.
        const auto version = juce::String ((juce::int64) StoredJson::number (chosen["base"]));
        juce::MemoryBlock body;
        // These are the values of a delete. A patch changes the method and adds a body; a post
        // also replaces the address and the headers, having no remote id or version to match.
        juce::String method = "DELETE", address = base + kind.path + "/" + chosen["remote"].toString(), contentType;
        juce::String headers = "Accept: application/json\r\nIf-Match: " + version + "\r\n";
        if (op != "delete")
        {
            const auto text = StoredJson::oneLine (chosen["body"]);
            body.append (text.toRawUTF8(), text.getNumBytesAsUTF8());
            contentType = "application/json";
            method = op == "post" ? "POST" : "PATCH";
            if (op == "post")
            {
                address = base + kind.path;
                // The idempotency key lets the service recognise a create that is sent twice.
                headers = "Accept: application/json\r\nIdempotency-Key: " + chosen["idem"].toString() + "\r\n";
            }
        }
        core.request (method, address, body, contentType, headers, 15000, 262144,
                      [self, kindOf, signIn, key, chosen] (const Net::Result& result) { changeAnswered (*self, kindOf, signIn, key, chosen, result); });
    }

    // Takes the fetched list into the store and starts on the owed changes. An answer that is
    // neither a list nor 404 or 405 leaves the state at -1, so the next call from outside fetches
    // again.
    static void listAnswered (AppCore& core, KindOf kindOf, const juce::String& signIn, const juce::String& key, const Net::Result& result)
    {
        auto kind = kindOf (core);
        // Cleared before the sign-in test; otherwise a late answer would leave the kind busy.
        kind.busy = false;
        if (signIn != core.currentSignInKey)
            return;
        const auto answer = OutsideJson::parse (result.body);
        if (result.status == 200 && answer.getProperty (kind.many, {}).isArray())
        {
            // Must be set before the pass below, which would otherwise fetch the list again.
            kind.state = 1;
            const auto list = answer.getProperty (kind.many, {});
            if (kind.presets ? PresetStore::applyServerList (list, true, key) : RackStore::applyServerList (list, true, key))
                core.modelChanged();
            pass (core, kindOf);
        }
        else if (result.status == 404 || result.status == 405)
        {
            pauseKind (core, kind);
        }
    }

    static void pauseKind (AppCore& core, Kind& kind)
    {
        kind.state = 0;
        kind.pauseUntil = AppClock::now() + RackPresetSync::pauseMs;
        core.modelChanged();
    }

    /** What the answer asks of the chain. */
    enum class Then { next, wait, stop, pause };

    // Turns a status into a store call and the chain's next move. Next means the request is
    // settled, wait puts off this record alone, stop ends the chain without telling the store, and
    // pause halts the whole kind.
    static Then applyAnswer (const Kind& kind, const juce::String& key, const juce::var& request, int status, const juce::var& answer)
    {
        const auto op = request["op"].toString();
        const auto plugin = request["plugin"].toString();
        const auto id = request["id"].toString();
        const auto remote = request["remote"].toString();
        const int rev = (int) StoredJson::number (request["rev"]);
        const auto record = answer.getProperty (kind.one, {});
        const bool hasRecord = JsonValues::isObject (record);
        const bool p = kind.presets;

        // A post goes to the address of the whole kind, so 404 or 405 there speaks for the kind.
        // For a patch or a delete, 404 concerns one record.
        if (op == "post")
        {
            if ((status == 200 || status == 201) && hasRecord)
                p ? PresetStore::applyCreated (plugin, id, rev, key, record) : RackStore::applyCreated (id, rev, key, record);
            else if (status == 200 && JsonValues::isObject (answer) && answer.hasProperty ("removed"))
                p ? PresetStore::dropRemoved (plugin, id) : (void) RackStore::dropRemoved (id);
            else if (status == 404 || status == 405)
                return Then::pause;
            else if (status == 400 || status == 409 || status == 413)
                return Then::wait;
            else
                return Then::stop;
            return Then::next;
        }
        // A 409 is settled only when it brings the service's record, which the store needs for the
        // conflict; a bare 409 stops the chain.
        if (op == "patch")
        {
            // The casts to void give both branches of the conditional the same type.
            if (status == 200 && hasRecord)
                p ? PresetStore::applyUpdated (plugin, id, rev, record) : (void) RackStore::applyUpdated (id, rev, record);
            else if (status == 409 && hasRecord)
                p ? PresetStore::applyUpdateConflict (plugin, id, rev, key, record) : (void) RackStore::applyUpdateConflict (id, rev, key, record);
            else if (status == 404)
                p ? PresetStore::forgetRemote (plugin, id) : (void) RackStore::forgetRemote (id);
            else if (status == 400 || status == 413 || status == 428)
                return Then::wait;
            else
                return Then::stop;
            return Then::next;
        }
        // A delete that finds nothing (404) has reached its goal, so it counts like a 200.
        if (status == 200 || status == 404)
            p ? PresetStore::dropTombstone (plugin, remote, key) : (void) RackStore::dropTombstone (remote, key);
        else if (status == 409 && hasRecord)
            p ? PresetStore::restoreDeleted (plugin, remote, key, record) : (void) RackStore::restoreDeleted (remote, key, record);
        else if (status == 400)
            return Then::wait;
        else
            return Then::stop;
        return Then::next;
    }

    static void changeAnswered (AppCore& core, KindOf kindOf, const juce::String& signIn, const juce::String& key,
                                const juce::var& request, const Net::Result& result)
    {
        auto kind = kindOf (core);
        if (signIn != core.currentSignInKey)
        {
            kind.busy = false;
            return;
        }
        // Busy stays set while the store changes, so a pass started by that change cannot send a
        // second request.
        const auto then = applyAnswer (kind, key, request, result.status, OutsideJson::parse (result.body));
        kind.busy = false;
        if (then == Then::pause)
        {
            pauseKind (core, kind);
            return;
        }
        core.modelChanged();
        if (then == Then::stop)
            return;
        // The pass below skips this record until the time set here.
        if (then == Then::wait)
            kind.waits[recordKey (request)] = AppClock::now() + RackPresetSync::pauseMs;
        // With a limit of 119, the 119th answer still leads on and the 120th ends the chain.
        if (++kind.steps > kind.maxSteps)
            return;
        pass (core, kindOf);
    }

    // A carried list is applied, a complete answer without one pauses the kind, and with neither
    // the state is left alone. In all three cases the count is reset and a pass is tried.
    static void afterSyncAnswer (AppCore& core)
    {
        const auto key = AppCore::accountKey();
        const bool inSync = core.state.mode == "sync";
        const auto take = [&] (KindOf kindOf, std::vector<juce::var>& list, bool& carried, bool& complete) {
            auto kind = kindOf (core);
            if (key.isNotEmpty() && inSync && (carried || complete))
            {
                if (complete && ! carried)
                {
                    kind.state = 0;
                    kind.pauseUntil = AppClock::now() + RackPresetSync::pauseMs;
                }
                else
                {
                    // A carried list shows that the kind is supported, so no fetch is needed.
                    kind.state = 1;
                    juce::Array<juce::var> array;
                    array.ensureStorageAllocated ((int) list.size());
                    for (const auto& entry : list)
                        array.add (entry);
                    const juce::var given (array);
                    if (kind.presets ? PresetStore::applyServerList (given, complete, key) : RackStore::applyServerList (given, complete, key))
                        core.modelChanged();
                }
            }
            // Emptied even when signed out or not in sync, so an old list cannot be applied later.
            list.clear();
            carried = complete = false;
            kind.steps = 0;
            pass (core, kindOf);
        };
        take (&RackPresetPass::racks, core.state.racksList, core.state.racksCarried, core.state.racksComplete);
        take (&RackPresetPass::presets, core.state.presetsList, core.state.presetsCarried, core.state.presetsComplete);
    }
};

namespace RackPresetSync
{
    void syncRacks (AppCore& core) { RackPresetPass::pass (core, &RackPresetPass::racks); }
    void syncPresets (AppCore& core) { RackPresetPass::pass (core, &RackPresetPass::presets); }
    void afterSyncAnswer (AppCore& core) { RackPresetPass::afterSyncAnswer (core); }
}

void AppCore::syncRacksNow()
{
    // Without this reset, a chain at its limit would send one request and stop again.
    racksPasses = 0;
    RackPresetSync::syncRacks (*this);
}

void AppCore::syncPresetsNow()
{
    // Counted apart from the racks, so neither kind uses up the other's allowance.
    presetsPasses = 0;
    RackPresetSync::syncPresets (*this);
}
