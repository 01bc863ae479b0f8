/*
 * Turns an mp3 file into interleaved float samples in two passes. scanMp3 walks the frame headers
 * and lists where each frame lies, so length and limits are settled before a decoder is started;
 * decodeMp3 then feeds those frames in file order to a WebAssembly module and cuts off the
 * encoder's delay and padding. Mp3Engine compiles the module once per process and lends it out
 * under a mutex, while every decode has its own store and instance in Mp3Instance, which must be
 * opened before it can decode. Failures travel as texts, and an empty text means success.
 */
#include "Dsp/Mp3Decode.h"

#include "Dsp/EpochTicker.h"
#include "Dsp/WasmRuntime.h"
#include "Embedded/mp3dec_wasm.h"
#include "Foundation/Crypto.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace
{
const char* const cannotReadText = "the file cannot be read";
const char* const notMp3Text = "this does not look like an mp3 file";
const char* const freeFormatText = "this mp3 file uses free format, which cannot be loaded";
const char* const noAudioText = "it has no audio";
const char* const closingText = "was not decoded (the app is closing)";
const char* const tooLongText = "took too long to decode";
const char* const cannotStartText = "the mp3 decoder could not start";
const char* const undecodableText = "this mp3 file could not be decoded";
const char* const tooBigText = "it is too long (over 100 MB decoded)";

// Used twice: for the search after the tags, and for each search for the next frame after damaged
// bytes.
constexpr int firstFrameSearch = 4096;
constexpr int maxTags = 4;
constexpr juce::int64 maxTagBytes = 16777216;
// At 1152 samples per frame and 44100 Hz this is about 856 s, whatever limit in seconds the caller
// gives.
constexpr size_t maxFrames = 32768;
// Counts all skipped stretches of a file together, not each one alone.
constexpr juce::int64 maxDamagedBytes = 65536;
// The largest decoded frame: 1152 samples * 2 channels * 2 bytes.
constexpr int pcmBytes = 4608;
constexpr int infoBytes = 24;

const uint8_t* testModuleData = nullptr;
size_t testModuleSize = 0;

double now() { return juce::Time::getMillisecondCounterHiRes(); }

// Whole limits are written without a decimal, so 30.0 gives "30" and 2.5 gives "2.5".
juce::String secondsLimitText (double maxSeconds)
{
    if (maxSeconds == std::floor (maxSeconds))
        return juce::String ((juce::int64) std::llround (maxSeconds));
    return juce::String (maxSeconds, 1);
}

// The bitrate may differ from frame to frame, so files with a variable bitrate pass. Index 0 (free
// format) is refused because its frameBytes is 0 and the walk in scanMp3 would not move forward.
bool consistent (const Mp3FrameHeader& h, const Mp3FrameHeader& first)
{
    return h.valid && h.layer == 3 && h.version == first.version && h.sampleRateIndex == first.sampleRateIndex
        && h.mono == first.mono && h.bitrateIndex != 0;
}

// A layer III header here whose frame reaches to within 3 bytes of the end, or is followed by a
// header consistent with it (`first` when given, else itself).
bool frameFitsAt (Mp3Reader& reader, juce::int64 position, const Mp3FrameHeader& h, const Mp3FrameHeader& first)
{
    const juce::int64 end = position + h.frameBytes;
    // Fewer than 4 bytes remain, so no further header can confirm this one. A frame cut off by the
    // end of the file passes here too; scanMp3 drops it later.
    if (end >= reader.size() - 3)
        return true;
    if (end + 4 > reader.size())
        return false;
    // This may refill the reader's window, so a pointer that the caller got from bytesAt earlier
    // must not be used after this call.
    const uint8_t* next = reader.bytesAt (end, 4);
    return next != nullptr && consistent (parseMp3Header (next), first);
}

juce::String layerText (int layer)
{
    return juce::String ("this is mpeg audio layer ") + (layer == 1 ? "i" : "ii") + " (mp" + juce::String (layer)
         + "); only mp3 files can be loaded";
}

// Position after the ID3v2 tags at the start, or an error text.
juce::String skipTags (Mp3Reader& reader, juce::int64& position, int& tags)
{
    position = 0;
    tags = 0;
    while (reader.size() - position >= 10)
    {
        const uint8_t* b = reader.bytesAt (position, 10);
        if (b == nullptr)
            return cannotReadText;
        if (! (b[0] == 'I' && b[1] == 'D' && b[2] == '3'))
            break;
        if (tags == maxTags)
            return "its tags are too large (over 16 MB)";
        // The four size bytes carry 7 bits each, so a set top bit means that this is not a
        // well-formed tag header.
        if (b[3] < 2 || b[3] > 4 || b[4] == 0xFF || b[6] >= 0x80 || b[7] >= 0x80 || b[8] >= 0x80 || b[9] >= 0x80)
            return "this mp3 file has a broken tag";
        // Size bytes 00 00 02 01 give 2 * 128 + 1 = 257, and the 10 bytes of the tag header make
        // it 267.
        juce::int64 length = ((juce::int64) b[6] << 21 | (juce::int64) b[7] << 14 | (juce::int64) b[8] << 7 | b[9]) + 10;
        // A version 4 tag can end in a 10 byte footer, which its size field leaves out.
        if (b[3] == 4 && (b[5] & 0x10) != 0)
            length += 10;
        // May land beyond the end of the file; the loop then stops and scanMp3 answers that there
        // is no audio.
        position += length;
        ++tags;
        if (position > maxTagBytes)
            return "its tags are too large (over 16 MB)";
    }
    return {};
}

// Reads the Xing/Info frame and the encoder's delay and padding from the first frame.
void readXing (Mp3Reader& reader, Mp3Index& index)
{
    // Needs at least one listed frame; scanMp3 calls this after its check for an empty list.
    const auto& frame = index.frames.front();
    const uint8_t* b = reader.bytesAt (frame.offset, frame.size);
    if (b == nullptr)
        return;
    const bool mpeg1 = index.first.version == 3;
    // Size of the side information between the 4 byte header and the tag. In an MPEG 1 stereo
    // frame the tag is therefore looked for at byte 36.
    const int side = mpeg1 ? (index.first.mono ? 17 : 32) : (index.first.mono ? 9 : 17);
    int p = 4 + side;
    if (p + 8 > frame.size)
        return;
    if (std::memcmp (b + p, "Xing", 4) != 0 && std::memcmp (b + p, "Info", 4) != 0)
        return;
    // Set before the delay is known to be present: the frame holds no audio either way, and
    // decodeMp3 leaves it out even when the returns below keep delay and padding as they were.
    index.hasXing = true;
    // The low byte of a big-endian 32 bit field. Each of its four low bits announces an optional
    // field, and those present must be stepped over to reach the encoder's block.
    const int flags = b[p + 7];
    int q = p + 8;
    if ((flags & 1) != 0) q += 4;
    if ((flags & 2) != 0) q += 4;
    if ((flags & 4) != 0) q += 100;
    if ((flags & 8) != 0) q += 4;
    if (q + 24 > frame.size || b[q] == 0)
        return;
    // Two 12 bit numbers share three bytes. Bytes 24 04 80 (hex) hold 576 and 1152, which become a
    // delay of 1105 and a padding of 623. Moving 529 from one to the other keeps the total cut at
    // 1728, unless padding would go below 0.
    index.delay = ((int) b[q + 21] << 4 | b[q + 22] >> 4) + 529;
    index.padding = std::max (((int) (b[q + 22] & 15) << 8 | b[q + 23]) - 529, 0);
}

//==============================================================================
// One decode's store and instance of the shared module.
class Mp3Instance
{
public:
    ~Mp3Instance() { close(); }

    // Answers empty when the instance is ready to decode, else the failure text.
    juce::String open()
    {
        module = Mp3Engine::get().acquire (engine);
        if (module == nullptr)
            return cannotStartText;
        // Set before start(), so that close() gives the module back even when starting fails.
        holdsModule = true;
        if (! start())
            return timedOut ? tooLongText : cannotStartText;
        return {};
    }

    // Decodes one frame of `size` bytes; answers the samples per channel, or -1 with `error` set.
    int decode (const uint8_t* bytes, int size, juce::String& error)
    {
        // The place is looked up again for every frame, because the module's memory can grow and
        // move during a call.
        auto* data = placeInMemory (inPlace, inCap, 1);
        if (size > inCap || data == nullptr)
        {
            error = undecodableText;
            return -1;
        }
        std::memcpy (data, bytes, (size_t) size);
        int32_t n = 0;
        if (! callInt (decodeFunc, size, &n, 8))
        {
            error = timedOut ? tooLongText : undecodableText;
            return -1;
        }
        return n;
    }

    // The pointers from pcm() and info() lead straight into the module's memory. Read them before
    // the next call into the module, which may overwrite or move what they point to.
    const uint8_t* pcm (int bytes) { return placeInMemory (pcmPlace, bytes, 2); }
    const uint8_t* info() { return placeInMemory (infoPlace, infoBytes, 4); }

    void close()
    {
        // The context, instance, memory and functions all belong to the store, so nothing may be
        // called on them after this. The store goes first, while this decode still counts as a
        // user of the engine.
        store.reset();
        if (holdsModule)
            Mp3Engine::get().release();
        holdsModule = false;
    }

private:
    bool start()
    {
        store = WasmRuntime::Store (wasmtime_store_new (engine, nullptr, nullptr));
        if (store == nullptr)
            return false;
        // At most 1 MiB of memory, 10000 table elements, and one instance, one table and one
        // memory.
        wasmtime_store_limiter (store.get(), 1048576, 10000, 1, 1, 1);
        context = wasmtime_store_context (store.get());
        // Instantiating can already run module code, so it needs a deadline as well. The deadline
        // is counted in ticks of the engine's epoch from now.
        wasmtime_context_set_epoch_deadline (context, 200);
        wasm_trap_t* trap = nullptr;
        // No imports are handed in, so a module that asks for one fails here.
        wasmtime_error_t* error = wasmtime_instance_new (context, module, nullptr, 0, &instance, &trap);
        if (error != nullptr || trap != nullptr)
        {
            timedOut = trap != nullptr && WasmRuntime::isInterrupt (trap);
            WasmRuntime::message (error, trap);
            return false;
        }
        wasmtime_extern_t item;
        if (! exportOf ("memory", item) || item.kind != WASMTIME_EXTERN_MEMORY)
            return false;
        memory = item.of.memory;
        wasmtime_func_t abi {}, in {}, cap {}, pcmFunc {}, infoFunc {};
        // The signatures are compared before the first call, because callInt passes its argument
        // and result slots without checking them against the function.
        if (! funcOf ("mp3_reset", "->", resetFunc) || ! funcOf ("mp3_decode", "i->i", decodeFunc)
            || ! funcOf ("mp3_abi", "->i", abi) || ! funcOf ("mp3_in", "->i", in) || ! funcOf ("mp3_in_cap", "->i", cap)
            || ! funcOf ("mp3_pcm", "->i", pcmFunc) || ! funcOf ("mp3_info", "->i", infoFunc))
            return false;
        int32_t abiVersion = 0;
        if (! callInt (abi, -1, &abiVersion, 200) || abiVersion != 1)
            return false;
        if (! callInt (in, -1, &inPlace, 200) || ! callInt (cap, -1, &inCap, 200)
            || ! callInt (pcmFunc, -1, &pcmPlace, 200) || ! callInt (infoFunc, -1, &infoPlace, 200))
            return false;
        // The largest layer III frame must fit: 1152 * 320 * 125 / 32000 = 1440 bytes, plus 1 of
        // padding.
        if (inCap < 1441 || inCap > 65536)
            return false;
        if (placeInMemory (inPlace, inCap, 1) == nullptr || placeInMemory (pcmPlace, pcmBytes, 2) == nullptr
            || placeInMemory (infoPlace, infoBytes, 4) == nullptr)
            return false;
        // Called once per instance and not between frames: an mp3 frame can use data carried by
        // earlier ones, so the decoder's state has to live on from frame to frame.
        return callInt (resetFunc, -1, nullptr, 8);
    }

    bool exportOf (const char* name, wasmtime_extern_t& item)
    {
        return wasmtime_instance_export_get (context, &instance, name, std::strlen (name), &item);
    }

    bool funcOf (const char* name, const char* type, wasmtime_func_t& func)
    {
        wasmtime_extern_t item;
        if (! exportOf (name, item) || item.kind != WASMTIME_EXTERN_FUNC)
            return false;
        func = item.of.func;
        return WasmRuntime::signature (context, func) == type;
    }

    // Calls a function of no or one i32 argument (argument -1: none) under a deadline in ticks;
    // stores its i32 result when `result` is given.
    bool callInt (const wasmtime_func_t& func, int32_t argument, int32_t* result, uint64_t ticks)
    {
        // Set anew for each call, so one call's ticks are not charged to the next.
        wasmtime_context_set_epoch_deadline (context, ticks);
        wasmtime_val_t arg;
        arg.kind = WASMTIME_I32;
        arg.of.i32 = argument;
        wasmtime_val_t out;
        out.kind = WASMTIME_I32;
        out.of.i32 = 0;
        wasm_trap_t* trap = nullptr;
        wasmtime_error_t* error = wasmtime_func_call (context, &func, &arg, argument >= 0 ? 1 : 0, &out,
                                                      result != nullptr ? 1 : 0, &trap);
        if (error != nullptr || trap != nullptr)
        {
            if (trap != nullptr && WasmRuntime::isInterrupt (trap))
                timedOut = true;
            WasmRuntime::message (error, trap);
            return false;
        }
        if (result != nullptr)
            *result = out.of.i32;
        return true;
    }

    // The bytes at a place of the module's memory, or null when they do not lie inside it.
    uint8_t* placeInMemory (int32_t place, int32_t length, int alignment)
    {
        // Asked each time, as the memory may have grown since the last call.
        const size_t size = wasmtime_memory_data_size (context, &memory);
        // Place 0 counts as null, and an address from 2^31 up arrives as a negative number and is
        // refused too. The sum is taken in 64 bits so that it cannot wrap.
        if (place <= 0 || length < 0 || place % alignment != 0 || (uint64_t) place + (uint64_t) length > size)
            return nullptr;
        return wasmtime_memory_data (context, &memory) + place;
    }

    // Borrowed from Mp3Engine together with the module, and given back through release(); neither
    // is freed here.
    wasm_engine_t* engine = nullptr;
    wasmtime_module_t* module = nullptr;
    WasmRuntime::Store store;
    wasmtime_context_t* context = nullptr;
    wasmtime_instance_t instance {};
    wasmtime_memory_t memory {};
    wasmtime_func_t resetFunc {}, decodeFunc {};
    // Offsets into the module's memory, not pointers, so they stay valid when that memory moves.
    int32_t inPlace = 0, inCap = 0, pcmPlace = 0, infoPlace = 0;
    // Lets open() and decode() tell a call that ran out of ticks from one that failed otherwise.
    bool timedOut = false;
    bool holdsModule = false;
};

// Tears the engine down at process exit; the engine object itself is never freed, so a decode
// that starts later only finds it stopped.
struct Mp3EngineTeardown
{
    // The shared ticker is made first, so it is still there when the teardown runs at exit.
    Mp3EngineTeardown() { (void) EpochTicker::listedCount(); }
    ~Mp3EngineTeardown() { Mp3Engine::get().shutdown(); }
};
} // namespace

