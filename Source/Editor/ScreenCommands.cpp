// The commands a plug-in's own screen asks for through the page: presets of a slot, picked files,
// stored values and the outline of a picked sound; beside them the current slot's capabilities,
// presets and exports in the page's state.
#include "Account/UsageEvents.h"
#include "Container/ContainerProcessor.h"
#include "Editor/CommandArgs.h"
#include "Editor/CommandFamilies.h"
#include "Editor/InputProofs.h"
#include "Platform/FilePick.h"
#include "Dsp/CapStore.h"
#include "Dsp/ExportOut.h"
#include "Foundation/FileUtil.h"

namespace
{
using namespace CommandArgs;

// The current slot count is the upper bound, and callers treat a negative result as no such slot.
int slotOf (Bridge& bridge, const Args& args, int i)
{
    return slot (args, i, bridge.container.getSlotCount());
}

void presetsList (Bridge& bridge, const Args& args, Bridge::Completion done)
{
    const int index = slotOf (bridge, args, 0);
    // A bad slot answers void here, unlike the commands below, which answer an error text.
    done (index < 0 ? juce::var() : bridge.container.presets().list (index));
}

void presetLoad (Bridge& bridge, const Args& args, Bridge::Completion done)
{
    const int index = slotOf (bridge, args, 0);
    if (index < 0)
        return done ("no such slot");
    const auto error = bridge.container.presets().load (index, string (args, 1, 140));
    // Done even when load reports an error, so the remembered parameters are dropped and the state
    // is sent whatever became of the slot.
    bridge.forgetParamMemory();
    bridge.pushState();
    done (error);
}

void presetSave (Bridge& bridge, const Args& args, Bridge::Completion done)
{
    const int index = slotOf (bridge, args, 0);
    if (index < 0)
        return done ("no such slot");
    const auto saved = bridge.container.presets().save (index, string (args, 1, 140), string (args, 2, 400));
    // The event carries no details, not even the preset's name. A failed save is not recorded but
    // still pushes the state and answers its error.
    if (saved.error.isEmpty())
        UsageEvents::record ("preset_saved", juce::var (new juce::DynamicObject()));
    bridge.pushState();
    done (saved.error);
}

void presetRename (Bridge& bridge, const Args& args, Bridge::Completion done)
{
    // The slot is an optional last argument. Only its absence falls back to the current slot:
    // three arguments with a bad slot are refused, so a wrong number does not rename a preset
    // elsewhere.
    const int index = args.size() >= 3 ? slotOf (bridge, args, 2) : bridge.container.getCurrentSlot();
    if (index < 0)
        return done ("no such slot");
    const auto error = bridge.container.presets().rename (index, string (args, 0, 40), string (args, 1, 400));
    bridge.pushState();
    done (error);
}

void presetDelete (Bridge& bridge, const Args& args, Bridge::Completion done)
{
    // The same rule as in presetRename, with the slot as second argument.
    const int index = args.size() >= 2 ? slotOf (bridge, args, 1) : bridge.container.getCurrentSlot();
    if (index < 0)
        return done ("no such slot");
    const auto error = bridge.container.presets().remove (index, string (args, 0, 40));
    bridge.pushState();
    done (error);
}

void presetsOf (Bridge& bridge, const Args& args, Bridge::Completion done)
{
    // Takes an id in place of a slot, so the slot check of the other preset commands does not
    // apply.
    done (bridge.container.presets().listOf (string (args, 0, 40)));
}

void presetDeleteOf (Bridge& bridge, const Args& args, Bridge::Completion done)
{
    const auto error = bridge.container.presets().removeOf (string (args, 0, 40), string (args, 1, 40));
    bridge.pushState();
    done (error);
}

// Milliseconds from a running counter, not the time of day, so a change of the system clock does
// not alter the age of a press.
double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }

