/*
 * Plays the part of the sound hardware. Type holds the device names and makes a Device for names
 * it knows; the Device records how it was opened and started, and run() passes one block to its
 * callback on the caller's thread. Type::current lets a test reach the latest device made with an
 * output, although someone else owns it. Each Device refers back to its Type and touches it when
 * destroyed, so the Type must outlive its devices.
 */
#pragma once

// A device type of our own for the engine's tests: devices come and go at the test's word, open at
// once and run no thread; the test drives the callback.
#include <juce_audio_devices/juce_audio_devices.h>
#include <map>

namespace FakeDevices
{
    struct Type;

    struct Device final : juce::AudioIODevice
    {
        // The device goes by its output name, and by its input name just when no output is given.
        // getIndexOfDevice searches for this name.
        Device (Type& t, const juce::String& output, const juce::String& input, int inputs)
            : juce::AudioIODevice (output.isNotEmpty() ? output : input, "Fake"), type (t), inputCount (inputs) {}
        ~Device() override;

        juce::StringArray getOutputChannelNames() override { return { "L", "R" }; }
        juce::StringArray getInputChannelNames() override
        {
            juce::StringArray names;
            for (int i = 0; i < inputCount; ++i)
                names.add ("in " + juce::String (i + 1));
            return names;
        }
        juce::Array<double> getAvailableSampleRates() override { return { 48000.0 }; }
        juce::Array<int> getAvailableBufferSizes() override { return { 64, 128, 256, 512, 1000 }; }
        int getDefaultBufferSize() override { return 256; }
        // Keeps the request as it is, without checking it against the offered rates and sizes; a
        // rate or block of zero or less becomes 48000 or 256. The empty string returned means
        // success.
        juce::String open (const juce::BigInteger& in, const juce::BigInteger& out, double rate, int block) override
        {
            activeIn = in;
            activeOut = out;
            sampleRate = rate > 0 ? rate : 48000.0;
            bufferSize = block > 0 ? block : 256;
            opened = true;
            return {};
        }
        // Stopping first lets a running callback hear audioDeviceStopped before the device counts
        // as closed.
        void close() override { stop(); opened = false; }
        bool isOpen() override { return opened; }
        void start (juce::AudioIODeviceCallback* cb) override
        {
            // The callback is told of the device before it is stored, so run() cannot ask it for a
            // block before it has prepared.
            if (cb != nullptr)
                cb->audioDeviceAboutToStart (this);
            callback = cb;
        }
        void stop() override
        {
            // The pointer is cleared before the call, so isPlaying() is already false inside
            // audioDeviceStopped, and a second stop() notifies nobody.
            if (auto* cb = std::exchange (callback, nullptr))
                cb->audioDeviceStopped();
        }
        bool isPlaying() override { return callback != nullptr; }
        juce::String getLastError() override { return {}; }
        int getCurrentBufferSizeSamples() override { return bufferSize; }
        double getCurrentSampleRate() override { return sampleRate; }
        int getCurrentBitDepth() override { return 32; }
        juce::BigInteger getActiveOutputChannels() const override { return activeOut; }
        juce::BigInteger getActiveInputChannels() const override { return activeIn; }
        int getOutputLatencyInSamples() override { return 0; }
        int getInputLatencyInSamples() override { return 0; }

        /** One device block, as the sound card would ask for it. */
        void run (int frames, int outputs = 2)
        {
            // The output starts silent and is dropped on return. No input channels are passed,
            // whatever was opened, and without a callback the block does nothing.
            std::vector<std::vector<float>> out ((size_t) outputs, std::vector<float> ((size_t) frames));
            std::vector<float*> pointers;
            for (auto& c : out)
                pointers.push_back (c.data());
            if (callback != nullptr)
                callback->audioDeviceIOCallbackWithContext (nullptr, 0, pointers.data(), outputs, frames, {});
        }

        Type& type;
        int inputCount;
        juce::BigInteger activeIn, activeOut;
        double sampleRate = 48000.0;
        int bufferSize = 256;
        bool opened = false;
        juce::AudioIODeviceCallback* callback = nullptr;
    };

    struct Type final : juce::AudioIODeviceType
    {
        Type() : juce::AudioIODeviceType ("Fake") {}
        void scanForDevices() override {}
        juce::StringArray getDeviceNames (bool input) const override { return input ? inputs : outputs; }
        int getDefaultDeviceIndex (bool) const override { return 0; }
        int getIndexOfDevice (juce::AudioIODevice* d, bool input) const override
        {
            return d == nullptr ? -1 : getDeviceNames (input).indexOf (d->getName());
        }
        bool hasSeparateInputsAndOutputs() const override { return true; }
        juce::AudioIODevice* createDevice (const juce::String& output, const juce::String& input) override
        {
            // An empty name means that side is not wanted; a name missing from the current lists
            // gives no device, as if it had been unplugged.
            if ((output.isNotEmpty() && ! outputs.contains (output)) || (input.isNotEmpty() && ! inputs.contains (input)))
                return nullptr;
            // The caller owns the device. An input without an entry in inputChannels gets 0
            // channels, so a test that adds a new input name must set its count there too.
            auto* d = new Device (*this, output, input, input.isNotEmpty() ? inputChannels[input] : 0);
            // A device for input alone leaves current as it was.
            if (output.isNotEmpty())
                current = d;
            return d;
        }

        /** Devices appear or vanish; the device manager hears of it. */
        void setDevices (juce::StringArray outs, juce::StringArray ins)
        {
            // Both lists change before the listeners are called, so a listener that asks for names
            // sees the new ones. Devices already made stay as they are.
            outputs = std::move (outs);
            inputs = std::move (ins);
            callDeviceChangeListeners();
        }

        juce::StringArray outputs { "Speakers", "Headphones" };
        juce::StringArray inputs { "Mic", "Line" };
        std::map<juce::String, int> inputChannels { { "Mic", 1 }, { "Line", 2 } };
        Device* current = nullptr;
    };

    inline Device::~Device()
    {
        // A newer device may have been made before this one is deleted; then current points to
        // that one and must stay.
        if (type.current == this)
            type.current = nullptr;
    }
}
