// The playing family's parts of the page's state (the active plug-in, its stop, the output safety, the
// instrument flag) and of the tick (slot health, transport, held notes, meters, parameter values).
#include "Container/ContainerProcessor.h"
#include "Container/LocalLibrary.h"
#include "Container/MeterSnapshot.h"
#include "Container/SlotHealth.h"
#include "Container/SlotParam.h"
#include "Editor/AppLinks.h"
#include "Editor/CommandFamilies.h"
#include "Editor/ScreenStops.h"
#include "Foundation/OutsideJson.h"
#include "Stores/StoreLibrary.h"

#include <mutex>

namespace
{
using CommandFamilies::StatePart;

/** The package's fingerprints, kept per sha for the process: computing them hashes the package. */
juce::var packageFingerprints (const Package& package)
{
    // Both statics are shared by every window of the process, so the map is touched only under the
    // lock.
    static std::mutex lock;
    static std::map<juce::String, juce::var> known;
    {
        const std::lock_guard<std::mutex> held (lock);
        if (const auto found = known.find (package.sha); found != known.end())
            return found->second;
    }
    // Hashing runs with the lock released, so one large package does not hold up lookups of
    // others. Two threads may then compute the same sha; emplace keeps the first result and both
    // return that one.
    auto prints = package.fingerprints();
    const std::lock_guard<std::mutex> held (lock);
    return known.emplace (package.sha, prints).first->second;
}

// Builds the page's description of the active plug-in: the package's own facts, then each
// parameter with its present value from the host. Void when no plug-in is active.
juce::var pluginObject (ContainerProcessor& container)
{
    const auto package = container.activePlugin();
    if (package == nullptr)
        return {};
    auto* p = new juce::DynamicObject();
    p->setProperty ("id", package->id);
    p->setProperty ("name", package->name);
    p->setProperty ("author", package->author);
    p->setProperty ("version", package->version);
    p->setProperty ("sha", package->sha);
    p->setProperty ("hasUi", package->uiHtml.isNotEmpty());
    // The manifest is stored as text; it is parsed here so that the page gets an object rather
    // than a string.
    p->setProperty ("manifest", OutsideJson::parse (package->manifestJson));
    p->setProperty ("type", package->isInstrument ? "instrument" : "effect");
    p->setProperty ("print", packageFingerprints (*package));
    juce::Array<juce::var> params;
    const int slotIndex = container.activeSlotIndex();
    // At most 16 parameters are described, the same range that paramAt accepts from the page.
    for (size_t i = 0; i < package->params.size() && i < 16; ++i)
    {
        const auto& prm = package->params[i];
        auto* o = new juce::DynamicObject();
        // "slot" means the parameter's position here, not the rack slot. The page sends it back as
        // argument 0 of setParam, and tickParams uses it in the same sense.
        o->setProperty ("slot", (int) i);
        o->setProperty ("id", prm.id);
        o->setProperty ("name", prm.name);
        o->setProperty ("unit", prm.unit);
        juce::AudioProcessorParameter* host = container.getSlotParam (slotIndex, (int) i);
        // A position without a host parameter is still listed, with value 0 and an empty text, so
        // positions in the list stay in step with the package.
        o->setProperty ("norm", host != nullptr ? (double) host->getValue() : 0.0);
        o->setProperty ("defNorm", Bridge::defaultNorm (prm));
        // Left out when there are no labels, so the page can tell a stepped parameter by the
        // property being there.
        if (! prm.labels.empty())
        {
            juce::Array<juce::var> labels;
            for (const auto& l : prm.labels)
                labels.add (l);
            o->setProperty ("labels", labels);
        }
        o->setProperty ("text", host != nullptr ? host->getText (host->getValue(), 0) : juce::String());
        params.add (juce::var (o));
    }
    p->setProperty ("params", params);
    // Both screen flags are set only when true, and only for a package with its own screen; an
    // absent flag means no.
    if (package->uiHtml.isNotEmpty() && ScreenStops::isStopped (package->sha))
        p->setProperty ("screenStopped", true);
    if (package->uiHtml.isNotEmpty() && ScreenStops::isOffForGood (package->sha))
        p->setProperty ("screenOffForGood", true);
    p->setProperty ("canEdit", canKeepEditing (package->sha));
    // The plug-in id is added only when the store library knows this release.
    if (const auto plugin = Store::pluginOfRelease (package->sha); plugin.isNotEmpty())
        p->setProperty ("plugin", plugin);
    return juce::var (p);
}

// Slot health: the first look only remembers; later changes push the state.
void tickHealth (Bridge& bridge)
{
    auto& container = bridge.container;
    int bits = 0;
    // Packs the health of up to four slots into one number, 3 bits each, so that one comparison
    // finds any change. Slot 0 at code 0 and slot 1 at code 2 give 2 << 3 = 16.
    for (int i = 0; i < 4 && i < container.getSlotCount(); ++i)
        bits |= (container.slotHealth (i) & 7) << (3 * i);
    if (bits == bridge.slotHealthBits)
        return;
    const int before = bridge.slotHealthBits;
    bridge.slotHealthBits = bits;
    // -2 stands for never looked: what is found then is remembered without a report or a push.
    if (before == -2)
        return;
    for (int i = 0; i < 4; ++i)
    {
        // A negative memory, the -1 that pluginRestart leaves, is read as all slots at 0. Shifting
        // it instead would give 7 for each slot and hide a stop.
        const int now = (bits >> (3 * i)) & 7, was = before < 0 ? 0 : (before >> (3 * i)) & 7;
        // Reports only the step from 0 to a fault. Going from one fault to another, or back to 0,
        // just pushes the state.
        if (now != 0 && was == 0 && AppLinks::reportError)
            AppLinks::reportError ("plugin_stopped", {}, healthWord ((SlotHealth::Code) now));
    }
    bridge.pushState();
}

void tickTransport (Bridge& bridge)
{
    const auto transport = bridge.container.transportSnapshot();
    // Sends while playing, once more after a stop because lastPlaying is still true, and when the
    // position moves while stopped. A transport at rest sends nothing.
    if (! transport.valid || ! (transport.playing || bridge.lastPlaying || transport.ppq != bridge.lastPpq))
        return;
    bridge.sink.emitEvent ("transport", Bridge::makeObject ({ { "playing", transport.playing }, { "recording", transport.recording },
                                                               { "bpm", transport.bpm }, { "ppq", transport.ppq },
                                                               { "num", transport.numerator }, { "den", transport.denominator } }));
    bridge.lastPlaying = transport.playing;
    bridge.lastPpq = transport.ppq;
}

void tickNotes (Bridge& bridge)
{
    if (! Bridge::rackTakesNotes (bridge.container))
        return;
    std::bitset<128> notes;
    for (int n = 0; n < 128; ++n)
        if (bridge.container.isNoteHeld (n))
            notes.set ((size_t) n);
    // An unchanged set sends nothing. A change sends the whole set, not the difference: holding 60
    // and 64 gives [60, 64], and releasing both gives an empty list.
    if (notes == bridge.lastNotes)
        return;
    bridge.lastNotes = notes;
    juce::Array<juce::var> list;
    for (int n = 0; n < 128; ++n)
        if (notes.test ((size_t) n))
            list.add (n);
    bridge.sink.emitEvent ("notes", Bridge::makeObject ({ { "notes", list } }));
}

// Sent on each call without comparing, and as ready JSON text, which emitEventJson passes on as it
// is.
void tickMeters (Bridge& bridge)
{
    MeterSnapshot snapshot;
    bridge.container.takeMeterSnapshot (snapshot);
    bridge.sink.emitEventJson ("meters", Bridge::metersJson (snapshot));
}

// Parameter values the host or the plug-in changed.
void tickParams (Bridge& bridge)
{
    auto& container = bridge.container;
    const int slotIndex = container.activeSlotIndex();
    const auto package = container.activePlugin();
    if (package == nullptr || slotIndex < 0 || slotIndex > 3)
        return;
    for (size_t j = 0; j < package->params.size() && j < 16; ++j)
    {
        juce::AudioProcessorParameter* param = container.getSlotParam (slotIndex, (int) j);
        if (param == nullptr)
            continue;
        const float value = param->getValue();
        // The comparison is exact, so the smallest move is sent. The memory is indexed by
        // parameter position and does not know the rack slot, which is why rackSelect and
        // slotUseRelease have it forgotten.
        if (value == bridge.paramMemory[j])
            continue;
        bridge.paramMemory[j] = value;
        bridge.sink.emitEvent ("param", Bridge::makeObject ({ { "slot", (int) j }, { "norm", value }, { "text", param->getText (value, 0) } }));
    }
}
}

