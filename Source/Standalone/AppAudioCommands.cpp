// The standalone audio page commands and the status poll (message thread).
#include "Standalone/AppAudio.h"

#include <cmath>

namespace
{
// A missing argument reads as empty text, and longer text is cut to 200 characters before it is
// compared or stored.
juce::String textArg (const juce::Array<juce::var>& args, int index)
{
    return index < args.size() ? args[index].toString().substring (0, 200) : juce::String();
}

// Reduces a peak to four steps, so that pollStatus has something new to send only when a step
// changes: 0.1 gives 2 and 0.6 gives 3, while 0.6 and 0.9 count as the same level.
int levelOf (float peak)
{
    return peak > 0.5f ? 3 : peak > 0.063f ? 2 : peak > 0.0032f ? 1 : 0;
}

juce::Array<juce::var> toVarArray (const juce::StringArray& items)
{
    juce::Array<juce::var> out;
    for (auto& s : items)
        out.add (s);
    return out;
}

/** The title areas the page may set: at most 16 whole rectangles inside the 64-pixel strip. */
juce::Array<juce::Rectangle<int>> titleAreasFrom (const juce::var& list)
{
    juce::Array<juce::Rectangle<int>> areas;
    auto* entries = list.getArray();
    if (entries == nullptr)
        return areas;
    for (auto& entry : *entries)
    {
        // Only accepted areas count towards the limit; malformed entries skipped below do not use
        // up a place.
        if (areas.size() >= 16)
            break;
        auto* values = entry.getArray();
        if (values == nullptr || values->size() != 4)
            continue;
        bool whole = true;
        int v[4] {};
        for (int i = 0; i < 4; ++i)
        {
            const auto& item = values->getReference (i);
            // The type test refuses text such as "5", which would otherwise convert to a number.
            // The limit of 1.0e9 is checked before the cast to int, and it also keeps the sum v[1]
            // + v[3] below within int range.
            const double d = (double) item;
            if (! (item.isInt() || item.isInt64() || item.isDouble()) || ! std::isfinite (d) || d != std::floor (d)
                || std::abs (d) > 1.0e9)
                whole = false;
            else
                v[i] = (int) d;
        }
        // The values are x, y, width and height. { 10, 0, 120, 64 } fits the strip exactly, while
        // { 10, 8, 120, 64 } is refused because it would end at 72.
        if (whole && v[0] >= 0 && v[1] >= 0 && v[2] >= 1 && v[2] <= 8192 && v[3] >= 1 && v[1] + v[3] <= 64)
            areas.add ({ v[0], v[1], v[2], v[3] });
    }
    return areas;
}
}

