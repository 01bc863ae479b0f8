#pragma once

#include "Standalone/AppHost.h"
#include "Standalone/TestSoundSeam.h"
#include "Standalone/WindowHooks.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_data_structures/juce_data_structures.h>

#include <array>
#include <atomic>
#include <memory>
#include <vector>

class ContainerProcessor;

/**
    The standalone program's audio and MIDI engine: opens the output device (and on request a live
    input) from the "orvekAudio" setup, drives the container from the device callback, plays test
    sounds and patterns into it, takes MIDI from the computer's inputs, and answers the page through
    AppHost. Exactly one exists in the program, made after the container and deleted before it.

    Threads: construction, destruction, the page commands, the status poll, the timer and the change
    listener run on the message thread. audioDeviceIOCallbackWithContext runs on the device's audio
    thread and touches only the atomics below, the working state marked "audio thread" and the
    container (under its callback lock). handleIncomingMidiMessage runs on the MIDI input thread and
    reads the chosen input under midiLock. audioDeviceAboutToStart and audioDeviceStopped come from
    the thread that starts or stops the device, while no callback runs.
*/
class AppAudio final : public AppHost,
                       public juce::AudioIODeviceCallback,
                       public juce::ChangeListener,
                       public juce::MidiInputCallback,
                       public juce::Timer
{
public:
    /** The play head the container reads: beat, tempo and playing, written by the audio thread. */
    class Head final : public juce::AudioPlayHead
    {
    public:
        juce::Optional<PositionInfo> getPosition() const override;
        std::atomic<double> ppq { 0.0 };
        std::atomic<double> tempo { 120.0 };
        std::atomic<bool> playing { false };
    };

    /** Device types to use instead of the system's (tests); added before the default devices open. */
    using DeviceTypes = std::function<void (juce::AudioDeviceManager&)>;
    /** A MIDI input list to use instead of the system's (tests). */
    using MidiLister = std::function<juce::Array<juce::MidiDeviceInfo>()>;

    /** Loads the test sounds, sets the container's buses and play head, reads "orvekAudio" from the
        settings (may be null), and with openDevices opens the devices and MIDI inputs; becomes
        AppHost::current last. Without a usable device the engine still exists; the callback then
        never runs. */
    AppAudio (ContainerProcessor& container, juce::PropertiesFile* settings, const juce::File& soundsFolder,
              WindowHooks hooks, bool openDevices, DeviceTypes deviceTypes = {}, MidiLister midiLister = {});
    /** Clears AppHost::current, closes the devices and the MIDI inputs, then frees everything. */
    ~AppAudio() override;

    // AppHost (AppAudioCommands.cpp)
    juce::var handleCommand (const juce::String& name, const juce::Array<juce::var>& arguments) override;
    juce::var pollStatus() override;

    // Device callback (AppAudioCallback.cpp)
    void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs,
                                           int numOutputs, int numSamples,
                                           const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;

    void changeListenerCallback (juce::ChangeBroadcaster*) override { devicesChanged(); }
    void handleIncomingMidiMessage (juce::MidiInput* source, const juce::MidiMessage& message) override;
    void timerCallback() override;

    // Message-thread operations of the engine and its commands -------------------------------------
    /** Applies the output choice (or the type's default), the live input state, channels 1 and 2
        and the rate and buffer wishes to the device manager. Errors are not reported. */
    void applyDeviceSetup();
    /** The device manager saw devices or their setup change: falls back from an unplugged output,
        takes it back when it returns, follows the live input. */
    void devicesChanged();
    /** Opens the live input device (the chosen one, else the type's default). */
    void openLiveInput();
    void closeLiveInput();
    /** Writes "orvekAudio" (one line of JSON) and saves the settings file when it needs it. */
    void saveSettings();
    juce::StringArray inputNames();
    juce::StringArray outputNames();
    int inputChannelCount (const juce::String& inputName);
    /** Sizes the audio thread's buffers for the rate and block and prepares the container. */
    void prepare (double sampleRate, int blockSize);
    /** source "sound", "notes" or "live"; empty text on success, else the refusal. */
    juce::String selectSource (const juce::String& kind, const juce::String& id);
    /** The audio state object the page shows. */
    juce::var audioState();
    /** The audio state with "error" when the text is not empty. */
    juce::var answer (const juce::String& error);

    // MIDI input (AppAudioMidi.cpp) ------------------------------------------------------------------
    struct MidiLabel
    {
        juce::String id, name;
    };
    juce::Array<juce::MidiDeviceInfo> availableMidiInputs();
    static std::vector<MidiLabel> labelMidiInputs (const juce::Array<juce::MidiDeviceInfo>& devices);
    /** Rebuilds the labelled list, finds a chosen device again by its label, and enables the chosen
        devices. */
    void openMidiInputs();
    /** handleIncomingMidiMessage with the source's identifier: filters and queues one message. MIDI
        input thread; takes midiLock only. */
    void takeMidi (const juce::String& deviceId, const juce::MidiMessage& message);

    /** The owned device manager (tests read its state). */
    juce::AudioDeviceManager& devices() { return deviceManager; }
    Head& head() { return playHead; }

    // Values shared with the audio thread ------------------------------------------------------------
    std::atomic<int> sourceMode { 0 };          // 0 sound, 1 live, 2 notes
    std::atomic<bool> playing { false };
    std::atomic<float> volume { 0.8f };
    std::atomic<int> channelMode { 1 };         // 1 "1", 2 "2", 3 "1 and 2"
    std::atomic<int> tempoShared { 120 };
    std::atomic<bool> patternSelected { false };
    std::atomic<bool> allNotesOffRequest { false };
    std::atomic<float> inputPeak { 0.0f };
    std::atomic<float> outputPeak { 0.0f };
    std::atomic<double> sampleRate { 0.0 };
    std::atomic<int> maximumBlock { 0 };
    std::atomic<int> midiChannel { 0 };
    std::atomic<int> midiActivity { 0 };
    /** Messages queued since the callback last took them; a flooding device is cut off at maxQueuedMidi. */
    std::atomic<int> midiQueued { 0 };
    static constexpr int maxQueuedMidi = 4096;

    // Choices kept on the message thread ------------------------------------------------------------
    juce::String sourceKind { "sound" };
    juce::String soundId { "full-mix" };
    juce::String patternName { "chords" };
    int tempo = 120;
    juce::String outputName, inputName;
    juce::String channels { "1" };
    double rateWish = 0;
    int bufferWish = 0;
    juce::String micPermission { "unknown" };
    juce::String liveProblem;
    juce::String missingOutput;
    bool liveOpen = false;

    // Status bookkeeping
    int stateCounter = 1;
    int lastSentState = 0;
    int lastSentIn = -1, lastSentOut = -1;
    int pollCount = 0;

    // MIDI choices (the chosen input under midiLock, which the MIDI thread takes)
    std::vector<MidiLabel> midiInputs;
    juce::String chosenMidiInput { "all" };
    juce::String chosenMidiLabel;
    juce::StringArray otherMidiInputs;
    juce::SpinLock midiLock;
    int midiActivitySeen = 0;

    /** The test sounds behind their seam (message thread; the audio thread calls its audio functions). */
    std::unique_ptr<TestSoundSeam> sounds;

private:
    void readSettings();
    void askAnswer (bool granted);
    juce::String setOne (const juce::String& name, const juce::var& value, bool hasValue, bool& isWindow);
    void pollMidiDevices();
    static void raisePeak (std::atomic<float>& peak, float value) noexcept;

    ContainerProcessor& container;
    juce::PropertiesFile* settings;
    WindowHooks hooks;
    const bool openDevices;
    MidiLister midiLister;
    Head playHead;
    juce::AudioDeviceManager deviceManager;

    // audio thread
    juce::AudioBuffer<float> work;
    juce::MidiBuffer midiBuffer;
    juce::MidiMessageCollector collector;
    juce::int64 transport = 0;
    float currentGain = 0.8f;
    bool previousPlaying = false;
    std::vector<TestSoundSeam::NoteEvent> notes;
    std::array<bool, 128> sounding {};

    juce::Array<juce::MidiDeviceInfo> lastMidiDevices;
    std::shared_ptr<bool> alive;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AppAudio)
};