//==============================================================================
Mp3FrameHeader parseMp3Header (const uint8_t* b)
{
    Mp3FrameHeader h;
    const int versionBits = (b[1] >> 3) & 3;
    const int layerBits = (b[1] >> 1) & 3;
    // Besides the sync bits this shuts out the reserved version, layer, bitrate 15 and sample rate
    // 3, which keeps the table lookups below inside their arrays.
    if (b[0] != 0xFF || b[1] < 0xE0 || versionBits == 1 || layerBits == 0 || b[2] >= 0xF0 || ((b[2] >> 2) & 3) == 3)
        return h;
    static const int rates[3] = { 44100, 48000, 32000 };
    static const int kbpsMpeg1[15] = { 0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320 };
    static const int kbpsMpeg2[15] = { 0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160 };
    h.valid = true;
    h.version = versionBits;
    h.crc = (b[1] & 1) == 0;
    // The bits count backwards: 1 is layer III, 2 is layer II and 3 is layer I.
    h.layer = 4 - layerBits;
    h.bitrateIndex = b[2] >> 4;
    h.sampleRateIndex = (b[2] >> 2) & 3;
    h.padding = ((b[2] >> 1) & 1) != 0;
    h.mono = b[3] >= 0xC0;
    // Version 3 (MPEG 1) uses the table as it is, version 2 halves it and version 0 quarters it:
    // 44100, 22050, 11025.
    h.sampleRate = rates[h.sampleRateIndex] >> (h.version == 3 ? 0 : (h.version == 2 ? 1 : 2));
    if (h.layer == 3)
    {
        h.samplesPerFrame = h.version == 3 ? 1152 : 576;
        const int kbps = (h.version == 3 ? kbpsMpeg1 : kbpsMpeg2)[h.bitrateIndex];
        // 125 is 1000 bits per kbit over 8 bits per byte. At 128 kbps and 44100 Hz, 1152 * 128 *
        // 125 / 44100 gives 417 after rounding down, or 418 with padding.
        h.frameBytes = kbps == 0 ? 0 : h.samplesPerFrame * kbps * 125 / h.sampleRate + (h.padding ? 1 : 0);
    }
    return h;
}

