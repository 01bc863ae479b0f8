/*
 * Loads one plug-in module into an engine and store of its own, calls its exports, and moves
 * audio, sounds and state through its linear memory. load() makes engine, ticker, store, module
 * and instance in that order, then binds exports and checks buffers before it sets loaded. Calls
 * of exports go through call(), under a deadline counted in epoch ticks; a trap or a missed
 * deadline sets dead. Places the module names are checked against its memory size before anything
 * is copied, and the memory base is read again after a call, because the call may move the memory.
 */
#include "Dsp/WasmDsp.h"

#include "Dsp/EpochTicker.h"
#include "Dsp/WasmCompiler.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace
{
const char* const requiredText =
    "module does not export the required functions (memory, io_ptr, io_stride, reset, set_param, process)";
const char* const wrongTypesText =
    "module exports have the wrong types (build it with `orvek build` so ORVEK_PLUGIN generates them)";
const char* const timeoutText = "the plugin took too long to answer and was stopped (it may be stuck in a loop)";
const char* const noTickerText = "could not start module: the system refused the thread that stops stuck plugins";
const char* const noEngineText = "could not start module: the runtime could not make an engine";

// In milliseconds; 0 or less means the normal budget.
std::atomic<int64_t> loadBudgetForTesting { 0 };

const char* const noAudioText = "this plugin hands out no audio";
const char* const stoppedText = "the plugin stopped";

// Long blocks get one more tick for each full 2048 frames: 4096 frames add 2 ticks to
// callDeadlineTicks, 512 add none. A frame count below 1 gets the plain call deadline.
uint64_t blockTicks (int frames) noexcept
{
    return frames < 1 ? WasmDsp::callDeadlineTicks : (uint64_t (frames) >> 11) + WasmDsp::callDeadlineTicks;
}

// Also bounds the channel loops below, which fill arrays of two pointers and the two halves of the
// audio buffer.
bool isChannelCount (int channels) noexcept { return channels == 1 || channels == 2; }
}

WasmDsp::~WasmDsp()
{
    unload();
}

//==============================================================================
// Loading

bool WasmDsp::load (const uint8_t* bytes, size_t size)
{
    // One budget for the whole load: compiling, then every call made while loading shares what is left.
    const auto started = std::chrono::steady_clock::now();
    const auto budget = loadBudget();
    auto left = [&] {
        return budget - std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - started);
    };

    // Lets load() be called again on the same object. unload() leaves dead, timedOut and flags
    // alone, so they are set back here.
    unload();
    dead = false;
    timedOut = false;
    flags = {};

    engine = WasmRuntime::makeEngine();
    if (engine == nullptr)
        return fail (noEngineText);
    // Comes before any plug-in code can run: a deadline only passes when the ticker moves the
    // engine's epoch on.
    if (! startEpochTicker (engine.get()))
        return fail (noTickerText);

    store = WasmRuntime::makeLimitedStore (engine.get());
    if (store == nullptr)
        return fail (noEngineText);
    context = wasmtime_store_context (store.get());
    error.clear();

    auto compiled = WasmCompiler::compile (engine.get(), bytes, size, left());
    if (compiled.module == nullptr)
        return fail (std::move (compiled.error));
    module = std::move (compiled.module);

    // Types are read from the bytes: asking the runtime for a type it cannot express ends the process.
    exportTypes = WasmExportTypes::read (bytes, size);

    // Compiling may have used up the budget; then the module is not started at all.
    const auto remaining = left().count();
    if (remaining <= 0)
        return fail (timeoutText);
    // Whole ticks, rounded down but at least 1, since a deadline of 0 ticks would already be
    // reached. It covers the start function and the calls made while binding.
    wasmtime_context_set_epoch_deadline (context, uint64_t (std::max<int64_t> (remaining / EpochTicker::tickMilliseconds, 1)));
    wasm_trap_t* trap = nullptr;
    // No imports are supplied, so a module that needs any fails here.
    auto* failure = wasmtime_instance_new (context, module.get(), nullptr, 0, &instance, &trap);
    if (failure != nullptr || trap != nullptr)
    {
        if (WasmRuntime::isInterrupt (trap))
        {
            // The two owners free the error and the trap, because this path does not pass them on
            // to errorText().
            WasmRuntime::Error ownedError (failure);
            WasmRuntime::Trap ownedTrap (trap);
            return fail (timeoutText);
        }
        return fail (errorText ("could not start module", failure, trap));
    }

    // The order matters: bindRequired() finds the functions readIoBuffer() calls, and
    // bindSidechain() compares its buffer with the one readIoBuffer() found. Each step has already
    // set the error and unloaded when it answers false.
    if (! bindRequired() || ! bindOptionalGroups() || ! readIoBuffer() || ! bindSidechain())
        return false;

    // From here on call() sets a fresh deadline for each call made outside an armed block.
    loaded = true;
    // Only the lookups during loading use the types.
    exportTypes.reset();
    return true;
}

