#pragma once

#include "Dsp/AudioDecode.h"
#include "Dsp/WasmRuntime.h"

#include <juce_core/juce_core.h>
#include <wasmtime.h>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

/** The fields of one MPEG audio frame header (4 bytes). */
struct Mp3FrameHeader
{
    bool valid = false;
    int version = 0;          // 0 MPEG 2.5, 2 MPEG 2, 3 MPEG 1
    int layer = 0;            // 1 to 3
    int bitrateIndex = 0;     // 0 is free format
    int sampleRateIndex = 0;
    bool padding = false;
    bool crc = false;
    bool mono = false;
    int sampleRate = 0;
    int samplesPerFrame = 0;  // layer 3 only
    int frameBytes = 0;       // layer 3 only; 0 for free format
};

/** Reads 4 header bytes. `valid` is false when they are not an MPEG audio header. Any thread. */
Mp3FrameHeader parseMp3Header (const uint8_t* bytes);

/** Reads a file through one 64 KiB window; the file is never read whole. One thread at a time. */
class Mp3Reader
{
public:
    static constexpr int windowBytes = 65536;

    /** Opens the file; openedOk() tells whether that worked. */
    explicit Mp3Reader (const juce::File& file);

    bool openedOk() const { return stream != nullptr; }
    juce::int64 size() const { return fileSize; }
    /** True once a read gave fewer bytes than asked; the window is then empty. */
    bool failed() const { return readFailed; }

    /** `length` bytes at `position`, valid until the next call; null when the range is not inside
        the file, length is outside 0..65536, or the read fails (then failed() turns true). */
    const uint8_t* bytesAt (juce::int64 position, int length);

private:
    std::unique_ptr<juce::FileInputStream> stream;
    juce::int64 fileSize = 0;
    std::vector<uint8_t> window;
    juce::int64 windowStart = -1;
    int windowLength = 0;
    bool readFailed = false;
};

/** What a scan finds: the frames to decode and the encoder's delay and padding. */
struct Mp3Index
{
    struct Frame
    {
        juce::int64 offset = 0;
        int32_t size = 0;
    };

    std::vector<Frame> frames;
    Mp3FrameHeader first;
    juce::String error;       // empty when the scan succeeded
    bool hasXing = false;     // the first frame is a Xing or Info frame, not audio
    int delay = 0;            // samples to drop at the start
    int padding = 0;          // samples to drop at the end
};

/** Skips ID3v2 tags, finds the first frame and lists every frame up to the end of the audio,
    skipping damaged stretches; reads the Xing/Info frame and its encoder extension. Failures are
    in `error` (the texts read after the file's name). `closing` answers true once the program is
    closing; `deadline` is on juce::Time::getMillisecondCounterHiRes(). Any thread. */
Mp3Index scanMp3 (Mp3Reader& reader, double maxSeconds, double deadline, const std::function<bool()>& closing);

/** Decodes an mp3 file into `out` through the embedded decoder module, one frame per call,
    dropping the encoder's delay and padding. Answers a text (empty on success). `out` is untouched
    when the file is refused before decoding starts, and emptied (no samples, 0 frames and
    channels) when decoding fails. Any thread; several decodes may run at once. */
[[nodiscard]] juce::String decodeMp3 (const juce::File& file, double maxSeconds, DecodedAudio& out,
                                      double deadline, const std::function<bool()>& closing);

/** The process-wide engine and compiled decoder module, listed on the shared epoch ticker while
    decodes hold the module and for about a second after (EpochTicker::use). Made on first use and
    never freed; at process exit the engine and module are torn down and acquire() answers null from
    then on. All members lock briefly; any thread. */
class Mp3Engine
{
public:
    static Mp3Engine& get();

    /** Makes the engine and compiles the module on first use (a failed compile is never retried),
        counts one more user and makes sure the ticker runs. Answers the module and sets `engine`,
        or null when there is no module (compile failed, ticker thread refused, or exiting). */
    wasmtime_module_t* acquire (wasm_engine_t*& engine);

    /** Gives back what acquire() lent. */
    void release();

    /** True while the engine is listed on the epoch ticker. */
    bool isTickerRunning();

    /** Users now holding the module. */
    int userCount();

    /** Sets stop, takes the engine off the ticker, deletes the module and the engine (done at process exit). */
    void shutdown();

    /** Tests only: the module bytes (and their check) used instead of the embedded module. Must be
        called before the first decode of the process; the bytes must outlive it. */
    static void useModuleBytesForTesting (const uint8_t* data, size_t size);

    /** True when the module bytes match the digest built into the program (checked once). */
    static bool moduleIntact();

    /** The bytes of the decoder module this process uses. */
    static const uint8_t* moduleData();
    static size_t moduleSize();

private:
    Mp3Engine() = default;

    static constexpr int idleTicks = 40;  // about a second listed after the last user

    std::mutex mutex;
    WasmRuntime::Engine engine;
    WasmRuntime::Module module;
    bool compileFailed = false;
    int32_t users = 0;
    std::atomic<bool> stop { false };
};