// capPick(slot, file slot[, frame left, top, width, height]): the chooser opens only right after a left
// press of this window (inside the frame when one is given), and its sound fills the slot as a
// dropped one does. Cancelled answers void.
void capPick (Bridge& bridge, int index, const Args& args, Bridge::Completion done)
{
    const auto fileSlot = id (args, 1);
    const auto package = bridge.container.slotPlugin (index);
    // The slot must hold a plug-in that itself declares this file slot. The check comes first, so
    // a bad request neither uses up a press nor opens a chooser.
    if (fileSlot.isEmpty() || package == nullptr || package->capabilities.findFileSlot (fileSlot) < 0)
        return done (Bridge::makeObject ({ { "error", "no such file slot" } }));
    const auto frame = args.size() > 2 ? InputProofs::frameOf (args, 2) : juce::Rectangle<float> (-1.0e5f, -1.0e5f, 2.0e5f, 2.0e5f);
    const void* window = &bridge.sink;
    // Asked before the press is taken, so a request refused for an open chooser does not use the
    // press up.
    if (Platform::isPickOpen (window))
        return done (Bridge::makeObject ({ { "error", "a file chooser is already open" } }));
    if (! InputProofs::takePressInside (window, frame, nowMs()))
        return done (Bridge::makeObject ({ { "error", "files.pick only works inside a click" } }));
    Platform::pickSoundFile (window, [&bridge, token = bridge.aliveToken(), index, fileSlot, done] (const juce::File& chosen) {
        if (token.expired())
            return;
        if (chosen == juce::File())
            return done (juce::var());
        // Loading answers through a callback of its own, so the token is checked a second time
        // there. The first check says nothing about the time after loading.
        bridge.container.loadDroppedSound (index, fileSlot, chosen, [&bridge, token, done] (juce::var answer) {
            if (token.expired())
                return;
            // Pushed before the error is looked at, so the page is refreshed after a failed load
            // as well.
            bridge.pushState();
            if (const auto error = answer["error"].toString(); error.isNotEmpty())
                return done (Bridge::makeObject ({ { "error", error } }));
            done (Bridge::makeObject ({ { "info", answer["ok"] } }));
        }, {});
    });
}

// The file-slot and storage commands check the slot first, whatever the name.
void capCommand (const juce::String& name, Bridge& bridge, const Args& args, Bridge::Completion done)
{
    const int index = slotOf (bridge, args, 0);
    if (index < 0)
        return done (Bridge::makeObject ({ { "error", "no such slot" } }));
    auto& container = bridge.container;
    // These commands do not share one answer shape: capClear and the size check of capStoreSet
    // answer plain text, while the checks on the slot and the picker answer an object with an
    // error key.
    if (name == "capScreen")
        return done (Bridge::makeObject ({ { "assets", container.screenAssets (index) }, { "store", container.storageValues (index) },
                                           { "info", container.capsState (index) } }));
    if (name == "capPick")
        return capPick (bridge, index, args, std::move (done));
    if (name == "capClear")
    {
        const auto fileSlot = id (args, 1);
        if (fileSlot.isEmpty())
            return done ("no such file slot");
        const auto error = container.capClear (index, fileSlot);
        bridge.pushState();
        return done (error);
    }
    if (name == "capWaveform")
    {
        int points = 256;
        // The number is clamped as a double first, because casting one outside the range of int is
        // undefined. So 5 becomes 16, and 5e12 becomes 1e9 and then 2048. Without a number the 256
        // stays.
        if (args.size() >= 3 && (args[2].isInt() || args[2].isInt64() || args[2].isDouble()))
            points = juce::jlimit (16, 2048, (int) juce::jlimit (-1.0e9, 1.0e9, (double) args[2]));
        juce::Array<juce::var> peaks;
        for (auto v : container.capWaveform (index, id (args, 1), points))
            peaks.add (v);
        return done (peaks);
    }
    if (name == "capStoreSet")
    {
        const auto key = args.size() > 1 && args[1].isString() ? args[1].toString() : juce::String();
        const auto value = args.size() > 2 ? args[2] : juce::var();
        // The limit is on the length of the JSON text, not on the value in memory. A text of 32768
        // characters passes and one of 32769 is refused.
        if (CapStore::toJson (value).length() > 32768)
            return done ("value too large");
        return done (container.capStoreSet (index, key.substring (0, 80), value));
    }
    done (Bridge::makeObject ({ { "error", "unknown" } }));
}

// The proofs of real input over a screen's frame (left, top, width, height), each used once.
void editInput (Bridge& bridge, const Args& args, Bridge::Completion done)
{
    // Asking takes the proof, so a second call needs fresh input from the user.
    done (InputProofs::takeEditInput (&bridge.sink, InputProofs::frameOf (args, 0), nowMs()));
}