std::chrono::milliseconds WasmDsp::loadBudget()
{
    const auto testing = loadBudgetForTesting.load();
    return std::chrono::milliseconds (testing > 0 ? testing : int64_t (loadDeadlineTicks) * EpochTicker::tickMilliseconds);
}

void WasmDsp::setLoadBudgetForTesting (std::chrono::milliseconds budget)
{
    loadBudgetForTesting.store (budget.count());
}

// Works on a partly loaded object too, as fail() needs. The module and the store go before the
// engine they were made with; error, dead and timedOut stay readable.
void WasmDsp::unload()
{
    loaded = false;
    blockArmed = false;
    blockBase = nullptr;
    exportTypes.reset();
    module.reset();
    store.reset();
    context = nullptr;
    if (engine != nullptr)
    {
        // Off the ticker's list before deletion, so the ticker never touches a deleted engine.
        stopEpochTicker (engine.get());
        engine.reset();
    }
}

// Answers false so that callers can return it directly. The text is taken by value, which lets a
// caller pass the error member itself.
bool WasmDsp::fail (std::string text)
{
    error = std::move (text);
    unload();
    return false;
}

bool WasmDsp::bindRequired()
{
    wasmtime_extern_t item {};
    auto get = [&] (const char* name) {
        return wasmtime_instance_export_get (context, &instance, name, std::strlen (name), &item);
    };

    if (! get ("memory") || item.kind != WASMTIME_EXTERN_MEMORY)
        return fail (requiredText);
    memory = item.of.memory;

    // Parameters stand before the arrow and the result after it: i is a 32-bit integer, f a float,
    // d a double. "if->" takes an integer and a float and returns nothing.
    struct Required { const char* name; wasmtime_func_t* function; const char* signature; };
    const Required required[] = { { "io_ptr", &fnIoPtr, "->i" },
                                  { "io_stride", &fnIoStride, "->i" },
                                  { "reset", &fnReset, "f->" },
                                  { "set_param", &fnSetParam, "if->" },
                                  { "process", &fnProcess, "ii->" } };
    for (const auto& r : required)
    {
        if (! get (r.name) || item.kind != WASMTIME_EXTERN_FUNC)
        {
            std::fprintf (stderr, "[WasmDsp] missing export: %s\n", r.name);
            return fail (requiredText);
        }
        *r.function = item.of.func;
    }
    // A second pass, so a missing function is reported ahead of a wrong type, whichever comes
    // first in the table. The types have to match exactly because call() uses wasmtime's unchecked
    // call, which does not compare them.
    for (const auto& r : required)
        if (exportedType (r.name) != r.signature)
            return fail (wrongTypesText);
    return true;
}

// For optional exports: false means absent or of another type, which is no load error. `out` is
// written only when name and type both fit.
bool WasmDsp::lookup (const char* name, wasmtime_func_t& out, const char* signature)
{
    wasmtime_extern_t item {};
    if (! wasmtime_instance_export_get (context, &instance, name, std::strlen (name), &item)
        || item.kind != WASMTIME_EXTERN_FUNC)
        return false;
    if (exportedType (name) != signature)
        return false;
    out = item.of.func;
    return true;
}

