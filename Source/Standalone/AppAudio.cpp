/*
 * Runs the sound side of the standalone app: it restores the saved choices, opens the output, adds
 * a live input on demand and prepares the hosted processor for the device's rate and block size.
 * Device changes, the one-second timer and answers about the microphone all lead to the same few
 * methods that open or close the input. These share liveOpen, liveProblem and micPermission, and
 * raise stateCounter when something has changed. Values that the audio side needs are kept in
 * atomics, and the alive token stops late callbacks from touching a destroyed object.
 */
#include "Standalone/AppAudio.h"
#include "Container/ContainerProcessor.h"
#include "Foundation/OutsideJson.h"
#include "Platform/FileSystem.h"

#include <cmath>

namespace
{
juce::String cut (const juce::String& text, int length) { return text.substring (0, length); }

/** Rounds to the nearest whole number, halves away from zero. */
int roundAway (double value) { return (int) std::llround (value); }

// Any text other than "2" and "1 and 2" counts as channel 1.
int channelModeOf (const juce::String& channels)
{
    return channels == "2" ? 2 : (channels == "1 and 2" ? 3 : 1);
}

juce::String defaultName (juce::AudioIODeviceType* type, const juce::StringArray& names, bool input)
{
    if (names.isEmpty())
        return {};
    // The index is held within the list: of three names, -1 gives the first and 5 the third.
    const int index = type != nullptr ? juce::jmax (0, type->getDefaultDeviceIndex (input)) : 0;
    return names[juce::jmin (index, names.size() - 1)];
}
}

// Hosts ask for the position while a block is processed, so the changing values come from atomics
// and no lock is taken.
juce::Optional<juce::AudioPlayHead::PositionInfo> AppAudio::Head::getPosition() const
{
    PositionInfo info;
    info.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, 4 });
    info.setBpm (tempo.load());
    info.setPpqPosition (ppq.load());
    info.setIsPlaying (playing.load());
    info.setIsLooping (true);
    return info;
}

AppAudio::AppAudio (ContainerProcessor& owner, juce::PropertiesFile* userSettings, const juce::File& soundsFolder,
                    WindowHooks windowHooks, bool open, DeviceTypes deviceTypes, MidiLister lister)
    : container (owner), settings (userSettings), hooks (std::move (windowHooks)), openDevices (open),
      midiLister (std::move (lister)), alive (std::make_shared<bool> (true))
{
    // The callback may arrive after this object is gone, so it holds only a weak token and touches
    // this only while the token exists and is true.
    std::weak_ptr<bool> weak = alive;
    sounds = makeTestSounds (soundsFolder, [this, weak] {
        if (auto token = weak.lock(); token && *token)
            ++stateCounter;
    });
    sounds->prepare (48000.0, tempo);

    auto layout = container.getBusesLayout();
    layout.inputBuses.clearQuick();
    layout.inputBuses.add (juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo());
    layout.outputBuses.clearQuick();
    layout.outputBuses.add (juce::AudioChannelSet::stereo());
    container.setBusesLayout (layout);
    container.setPlayHead (&playHead);

    // The settings have to be read before the devices are opened, because applyDeviceSetup works
    // from the names, rate and buffer size found here.
    readSettings();
    channelMode.store (channelModeOf (channels));
    currentGain = volume.load();

    if (openDevices)
    {
        if (deviceTypes)
            deviceTypes (deviceManager);
        // Starts with no input and two outputs; openLiveInput adds an input later, when live sound
        // is wanted.
        [[maybe_unused]] auto error = deviceManager.initialiseWithDefaultDevices (0, 2);
        applyDeviceSetup();
        deviceManager.addAudioCallback (this);
        deviceManager.addChangeListener (this);
        openMidiInputs();
        lastMidiDevices = availableMidiInputs();
    }

    const auto ids = sounds->soundIds();
    if (! ids.contains ("full-mix") && ! ids.isEmpty())
        soundId = ids[0];

    startTimer (1000);
    AppHost::current = this;
}