//==============================================================================
Mp3Reader::Mp3Reader (const juce::File& file)
{
    // When the file cannot be opened, stream stays null and bytesAt answers null for every
    // position.
    auto in = std::make_unique<juce::FileInputStream> (file);
    if (! in->openedOk())
        return;
    fileSize = in->getTotalLength();
    stream = std::move (in);
    window.resize (windowBytes);
}

// Answers a pointer into the shared window, which holds until a later call refills it. A range
// outside the file gives null without setting readFailed; that flag is kept for reads that went
// wrong.
const uint8_t* Mp3Reader::bytesAt (juce::int64 position, int length)
{
    if (stream == nullptr || length < 0 || length > windowBytes || position < 0 || position + length > fileSize)
        return nullptr;
    if (windowStart >= 0 && position >= windowStart && position + length <= windowStart + windowLength)
        return window.data() + (position - windowStart);
    // The window starts at the wanted position and reaches ahead, so a walk forward through the
    // file needs few reads.
    const int count = (int) std::min ((juce::int64) windowBytes, fileSize - position);
    // Emptied before reading: a failed read may have overwritten part of the buffer, and the old
    // range must not be served from it.
    windowStart = -1;
    windowLength = 0;
    if (! stream->setPosition (position) || stream->read (window.data(), count) != count)
    {
        readFailed = true;
        return nullptr;
    }
    windowStart = position;
    windowLength = count;
    return window.data();
}