std::string WasmDsp::exportedType (const char* name) const
{
    // Without types the answer is empty, which equals none of the signatures asked for, as each
    // contains an arrow.
    return exportTypes.has_value() ? exportTypes->signature (name) : std::string();
}

bool WasmDsp::callAnswer (const wasmtime_func_t& function, int32_t& answer)
{
    // The slots carry arguments in and results out, so a function without parameters still needs
    // one for its answer.
    wasmtime_val_raw_t slots[1] {};
    if (! call (function, slots, 1))
        return false;
    answer = slots[0].i32;
    return true;
}

bool WasmDsp::bindOptionalGroups()
{
    // A trap while a group answers fails the load: a dead instance must not be reported as loaded.
    wasmtime_func_t usesHost {}, usesMidi {};
    int32_t answer = 0;
    // The group counts only when both functions exist with the right types; uses_host is then
    // asked whether host information is wanted.
    if (lookup ("uses_host", usesHost, "->i") && lookup ("set_host", fnSetHost, "fdiii->"))
    {
        if (! callAnswer (usesHost, answer))
            return fail (error);
        flags.usesHost = answer != 0;
    }
    if (lookup ("uses_midi", usesMidi, "->i") && lookup ("midi_event", fnMidiEvent, "iii->"))
    {
        if (! callAnswer (usesMidi, answer))
            return fail (error);
        flags.usesMidi = answer != 0;
    }

    // A group needs all of its functions. The chain stops at the first one missing, so the handles
    // behind it stay unset and may be used only when the flag is true.
    flags.hasAssets = lookup ("asset_alloc", fnAssetAlloc, "iii->i") && lookup ("asset_ready", fnAssetReady, "iiif->");
    flags.hasAssetsDone = lookup ("assets_done", fnAssetsDone, "->");
    flags.hasFiles = lookup ("file_alloc", fnFileAlloc, "iii->i") && lookup ("file_ready", fnFileReady, "iiif->");
    flags.hasFileCleared = lookup ("file_cleared", fnFileCleared, "i->");
    flags.hasState = lookup ("state_size", fnStateSize, "->i") && lookup ("state_ptr", fnStatePtr, "->i")
                  && lookup ("state_alloc", fnStateAlloc, "i->i") && lookup ("state_loaded", fnStateLoaded, "i->");
    flags.hasExports = lookup ("export_gen", fnExportGen, "i->i") && lookup ("export_frames", fnExportFrames, "i->i")
                    && lookup ("export_channels", fnExportChannels, "i->i") && lookup ("export_rate", fnExportRate, "i->f")
                    && lookup ("export_ptr", fnExportPtr, "i->i");
    return true;
}

bool WasmDsp::readIoBuffer()
{
    int32_t place = 0, stride = 0;
    if (! callAnswer (fnIoPtr, place) || ! callAnswer (fnIoStride, stride))
        return fail (error);
    // Memory addresses are unsigned: one above 2 GB arrives as a negative integer and is put right
    // by this cast.
    ioBuffer = static_cast<uint32_t> (place);
    ioStride = stride;

    if (stride < minIoStride || stride > maxIoStride)
        return fail ("the plugin's audio buffer size (io_stride " + std::to_string (stride) + ") must be between "
                     + std::to_string (minIoStride) + " and " + std::to_string (maxIoStride)
                     + " samples (build it with `orvek build`, which uses 2048)");
    // Two channels of io_stride floats of 4 bytes: a stride of 2048 takes 16384 bytes. The sum is
    // made in 64 bits, so a place near 4 GB cannot wrap round.
    if (uint64_t (ioBuffer) + 8 * uint64_t (ioStride) > memorySize())
        return fail ("io buffer lies outside the module's memory");
    return true;
}