AppAudio::~AppAudio()
{
    if (AppHost::current == this)
        AppHost::current = nullptr;
    // The timer and the token go first, so that queued callbacks do nothing during the teardown.
    // The device callbacks are then removed before the device is closed.
    stopTimer();
    *alive = false;
    if (openDevices)
    {
        deviceManager.removeMidiInputDeviceCallback ({}, this);
        deviceManager.removeChangeListener (this);
        deviceManager.removeAudioCallback (this);
        deviceManager.closeAudioDevice();
    }
    // The container belongs to someone else and may live on, so it must not keep a pointer to this
    // object's play head.
    container.setPlayHead (nullptr);
    alive.reset();
}

void AppAudio::readSettings()
{
    if (settings == nullptr)
        return;
    const auto parsed = OutsideJson::parse (settings->getValue ("orvekAudio", {}));
    auto* object = parsed.getDynamicObject();
    if (object == nullptr)
        return;
    auto get = [object] (const char* key) { return object->getProperty (key); };
    auto has = [object] (const char* key) { return object->hasProperty (key); };

    outputName = cut (get ("output").toString(), 200);
    inputName = cut (get ("input").toString(), 200);
    const auto ch = get ("channels").toString();
    channels = (ch == "2" || ch == "1 and 2") ? ch : juce::String ("1");
    if (has ("rate"))
        rateWish = (double) get ("rate");
    if (has ("buffer"))
        bufferWish = (int) get ("buffer");
    if (has ("volume"))
        volume.store (juce::jlimit (0.0f, 1.0f, (float) get ("volume")));
    const auto midiIn = cut (get ("midiIn").toString(), 200);
    chosenMidiInput = midiIn.isEmpty() ? juce::String ("all") : midiIn;
    chosenMidiLabel = cut (get ("midiInName").toString(), 100);
    if (auto* others = get ("midiOthers").getArray())
        for (auto& entry : *others)
            if (otherMidiInputs.size() < 32)
                otherMidiInputs.add (cut (entry.toString(), 200));
    if (has ("midiChannel"))
        midiChannel.store (juce::jlimit (0, 16, (int) get ("midiChannel")));
    if (has ("tempo"))
    {
        const double t = (double) get ("tempo");
        // Infinity and NaN are replaced by 120 before rounding, since they have no whole number.
        // Otherwise 19.4 gives 20, 120.5 gives 121 and 300 gives 250.
        tempo = std::isfinite (t) ? roundAway (juce::jlimit (20.0, 250.0, t)) : 120;
    }
    tempoShared.store (tempo);
}

void AppAudio::saveSettings()
{
    if (settings == nullptr)
        return;
    auto* object = new juce::DynamicObject();
    object->setProperty ("output", outputName);
    object->setProperty ("input", inputName);
    object->setProperty ("channels", channels);
    object->setProperty ("rate", rateWish);
    object->setProperty ("buffer", bufferWish);
    object->setProperty ("volume", volume.load());
    {
        // The chosen MIDI input is shared under midiLock, which is held just long enough to copy
        // it.
        const juce::SpinLock::ScopedLockType lock (midiLock);
        object->setProperty ("midiIn", chosenMidiInput);
    }
    object->setProperty ("midiInName", chosenMidiLabel);
    juce::Array<juce::var> others;
    for (auto& id : otherMidiInputs)
        others.add (id);
    object->setProperty ("midiOthers", others);
    object->setProperty ("midiChannel", midiChannel.load());
    object->setProperty ("tempo", tempo);
    settings->setValue ("orvekAudio", juce::JSON::toString (juce::var (object), true, 15));
    Platform::withOwnerOnlyFiles ([this] { settings->saveIfNeeded(); });
}

juce::StringArray AppAudio::outputNames()
{
    auto* type = openDevices ? deviceManager.getCurrentDeviceTypeObject() : nullptr;
    if (type == nullptr)
        return { "test output" };
    return type->getDeviceNames (false);
}

juce::StringArray AppAudio::inputNames()
{
    auto* type = openDevices ? deviceManager.getCurrentDeviceTypeObject() : nullptr;
    if (type == nullptr)
        return { "test input" };
    return type->getDeviceNames (true);
}