//==============================================================================
Mp3Index scanMp3 (Mp3Reader& reader, double maxSeconds, double deadline, const std::function<bool()>& closing)
{
    Mp3Index index;
    const juce::int64 size = reader.size();
    juce::int64 position = 0;
    int tags = 0;
    if (auto text = skipTags (reader, position, tags); text.isNotEmpty())
    {
        index.error = text;
        return index;
    }
    if (position >= size)
    {
        index.error = noAudioText;
        return index;
    }

    // The first frame: only here without tags; after tags, anywhere in the next 4096 bytes.
    const juce::int64 lastTry = tags == 0 ? position : std::min (position + firstFrameSearch, size - 4);
    juce::int64 first = -1;
    for (juce::int64 p = position; p <= lastTry && p + 4 <= size; ++p)
    {
        const uint8_t* b = reader.bytesAt (p, 4);
        if (b == nullptr)
        {
            index.error = cannotReadText;
            return index;
        }
        const auto h = parseMp3Header (b);
        if (! h.valid)
            continue;
        if (h.layer != 3)
        {
            index.error = layerText (h.layer);
            return index;
        }
        if (h.bitrateIndex == 0)
        {
            index.error = freeFormatText;
            return index;
        }
        // A header not followed by a matching one is taken for a chance pattern, and the search
        // goes on at the next byte.
        if (frameFitsAt (reader, p, h, h))
        {
            first = p;
            index.first = h;
            break;
        }
    }
    if (first < 0)
    {
        index.error = notMp3Text;
        return index;
    }

    const auto& head = index.first;
    const int channels = head.mono ? 1 : 2;
    // The 8192 spare samples leave room for the Xing frame, delay and padding, which are not known
    // yet; decodeMp3 checks the trimmed length later. For 30 s at 44100 Hz the limit is 1331192
    // samples, so 1155 frames of 1152 pass and 1156 do not.
    const juce::int64 sampleLimit = (juce::int64) std::floor (head.sampleRate * maxSeconds) + 8192;
    juce::int64 damaged = 0;
    juce::int64 o = first;
    // Each round lists the frame at o, jumps over damage to a later frame, or ends the scan, so o
    // only moves forward.
    for (;;)
    {
        if (index.frames.size() % 256 == 0)
        {
            if (closing && closing())
            {
                index.error = closingText;
                return index;
            }
            if (now() > deadline)
            {
                index.error = tooLongText;
                return index;
            }
        }
        if (size - o < 4)
            break;
        const uint8_t* b = reader.bytesAt (o, 4);
        if (b == nullptr)
        {
            index.error = cannotReadText;
            return index;
        }
        const auto h = parseMp3Header (b);
        if (consistent (h, head))
        {
            // A last frame cut off by the end of the file is left out, without an error.
            if (o + h.frameBytes > size)
                break;
            index.frames.push_back ({ o, h.frameBytes });
            const auto count = (juce::int64) index.frames.size();
            if (index.frames.size() > maxFrames || count * head.samplesPerFrame > sampleLimit)
            {
                const auto m = secondsLimitText (maxSeconds);
                index.error = "it is more than " + m + " s long and this slot takes at most " + m + " s";
                return index;
            }
            // Size as floats: 100 MiB plus 8192 samples per channel, the same allowance as in
            // sampleLimit. For stereo at 1152 samples per frame, the 11385th frame is the first
            // one too many.
            if (count * head.samplesPerFrame * channels * 4 > (juce::int64) (3200 + channels) * 32768)
            {
                index.error = tooBigText;
                return index;
            }
            o += h.frameBytes;
            continue;
        }
        // A sound header that does not match the first frame ends the scan, because the output has
        // one sample rate and one channel count throughout.
        if (h.valid)
        {
            auto asFirst = h;
            // With the bitrate made equal, any remaining difference is a real change of format; if
            // none remains, free format was the only obstacle.
            asFirst.bitrateIndex = head.bitrateIndex;
            const bool onlyFreeFormat = h.bitrateIndex == 0 && consistent (asFirst, head);
            index.error = onlyFreeFormat ? freeFormatText : "this mp3 file changes its sample rate or channels part way";
            return index;
        }
        // So early in the file, stray bytes are taken as a sign that the first match was chance,
        // not damage.
        if (index.frames.size() < 4)
        {
            index.error = notMp3Text;
            return index;
        }
        // Damaged bytes: look for the next frame that is followed by another.
        juce::int64 found = -1;
        const juce::int64 end = std::min (o + firstFrameSearch, size - 4);
        for (juce::int64 i = o + 1; i <= end; ++i)
        {
            const uint8_t* c = reader.bytesAt (i, 4);
            if (c == nullptr)
            {
                index.error = cannotReadText;
                return index;
            }
            const auto next = parseMp3Header (c);
            // Stricter than the walk itself, since damaged bytes can look like a header by chance.
            if (consistent (next, head) && frameFitsAt (reader, i, next, head))
            {
                found = i;
                break;
            }
        }
        // Nothing more to find nearby, as with a tag at the end of the file: the frames listed so
        // far are kept.
        if (found < 0)
            break;
        damaged += found - o;
        if (damaged > maxDamagedBytes)
        {
            index.error = "this mp3 file has too much damaged data";
            return index;
        }
        o = found;
    }
    // Happens when the first frame is itself cut off: frameFitsAt accepts it, but the walk does
    // not list it.
    if (index.frames.empty())
    {
        index.error = noAudioText;
        return index;
    }
    readXing (reader, index);
    return index;
}