bool WasmDsp::bindSidechain()
{
    flags.hasSidechain = false;
    sidechainOn = false;
    // -1 means no count was told yet, so the first block with the sidechain on tells the module
    // even when the count is 0.
    scChannelsTold = -1;
    scBuffer = 0;
    midiOn = false;

    wasmtime_func_t usesSidechain {}, scPtr {};
    // A module without the whole group loads normally, only without a sidechain.
    if (! (lookup ("uses_sidechain", usesSidechain, "->i") && lookup ("sc_ptr", scPtr, "->i")
           && lookup ("set_sidechain", fnSetSidechain, "i->")))
        return true;

    int32_t answer = 0;
    if (! callAnswer (usesSidechain, answer))
        return fail (error);
    if (answer == 0)
        return true;
    if (! callAnswer (scPtr, answer))
        return fail (error);

    const uint64_t sc = static_cast<uint32_t> (answer);
    const uint64_t io = ioBuffer;
    const uint64_t length = 8 * uint64_t (ioStride);
    // The place must not be 0, must lie on a 4-byte boundary for floats, and the full length must
    // fit into the memory.
    if (sc == 0 || sc % 4 != 0 || sc + length > memorySize())
        return fail ("the sidechain buffer (sc_ptr) lies outside the module's memory");
    // The two ranges have to be apart: with 16384 bytes each and io at 1000, sc may start at 17384
    // or later. In an overlap, copying the sidechain in would overwrite the audio input.
    if (! (sc >= io + length || io >= sc + length))
        return fail ("the sidechain buffer (sc_ptr) overlaps the audio buffer (io_ptr)");
    scBuffer = static_cast<uint32_t> (sc);
    flags.hasSidechain = true;
    return true;
}

//==============================================================================
// Calls and memory

bool WasmDsp::call (const wasmtime_func_t& function, wasmtime_val_raw_t* slots, size_t slotCount)
{
    // While loading, the load's one deadline stands for every call.
    if (! blockArmed && loaded)
        wasmtime_context_set_epoch_deadline (context, callDeadlineTicks);

    // The call may grow and move the memory, so a base remembered from an earlier chunk is no
    // longer valid.
    blockBase = nullptr;
    wasm_trap_t* trap = nullptr;
    auto* failure = wasmtime_func_call_unchecked (context, &function, slots, slotCount, &trap);
    if (failure == nullptr && trap == nullptr)
        return true;

    // An interrupt is how a passed epoch deadline shows, and it gets its own text; any other
    // failure is described by errorText().
    timedOut = WasmRuntime::isInterrupt (trap);
    if (timedOut)
    {
        WasmRuntime::Error ownedError (failure);
        WasmRuntime::Trap ownedTrap (trap);
        error = timeoutText;
    }
    else
    {
        error = errorText ("module trapped", failure, trap);
    }
    // Set after any failure, since the plug-in was cut off midway and its memory may hold
    // half-made changes.
    dead = true;
    return false;
}

uint8_t* WasmDsp::memoryBase() const noexcept
{
    // Read each time: the memory may move when the module grows it.
    return wasmtime_memory_data (context, &memory);
}

uint64_t WasmDsp::memorySize() const noexcept
{
    // Without a store the size is 0, so range checks fail for any non-empty range.
    return context != nullptr ? uint64_t (wasmtime_memory_data_size (context, &memory)) : 0;
}

bool WasmDsp::inside (uint64_t place, uint64_t length) const noexcept
{
    const auto size = memorySize();
    // Comparing place with size - length, after length <= size is known, avoids a sum that could
    // wrap. With a size of 65536 and a length of 4096, the last place allowed is 61440.
    return place != 0 && place % 4 == 0 && length <= size && place <= size - length;
}

std::string WasmDsp::errorText (const char* prefix, wasmtime_error_t* failure, wasm_trap_t* trap)
{
    return WasmRuntime::errorText (prefix, failure, trap);
}