int AppAudio::inputChannelCount (const juce::String& name)
{
    if (! openDevices)
        return 2;
    auto* type = deviceManager.getCurrentDeviceTypeObject();
    if (type == nullptr)
        return 0;
    // The device object is created only to ask for its channel names and is never opened. A
    // missing type or device gives 0.
    std::unique_ptr<juce::AudioIODevice> device (type->createDevice ({}, name));
    if (device == nullptr)
        return 0;
    return juce::jmin (32, device->getInputChannelNames().size());
}

void AppAudio::applyDeviceSetup()
{
    if (! openDevices)
        return;
    auto setup = deviceManager.getAudioDeviceSetup();
    auto* type = deviceManager.getCurrentDeviceTypeObject();
    const auto outputs = outputNames();
    // A saved output that is absent is replaced by the default for now, but outputName keeps the
    // wish, so the device is taken up again when it returns.
    if (outputName.isNotEmpty() && outputs.contains (outputName))
        setup.outputDeviceName = outputName;
    else if (type != nullptr && ! outputs.isEmpty())
        setup.outputDeviceName = defaultName (type, outputs, false);
    // Without an open live input the setup must not carry an input over, or the device would be
    // opened for recording as well.
    if (! liveOpen)
    {
        setup.inputDeviceName = {};
        setup.inputChannels.clear();
        setup.useDefaultInputChannels = false;
    }
    setup.outputChannels.clear();
    setup.outputChannels.setRange (0, 2, true);
    setup.useDefaultOutputChannels = false;
    if (rateWish > 0)
        setup.sampleRate = rateWish;
    if (bufferWish >= 1)
        setup.bufferSize = bufferWish;
    [[maybe_unused]] auto error = deviceManager.setAudioDeviceSetup (setup, true);
}

void AppAudio::devicesChanged()
{
    if (! openDevices)
        return;
    const auto outputs = outputNames();
    const auto inputs = inputNames();
    const auto inUse = deviceManager.getAudioDeviceSetup().outputDeviceName;
    const auto wanted = outputName.isNotEmpty() ? outputName : inUse;

    // missingOutput remembers which device went away, so further notices about the same loss do
    // not stop playback again. The next branch clears it and applies the setup when the device is
    // back.
    if (wanted.isNotEmpty() && ! outputs.contains (wanted) && wanted != missingOutput)
    {
        missingOutput = wanted;
        playing.store (false);
        applyDeviceSetup();
    }
    else if (missingOutput.isNotEmpty() && outputs.contains (missingOutput))
    {
        missingOutput = {};
        applyDeviceSetup();
    }
    else if (deviceManager.getCurrentAudioDevice() == nullptr)
    {
        applyDeviceSetup();
    }

    if (sourceKind == "live" && inputName.isNotEmpty())
    {
        if (inputs.contains (inputName))
        {
            if (liveProblem == "unplugged" && micPermission == "granted")
                openLiveInput();
        }
        else if (liveProblem != "unplugged")
        {
            // closeLiveInput is not used here because it clears liveProblem, and "unplugged" has
            // to stay for the branch above to reopen the input when the device returns.
            liveProblem = "unplugged";
            playing.store (false);
            liveOpen = false;
        }
    }
    else if (sourceKind == "live" && liveProblem == "noInput" && ! inputs.isEmpty() && micPermission == "granted")
    {
        openLiveInput();
    }
    ++stateCounter;
}