//==============================================================================
juce::String decodeMp3 (const juce::File& file, double maxSeconds, DecodedAudio& out, double deadline,
                        const std::function<bool()>& closing)
{
    if (! Mp3Engine::moduleIntact())
        return cannotStartText;

    Mp3Reader reader (file);
    if (! reader.openedOk())
        return cannotReadText;
    const auto index = scanMp3 (reader, maxSeconds, deadline, closing);
    if (index.error.isNotEmpty())
        return index.error;

    const int channels = index.first.mono ? 1 : 2;
    const int perFrame = index.first.samplesPerFrame;
    const int rate = index.first.sampleRate;
    const size_t firstAudio = index.hasXing ? 1 : 0;
    const juce::int64 total = (juce::int64) (index.frames.size() - firstAudio) * perFrame;
    // Both cuts are capped at what is left, so outFrames cannot go below 0. With 100 audio frames
    // of 1152, a delay of 1105 and a padding of 623, 115200 samples become 113472.
    const juce::int64 skip = std::min (total, (juce::int64) index.delay);
    const juce::int64 outFrames = total - skip - std::min (total - skip, (juce::int64) index.padding);

    if (rate < 8000 || rate > 48000)
        return "its sample rate is not supported";
    // Comes before the module is started and the output is reserved, so a file over the limits
    // costs neither.
    if (auto text = AudioDecode::checkLimits (rate, channels, outFrames, maxSeconds); text.isNotEmpty())
        return text;

    Mp3Instance instance;
    if (auto text = instance.open(); text.isNotEmpty())
        return text;

    out.frames = (int32_t) outFrames;
    out.channels = channels;
    out.sampleRate = rate;
    // Filled frame by frame from a small staging block, so the large output is written only once.
    const size_t sampleCount = (size_t) (outFrames * channels);
    out.samples.clear();
    // Reserving the full size keeps the inserts below from moving the samples already written.
    out.samples.reserve (sampleCount);
    float staging[1152 * 2];

    auto fail = [&out] (const juce::String& text)
    {
        // Swapping with an empty vector gives the memory back, which clear() would not do.
        std::vector<float>().swap (out.samples);
        out.frames = 0;
        out.channels = 0;
        return text;
    };

    // The output position of the current frame's first sample, negative while the delay is being
    // cut. With a delay of 1105 the first frame starts at -1105 and gives its last 47 samples, and
    // the second starts at 47.
    juce::int64 pos = -skip;
    const int pcmLength = channels * perFrame * 2;
    for (size_t f = firstAudio; f < index.frames.size(); ++f, pos += perFrame)
    {
        if (closing && closing())
            return fail (closingText);
        if (now() > deadline)
            return fail (tooLongText);
        const auto& frame = index.frames[f];
        if (frame.offset < 0 || frame.size > Mp3Reader::windowBytes || frame.offset + frame.size > reader.size())
            return fail (cannotReadText);
        const uint8_t* bytes = reader.bytesAt (frame.offset, frame.size);
        if (bytes == nullptr)
            return fail (cannotReadText);
        juce::String error;
        const int n = instance.decode (bytes, frame.size, error);
        if (n < 0)
            return fail (error);
        // The module must deliver a whole frame or nothing; the positions count on perFrame
        // samples each time.
        if (n != 0 && n != perFrame)
            return fail (undecodableText);
        const uint8_t* pcm = instance.pcm (pcmLength);
        const uint8_t* info = instance.info();
        if (pcm == nullptr || info == nullptr)
            return fail (undecodableText);
        if (n != 0)
        {
            // The module reports the frame size, channels and rate that it found. They must agree
            // with the scan, because pcmLength and the output size were computed from the scan's
            // values.
            int32_t record[3];
            std::memcpy (record, info, sizeof (record));
            if (record[0] != frame.size || record[1] != channels || record[2] != rate)
                return fail (undecodableText);
        }
        const juce::int64 from = std::max ((juce::int64) 0, -pos);
        const juce::int64 to = std::min ((juce::int64) perFrame, outFrames - pos);
        // Wholly inside the delay or the padding. The frame was still decoded, since later frames
        // may depend on it.
        if (from >= to)
            continue;
        const int count = (int) (to - from) * channels;
        if (n == 0)
        {
            out.samples.insert (out.samples.end(), (size_t) count, 0.0f);  // a frame without its main data: silence
            continue;
        }
        const uint8_t* src = pcm + from * channels * 2;
        // Two little-endian bytes per sample; the cast through uint16_t to int16_t restores the
        // sign. Bytes 00 80 give -32768 and so -1.0, and FF 7F gives just under 1.0.
        for (int i = 0; i < count; ++i)
            staging[i] = (float) (int16_t) (uint16_t) (src[2 * i] | src[2 * i + 1] << 8) * (1.0f / 32768.0f);
        out.samples.insert (out.samples.end(), staging, staging + count);
    }
    out.samples.resize (sampleCount, 0.0f);
    return {};
}