bool WasmDsp::startEpochTicker (wasm_engine_t* e)
{
    return EpochTicker::start (e);
}

void WasmDsp::stopEpochTicker (wasm_engine_t* e)
{
    EpochTicker::stop (e);
}

//==============================================================================
// The audio path: no allocation, no lock (until the instance dies)

void WasmDsp::reset (float sampleRate)
{
    if (! loaded)
        return;
    wasmtime_val_raw_t slots[1] {};
    slots[0].f32 = sampleRate;
    (void) call (fnReset, slots, 1);
}

void WasmDsp::setParam (int32_t id, float value)
{
    if (! canCall())
        return;
    wasmtime_val_raw_t slots[2] {};
    slots[0].i32 = id;
    slots[1].f32 = value;
    (void) call (fnSetParam, slots, 2);
}

void WasmDsp::setHost (const HostInfo& info)
{
    if (! canCall() || ! flags.usesHost)
        return;
    // Slots are raw and untyped: the order float, double and three integers has to match the
    // "fdiii->" signature checked at load.
    wasmtime_val_raw_t slots[5] {};
    slots[0].f32 = info.bpm;
    slots[1].f64 = info.ppqPosition;
    slots[2].i32 = info.transport;
    slots[3].i32 = info.timeSigNumerator;
    slots[4].i32 = info.timeSigDenominator;
    (void) call (fnSetHost, slots, 5);
}

void WasmDsp::allNotesOff()
{
    if (! canCall() || ! flags.usesMidi)
        return;
    // Sends controller 123, All Notes Off, on each of the 16 MIDI channels, and stops early when a
    // call kills the instance.
    for (int channel = 0; channel < 16 && ! dead; ++channel)
    {
        wasmtime_val_raw_t slots[3] {};
        slots[0].i32 = 0xB0 | channel;
        slots[1].i32 = 123;
        slots[2].i32 = 0;
        (void) call (fnMidiEvent, slots, 3);
    }
}

// Sets one deadline for a whole block. While blockArmed is true call() leaves it alone, so many
// events and chunks together cannot use more time than the block has.
void WasmDsp::armBlockDeadline (int frames)
{
    if (blockArmed || ! loaded)
        return;
    blockArmed = true;
    wasmtime_context_set_epoch_deadline (context, blockTicks (frames));
}

// True only when this call did the arming; that caller alone clears blockArmed afterwards.
// process() arms first, so the processBlock() calls inside it leave the flag as it is.
bool WasmDsp::armIfNeeded (int frames) noexcept
{
    if (blockArmed || ! loaded)
        return false;
    armBlockDeadline (frames);
    return true;
}

void WasmDsp::processBlock (float** channels, int channelCount, int frames, float** sidechain, int sidechainCount)
{
    if (! canCall() || ! isChannelCount (channelCount))
        return;
    const bool armedHere = armIfNeeded (frames);

    int told = 0;
    if (sidechainOn && flags.hasSidechain)
    {
        // Only 0, 1 or 2 channels are ever told: no sidechain or a negative count gives 0, and 6
        // gives 2.
        told = (sidechain == nullptr || sidechainCount < 0) ? 0 : std::min (sidechainCount, 2);
        // The module hears of the count only when it changes. After a failed call the old value
        // stays, and the dead check below skips the audio.
        if (told != scChannelsTold)
        {
            wasmtime_val_raw_t slots[1] {};
            slots[0].i32 = told;
            if (call (fnSetSidechain, slots, 1))
                scChannelsTold = told;
        }
    }
    if (! dead)
        runChunks (channels, channelCount, frames, sidechain, told);

    if (armedHere)
        blockArmed = false;
}