// Every way out sets liveOpen and liveProblem together and raises stateCounter. The caller checks
// the microphone permission first; this method does not.
void AppAudio::openLiveInput()
{
    const auto inputs = inputNames();
    if (inputs.isEmpty())
    {
        liveOpen = false;
        liveProblem = "noInput";
        playing.store (false);
        ++stateCounter;
        return;
    }
    if (! openDevices)
    {
        liveOpen = true;
        liveProblem = {};
        ++stateCounter;
        return;
    }
    auto setup = deviceManager.getAudioDeviceSetup();
    if (inputName.isNotEmpty() && ! inputs.contains (inputName))
    {
        liveOpen = false;
        liveProblem = "unplugged";
        ++stateCounter;
        return;
    }
    const auto device = inputName.isNotEmpty() ? inputName
                                               : defaultName (deviceManager.getCurrentDeviceTypeObject(), inputs, true);
    setup.inputDeviceName = device;
    setup.useDefaultInputChannels = false;
    setup.inputChannels.clear();
    // A device with fewer than two channels gets one, the others their first two.
    setup.inputChannels.setRange (0, inputChannelCount (device) < 2 ? 1 : 2, true);
    const auto error = deviceManager.setAudioDeviceSetup (setup, true);
    if (error.isNotEmpty())
    {
        liveOpen = false;
        liveProblem = "device";
    }
    else
    {
        // The default device's name is kept as the choice, so devicesChanged can notice when that
        // device is unplugged.
        if (inputName.isEmpty())
            inputName = device;
        liveOpen = true;
        liveProblem = {};
    }
    ++stateCounter;
}

void AppAudio::closeLiveInput()
{
    // A recorded problem without an open input still has to be cleared, so both are tested.
    if (! liveOpen && liveProblem.isEmpty())
        return;
    liveOpen = false;
    liveProblem = {};
    if (openDevices)
    {
        auto setup = deviceManager.getAudioDeviceSetup();
        setup.inputDeviceName = {};
        setup.inputChannels.clear();
        setup.useDefaultInputChannels = false;
        [[maybe_unused]] auto error = deviceManager.setAudioDeviceSetup (setup, true);
    }
    inputPeak.store (0.0f);
    ++stateCounter;
}

void AppAudio::askAnswer (bool granted)
{
    micPermission = granted ? "granted" : "refused";
    if (granted && sourceKind == "live")
        openLiveInput();
    ++stateCounter;
}

void AppAudio::timerCallback()
{
    // An answer of 1 means granted and 2 refused; others change nothing. Without a hook the answer
    // counts as granted.
    const int answerNow = hooks.micPermission ? hooks.micPermission() : 1;
    if (micPermission == "refused" && answerNow == 1)
    {
        micPermission = "granted";
        if (sourceKind == "live")
            openLiveInput();
        ++stateCounter;
    }
    else if (micPermission == "granted" && answerNow == 2)
    {
        micPermission = "refused";
        if (sourceKind == "live")
        {
            playing.store (false);
            closeLiveInput();
        }
        ++stateCounter;
    }
    pollMidiDevices();
}

void AppAudio::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    const double rate = device->getCurrentSampleRate();
    // Compared before prepare, which stores the new rate and would make the two always equal.
    const bool rateChanged = rate != sampleRate.load();
    prepare (rate, device->getCurrentBufferSizeSamples());
    if (rateChanged)
    {
        std::weak_ptr<bool> weak = alive;
        // Passed on to the message thread, as the device may start on another one. The token
        // covers the case that this object is destroyed before the call runs.
        juce::MessageManager::callAsync ([this, weak] {
            if (auto token = weak.lock(); token && *token)
                sounds->rateChanged (soundId);
        });
    }
}

// Runs before each start of a device. Buffers are sized and reserved here to spare allocations
// while sound is running, and the transport and sounding notes start from zero again.
void AppAudio::prepare (double rate, int blockSize)
{
    sampleRate.store (rate);
    const int block = juce::jmax (16, blockSize);
    maximumBlock.store (block);
    // Four channels hold the two stereo input buses set up in the constructor.
    work.setSize (4, block, false, true, false);
    work.clear();
    midiBuffer.ensureSize (8192);
    collector.reset (rate);
    transport = 0;
    sounding.fill (false);
    notes.reserve (8192);
    sounds->prepare (rate, tempoShared.load());
    container.setRateAndBufferSizeDetails (rate, block);
    container.prepareToPlay (rate, block);
}

void AppAudio::audioDeviceStopped()
{
    // Counterpart of prepareToPlay in prepare; the next start of a device prepares the container
    // again.
    container.releaseResources();
}