juce::var Bridge::libraryFingerprints (const juce::String& sha)
{
    // The length test spares a library scan for a text that cannot be a sha256 in hex. Void when
    // no library item has this sha.
    if (sha.length() == 64)
        for (const auto& item : scanLibrary())
            if (item.package->sha == sha)
                return packageFingerprints (*item.package);
    return {};
}

namespace CommandFamilies
{
void addPlayingParts (PageParts& parts)
{
    parts.state["plugin"] = StatePart::of ("plugin", [] (Bridge& bridge) { return pluginObject (bridge.container); },
                                           StatePart::signedInElseNull);
    // Writes into the state itself instead of returning a value, so "stopped" is set only when
    // there is both a fault and an active plug-in.
    parts.state["stopped"] = { { "stopped" }, [] (Bridge& bridge, bool, juce::DynamicObject& state) {
                                  auto& container = bridge.container;
                                  if (const auto health = container.activeSlotHealth(); health != SlotHealth::fine && container.activePlugin() != nullptr)
                                      state.setProperty ("stopped", Bridge::makeObject ({ { "reason", healthWord (health) } }));
                              },
                               StatePart::signedInElseNull };
    parts.state["safety"] = StatePart::of ("safety", [] (Bridge& bridge) {
        const auto safety = bridge.container.safetyCounts();
        return Bridge::makeObject ({ { "nonFinite", (double) safety.nonFinite }, { "limited", (double) safety.limited },
                                     { "stops", (int) safety.stops } });
    }, StatePart::signedInOnly);
    parts.state["instrument"] = StatePart::of ("instrument", [] (Bridge& bridge) { return bridge.container.isInstrumentPlugin(); });

    // The health and parameter ticks work from what the bridge remembers, so commands that change
    // a slot reset that memory rather than send the events themselves.
    parts.tick["health"] = { tickHealth };
    parts.tick["transport"] = { tickTransport };
    parts.tick["notes"] = { tickNotes };
    parts.tick["meters"] = { tickMeters };
    parts.tick["params"] = { tickParams };
}
}
