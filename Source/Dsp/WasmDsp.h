#pragma once

#include "Dsp/WasmExportTypes.h"
#include "Dsp/WasmRuntime.h"

#include <chrono>
#include <optional>
#include <cstddef>
#include <cstdint>
#include <string>

/**
    Runs the DSP of one package: its WebAssembly module dsp.wasm, in an engine, store and instance of its
    own. Every call into the module runs under an epoch deadline counted in ticks of the `EpochTicker`
    (25 ms each); a trap or a passed deadline marks the instance dead, and nothing but `reset` calls into
    it again until the next `load`.

    Threads: no lock inside. One thread at a time may use one object: the loader on the message thread,
    then the audio thread (or a thread that has claimed the slot). Everything except `load`, `unload`
    and destruction is safe on the audio thread: no allocation, no lock, no logging, no waiting (a trap
    or a passed deadline builds the error text, which allocates once, as the instance dies).
*/
class WasmDsp
{
public:
    /** One MIDI event of a block (16 bytes). */
    struct MidiEvent
    {
        int32_t offset = 0;   // sample position in the block
        int32_t status = 0;
        int32_t data1 = 0;
        int32_t data2 = 0;
    };

    /** The host's position, handed to modules that use the host record. */
    struct HostInfo
    {
        float bpm = 120.0f;
        double ppqPosition = 0.0;
        int32_t transport = 0;
        int32_t timeSigNumerator = 4;
        int32_t timeSigDenominator = 4;
    };

    /** What a module offers in one export slot. */
    struct ExportInfo
    {
        uint32_t generation = 0;
        int32_t frames = 0;
        int32_t channels = 0;
        float rate = 0.0f;
        uint32_t place = 0;
    };

    /** Which optional groups the loaded module has (kept after unload until the next load). */
    struct Groups
    {
        bool hasExports = false, hasAssets = false, hasAssetsDone = false, hasFiles = false;
        bool hasFileCleared = false, hasState = false, usesHost = false, usesMidi = false;
        bool hasSidechain = false;
    };

    /** Codes of `handAudio` and `handState`. */
    enum HandCode : int { taken = 0, noGroup = 1, noRoom = 2, outside = 3, failed = 4 };

    static constexpr int minIoStride = 64;
    static constexpr int maxIoStride = 8192;
    static constexpr uint64_t loadDeadlineTicks = 200;
    static constexpr uint64_t callDeadlineTicks = 8;

    WasmDsp() = default;
    ~WasmDsp();  // unloads
    WasmDsp (const WasmDsp&) = delete;
    WasmDsp& operator= (const WasmDsp&) = delete;

    /** Compiles and starts a module, replacing whatever was loaded. On false the reason is in
        `lastError()` and nothing stays loaded. The whole load (compiling in a helper process, see
        `WasmCompiler`, then starting the module and every call it makes) has one budget of
        `loadDeadlineTicks` ticks (5 s); a module still compiling or running when it passes is refused.
        Message thread (blocks up to 5 s). */
    [[nodiscard]] bool load (const uint8_t* bytes, size_t size);

    /** Tests only: a shorter budget for every later load (0 restores the normal one). */
    static void setLoadBudgetForTesting (std::chrono::milliseconds budget);

    /** Deletes module, store and engine (taking the engine off the ticker's list first). The group
        flags, dead and the error keep their values. Message thread; may wait for the ticker to stop. */
    void unload();

    /** Tells the module the sample rate. Runs whenever something is loaded, also on a dead instance. */
    void reset (float sampleRate);

    /** Sets one parameter. Nothing when not loaded or dead. */
    void setParam (int32_t id, float value);

    /** Hands the host's position to a module that uses it; nothing otherwise. */
    void setHost (const HostInfo& info);

    /** Controller 123 (all notes off) on all 16 channels, for a module that takes MIDI. */
    void allNotesOff();

    /** Sets one deadline of (frames >> 11) + 8 ticks shared by every call until the owner clears
        `blockArmed`. Nothing when a block deadline is armed already or nothing is loaded. */
    void armBlockDeadline (int frames);

    /** Processes one block in place with MIDI events split in at their offsets (clamped into the
        block; an event before an earlier one is sent at the earlier one's place). Nothing when not
        loaded, dead, or channelCount is not 1 or 2. */
    void process (float** channels, int channelCount, int frames, const MidiEvent* events, int eventCount,
                  float** sidechain, int sidechainCount);

    /** Processes one block in place, ioStride frames a chunk. When a call fails the chunks before keep
        their output and the rest keeps its input. Nothing when not loaded, dead, or channelCount is not
        1 or 2. */
    void processBlock (float** channels, int channelCount, int frames, float** sidechain, int sidechainCount);

    /** `processBlock` on frames [from, to) of a block (nothing when from >= to). */
    void processSpan (float** channels, int channelCount, int from, int to, float** sidechain, int sidechainCount);

    /** Hands decoded audio (interleaved float32) to the module: a package sound (file false) or a picked
        file (file true) at index. Answers a `HandCode`. */
    [[nodiscard]] HandCode handAudio (bool file, int index, const float* samples, int frames, int channels, float sampleRate);

    /** Tells the module that every package sound was handed over. */
    void assetsDone();

    /** Tells the module a file slot was emptied; true when the call ran without a trap. */
    bool fileCleared (int slot);

    /** Hands saved state back to the module. Answers a `HandCode`. */
    [[nodiscard]] HandCode handState (const void* bytes, int length);

