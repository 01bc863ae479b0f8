/*
 * Runs a row of plug-in slots over a block of audio, one after the other in the same buffer, so
 * what one slot leaves is the next one's input. processBlock gathers the block's facts in an
 * AudioBlock, which then travels through runSlots, processSlot and runSlot; the last chooses
 * between silence, the dry signal and the slot's runtimes, and mixes the fades. Latency is
 * followed along the row so that dry signal and sidechain stay in line with delayed audio. Other
 * threads meet this path through atomic cells and a flag in each slot that one side holds at a
 * time.
 */
#include "Container/ContainerProcessor.h"

#include <cmath>
#include <limits>

// The container's audio path. Everything here runs on the audio thread (prepareToPlay and the
// snapshots excepted): no lock, no allocation, no wait. Runtimes move one way, pending cell ->
// active -> outgoing -> retire queue (RuntimeHandOver), and only this thread moves them past the cell.

namespace
{
    constexpr int longestBlock = 8192;   // longer blocks skip the steps whose buffers hold this many
    constexpr int crossfadeChunk = 2048;
}

//======================================================================================================
// Message thread

void ContainerProcessor::prepareToPlay (double rate, int)
{
    // The host uses the plug-in now: the account core's start work may run.
    juce::MessageManager::callAsync ([weak = juce::WeakReference<ContainerProcessor> (this)]
                                     { if (auto* alive = weak.get()) alive->appCore().pluginInUse(); });
    // A host may call with no usable rate; 48000 then keeps the fade length and the resets below
    // meaningful.
    sampleRate = rate > 0.0 ? rate : 48000.0;
    meters.prepare (sampleRate);
    // 20 ms, which is 960 frames at 48000. It is at least 1 because the fades divide by it.
    fadeSamples = juce::jmax (1, (int) (sampleRate * 0.02));
    // The scratch buffers get their full size here because the audio thread may not allocate. An
    // unchanged shape is left alone when the host prepares again.
    if (crossfadeScratch.getNumChannels() != 2 || crossfadeScratch.getNumSamples() != crossfadeChunk)
        crossfadeScratch.setSize (2, crossfadeChunk);
    if (dryScratch.getNumChannels() != 2 || dryScratch.getNumSamples() != longestBlock)
        dryScratch.setSize (2, longestBlock);
    if (delayedSidechain.getNumChannels() != 2 || delayedSidechain.getNumSamples() != longestBlock)
        delayedSidechain.setSize (2, longestBlock);

    for (auto& slot : slots)
    {
        slot.audio.safety.prepare (sampleRate);
        // A runtime still waiting in the pending cell is reset as well, or it would start later
        // with the old rate.
        for (auto* runtime : { slot.audio.active, slot.audio.outgoing, runtimes.pending (slot.index) })
        {
            if (runtime == nullptr || runtime->package == nullptr)
                continue;
            runtime->dsp.reset ((float) sampleRate);
            // NaN equals nothing, not even itself, so pushParameters finds each value changed and
            // sends it to the freshly reset module.
            runtime->lastSent.fill (std::numeric_limits<float>::quiet_NaN());
        }
    }
    updateLatencyAndTail();
}

void ContainerProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    // The flag is up just for this call. runSlot reads it and passes the dry signal, so delay
    // lines and meters keep running and the latency stays the same in host bypass.
    hostBypassActive.store (true);
    processBlock (buffer, midi);
    hostBypassActive.store (false);
}

void ContainerProcessor::resetLoudness() noexcept
{
    meters.inputLoudness.requestReset();
    meters.outputLoudness.requestReset();
}

void ContainerProcessor::takeMeterSnapshot (MeterSnapshot& out)
{
    meters.takeMeterSnapshot (out);
}

TransportSnapshot ContainerProcessor::transportSnapshot() const
{
    return hostPosition.snapshot (juce::Time::getMillisecondCounterHiRes());
}