// Builds a fresh snapshot on each call; the returned var holds the reference that keeps the object
// alive. When openDevices is false the device manager is not asked, and the branches for a missing
// device supply the values.
juce::var AppAudio::audioState()
{
    auto* state = new juce::DynamicObject();
    auto* device = openDevices ? deviceManager.getCurrentAudioDevice() : nullptr;
    auto* type = openDevices ? deviceManager.getCurrentDeviceTypeObject() : nullptr;
    const auto outputs = outputNames();
    const auto inputs = inputNames();

    state->setProperty ("outputs", toVarArray (outputs));
    juce::Array<juce::var> inputList;
    for (auto& name : inputs)
    {
        auto* item = new juce::DynamicObject();
        item->setProperty ("name", name);
        inputList.add (juce::var (item));
    }
    state->setProperty ("inputs", inputList);
    state->setProperty ("output", openDevices ? deviceManager.getAudioDeviceSetup().outputDeviceName : juce::String());

    // The name comes from the open device first, then from the stored choice, then from the device
    // type's default. The default index is limited to the list, so an index of -1 picks the first
    // entry.
    juce::String input = liveOpen && openDevices ? deviceManager.getAudioDeviceSetup().inputDeviceName : inputName;
    if (liveOpen && input.isEmpty())
        input = inputName;
    if (input.isEmpty() && ! inputs.isEmpty())
        input = inputs[juce::jlimit (0, inputs.size() - 1, type != nullptr ? type->getDefaultDeviceIndex (true) : 0)];
    state->setProperty ("input", input);
    state->setProperty ("inputChannels", input.isEmpty() ? 0 : inputChannelCount (input));
    state->setProperty ("channels", channels);

    juce::Array<juce::var> rates, buffers;
    if (device != nullptr)
    {
        // Rates outside 22050 to 192000 and buffer sizes not in the fixed list are hidden: a
        // device offering 64, 96 and 128 shows 64 and 128. setOne accepts only what these lists
        // contain.
        for (auto r : device->getAvailableSampleRates())
            if (r >= 22050 && r <= 192000)
                rates.add (r);
        const auto offered = device->getAvailableBufferSizes();
        for (int b : { 32, 64, 128, 256, 512, 1024, 2048 })
            if (offered.contains (b))
                buffers.add (b);
        state->setProperty ("rates", rates);
        state->setProperty ("buffers", buffers);
        state->setProperty ("rate", device->getCurrentSampleRate());
        state->setProperty ("buffer", device->getCurrentBufferSizeSamples());
    }
    else
    {
        // Without a device the page still gets choices, and setOne accepts them as wishes in the
        // same way.
        state->setProperty ("rates", juce::Array<juce::var> { 44100, 48000 });
        state->setProperty ("buffers", juce::Array<juce::var> { 32, 64, 128, 256, 512, 1024, 2048 });
        state->setProperty ("rate", sampleRate.load());
        state->setProperty ("buffer", maximumBlock.load());
    }

    auto* source = new juce::DynamicObject();
    source->setProperty ("kind", sourceKind);
    source->setProperty ("id", sourceKind == "sound" ? soundId : sourceKind == "notes" ? patternName : juce::String());
    state->setProperty ("source", juce::var (source));
    state->setProperty ("playing", playing.load());
    state->setProperty ("bpm", tempo);
    state->setProperty ("volume", volume.load());
    state->setProperty ("mic", micPermission);
    state->setProperty ("live", liveOpen);
    state->setProperty ("problem", liveProblem);
    state->setProperty ("inUnplugged", liveProblem == "unplugged" ? inputName : juce::String());
    state->setProperty ("outUnplugged", missingOutput);

    juce::Array<juce::var> midi;
    bool listed = false;
    juce::String chosen;
    {
        // The choice is copied so that the lock is held only briefly; the MIDI thread takes the
        // same spin lock and would spin while the list below is built.
        const juce::SpinLock::ScopedLockType lock (midiLock);
        chosen = chosenMidiInput;
    }
    for (auto& entry : midiInputs)
    {
        auto* item = new juce::DynamicObject();
        item->setProperty ("id", entry.id);
        item->setProperty ("name", entry.name);
        midi.add (juce::var (item));
        listed = listed || entry.id == chosen;
    }
    const bool isDevice = chosen != "all" && chosen != "none";
    state->setProperty ("midi", midi);
    state->setProperty ("midiIn", chosen);
    state->setProperty ("midiInName", isDevice ? chosenMidiLabel : juce::String());
    // A chosen device that is absent from the current list stays chosen and is reported as
    // missing, with its remembered label as the name to show.
    state->setProperty ("midiInMissing", isDevice && ! listed);
    state->setProperty ("midiChannel", midiChannel.load());
    state->setProperty ("sounds", toVarArray (sounds->soundIds()));
    state->setProperty ("patterns", toVarArray (sounds->patternNames()));
    state->setProperty ("loading", sounds->loading());
    state->setProperty ("soundError", sounds->soundError());

    // While the live input is closed this uses the stored choice, not the default that may have
    // been filled in above, so with no choice made ownMic is false.
    const auto micName = liveOpen ? input : inputName;
    state->setProperty ("ownMic", micName.isNotEmpty() && hooks.isBuiltInDevice && hooks.isBuiltInDevice (micName, true));
    const auto speakers = state->getProperty ("output").toString();
    state->setProperty ("ownSpeakers", speakers.isNotEmpty() && hooks.isBuiltInDevice && hooks.isBuiltInDevice (speakers, false));
    state->setProperty ("titleBar", hooks.titleBarMode ? hooks.titleBarMode() : juce::String ("plain"));
    return juce::var (state);
}

// A refusal also carries the complete state, so the page can return its controls to the values
// really in force.
juce::var AppAudio::answer (const juce::String& error)
{
    auto state = audioState();
    if (error.isNotEmpty())
        state.getDynamicObject()->setProperty ("error", error);
    return state;
}

