// The playing commands of the page: the rack's selected slot, parameters, notes, loudness, bypass,
// restart and the plug-in's own screen.
#include "Container/ContainerProcessor.h"
#include "Container/SlotParam.h"
#include "Editor/CommandArgs.h"
#include "Editor/CommandFamilies.h"

namespace
{
using namespace CommandArgs;

// The active slot's parameter at argument 0 (0..15), or nullptr.
SlotParam* paramAt (Bridge& bridge, const Args& args)
{
    if (args.isEmpty())
        return nullptr;
    // A missing or unusable index becomes -1 and fails the range check, so callers have just
    // nullptr to test for.
    const int index = integer (args, 0, -1);
    if (index < 0 || index > 15)
        return nullptr;
    return bridge.container.activeSlotParam (index);
}


void setParam (Bridge& bridge, const Args& args, Bridge::Completion done)
{
    // With fewer than two arguments nothing is set, but the page still gets its answer.
    auto* param = args.size() >= 2 ? paramAt (bridge, args) : nullptr;
    if (param != nullptr)
    {
        const double given = number (args, 1);
        // A boolean becomes exactly 0 or 1; a number is held to the host's normalised range of 0
        // to 1.
        float v = args[1].isBool() ? ((bool) args[1] ? 1.0f : 0.0f) : (float) juce::jlimit (0.0, 1.0, given);
        if (const auto package = bridge.container.activePlugin(); package != nullptr)
        {
            // paramAt has already accepted this index as 0 to 15, so the cast cannot wrap a
            // negative number.
            const auto position = (size_t) integer (args, 0, -1);
            if (position < package->params.size())
                if (const auto n = package->params[position].labels.size(); n >= 2)
                    v = (float) std::round ((double) (n - 1) * v) / (float) (n - 1);
        }
        param->setValueNotifyingHost (v);
    }
    done (juce::var());
}

void gesture (Bridge& bridge, const Args& args, Bridge::Completion done)
{
    if (auto* param = paramAt (bridge, args))
    {
        // True opens the host's change gesture and false closes it, so the page has to send the
        // two as a pair around its setParam calls.
        if (flag (args, 1))
            param->beginChangeGesture();
        else
            param->endChangeGesture();
    }
    done (juce::var());
}

void noteOn (Bridge& bridge, const Args& args, Bridge::Completion done)
{
    if (! args.isEmpty() && Bridge::rackTakesNotes (bridge.container))
    {
        const int note = juce::jlimit (0, 127, integer (args, 0, 0));
        float velocity = 0.8f;
        if (args.size() >= 2)
        {
            // The page counts velocity from 0 to 127, given as a number or as text: 64 becomes
            // about 0.504. A value that is not finite becomes 0, and a missing one leaves 0.8.
            const double given = args[1].isString() ? args[1].toString().getDoubleValue() : (double) args[1];
            velocity = (float) juce::jlimit (0.0, 1.0, std::isfinite (given) ? given / 127.0 : 0.0);
        }
        bridge.container.keyboard().noteOn (1, note, velocity);
        // Remembers the note as started from the page until noteOff clears it.
        bridge.heldNotes.set ((size_t) note);
    }
    done (juce::var());
}

void noteOff (Bridge& bridge, const Args& args, Bridge::Completion done)
{
    // Unlike noteOn this does not ask whether the rack takes notes, so a note begun before the
    // rack changed can still be released.
    if (! args.isEmpty())
    {
        const int note = juce::jlimit (0, 127, integer (args, 0, 0));
        bridge.container.keyboard().noteOff (1, note, 0.0f);
        bridge.heldNotes.reset ((size_t) note);
    }
    done (juce::var());
}

void keyboard (Bridge& bridge, const Args& args, Bridge::Completion done)
{
    // Strict on purpose: the number 1 or the text "true" counts as false here, as does a missing
    // argument.
    const auto trueBool = [&args] (int i) { return i < args.size() && args[i].isBool() && (bool) args[i]; };
    bridge.sink.keyboard (trueBool (0), trueBool (1));
    done (juce::var());
}

void resetLoudness (Bridge& bridge, const Args&, Bridge::Completion done)
{
    bridge.container.resetLoudness();
    done (juce::var());
}

void rackSelect (Bridge& bridge, const Args& args, Bridge::Completion done)
{
    const bool selected = bridge.container.selectSlot (integer (args, 0, -1));
    // tickParams compares values by parameter position alone, so what was remembered for the
    // previous slot must not be held against the new one.
    bridge.forgetParamMemory();
    bridge.pushState();
    done (selected);
}

void setBypass (Bridge& bridge, const Args& args, Bridge::Completion done)
{
    bridge.container.setBypass (flag (args, 0));
    done (juce::var());
}

void pluginRestart (Bridge& bridge, const Args&, Bridge::Completion done)
{
    juce::String error;
    bridge.container.pluginRestart (error);
    // No real health value is negative, so the next tickHealth sees a change, pushes the state and
    // takes every slot as fine before. A slot that is still stopped is therefore reported again.
    bridge.slotHealthBits = -1;
    done (error);
    bridge.pushState();
}

// Another release of the slot's plug-in ("use vX here", "try again" on a missing card).
void slotUseRelease (Bridge& bridge, const Args& args, Bridge::Completion done)
{
    // Only a number names a slot; the text "2" gives -1.
    const int slot = args.size() > 0 && (args[0].isInt() || args[0].isInt64() || args[0].isDouble()) ? (int) args[0] : -1;
    // The answer may come after the window has gone. The token is tested before bridge, which is
    // held by reference, is touched; in that case done is not called.
    bridge.container.useRelease (slot, text (args, 1), [token = bridge.aliveToken(), &bridge, done] (juce::String error) {
        if (token.expired())
            return;
        bridge.forgetParamMemory();
        bridge.pushState();
        done (error);
    });
}

void getPluginUi (Bridge& bridge, const Args&, Bridge::Completion done)
{
    const auto package = bridge.container.activePlugin();
    done (package != nullptr ? package->uiHtml : juce::String());
}
}

namespace CommandFamilies
{
void addPlayingCommands (Bridge::CommandTable& table)
{
    // Commands without the flag keep the table's default for signed-out use.
    table["setParam"] = { setParam, Bridge::allowedSignedOut };
    table["gesture"] = { gesture, Bridge::allowedSignedOut };
    table["noteOn"] = { noteOn, Bridge::allowedSignedOut };
    table["noteOff"] = { noteOff, Bridge::allowedSignedOut };
    table["keyboard"] = { keyboard, Bridge::allowedSignedOut };
    table["resetLoudness"] = { resetLoudness, Bridge::allowedSignedOut };
    table["rackSelect"] = rackSelect;
    table["setBypass"] = setBypass;
    table["pluginRestart"] = { pluginRestart, Bridge::allowedSignedOut };
    table["getPluginUi"] = getPluginUi;
    table["slotUseRelease"] = slotUseRelease;
}
}
