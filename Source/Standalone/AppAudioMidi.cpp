/*
 * Keeps the enabled MIDI inputs in step with the saved choice and passes accepted messages to the
 * collector. The poll compares device lists, and a difference leads to a fresh labelling, a check
 * of the choice and a new round of enabling. The choice is remembered by identifier and by label,
 * so a device that comes back under another identifier can be found again. Incoming messages pass
 * filters for kind, device, channel and queue length. Both paths read the chosen input, so
 * midiLock guards it.
 */
#include "Standalone/AppAudio.h"

#include <map>

juce::Array<juce::MidiDeviceInfo> AppAudio::availableMidiInputs()
{
    // A set lister takes precedence; without one, and with openDevices false, the list is empty
    // and the system is not asked.
    if (midiLister)
        return midiLister();
    if (! openDevices)
        return {};
    return juce::MidiInput::getAvailableDevices();
}

std::vector<AppAudio::MidiLabel> AppAudio::labelMidiInputs (const juce::Array<juce::MidiDeviceInfo>& devices)
{
    std::vector<MidiLabel> list;
    std::map<juce::String, int> seen;
    for (const auto& device : devices)
    {
        if (device.identifier.isEmpty())
            continue;
        // Devices skipped for an empty identifier do not count towards the 64.
        if (list.size() >= 64)
            break;
        const auto base = device.name.substring (0, 80);
        // Counted on the shortened name, so names that differ only after 80 characters are
        // numbered too: two devices called "Keys" become "Keys" and "Keys (2)".
        const int count = ++seen[base];
        const auto label = count == 1 ? base : base + " (" + juce::String (count) + ")";
        list.push_back ({ device.identifier.substring (0, 200), label });
    }
    return list;
}

void AppAudio::openMidiInputs()
{
    const auto devices = availableMidiInputs();
    midiInputs = labelMidiInputs (devices);
    juce::String chosen;
    {
        // Copied out so that the spin lock is not held during the device calls and the saving
        // below.
        const juce::SpinLock::ScopedLockType lock (midiLock);
        chosen = chosenMidiInput;
    }

    if (chosen != "all" && chosen != "none")
    {
        bool found = false, changed = false;
        for (const auto& entry : midiInputs)
            if (entry.id == chosen)
            {
                found = true;
                if (entry.name != chosenMidiLabel)
                {
                    chosenMidiLabel = entry.name;
                    changed = true;
                }
            }
        if (found)
        {
            // While the chosen device is present, the identifiers seen beside it are noted as
            // other devices, so the label search below cannot later mistake one of them for it.
            for (const auto& entry : midiInputs)
                if (entry.id != chosen && ! otherMidiInputs.contains (entry.id) && otherMidiInputs.size() < 32)
                {
                    otherMidiInputs.add (entry.id);
                    changed = true;
                }
            if (changed)
                saveSettings();
        }
        else if (chosenMidiLabel.isNotEmpty())
        {
            // The chosen identifier is gone: an entry with the remembered label that was never
            // noted as another device takes its place. With "a" chosen as "Keys" and only "b"
            // present as "Keys", "b" becomes the saved choice.
            for (const auto& entry : midiInputs)
                if (entry.name == chosenMidiLabel && ! otherMidiInputs.contains (entry.id))
                {
                    chosen = entry.id;
                    {
                        const juce::SpinLock::ScopedLockType lock (midiLock);
                        chosenMidiInput = chosen;
                    }
                    saveSettings();
                    break;
                }
        }
    }

    if (openDevices)
    {
        for (const auto& device : devices)
        {
            const bool wanted = chosen == "all" || chosen == device.identifier;
            if (deviceManager.isMidiInputDeviceEnabled (device.identifier) != wanted)
                deviceManager.setMidiInputDeviceEnabled (device.identifier, wanted);
        }
        // The empty identifier stands for whichever inputs are enabled. Removing first keeps a
        // single registration however often this runs; a second one would deliver each message
        // twice.
        deviceManager.removeMidiInputDeviceCallback ({}, this);
        deviceManager.addMidiInputDeviceCallback ({}, this);
    }
}

// JUCE 7 has no device-list notification: the 1000 ms timer compares the list instead.
void AppAudio::pollMidiDevices()
{
    const auto now = availableMidiInputs();
    if (now == lastMidiDevices)
        return;
    lastMidiDevices = now;
    openMidiInputs();
    ++stateCounter;
}

void AppAudio::handleIncomingMidiMessage (juce::MidiInput* source, const juce::MidiMessage& message)
{
    takeMidi (source != nullptr ? source->getIdentifier() : juce::String(), message);
}

void AppAudio::takeMidi (const juce::String& deviceId, const juce::MidiMessage& message)
{
    if (! (sampleRate.load() > 0))
        return;
    if (! (message.isNoteOnOrOff() || message.isController() || message.isPitchWheel()
           || message.isChannelPressure() || message.isAftertouch()))
        return;
    {
        const juce::SpinLock::ScopedLockType lock (midiLock);
        if (chosenMidiInput == "none" || (chosenMidiInput != "all" && chosenMidiInput != deviceId))
            return;
    }
    // Channel 0 lets every channel through; the message kinds accepted above all carry a channel
    // from 1 to 16.
    const int channel = midiChannel.load();
    if (channel != 0 && channel != message.getChannel())
        return;
    // The place is reserved before adding, so two threads cannot both take the last one. With a
    // limit of 3, callers that see 0, 1 and 2 go on; one that sees 3 gives its place back and
    // drops the message.
    if (midiQueued.fetch_add (1) >= maxQueuedMidi)
    {
        midiQueued.fetch_sub (1);
        return;
    }
    collector.addMessageToQueue (message);
    if ((message.isNoteOn() && message.getVelocity() > 0) || message.isController())
        midiActivity.fetch_add (1);
}