ContainerProcessor::SafetyCounts ContainerProcessor::safetyCounts() const
{
    // The counters are read one by one while audio may be running, so the sums need not belong to
    // a single moment.
    SafetyCounts counts;
    for (const auto& slot : slots)
    {
        counts.nonFinite += (juce::int64) slot.cells.nonFiniteBlocks.load();
        counts.limited += (juce::int64) slot.cells.limitedBlocks.load();
        counts.stops += slot.cells.stopCount.load();
    }
    return counts;
}

//======================================================================================================
// Audio thread

void ContainerProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;
    // Only this thread counts blocks: a plain increment, no locked read-modify-write.
    blockCounter.store (blockCounter.load (std::memory_order_relaxed) + 1, std::memory_order_release);

    AudioBlock block;
    block.instrument = instrumentPlugin.load();
    block.frames = buffer.getNumSamples();
    // An instrument counts as having no main input, even if the host's layout has one.
    const int in = (block.instrument || getBusCount (true) == 0) ? 0 : getChannelCountOfBus (true, 0);
    const int out = getBusCount (false) > 0 ? getChannelCountOfBus (false, 0) : 0;
    // Direct means the buffer holds nothing but the main channels, as many in as out. A stereo
    // effect with a stereo sidechain gets four channels, so it takes the bus view instead.
    const bool direct = buffer.getNumChannels() == out && in == out;

    // Must come before anything writes to the buffer. With a mono main input and a stereo output,
    // the first sidechain channel lies where the right output goes, and the copy below would
    // overwrite it.
    captureSidechain (buffer);

    // Either way io refers to the host's own memory, so what the slots write is already the
    // output.
    juce::AudioBuffer<float> io = direct ? juce::AudioBuffer<float> (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), block.frames)
                                         : getBusBuffer (buffer, false, 0);
    if (! direct && ! block.instrument && in == 1 && io.getNumChannels() == 2 && block.frames > 0 && ! buffer.hasBeenCleared())
        io.copyFrom (1, 0, io, 0, 0, block.frames);   // a mono input feeds both sides
    block.io = &io;
    block.channels = juce::jmin (2, io.getNumChannels());

    // Read once, so the input and output meters agree on it for the whole block.
    const bool scopes = meters.scopesOn.load();
    meters.feedInput (io, scopes);

    if (waitForState.load() && fresh.load())
    {
        // The plug-ins have not had their state yet: an instrument stays silent, an effect passes.
        if (block.instrument)
            io.clear();
    }
    else
    {
        try
        {
            prepareMidi (midi, block);
            auto* head = getPlayHead();
            block.hasHost = head != nullptr && hostPosition.update (head, juce::Time::getMillisecondCounterHiRes(), block.host);
            runSlots (block);
        }
        catch (...)
        {
        }
    }

    meters.feedOutput (io, scopes);
}

void ContainerProcessor::prepareMidi (juce::MidiBuffer& midi, AudioBlock& block) noexcept
{
    // MIDI is prepared for an instrument, or when at least one slot's active runtime asks for it.
    bool wanted = block.instrument;
    for (const auto& slot : slots)
        wanted = wanted || (slot.audio.active != nullptr && slot.audio.active->dsp.midiOn);
    // Emptied before the early return, so events of the block before are not played again.
    midiList.clear();
    if (! wanted)
        return;
    // The last argument mixes notes played on the keyboard state, such as an on-screen keyboard,
    // into the host's events before the list is built.
    keyboardState.processNextMidiBuffer (midi, 0, block.frames, true);
    midiList.build (midi, block.frames);
}

void ContainerProcessor::captureSidechain (juce::AudioBuffer<float>& buffer) noexcept
{
    // The outgoing runtime counts too, because it is still heard during a crossfade.
    const auto listens = [this] {
        for (const auto& slot : slots)
            for (const auto* runtime : { slot.audio.active, slot.audio.outgoing })
                if (runtime != nullptr && runtime->dsp.sidechainOn)
                    return true;
        return false;
    };
    const auto* bus = getBusCount (true) >= 2 ? getBus (true, 1) : nullptr;
    // A host can pass fewer channels than the layout promises; the bus view would then reach past
    // the end of the buffer.
    const bool inBuffer = bus != nullptr
                          && getChannelIndexInProcessBlockBuffer (true, 1, 0) + bus->getNumberOfChannels() <= buffer.getNumChannels();
    if (instrumentPlugin.load() || ! inBuffer || ! bus->isEnabled() || ! listens())
    {
        sidechain.capture (nullptr);
        return;
    }
    const auto view = getBusBuffer (buffer, true, 1);
    sidechain.capture (&view);
}