//==============================================================================
Mp3Engine& Mp3Engine::get()
{
    // Both statics are made on the first call, the engine before the teardown. When the teardown
    // calls get() again at exit, it therefore finds the engine pointer already set.
    static Mp3Engine* engine = new Mp3Engine();
    static Mp3EngineTeardown teardown;
    return *engine;
}

// Lends out the engine and module, or answers null after shutdown, after a failed compile or when
// the ticker cannot be used. Every successful call needs one release().
wasmtime_module_t* Mp3Engine::acquire (wasm_engine_t*& engineOut)
{
    // Held through the compile, so decodes starting at the same time wait and then share the one
    // result.
    std::lock_guard<std::mutex> held (mutex);
    if (stop.load())
        return nullptr;
    if (engine == nullptr && ! compileFailed)
    {
        auto made = WasmRuntime::makeEngine();
        wasmtime_module_t* compiled = nullptr;
        if (made != nullptr)
        {
            WasmRuntime::Error error (wasmtime_module_new (made.get(), moduleData(), moduleSize(), &compiled));
            if (error != nullptr)
                compiled = nullptr;
        }
        if (compiled == nullptr)
        {
            // Remembered, so later decodes fail at once and do not compile again.
            compileFailed = true;
            return nullptr;
        }
        // Engine and module are stored together, and only after success, so an engine is never
        // kept without its module.
        engine = std::move (made);
        module.reset (compiled);
    }
    if (module == nullptr || ! EpochTicker::use (engine.get(), idleTicks))
        return nullptr;
    ++users;
    engineOut = engine.get();
    return module.get();
}