void WasmDsp::runChunks (float** channels, int channelCount, int frames, float** sidechain, int sidechainChannels) noexcept
{
    const bool withSidechain = sidechainOn && flags.hasSidechain;
    // Bytes of one channel's half of the buffer. The second channel always starts here, at 8192
    // for a stride of 2048, even when a chunk is shorter.
    const size_t half = 4 * size_t (ioStride);
    // A block longer than the stride is cut up: 5000 frames at a stride of 2048 run as 2048, 2048
    // and 904.
    for (int start = 0; start < frames; start += ioStride)
    {
        const int length = std::min (frames - start, ioStride);
        const size_t bytes = size_t (length) * sizeof (float);

        // The base found after the previous chunk serves again as long as no call came in between;
        // call() clears it.
        auto* base = blockBase != nullptr ? blockBase : memoryBase();
        for (int c = 0; c < channelCount; ++c)
            std::memcpy (base + ioBuffer + size_t (c) * half, channels[c] + start, bytes);
        if (withSidechain)
        {
            if (sidechainChannels >= 1 && sidechain != nullptr)
            {
                // A mono sidechain goes to both halves, so the module finds the same signal on
                // either side.
                std::memcpy (base + scBuffer, sidechain[0] + start, bytes);
                std::memcpy (base + scBuffer + half, sidechain[sidechainChannels >= 2 ? 1 : 0] + start, bytes);
            }
            else
            {
                // With the sidechain on but nothing connected, silence replaces what an earlier
                // chunk left in the buffer.
                std::memset (base + scBuffer, 0, bytes);
                std::memset (base + scBuffer + half, 0, bytes);
            }
        }

        wasmtime_val_raw_t slots[2] {};
        slots[0].i32 = length;
        slots[1].i32 = channelCount;
        if (! call (fnProcess, slots, 2))
            return;  // this chunk and later ones keep their input

        base = memoryBase();  // the call may have grown (and moved) the memory
        for (int c = 0; c < channelCount; ++c)
            std::memcpy (channels[c] + start, base + ioBuffer + size_t (c) * half, bytes);
        blockBase = base;
    }
}

void WasmDsp::processSpan (float** channels, int channelCount, int from, int to, float** sidechain, int sidechainCount)
{
    // Empty spans are normal here: two events at the same offset leave no audio between them.
    if (from >= to || ! isChannelCount (channelCount))
        return;
    float* span[2] {};
    for (int c = 0; c < channelCount; ++c)
        span[c] = channels[c] + from;
    float* scSpan[2] {};
    // Clamped to the two pointers scSpan can hold; a null sidechain is passed on as null.
    const int scChannels = sidechain == nullptr ? 0 : std::clamp (sidechainCount, 0, 2);
    for (int c = 0; c < scChannels; ++c)
        scSpan[c] = sidechain[c] + from;
    processBlock (span, channelCount, to - from, sidechain == nullptr ? nullptr : scSpan, sidechainCount);
}

void WasmDsp::process (float** channels, int channelCount, int frames, const MidiEvent* events, int eventCount,
                       float** sidechain, int sidechainCount)
{
    if (! canCall() || ! isChannelCount (channelCount))
        return;
    const bool armedHere = armIfNeeded (frames);

    // A module that takes no MIDI, or a block without events, runs in one piece.
    if (! flags.usesMidi || eventCount <= 0 || events == nullptr)
    {
        processBlock (channels, channelCount, frames, sidechain, sidechainCount);
    }
    else
    {
        // First frame not yet processed. Each event is sent after the audio before it, so it takes
        // effect at its own frame.
        int position = 0;
        bool stopped = false;
        for (int i = 0; i < eventCount && ! stopped; ++i)
        {
            // Offsets outside the block move to its edges. With 512 frames and events at 100 and
            // 600, frames 0 to 100 run, then the first event, then 100 to 512, then the second.
            // The inner max keeps the upper bound from falling below 0.
            const int at = std::clamp (events[i].offset, 0, std::max (frames, 0));
            processSpan (channels, channelCount, position, at, sidechain, sidechainCount);
            if (dead)
                break;
            wasmtime_val_raw_t slots[3] {};
            slots[0].i32 = events[i].status;
            slots[1].i32 = events[i].data1;
            slots[2].i32 = events[i].data2;
            stopped = ! call (fnMidiEvent, slots, 3);
            // An event out of order never moves the position back: one at 40 after one at 100 is
            // sent at 100, and no frame is processed twice.
            position = std::max (position, at);
        }
        if (! stopped && ! dead)
            processSpan (channels, channelCount, position, frames, sidechain, sidechainCount);
    }

    if (armedHere)
        blockArmed = false;
}