void ContainerProcessor::runSlots (AudioBlock& block) noexcept
{
    runtimes.flushOverflow();
    int latency = 0;   // of the slots before this one
    for (auto& slot : slots)
    {
        block.sidechainSource = &sidechain.buffer();
        block.sidechainDelayed = false;
        // The sum so far is the delay to apply: after slots with 64 and 32 frames of latency, the
        // third slot hears the sidechain 96 frames late. The delayed buffer holds longestBlock
        // frames, so longer blocks use the plain sidechain.
        if (latency > 0 && sidechain.channels() > 0 && block.frames <= longestBlock && listensToSidechain (slot)
            && sidechain.copyDelayed (delayedSidechain, block.frames, latency))
        {
            // Keeps the sidechain aligned with a signal the slots before delayed.
            block.sidechainSource = &delayedSidechain;
            block.sidechainDelayed = true;
        }

        processSlot (slot, block);

        // Read after processSlot, which may have put in a new runtime. A slot that is bypassed or
        // switched off counts too, because its dry signal leaves through the delay line.
        if (slot.audio.active != nullptr && slot.audio.active->package != nullptr && slot.audio.active->latency > 0 && block.frames <= longestBlock)
            latency += slot.audio.active->latency;
    }
    block.sidechainSource = &sidechain.buffer();
    block.sidechainDelayed = false;
}

bool ContainerProcessor::listensToSidechain (const Slot& slot) const noexcept
{
    return (slot.audio.active != nullptr && slot.audio.active->dsp.sidechainOn) || (slot.audio.outgoing != nullptr && slot.audio.outgoing->dsp.sidechainOn);
}

void ContainerProcessor::processSlot (Slot& slot, AudioBlock& block) noexcept
{
    int expected = 0;
    // Takes the slot only if nobody holds it and never waits. On failure the slot is left out of
    // this block, and an effect's signal goes on unchanged.
    if (! slot.cells.inUse.compare_exchange_strong (expected, 1))
    {
        // The message thread holds the slot for this block.
        if (block.instrument && slot.index == 0)
            block.io->clear();
        return;
    }

    // Done before any of the calls below can enter a module. A runtime that is taken in later in
    // this block gets its deadline in handOver.
    for (auto* runtime : { slot.audio.active, slot.audio.outgoing })
        if (runtime != nullptr)
            runtime->dsp.armBlockDeadline (block.frames);

    serveStateRequest (slot);
    tellClearedFiles (slot);
    auto* active = slot.audio.active;
    slot.cells.exportCapture.pump (active, active != nullptr && active->package != nullptr ? &active->dsp : nullptr, block.frames,
                             ExportOut::audioBlockFloats);
    runSlot (slot, block);

    // The slot is read afresh, because active and outgoing may have changed places since the
    // deadlines were set.
    for (auto* runtime : { slot.audio.active, slot.audio.outgoing })
        if (runtime != nullptr)
            runtime->dsp.blockArmed = false;
    // The release order makes what this block wrote visible to whoever takes the slot next.
    slot.cells.inUse.store (0, std::memory_order_release);
}

void ContainerProcessor::tellClearedFiles (Slot& slot) noexcept
{
    if (slot.cells.clearedFileSlots.load (std::memory_order_relaxed) == 0)
        return;   // the common case, without a locked exchange
    // Takes the noted bits in one step; a bit set after this waits for the next block. Without an
    // active runtime the bits are let go, as there is no module to tell.
    const auto cleared = slot.cells.clearedFileSlots.exchange (0);
    if (cleared == 0 || slot.audio.active == nullptr || slot.audio.active->package == nullptr)
        return;
    // Bit n stands for file slot n, so a value of 5 reports slots 0 and 2.
    for (int n = 0; n < 8; ++n)
        if ((cleared >> n) & 1u)
            (void) slot.audio.active->dsp.fileCleared (n);
}