void Mp3Engine::release()
{
    std::lock_guard<std::mutex> held (mutex);
    --users;
    EpochTicker::unuse (engine.get());
}

bool Mp3Engine::isTickerRunning()
{
    std::lock_guard<std::mutex> held (mutex);
    return engine != nullptr && EpochTicker::isListed (engine.get());
}

int Mp3Engine::userCount()
{
    std::lock_guard<std::mutex> held (mutex);
    return users;
}

void Mp3Engine::shutdown()
{
    std::lock_guard<std::mutex> held (mutex);
    // Set under the lock, so an acquire() that comes later answers null and does not compile a new
    // engine.
    stop.store (true);
    // The ticker has to let go of the engine before the engine is released below.
    if (engine != nullptr)
        EpochTicker::stop (engine.get());
    module.reset();
    engine.reset();
}

// Call before the first decode: the compiled module and the answer of moduleIntact() are both kept
// once made. Null data selects the embedded module again.
void Mp3Engine::useModuleBytesForTesting (const uint8_t* data, size_t size)
{
    testModuleData = data;
    testModuleSize = size;
}

const uint8_t* Mp3Engine::moduleData()
{
    return testModuleData != nullptr ? testModuleData : mp3dec_wasm_data;
}

size_t Mp3Engine::moduleSize()
{
    return testModuleData != nullptr ? testModuleSize : mp3dec_wasm_size;
}

bool Mp3Engine::moduleIntact()
{
    // Hashed on the first call only; the answer then holds for the life of the process.
    static const bool intact = Crypto::sha256Hex (moduleData(), moduleSize()) == juce::String (mp3dec_wasm_sha256);
    return intact;
}