//==============================================================================
// Hand-over of sounds, files and state

WasmDsp::HandCode WasmDsp::handAudio (bool file, int index, const float* samples, int frames, int channels, float sampleRate)
{
    if (! canCall())
        return failed;
    if (! (file ? flags.hasFiles : flags.hasAssets))
        return noGroup;
    if (frames < 1 || ! isChannelCount (channels))
        return noRoom;

    wasmtime_val_raw_t slots[4] {};
    slots[0].i32 = index;
    slots[1].i32 = frames;
    slots[2].i32 = channels;
    if (! call (file ? fnFileAlloc : fnAssetAlloc, slots, 3))
        return failed;
    // Read as unsigned; 0 is the module's way to say it has no room.
    const uint64_t place = static_cast<uint32_t> (slots[0].i32);
    if (place == 0)
        return noRoom;
    const uint64_t bytes = uint64_t (frames) * uint64_t (channels) * sizeof (float);
    if (! inside (place, bytes))
        return outside;
    // The base is read only now, after the allocation, which may have moved the memory.
    std::memcpy (memoryBase() + place, samples, bytes);

    // The first call wrote its result over slot 0, so the arguments are set again.
    slots[0].i32 = index;
    slots[1].i32 = frames;
    slots[2].i32 = channels;
    slots[3].f32 = sampleRate;
    return call (file ? fnFileReady : fnAssetReady, slots, 4) ? taken : failed;
}

void WasmDsp::assetsDone()
{
    if (! canCall() || ! flags.hasAssetsDone)
        return;
    (void) call (fnAssetsDone, nullptr, 0);
}

bool WasmDsp::fileCleared (int slot)
{
    if (! canCall() || ! flags.hasFileCleared)
        return false;
    wasmtime_val_raw_t slots[1] {};
    slots[0].i32 = slot;
    return call (fnFileCleared, slots, 1);
}

WasmDsp::HandCode WasmDsp::handState (const void* bytes, int length)
{
    if (! canCall())
        return failed;
    if (! flags.hasState)
        return noGroup;
    if (length < 1)
        return noRoom;

    wasmtime_val_raw_t slots[1] {};
    slots[0].i32 = length;
    if (! call (fnStateAlloc, slots, 1))
        return failed;
    const uint64_t place = static_cast<uint32_t> (slots[0].i32);
    if (place == 0)
        return noRoom;
    // State is plain bytes and needs no 4-byte boundary, so inside() is not used. Place and length
    // both fit in 32 bits, so their 64-bit sum cannot wrap.
    if (place + uint64_t (length) > memorySize())
        return outside;
    std::memcpy (memoryBase() + place, bytes, size_t (length));

    slots[0].i32 = length;
    return call (fnStateLoaded, slots, 1) ? taken : failed;
}

// Answers the number of bytes copied, 0 when the module has nothing to save, or -1 with the reason
// in lastStateReason. Nothing is written to `destination` unless the whole state fits.
int WasmDsp::readState (void* destination, int capacity)
{
    lastStateReason = "";
    if (! canCall() || ! flags.hasState)
    {
        lastStateReason = "no state";
        return -1;
    }
    int32_t size = 0;
    if (! callAnswer (fnStateSize, size))
    {
        lastStateReason = "trapped";
        return -1;
    }
    // No state is a valid answer, and the module is not asked for a place.
    if (size == 0)
        return 0;
    if (size < 0 || size > capacity)
    {
        lastStateReason = "too big";
        return -1;
    }
    int32_t answer = 0;
    if (! callAnswer (fnStatePtr, answer))
    {
        lastStateReason = "trapped";
        return -1;
    }
    // Place and size come from two separate calls, so the range is checked after the second,
    // against the memory as it is then.
    const uint64_t place = static_cast<uint32_t> (answer);
    if (place == 0 || place + uint64_t (size) > memorySize())
    {
        lastStateReason = "outside";
        return -1;
    }
    std::memcpy (destination, memoryBase() + place, size_t (size));
    return size;
}