void ContainerProcessor::runSlot (Slot& slot, AudioBlock& block) noexcept
{
    auto& io = *block.io;
    const int n = block.frames;
    // The first slot of an instrument makes sound out of nothing, so its dry signal is silence and
    // not whatever the host left in the buffer.
    const bool silent = block.instrument && slot.index == 0;

    if (slot.index != 0 && slot.audio.active == nullptr && slot.audio.outgoing == nullptr && runtimes.pending (slot.index) == nullptr)
        return;

    // The dry signal delayed by the plug-in's latency, when its line was written in this block.
    const bool dryWritten = ! silent && writeDryDelay (slot, block);
    // Remembered here because handOver may replace the active runtime, while the line just written
    // still belongs to this one.
    const SlotRuntime* dryRuntime = slot.audio.active;
    // If the slot is not silent and no line was written, io is left alone: its content is already
    // the dry signal.
    const auto passDry = [&] {
        if (silent)
            io.clear();
        else if (dryWritten)
            readDryDelay (*dryRuntime, block, io.getArrayOfWritePointers());
    };

    // Returns before handOver, so a runtime that is pending stays in its cell until the slot is
    // used again.
    if (slot.cells.switchedOff.load() || slot.cells.unavailable.load() || hostBypassActive.load())
    {
        passDry();
        return;
    }

    // A stopped slot stays on the dry signal until a new runtime waits and no outgoing one blocks
    // its way. It then falls through to handOver, which clears the stop code.
    if (slot.cells.stopCode.load() != SlotHealth::fine && ! (slot.audio.outgoing == nullptr && runtimes.pending (slot.index) != nullptr))
    {
        passDry();
        fadeInAfterStop (slot, block);
        return;
    }

    handOver (slot, block);

    if (silent)
        io.clear();
    if (slot.audio.active == nullptr && slot.audio.outgoing == nullptr)
        return;

    // Bypass: the gain moves one step a frame towards its target.
    const float target = slot.cells.bypass.load() ? 0.0f : 1.0f;
    bool bypassFade = false;
    // Fully bypassed: the runtimes are not run at all, and a crossfade in progress is dropped
    // because nobody would hear it.
    if (slot.audio.bypassGain == target && target == 0.0f)
    {
        passDry();   // before the old runtime leaves: the dry line may be its own
        runtimes.retireOrKeep (slot.audio.outgoing);
        slot.audio.crossfadeLeft = 0;
        return;
    }
    if (slot.audio.bypassGain != target)
    {
        // The dry copy does not fit the scratch buffer, or there is nothing to fade, so the gain
        // jumps to its target.
        if (n > longestBlock || block.channels == 0)
        {
            slot.audio.bypassGain = target;
        }
        else
        {
            // The runtimes are about to overwrite io, so the dry signal is saved first, then
            // replaced by its delayed form when there is one.
            for (int c = 0; c < block.channels; ++c)
                dryScratch.copyFrom (c, 0, io, c, 0, n);
            if (dryWritten)
                readDryDelay (*dryRuntime, block, dryScratch.getArrayOfWritePointers());
            bypassFade = true;
        }
    }

    // Only the active runtime follows parameter changes; an outgoing one fades with the values it
    // last had.
    if (slot.audio.active != nullptr)
        pushParameters (slot, *slot.audio.active);
    if (block.hasHost)
        for (auto* runtime : { slot.audio.active, slot.audio.outgoing })
            if (runtime != nullptr)
                runtime->dsp.setHost (block.host);

    runRuntimes (slot, block, silent);
    // Comes before the bypass mix, so the check judges what the runtimes made and not a blend with
    // the dry signal.
    checkAfterRun (slot, block);

    if (bypassFade)
    {
        // A whole fade takes fadeSamples frames and may run over several blocks, since bypassGain
        // is kept in the slot.
        const float step = 1.0f / (float) juce::jmax (1, fadeSamples);
        for (int k = 0; k < n; ++k)
        {
            // jmin and jmax stop the gain exactly at its target, which the equality tests above
            // rely on.
            slot.audio.bypassGain = target > slot.audio.bypassGain ? juce::jmin (target, slot.audio.bypassGain + step)
                                                       : juce::jmax (target, slot.audio.bypassGain - step);
            const float g = slot.audio.bypassGain;
            for (int c = 0; c < block.channels; ++c)
            {
                auto* x = io.getWritePointer (c);
                // At a gain of 0.25 this gives a quarter processed and three quarters dry.
                x[k] = g * x[k] + (1.0f - g) * (silent ? 0.0f : dryScratch.getSample (c, k));
            }
        }
    }
}