    /** Copies the module's state into destination; its length, 0 for an empty state, or -1 with
        `stateReason()` set ("no state", "trapped", "too big" or "outside"). */
    [[nodiscard]] int readState (void* destination, int capacity);

    /** The generation of export slot `slot` (top bit cleared), or -1 when it cannot be read. */
    int32_t exportGen (int slot);

    /** Reads what export slot `slot` offers into out (zeroed first). Empty text when usable (also when
        frames is 0: nothing to hand out now), else why not. Allocates only for a refusal. */
    [[nodiscard]] std::string exportInfo (int slot, ExportInfo& out, uint64_t maxFloats);

    /** Copies count floats from float index `from` of an export of totalFloats floats at place.
        False when the export cannot be read or the range is outside it. */
    [[nodiscard]] bool copyExport (uint32_t place, uint64_t totalFloats, uint64_t from, uint64_t count, float* destination);

    /** The one path into the module: arguments in slots 0.., the result over slot 0. Once loaded, sets
        the call's own deadline unless a block deadline is armed; while loading, the load's one deadline
        holds. On a trap or passed deadline: false, the instance
        is dead and `lastError()` says why. The caller checks loaded and alive first. */
    [[nodiscard]] bool call (const wasmtime_func_t& function, wasmtime_val_raw_t* slots, size_t slotCount);

    /** Adds an engine to the process-wide ticker list; false when no ticker thread could run. */
    [[nodiscard]] static bool startEpochTicker (wasm_engine_t* engine);

    /** Takes an engine off the ticker list (stopping the ticker after the last one). */
    static void stopEpochTicker (wasm_engine_t* engine);

    /** prefix + ": " + the error's (else the trap's) cause as one line (`WasmRuntime::cause`); deletes
        both. Empty with neither. */
    static std::string errorText (const char* prefix, wasmtime_error_t* error, wasm_trap_t* trap);

    // State for the owner to read after a call (any thread that owns the object; no allocation).

    /** True while a module is loaded (also when it is dead). */
    bool isLoaded() const noexcept { return loaded; }
    /** True after a trap or a passed deadline, until the next load. */
    bool isDead() const noexcept { return dead; }
    /** True when the death was a passed deadline. */
    bool deadByTimeout() const noexcept { return timedOut; }
    /** The last error text (empty after a clean load). */
    const std::string& lastError() const noexcept { return error; }
    /** The reason of the last failed `readState`; empty after a good one. */
    const char* stateReason() const noexcept { return lastStateReason; }
    /** The optional groups the module has. */
    const Groups& groups() const noexcept { return flags; }
    /** Samples per channel of the io buffer (64..8192), the largest chunk one process call gets. */
    int ioStrideSamples() const noexcept { return ioStride; }

    /** Set by the slot loader: the container hands MIDI to this dsp. Cleared by `load`. */
    bool midiOn = false;
    /** Set by the slot loader: the sidechain path is used. Cleared by `load`. */
    bool sidechainOn = false;
    /** A block deadline is armed; the owner clears it at the end of its block. */
    bool blockArmed = false;

private:
    bool fail (std::string text);
    bool bindRequired();
    bool bindOptionalGroups();
    bool readIoBuffer();
    bool bindSidechain();
    bool lookup (const char* name, wasmtime_func_t& out, const char* signature);
    std::string exportedType (const char* name) const;
    static std::chrono::milliseconds loadBudget();
    bool callAnswer (const wasmtime_func_t& function, int32_t& answer);

    uint8_t* memoryBase() const noexcept;
    uint64_t memorySize() const noexcept;
    bool inside (uint64_t place, uint64_t length) const noexcept;
    bool canCall() const noexcept { return loaded && ! dead; }
    bool armIfNeeded (int frames) noexcept;
    void runChunks (float** channels, int channelCount, int frames, float** sidechain, int sidechainChannels) noexcept;

    const char* lastStateReason = "";
    /** The memory's data pointer as the last process call left it; any other call clears it, since
        only a call into the module can grow (and move) the memory. */
    uint8_t* blockBase = nullptr;
    WasmRuntime::Engine engine;
    WasmRuntime::Store store;
    wasmtime_context_t* context = nullptr;
    WasmRuntime::Module module;
    wasmtime_instance_t instance {};
    wasmtime_memory_t memory {};
    std::optional<WasmExportTypes> exportTypes;  // while loading
    wasmtime_func_t fnIoPtr {}, fnIoStride {}, fnReset {}, fnSetParam {}, fnProcess {};
    wasmtime_func_t fnSetHost {}, fnMidiEvent {};
    wasmtime_func_t fnAssetAlloc {}, fnAssetReady {}, fnAssetsDone {};
    wasmtime_func_t fnFileAlloc {}, fnFileReady {}, fnFileCleared {};
    wasmtime_func_t fnStateSize {}, fnStatePtr {}, fnStateAlloc {}, fnStateLoaded {};
    wasmtime_func_t fnExportGen {}, fnExportFrames {}, fnExportChannels {}, fnExportRate {}, fnExportPtr {};
    wasmtime_func_t fnSetSidechain {};

    Groups flags;
    uint32_t scBuffer = 0;
    int32_t scChannelsTold = -1;
    uint32_t ioBuffer = 0;
    int32_t ioStride = 0;
    bool loaded = false;
    bool dead = false;
    bool timedOut = false;
    std::string error;
};