//==============================================================================
// Exported audio

int32_t WasmDsp::exportGen (int slot)
{
    if (! canCall() || ! flags.hasExports)
        return -1;
    wasmtime_val_raw_t slots[1] {};
    slots[0].i32 = slot;
    if (! call (fnExportGen, slots, 1))
        return -1;
    // Clearing the top bit keeps the number from being negative, so it cannot be mistaken for the
    // -1 of a failure.
    return slots[0].i32 & 0x7fffffff;
}

std::string WasmDsp::exportInfo (int slot, ExportInfo& out, uint64_t maxFloats)
{
    // Cleared first, but filled step by step: after an error text `out` may hold the answers that
    // came before it.
    out = {};
    if (! canCall() || ! flags.hasExports)
        return noAudioText;

    wasmtime_val_raw_t slots[1] {};
    auto ask = [&] (const wasmtime_func_t& function) {
        // Each call leaves its result in this slot, so the slot number has to be put back before
        // the next question.
        slots[0] = {};
        slots[0].i32 = slot;
        return call (function, slots, 1);
    };

    if (! ask (fnExportGen))
        return stoppedText;
    out.generation = static_cast<uint32_t> (slots[0].i32) & 0x7fffffffu;

    if (! ask (fnExportFrames))
        return stoppedText;
    out.frames = slots[0].i32;
    // Nothing to export is a success: the text is empty, frames is 0, and only the generation is
    // filled in.
    if (out.frames == 0)
        return {};
    if (out.frames < 0)
        return "the plugin gave a negative length";

    if (! ask (fnExportChannels))
        return stoppedText;
    out.channels = slots[0].i32;
    if (! isChannelCount (out.channels))
        return "the plugin's audio must have 1 or 2 channels";

    if (! ask (fnExportRate))
        return stoppedText;
    out.rate = slots[0].f32;
    // The finite test is needed for NaN, for which both range comparisons are false.
    if (! std::isfinite (out.rate) || out.rate < 8000.0f || out.rate > 192000.0f)
        return "the plugin's audio must have a sample rate from 8000 to 192000";

    // At most 2 times 2^31 - 1, so the product fits in 64 bits. The limit is tested before the
    // module is asked for the place.
    const uint64_t floats = uint64_t (out.channels) * uint64_t (out.frames);
    if (floats > maxFloats)
        return "the plugin's audio is longer than it may hand out";

    if (! ask (fnExportPtr))
        return stoppedText;
    out.place = static_cast<uint32_t> (slots[0].i32);
    if (! inside (out.place, floats * sizeof (float)))
        return "the plugin's audio is not inside its own memory";
    return {};
}

bool WasmDsp::copyExport (uint32_t place, uint64_t totalFloats, uint64_t from, uint64_t count, float* destination)
{
    // The first comparison keeps totalFloats - from from wrapping below 0. Of 1000 floats, from
    // 900 with a count of 200 is refused, as only 100 are left.
    if (! canCall() || ! flags.hasExports || from > totalFloats || count > totalFloats - from)
        return false;
    // Dividing the memory size first bounds totalFloats, so the multiplication by 4 cannot
    // overflow. The whole export is checked, not just the part copied.
    if (totalFloats > memorySize() / sizeof (float) || ! inside (place, totalFloats * sizeof (float)))
        return false;
    std::memcpy (destination, memoryBase() + place + from * sizeof (float), size_t (count) * sizeof (float));
    return true;
}