bool ContainerProcessor::writeDryDelay (Slot& slot, const AudioBlock& block) noexcept
{
    auto* runtime = slot.audio.active;
    const int n = block.frames;
    if (runtime == nullptr || runtime->package == nullptr || runtime->latency <= 0 || n > longestBlock
        || block.channels == 0 || runtime->dryLeft.empty())
        return false;

    for (int c = 0; c < 2; ++c)
    {
        // A mono block fills both lines from its one channel, so the right line is never stale if
        // a stereo block follows.
        const float* source = block.io->getReadPointer (juce::jmin (c, block.channels - 1));
        auto& line = c == 0 ? runtime->dryLeft : runtime->dryRight;
        // The mask wraps the index, which needs a line length that is a power of two. With mask 7
        // and dryWrite 6, four frames go to places 6, 7, 0 and 1.
        for (int k = 0; k < n; ++k)
            line[(size_t) ((runtime->dryWrite + k) & runtime->dryMask)] = source[k];
    }
    runtime->dryWrite = (runtime->dryWrite + n) & runtime->dryMask;
    return true;
}

void ContainerProcessor::readDryDelay (const SlotRuntime& runtime, const AudioBlock& block, float* const* out) const noexcept
{
    const int n = block.frames;
    // dryWrite already stands behind this block, so n is taken off as well as the latency. Writing
    // 64 frames from 100 leaves it at 164; with a latency of 20 reading starts at 80, which is 20
    // frames before the block. The mask also brings a negative start back into the line.
    const int start = runtime.dryWrite - runtime.latency - n;
    for (int c = 0; c < block.channels; ++c)
    {
        const auto& line = c == 0 ? runtime.dryLeft : runtime.dryRight;
        for (int k = 0; k < n; ++k)
            out[c][k] = line[(size_t) ((start + k) & runtime.dryMask)];
    }
}

void ContainerProcessor::fadeInAfterStop (Slot& slot, const AudioBlock& block) noexcept
{
    auto& io = *block.io;
    for (int k = 0; k < block.frames && slot.audio.fadeInLeft > 0; ++k)
    {
        // Rises from silence to full level: with 960 frames in all, 960 left gives 0 and 480 left
        // gives 0.5. The count is kept in the slot, so the fade goes on in the next block.
        const float gain = 1.0f - (float) slot.audio.fadeInLeft / (float) juce::jmax (1, fadeSamples);
        for (int c = 0; c < io.getNumChannels(); ++c)
            io.getWritePointer (c)[k] *= gain;
        --slot.audio.fadeInLeft;
    }
}

