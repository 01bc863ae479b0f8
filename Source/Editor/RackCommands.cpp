// The page's rack commands: add, remove, move and bypass plug-ins, and the saved racks; beside them the
// rack's parts of the page's state.
#include "Account/UsageEvents.h"
#include "Container/ContainerProcessor.h"
#include "Container/LibraryState.h"
#include "Container/LocalLibrary.h"
#include "Editor/CommandArgs.h"
#include "Foundation/OutsideJson.h"
#include "Editor/CommandFamilies.h"
#include "Stores/RackStore.h"
#include "Stores/StoreLibrary.h"

#include <set>

namespace
{
using namespace CommandArgs;

// Runs a rack operation, refreshes the page and answers its text.
void answerRack (Bridge& bridge, Bridge::Completion& done, const juce::String& text, bool forgetParams)
{
    // The four operations that can change which plug-in sits in which slot (add, remove, move and
    // open) pass true. Bypass, save, rename and delete leave the plug-ins where they are and pass
    // false.
    if (forgetParams)
        bridge.forgetParamMemory();
    // The container's work is already done here, because it ran as an argument of this call. The
    // push therefore carries its outcome, goes out before the answer, and happens after a refusal
    // too.
    bridge.pushState();
    done (text);
}

void rackAdd (Bridge& bridge, const Args& args, Bridge::Completion done)
{
    // Text that fails isSha does not reach the container. It is answered as "no such plugin",
    // still with a state push.
    const auto sha = text (args, 0);
    answerRack (bridge, done, isSha (sha) ? bridge.container.rackAdd (sha) : juce::String ("no such plugin"), true);
}

void rackRemove (Bridge& bridge, const Args& args, Bridge::Completion done)
{
    // The -1 is the fallback index given to integer, so a missing argument is not taken for slot
    // 0.
    answerRack (bridge, done, bridge.container.rackRemove (integer (args, 0, -1)), true);
}

void rackMove (Bridge& bridge, const Args& args, Bridge::Completion done)
{
    answerRack (bridge, done, bridge.container.rackMove (integer (args, 0, -1), integer (args, 1, -1)), true);
}

void rackBypass (Bridge& bridge, const Args& args, Bridge::Completion done)
{
    answerRack (bridge, done, bridge.container.rackBypass (integer (args, 0, -1), flag (args, 1)), false);
}

void rackSave (Bridge& bridge, const Args& args, Bridge::Completion done)
{
    // The outcome is read from this out parameter and not from a return value. Empty means the
    // rack was saved, and the same text becomes the answer.
    juce::String error;
    bridge.container.rackSave (error, text (args, 0).substring (0, 200), flag (args, 1));
    // Only a successful save is recorded. The slot count is held to 1 to 4 for the event: 0 slots
    // are reported as 1 and 6 as 4.
    if (error.isEmpty())
        UsageEvents::record ("rack_saved", OutsideJson::objectOf ({ { "slots", juce::jlimit (1, 4, bridge.container.getSlotCount()) } }));
    answerRack (bridge, done, error, false);
}

void rackRename (Bridge& bridge, const Args& args, Bridge::Completion done)
{
    // The new name is cut at 200 characters, the same length rackSave allows, so both ways of
    // naming a rack share one limit.
    answerRack (bridge, done, bridge.container.rackRename (text (args, 0).substring (0, 200)), false);
}

void rackDelete (Bridge& bridge, const Args& args, Bridge::Completion done)
{
    answerRack (bridge, done, bridge.container.rackDelete (text (args, 0)), false);
}

void rackOpen (Bridge& bridge, const Args& args, Bridge::Completion done)
{
    answerRack (bridge, done, bridge.container.rackOpen (text (args, 0)), true);
}

// Reads without changing the rack, so unlike its neighbours it answers directly, with no state
// push.
void racksList (Bridge& bridge, const Args&, Bridge::Completion done)
{
    auto& container = bridge.container;
    juce::Array<juce::var> racks;
    // A kind whose listing is not an array adds nothing, and the rest of the answer is still
    // built.
    const auto addKind = [&racks] (const juce::String& kind)
    {
        const auto listed = RackStore::listOfKind (kind);
        if (const auto* list = listed.getArray())
            racks.addArray (*list);
    };
    // Standalone lists effects first and then synths. Inside a host only the kind this container
    // itself runs as is listed.
    if (container.isStandalone())
    {
        addKind ("effect");
        addKind ("synth");
    }
    else
    {
        addKind (container.isInstrumentPlugin() ? "synth" : "effect");
    }

    const auto accountKey = AppCore::accountKey();
    // Two ways to recognise a plug-in as present: the exact release by its sha, or any release of
    // the same plug-in by its id.
    std::set<juce::String> shas, plugins;
    for (const auto& item : scanLibrary())
    {
        shas.insert (item.package->sha);
        if (const auto plugin = Store::pluginOfRelease (item.package->sha); plugin.isNotEmpty())
            plugins.insert (plugin);
    }
    // The kept library state adds to what the scan found, so a plug-in named by either source
    // counts as present.
    const auto kept = libraryState();
    // Both arms yield a temporary array, which the range-for keeps alive through the loop. State
    // that is not an array gives no rounds.
    for (const auto& item : kept.getArray() != nullptr ? *kept.getArray() : juce::Array<juce::var>())
    {
        shas.insert (item["sha"].toString());
        if (const auto plugin = item["plugin"].toString(); plugin.isNotEmpty())
            plugins.insert (plugin);
    }

    // Copying a juce::var shares its object, so these edits change the very objects listOfKind
    // returned. Each rack, and each of its slots, has to be an object, as both are used without a
    // check.
    for (auto& rack : racks)
    {
        auto* object = rack.getDynamicObject();
        if (auto* slots = object->getProperty ("slots").getArray())
            for (auto& slot : *slots)
            {
                const auto plugin = slot["plugin"].toString();
                // A slot saved with release A counts as here when only release B of the same
                // plug-in is installed. A slot with an empty plugin id can match by its release
                // alone.
                const bool here = shas.count (slot["release"].toString()) > 0 || (plugin.isNotEmpty() && plugins.count (plugin) > 0);
                slot.getDynamicObject()->setProperty ("here", here);
            }
        // Must come before the removal below, so that isSynced sees the rack with all its fields.
        // The page gets this one flag in their place.
        object->setProperty ("synced", RackStore::isSynced (rack, accountKey));
        for (const auto* key : { "remote", "account", "base", "dirty", "rev", "idem" })
            object->removeProperty (key);
    }
    // Needs both an account key and a sync state of exactly 1, so any other state reads as no
    // account for the racks.
    const bool account = accountKey.isNotEmpty() && bridge.container.appCore().racksSyncState() == 1;
    done (Bridge::makeObject ({ { "racks", racks }, { "max", RackStore::maxSavedHere }, { "account", account } }));
}
}