// An unknown kind, sound or pattern is refused before sourceKind or the shared mode changes, so
// the current source carries on. Leaving "live" closes the input first. Choosing "live" returns no
// error even if permission is refused or still open; that outcome shows in the state's "mic"
// value.
juce::String AppAudio::selectSource (const juce::String& kind, const juce::String& id)
{
    if (kind == "sound")
    {
        if (! sounds->soundIds().contains (id))
            return "no such sound";
        if (sourceKind == "live")
            closeLiveInput();
        sourceKind = "sound";
        soundId = id;
        sourceMode.store (0);
        sounds->soundChosen (id);
        ++stateCounter;
        return {};
    }
    if (kind == "notes")
    {
        if (! sounds->patternNames().contains (id) || ! sounds->selectPattern (id))
            return "no such pattern";
        if (sourceKind == "live")
            closeLiveInput();
        sourceKind = "notes";
        patternName = id;
        patternSelected.store (true);
        // Asks the callback to release notes the previous pattern left on, since their note-offs
        // may not occur in the new pattern.
        allNotesOffRequest.store (true);
        sourceMode.store (2);
        ++stateCounter;
        return {};
    }
    if (kind == "live")
    {
        // Switching to live from another source stops playback, and a separate audioPlay has to
        // start it. Choosing live again does not stop it at this point.
        if (sourceKind != "live")
            playing.store (false);
        sourceKind = "live";
        sourceMode.store (1);
        // Without a permission hook the input counts as granted. 1 opens it now, 2 records the
        // refusal, and other values ask the user. While an answer is pending, choosing live again
        // does not ask a second time.
        const int permission = hooks.micPermission ? hooks.micPermission() : 1;
        if (permission == 1)
        {
            micPermission = "granted";
            openLiveInput();
        }
        else if (permission == 2)
            micPermission = "refused";
        else if (micPermission != "asking")
        {
            micPermission = "asking";
            if (hooks.askMicPermission)
            {
                // The answer may arrive after the engine is gone. The callback therefore holds
                // only a weak reference to the alive token and drops the answer if the token has
                // expired or is false.
                std::weak_ptr<bool> weak = alive;
                hooks.askMicPermission ([this, weak] (bool granted) {
                    if (auto token = weak.lock(); token && *token)
                        askAnswer (granted);
                });
            }
        }
        ++stateCounter;
        return {};
    }
    return "no such source";
}

// Applies one setting and returns empty text on success or the refusal to show. Values are checked
// before anything is stored, so a refused value leaves the old one in force. Saving and the state
// counter are left to handleCommand.
juce::String AppAudio::setOne (const juce::String& name, const juce::var& value, bool hasValue, bool& isWindow)
{
    const auto text = value.toString().substring (0, 200);
    if (name == "volume")
    {
        if (hasValue)
            volume.store (juce::jlimit (0.0f, 1.0f, (float) (double) value));
        return {};
    }
    if (name == "tempo")
    {
        // A missing value becomes 0 and is refused by the lower limit. The range is tested before
        // rounding: 119.5 is stored as 120, but 250.4 is refused although it would round to 250.
        const double t = hasValue ? (double) value : 0.0;
        if (! std::isfinite (t) || t < 20 || t > 250)
            return "the tempo is 20 to 250 bpm";
        tempo = (int) std::llround (t);
        tempoShared.store (tempo);
        return {};
    }
    if (name == "output")
    {
        if (! outputNames().contains (text))
            return "no such output";
        outputName = text;
        // An explicit choice replaces the output that was being waited for, so the unplugged
        // notice goes. Playback is stopped before the device is changed.
        missingOutput = {};
        playing.store (false);
        applyDeviceSetup();
        return {};
    }
    if (name == "input")
    {
        if (! inputNames().contains (text))
            return "no such input";
        inputName = text;
        // A new choice ends the unplugged state. The device is opened only if live is the source
        // and permission is granted; otherwise just the name is kept for later.
        if (liveProblem == "unplugged")
            liveProblem = {};
        if (sourceKind == "live" && micPermission == "granted")
        {
            playing.store (false);
            openLiveInput();
        }
        return {};
    }
    if (name == "channels")
    {
        if (text != "1" && text != "2" && text != "1 and 2")
            return "no such channels";
        channels = text;
        channelMode.store (text == "2" ? 2 : text == "1 and 2" ? 3 : 1);
        return {};
    }
    if (name == "rate" || name == "buffer")
    {
        // Checks the wish against the same lists the page is shown. A missing value becomes 0,
        // which none of those lists contains, so it is refused. The other wish is kept, and
        // applyDeviceSetup applies both.
        const auto state = audioState();
        auto* offered = state.getProperty (name == "rate" ? "rates" : "buffers", {}).getArray();
        const double wanted = hasValue ? (double) value : 0.0;
        bool found = false;
        if (offered != nullptr)
            for (auto& v : *offered)
                found = found || (double) v == wanted;
        if (! found)
            return "not offered by this device";
        if (name == "rate")
            rateWish = wanted;
        else
            bufferWish = (int) wanted;
        applyDeviceSetup();
        return {};
    }
    if (name == "midiIn")
    {
        bool listed = false;
        juce::String label;
        for (auto& entry : midiInputs)
            if (entry.id == text)
            {
                listed = true;
                label = entry.name;
                break;
            }
        juce::String chosenBefore;
        {
            const juce::SpinLock::ScopedLockType lock (midiLock);
            chosenBefore = chosenMidiInput;
        }
        const bool special = text == "all" || text == "none";
        // The present choice is accepted even when it is not listed, so choosing an unplugged
        // device again does not fail.
        if (! special && ! listed && text != chosenBefore)
            return "no such MIDI input";
        // The label and the other inputs are replaced only when the choice really changes to a
        // listed device. Choosing the same device again leaves both untouched, while "all" and
        // "none" clear them.
        if (text != chosenBefore && listed)
        {
            chosenMidiLabel = label;
            otherMidiInputs.clear();
        }
        else if (special)
        {
            chosenMidiLabel = {};
            otherMidiInputs.clear();
        }
        {
            const juce::SpinLock::ScopedLockType lock (midiLock);
            chosenMidiInput = text;
        }
        openMidiInputs();
        return {};
    }
    if (name == "midiChannel")
    {
        // A missing value becomes -1 and is refused, so it cannot be taken for 0, which means all
        // channels. Fractions such as 2.5 are refused, not rounded.
        const double c = hasValue ? (double) value : -1.0;
        if (! std::isfinite (c) || c != std::floor (c) || c < 0 || c > 16)
            return "the channel is 0 (all) to 16";
        midiChannel.store ((int) c);
        return {};
    }
    if (name == "window")
    {
        // Marks this as an action and not a stored setting, so handleCommand neither saves nor
        // raises the state counter.
        isWindow = true;
        if (hooks.windowAction)
            hooks.windowAction (text);
        return {};
    }
    return "no such setting";
}