void ContainerProcessor::handOver (Slot& slot, const AudioBlock& block) noexcept
{
    // The runtime it replaces leaves through the retire queue: without room there, it keeps running.
    if (slot.audio.outgoing != nullptr)
        return;
    auto* taken = runtimes.take (slot.index);
    if (taken == nullptr)
        return;
    if (taken->package == nullptr)
        runtimes.retireOrKeep (taken);   // an empty runtime, the sign that the slot was emptied: it counts as none

    slot.audio.outgoing = slot.audio.active;
    slot.audio.active = taken;
    // runRuntimes gives an outgoing runtime no MIDI, so a held note would never see its note-off
    // and would sound until the end of the crossfade.
    if (slot.audio.outgoing != nullptr)
        slot.audio.outgoing->dsp.allNotesOff();
    // A fade runs when there is something to fade from, or when the new runtime asks to be faded
    // in. With no active runtime left, the old one fades to the slot's input.
    slot.audio.crossfadeLeft = (slot.audio.outgoing != nullptr || (slot.audio.active != nullptr && slot.audio.active->fadeIn)) ? fadeSamples : 0;
    if (slot.audio.active != nullptr)
    {
        runtimes.installed (slot.index, slot.audio.active);
        slot.audio.active->dsp.armBlockDeadline (block.frames);
    }
    // A new runtime starts with a clear record; resetting the stop code is what lets runSlot run
    // the slot again.
    slot.audio.safety.resetRunning();
    slot.audio.fadeInLeft = 0;
    slot.cells.stopCode.store (SlotHealth::fine);
}

void ContainerProcessor::pushParameters (Slot& slot, SlotRuntime& runtime) noexcept
{
    const auto& params = runtime.package->params;
    // While the runtime's values wait to be published they are the ones the module hears, unless the
    // host has moved that parameter since.
    const bool pending = runtime.pushPending.load();
    // Both counts limit the loop, as values and ranges go with the runtime and params with its
    // package.
    for (size_t i = 0; i < (size_t) runtime.paramCount && i < params.size(); ++i)
    {
        const bool own = pending && (runtime.forced || ! slot.cells.touched[i].load());
        // Normalised values are held to 0 to 1 before the range converts them; 0.5 in a linear
        // range from -12 to 12 becomes 0, which engineValue then maps for the module.
        const float normalised = juce::jlimit (0.0f, 1.0f, own ? runtime.values[i] : slot.cells.rawValues[i]->load());
        const float value = params[i].engineValue (runtime.ranges[i].convertFrom0to1 (normalised));
        // Calls into the module are made only for values that changed. After a reset lastSent is
        // NaN, so this never matches the first time.
        if (value == runtime.lastSent[i])
            continue;
        runtime.dsp.setParam (params[i].id, value);
        runtime.lastSent[i] = value;
    }
}

void ContainerProcessor::runRuntimes (Slot& slot, AudioBlock& block, bool silent) noexcept
{
    auto& io = *block.io;
    const int n = block.frames;
    // With no fade running, the active runtime works straight in the output and needs no scratch
    // copy.
    if (slot.audio.outgoing == nullptr && slot.audio.crossfadeLeft <= 0)
    {
        float* channels[2] = {};
        for (int c = 0; c < block.channels; ++c)
            channels[c] = io.getWritePointer (c);
        if (slot.audio.active != nullptr)
            runDsp (*slot.audio.active, block, channels, 0, n, silent || slot.audio.active->dsp.midiOn);
        return;
    }

    // The scratch buffer holds 2048 frames, so a block of 5000 is done as 2048, 2048 and 904.
    for (int start = 0; start < n; start += crossfadeChunk)
    {
        const int length = juce::jmin (crossfadeChunk, n - start);
        float* scratch[2] = { crossfadeScratch.getWritePointer (0), crossfadeScratch.getWritePointer (1) };
        float* chunk[2] = {};
        for (int c = 0; c < block.channels; ++c)
        {
            chunk[c] = io.getWritePointer (c) + start;
            // Both runtimes must hear the same input, so it is copied before either writes.
            // Without an outgoing runtime the copy stays as it is, and the new one fades in from
            // the dry signal.
            std::copy (chunk[c], chunk[c] + length, scratch[c]);
        }
        if (slot.audio.outgoing != nullptr)
            runDsp (*slot.audio.outgoing, block, scratch, start, length, false);
        if (slot.audio.active != nullptr)
            runDsp (*slot.audio.active, block, chunk, start, length, silent || slot.audio.active->dsp.midiOn);

        for (int k = 0; k < length; ++k)
        {
            float a = 1.0f;
            if (slot.audio.crossfadeLeft > 0)
            {
                // The share of the new runtime: with 960 fade frames, 960 left gives 0 and 240
                // left gives 0.75. Once the count is used up, a stays at 1.
                a = 1.0f - (float) slot.audio.crossfadeLeft / (float) fadeSamples;
                --slot.audio.crossfadeLeft;
            }
            for (int c = 0; c < block.channels; ++c)
                chunk[c][k] = a * chunk[c][k] + (1.0f - a) * scratch[c][k];
        }
    }
    // If the retire queue has no room, the old runtime stays and keeps running, but with a share
    // of 0 it is not heard.
    if (slot.audio.crossfadeLeft <= 0 && slot.audio.outgoing != nullptr)
        runtimes.retireOrKeep (slot.audio.outgoing);
}