namespace CommandFamilies
{
void addRackCommands (Bridge::CommandTable& table)
{
    table["rackAdd"] = rackAdd;
    table["rackRemove"] = rackRemove;
    table["rackMove"] = rackMove;
    table["rackBypass"] = rackBypass;
    table["racksList"] = racksList;
    table["rackSave"] = rackSave;
    table["rackRename"] = rackRename;
    table["rackDelete"] = rackDelete;
    table["rackOpen"] = rackOpen;
}

void addRackParts (PageParts& parts)
{
    parts.state["rack"] = StatePart::of ("rack", [] (Bridge& bridge) { return bridge.container.rackState(); }, StatePart::signedInOnly);
    // Written out by hand because signed out also needs a value: it is then true without asking
    // the container.
    parts.state["fresh"] = { { "fresh" }, [] (Bridge& bridge, bool signedIn, juce::DynamicObject& state) {
                                state.setProperty ("fresh", ! signedIn || bridge.container.isFresh());
                            } };
    parts.state["session"] = StatePart::of ("session", [] (Bridge& bridge) { return bridge.container.sessionId(); },
                                            StatePart::signedInElseNull);
    // The current slot's plug-in that is not on this computer.
    parts.state["missing"] = { { "missing" }, [] (Bridge& bridge, bool, juce::DynamicObject& state) {
                                  if (const auto missing = bridge.container.activeSlotMissing())
                                      state.setProperty ("missing", Bridge::makeObject ({ { "sha", missing->sha }, { "name", missing->name },
                                                                                          { "version", missing->version }, { "id", missing->id },
                                                                                          { "plugin", missing->plugin }, { "code", missing->code },
                                                                                          { "message", missing->message } }));
                              },
                               StatePart::signedInElseNull };
}
}