void screenClick (Bridge& bridge, const Args& args, Bridge::Completion done)
{
    done (InputProofs::takeClickOrEnter (&bridge.sink, InputProofs::frameOf (args, 0), nowMs()));
}

// A drag-out is refused once the window and the slot are known: dragging a file out is not built here.
void screenDragOut (Bridge& bridge, const Args& args, Bridge::Completion done)
{
    // Whole numbers may arrive as doubles, so 2.0 is accepted as slot 2. 2.5, a text or no
    // argument gives -1 and ends as no such slot.
    const bool whole = ! args.isEmpty() && (args[0].isInt() || args[0].isInt64()
                                            || (args[0].isDouble() && std::floor ((double) args[0]) == (double) args[0]));
    // Clamped before the cast, so a huge or infinite double becomes 1000 and goes on to the slot
    // check below.
    const int index = whole ? (int) juce::jlimit (-1.0, 1000.0, (double) args[0]) : -1;
    if (bridge.sink.nativeWindow() == nullptr)
        return done (Bridge::makeObject ({ { "error", "no window" } }));
    if (index < 0 || index >= bridge.container.getSlotCount())
        return done (Bridge::makeObject ({ { "error", "no such slot" } }));
    done (Bridge::makeObject ({ { "error", "a sound is dragged out only from a press on the screen" } }));
}

void exportedSounds (Bridge&, const Args& args, Bridge::Completion done)
{
    const auto action = text (args, 0);
    auto answer = Bridge::makeObject ({ { "ok", true } });
    if (action == "show")
    {
        const auto folder = ExportOut::outFolder();
        // A link in place of the folder is refused like a missing one, so "show" does not open
        // whatever the link points to.
        if (! folder.isDirectory() || FileUtil::isLink (folder))
            return done (Bridge::makeObject ({ { "error", "There are no exported sounds." } }));
        folder.startAsProcess();
    }
    else if (action == "clear")
    {
        answer.getDynamicObject()->setProperty ("removed", ExportOut::clearOutFolder());
    }
    else if (action.isNotEmpty())
    {
        // An empty action is not an error: it skips all three branches and just returns the
        // totals.
        return done (Bridge::makeObject ({ { "error", "no such action" } }));
    }
    // Counted after the action, so the totals following a "clear" show what is still there, beside
    // the number removed.
    int count = 0;
    answer.getDynamicObject()->setProperty ("bytes", ExportOut::outFolderUsage (&count));
    answer.getDynamicObject()->setProperty ("files", count);
    done (answer);
}
}

namespace CommandFamilies
{
void addScreenCommands (Bridge::CommandTable& table)
{
    // The one command in this table that also works signed out.
    table["editInput"] = { editInput, Bridge::allowedSignedOut };
    table["screenClick"] = screenClick;
    table["screenDragOut"] = screenDragOut;
    table["exportedSounds"] = exportedSounds;
    table["presetsList"] = presetsList;
    table["presetLoad"] = presetLoad;
    table["presetSave"] = presetSave;
    table["presetRename"] = presetRename;
    table["presetDelete"] = presetDelete;
    table["presetsOf"] = presetsOf;
    table["presetDeleteOf"] = presetDeleteOf;
    // Each entry keeps its own copy of the name and hands it to capCommand, so a name added here
    // needs a branch there or it answers "unknown".
    for (const auto* name : { "capScreen", "capPick", "capClear", "capWaveform", "capStoreSet" })
        table[name] = [n = juce::String (name)] (Bridge& bridge, const Args& args, Bridge::Completion done)
        {
            capCommand (n, bridge, args, std::move (done));
        };
}

void addScreenParts (PageParts& parts)
{
    // These three parts follow the current slot, so a change of slot reaches the page with the
    // next state push.
    parts.state["caps"] = StatePart::of ("caps", [] (Bridge& bridge) { return bridge.container.capsState (bridge.container.getCurrentSlot()); },
                                         StatePart::signedInElseNull);
    parts.state["presets"] = StatePart::of ("presets", [] (Bridge& bridge) { return bridge.container.presets().state (bridge.container.getCurrentSlot()); },
                                            StatePart::signedInOnly);
    parts.state["exports"] = StatePart::of ("exports", [] (Bridge& bridge) { return bridge.container.exportsState (bridge.container.getCurrentSlot()); },
                                            StatePart::signedInElseNull);
}
}