void ContainerProcessor::runDsp (SlotRuntime& runtime, const AudioBlock& block, float** channels, int offset, int length,
                                 bool withMidi) noexcept
{
    const WasmDsp::MidiEvent* events = nullptr;
    int eventCount = 0;
    if (withMidi && midiList.size() > 0)
    {
        // A whole block uses the list directly; a chunk of a crossfade gets just the events that
        // fall into its own frames.
        if (offset == 0 && length == block.frames)
        {
            events = midiList.data();
            eventCount = midiList.size();
        }
        else
        {
            eventCount = midiList.chunk (offset, length, midiChunk.data());
            events = midiChunk.data();
        }
    }

    float* side[2] = {};
    int sideCount = 0;
    if (runtime.dsp.sidechainOn && sidechain.channels() > 0)
    {
        auto* source = const_cast<juce::AudioBuffer<float>*> (block.sidechainSource);
        side[0] = source->getWritePointer (0) + offset;
        // A mono sidechain feeds both pointers from its one channel, while sideCount still tells
        // the module how many there really are. The delayed buffer is read from its second channel
        // in either case.
        side[1] = source->getWritePointer (block.sidechainDelayed || sidechain.channels() == 2 ? 1 : 0) + offset;
        sideCount = sidechain.channels();
    }
    runtime.dsp.process (channels, block.channels, length, events, eventCount, sideCount > 0 ? side : nullptr, sideCount);
}

void ContainerProcessor::checkAfterRun (Slot& slot, const AudioBlock& block) noexcept
{
    auto& io = *block.io;
    // A dead module is handled first and without a fade-in, and its output does not go through the
    // safety check.
    if (slot.audio.active != nullptr && slot.audio.active->dsp.isDead())
    {
        stopSlot (slot, slot.audio.active->dsp.deadByTimeout() ? SlotHealth::slow : SlotHealth::crashed, 0);
        return;
    }
    if (! outputSafetyOn.load() || block.channels == 0)
        return;

    const auto verdict = slot.audio.safety.check (io.getArrayOfWritePointers(), block.channels, block.frames);
    // The totals are kept by the audio thread alone and copied out here for safetyCounts. Relaxed
    // order is enough, as no other data depends on them.
    slot.cells.nonFiniteBlocks.store (slot.audio.safety.nonFiniteBlocks, std::memory_order_relaxed);
    slot.cells.limitedBlocks.store (slot.audio.safety.limitedBlocks, std::memory_order_relaxed);
    // The verdict is added to crashed to get the stop code, so the codes after crashed must keep
    // the same order as the verdicts.
    if (verdict != OutputSafety::fine && slot.audio.active != nullptr)
        stopSlot (slot, static_cast<SlotHealth::Code> (SlotHealth::crashed + (int) verdict), fadeSamples);
}

// The active runtime stays where it is; the stop code alone keeps runSlot from running it until
// another one takes its place.
void ContainerProcessor::stopSlot (Slot& slot, SlotHealth::Code code, int fadeIn) noexcept
{
    if (slot.audio.outgoing != nullptr)
        runtimes.retireOrKeep (slot.audio.outgoing);
    slot.audio.crossfadeLeft = 0;
    slot.audio.fadeInLeft = fadeIn;
    // Counted before the code is set, so a thread that sees the new code also sees the stop in the
    // count.
    slot.cells.stopCount.fetch_add (1);
    slot.cells.stopCode.store (code);
}