juce::var AppAudio::handleCommand (const juce::String& name, const juce::Array<juce::var>& args)
{
    if (name == "audioState")
        return answer ({});
    if (name == "audioSource")
        return answer (selectSource (textArg (args, 0), textArg (args, 1)));
    if (name == "audioPlay")
    {
        // Only a real boolean true starts playback; a missing argument, the number 1 or the text
        // "true" stops it.
        const bool on = args.size() > 0 && args[0].isBool() && (bool) args[0];
        // Live playback needs an open input with no problem reported. The refusal comes before
        // playing is touched.
        if (on && sourceKind == "live" && (! liveOpen || liveProblem.isNotEmpty()))
            return answer ("The input is not open");
        if (on)
        {
            missingOutput = {};
            playing.store (true);
        }
        else
            playing.store (false);
        ++stateCounter;
        return answer ({});
    }
    if (name == "micSettings")
    {
        if (hooks.openMicSettings)
            hooks.openMicSettings();
        return answer ({});
    }
    if (name == "titleAreas")
    {
        const auto areas = titleAreasFrom (args.size() > 0 ? args[0] : juce::var());
        if (hooks.setTitleAreas)
            hooks.setTitleAreas (areas);
        auto* ok = new juce::DynamicObject();
        ok->setProperty ("ok", true);
        return juce::var (ok);
    }
    if (name == "audioSet")
    {
        bool isWindow = false;
        const auto error = setOne (textArg (args, 0), args.size() > 1 ? args[1] : juce::var(), args.size() > 1, isWindow);
        if (isWindow)
            return answer ({});
        // Raising the counter makes the next full poll send the state again, because this answer
        // does not update lastSentState. A refused setting is neither saved nor announced.
        if (error.isEmpty())
        {
            saveSettings();
            ++stateCounter;
        }
        return answer (error);
    }
    return answer ("no such native");
}

// Does its work on every third call and returns an empty var on the others. Peaks go on collecting
// in between, so a short loud moment still shows at the next full poll.
juce::var AppAudio::pollStatus()
{
    ++pollCount;
    if (pollCount % 3 != 0)
        return {};
    // Reading and resetting in one atomic step means a peak raised by the audio thread at the same
    // moment lands in this reading or the next and is not overwritten.
    const int inLevel = levelOf (inputPeak.exchange (0.0f));
    const int outLevel = levelOf (outputPeak.exchange (0.0f));
    const int activity = midiActivity.load();
    const bool midiActive = activity != midiActivitySeen;
    midiActivitySeen = activity;
    const bool live = sourceKind == "live";
    // Nothing is sent while state, levels and MIDI activity are unchanged; the input level counts
    // only for the live source. The counter starts at 1 and lastSentState at 0, so the first full
    // poll does send the state.
    if (stateCounter == lastSentState && ! midiActive && outLevel == lastSentOut && (! live || inLevel == lastSentIn))
        return {};
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("in", live ? inLevel : 0);
    payload->setProperty ("out", outLevel);
    if (midiActive)
        payload->setProperty ("midiAct", true);
    // The full state is costly to build, as it queries devices and lists, so it is attached only
    // after the counter has moved; other payloads carry just levels and MIDI activity.
    if (stateCounter != lastSentState)
    {
        payload->setProperty ("state", audioState());
        lastSentState = stateCounter;
    }
    lastSentIn = inLevel;
    lastSentOut = outLevel;
    return juce::var (payload);
}
