// The device callback: everything here runs on the audio thread and never locks (except the
// container's callback lock), allocates, logs or waits.
#include "Standalone/AppAudio.h"
#include "Container/ContainerProcessor.h"

namespace
{
// Finds the lowest and highest sample and returns the larger magnitude, so samples from -0.7 to
// 0.4 give 0.7.
float largestAbs (const float* data, int n) noexcept
{
    const auto range = juce::FloatVectorOperations::findMinAndMax (data, n);
    return juce::jmax (std::abs (range.getStart()), std::abs (range.getEnd()));
}
}

// Raises the stored peak without a lock. A failed exchange reloads seen, so the loop ends once
// value is stored or a peak at least as large is already there, even if the poll resets the peak
// in between.
void AppAudio::raisePeak (std::atomic<float>& peak, float value) noexcept
{
    float seen = peak.load();
    while (value > seen && ! peak.compare_exchange_weak (seen, value)) {}
}

void AppAudio::audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs,
                                                 int numOutputs, int numSamples, const juce::AudioIODeviceCallbackContext&)
{
    if (numSamples < 1)
        return;
    // A device block longer than the prepared maximum is worked off in pieces, each taking the
    // whole path below: with a maximum of 512, 1200 samples become 512, 512 and 176.
    for (int done = 0; done < numSamples;)
    {
        const int maxBlock = maximumBlock.load();
        if (maxBlock < 1)
        {
            for (int i = 0; i < numOutputs; ++i)
                if (outputs[i] != nullptr)
                    juce::FloatVectorOperations::clear (outputs[i], numSamples);
            return;
        }
        const int n = juce::jmin (maxBlock, numSamples - done);
        // The last argument keeps the allocated memory when it is large enough, so a changing n
        // does not allocate here as long as the buffer was sized for the maximum block.
        work.setSize (4, n, false, false, true);
        work.clear();

        const bool instrument = container.isInstrumentPlugin();
        const int mode = sourceMode.load();
        const bool isPlaying = playing.load();

        // Only the step from stopped to playing rewinds, so each start begins at sample 0.
        if (isPlaying && ! previousPlaying)
        {
            transport = 0;
            sounds->restart();
        }
        // Stopping releases the notes whether or not a request is pending. The exchange still
        // consumes a pending one, so it cannot release notes a second time in the next block.
        const bool allNotesOff = (previousPlaying && ! isPlaying) ? (allNotesOffRequest.exchange (false), true)
                                                                  : allNotesOffRequest.exchange (false);
        previousPlaying = isPlaying;

        const int wantedTempo = tempoShared.load();
        // A new tempo is applied at the current transport before anything is rendered, so sound,
        // notes and beat position in this block share one tempo.
        if (wantedTempo != sounds->clockTempo())
            sounds->retime (wantedTempo, transport);

        // Live input, routed by the channel choice.
        if (mode == 1 && numInputs >= 1 && inputs[0] != nullptr)
        {
            const float* in1 = inputs[0] + done;
            const float* in2 = (numInputs > 1 && inputs[1] != nullptr) ? inputs[1] + done : nullptr;
            // Choice 1 feeds input 1 to both sides, 2 feeds input 2 to both, and 3 puts input 1
            // left and input 2 right. Without a second input, each choice falls back to input 1.
            const int channelChoice = channelMode.load();
            const float* left = in1;
            const float* right = in1;
            if (channelChoice == 2 && in2 != nullptr)
                left = right = in2;
            else if (channelChoice == 3 && in2 != nullptr)
                right = in2;
            // Measured before the playing test, so the input level also moves while playback is
            // stopped.
            raisePeak (inputPeak, juce::jmax (largestAbs (left, n), largestAbs (right, n)));
            if (isPlaying && ! instrument && n > 0)
            {
                work.copyFrom (0, 0, left, n);
                work.copyFrom (1, 0, right, n);
            }
        }

        // Test sounds: the chosen sound into the main input, "kick" into the sidechain.
        sounds->render (work, n, transport, isPlaying, mode == 0 && isPlaying && ! instrument);

        midiBuffer.clear();
        collector.removeNextBlockOfMessages (midiBuffer, n);
        midiQueued.store (0);

        // These note-offs enter at offset 0, ahead of the pattern notes added below. The sounding
        // flags follow pattern notes only; keys held on a MIDI device are not released here.
        if (allNotesOff)
            for (int note = 0; note < 128; ++note)
                if (sounding[(size_t) note])
                {
                    midiBuffer.addEvent (juce::MidiMessage::noteOff (1, note), 0);
                    sounding[(size_t) note] = false;
                }

        if (mode == 2 && isPlaying && instrument && patternSelected.load())
        {
            sounds->collectNotes (transport, n, notes);
            for (const auto& e : notes)
            {
                const int offset = juce::jlimit (0, n - 1, e.offset);
                const auto note = (size_t) juce::jlimit (0, 127, e.note);
                if (e.noteOff)
                {
                    // A note-off for a note that is no longer sounding, for example one already
                    // released by the request above, is dropped.
                    if (sounding[note])
                    {
                        midiBuffer.addEvent (juce::MidiMessage::noteOff (1, (int) note), offset);
                        sounding[note] = false;
                    }
                    continue;
                }
                // A note struck again while it sounds is ended first. Events at the same offset
                // keep their insertion order, so the off precedes the new on.
                if (sounding[note])
                    midiBuffer.addEvent (juce::MidiMessage::noteOff (1, (int) note), offset);
                // Velocity is held to at least 1 because MIDI reads a note-on with velocity 0 as a
                // note-off.
                midiBuffer.addEvent (juce::MidiMessage::noteOn (1, (int) note, (juce::uint8) juce::jlimit (1, 127, e.velocity)), offset);
                sounding[note] = true;
            }
        }

        // Stored before processBlock and before transport advances, so the container reads the
        // beat of this block's first sample.
        playHead.ppq.store (sounds->beatAt (transport));
        playHead.tempo.store ((double) sounds->clockTempo());
        playHead.playing.store (isPlaying);

        {
            const juce::ScopedLock lock (container.getCallbackLock());
            if (! container.isSuspended())
                container.processBlock (work, midiBuffer);
            else
                work.clear();
        }

        // The gain glides from the last block's value to the new one across n samples; an abrupt
        // step could be heard as a click.
        const float target = volume.load();
        if (! work.hasBeenCleared())
        {
            work.applyGainRamp (0, 0, n, currentGain, target);
            work.applyGainRamp (1, 0, n, currentGain, target);
            raisePeak (outputPeak, juce::jmax (largestAbs (work.getReadPointer (0), n), largestAbs (work.getReadPointer (1), n)));
        }
        currentGain = target;

        // With two or more outputs the first two carry left and right and the rest are silenced. A
        // single output gets the average: 0.6 and 0.2 become 0.4.
        for (int i = 0; i < numOutputs; ++i)
        {
            float* out = outputs[i];
            if (out == nullptr)
                continue;
            out += done;
            if (numOutputs >= 2 && i < 2)
                juce::FloatVectorOperations::copy (out, work.getReadPointer (i), n);
            else if (numOutputs == 1)
            {
                juce::FloatVectorOperations::copy (out, work.getReadPointer (0), n);
                juce::FloatVectorOperations::add (out, work.getReadPointer (1), n);
                juce::FloatVectorOperations::multiply (out, 0.5f, n);
            }
            else
                juce::FloatVectorOperations::clear (out, n);
        }

        if (isPlaying)
            transport += n;
        done += n;
    }
}
