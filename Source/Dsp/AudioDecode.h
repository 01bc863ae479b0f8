#pragma once

#include <juce_core/juce_core.h>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

/** Decoded sound, the one in-memory form of audio in the system.

    A decoder fills one that the caller made; once filled it is shared read-only as
    std::shared_ptr<const DecodedAudio>. Never more than two channels: a source with more keeps
    its first two.
*/
struct DecodedAudio
{
    /** channels x frames values, interleaved frame by frame; full scale is -1.0 to just under 1.0. */
    std::vector<float> samples;
    /** Number of frames. */
    int32_t frames = 0;
    /** 1 or 2. */
    int32_t channels = 0;
    /** Hz, 8000 to 192000. */
    double sampleRate = 0.0;
    /** The samples must be zeroed before their memory is released. */
    bool wipe = false;
};

/** Sound-file decoding (WAV, FLAC, mp3), the decode workers and the waveform peaks.

    Every function may be called from any thread; several decodes may run at once. Failures are
    short plain-English texts (empty on success); nothing is thrown out of these functions except
    where a function says so. Some texts are whole sentences ("the file is gone"), others read after
    the file's name ("could not be read").

    Deadlines are absolute times in milliseconds on juce::Time::getMillisecondCounterHiRes().
    The program is closing once the decode workers' closed flag is set (at process exit); a decode
    running then stops at its next check with "was not decoded (the app is closing)".
*/
namespace AudioDecode
{
    /** Decodes a WAV, FLAC or mp3 file, recognised by its first bytes, into `out`.

        `out` is emptied first. Refuses audio longer than maxSeconds and every file outside the
        shared limits (see checkLimits). Blocks until done, at most about 30 s of work, after which
        it answers "took too long to decode". On any failure `out` holds no usable audio.
        Any thread.
    */
    [[nodiscard]] juce::String decodeFile (const juce::File& file, double maxSeconds, DecodedAudio& out);

    /** The limits every decoder checks before it makes sample storage: rate 8000..192000 Hz,
        1..8 channels, at most maxSeconds long, at most 100 MB of decoded floats (counting at most
        two channels). Answers the first limit broken, empty when all hold. Any thread.
    */
    [[nodiscard]] juce::String checkLimits (double sampleRate, int channels, juce::int64 frames, double maxSeconds);

    /** Decodes a whole FLAC stream held in memory into `out`.

        maxFrames is the largest accepted total sample count, maxChannels the most output channels
        kept. lenient allows bytes after the last needed frame (a person's files); strict mode
        (bundled sounds) refuses them with "has bytes after its last frame". The texts read after
        a file's name ("is truncated", "could not be decoded (damaged audio data)", "took too long
        to decode", "was not decoded (the app is closing)" ...). On failure `out` is emptied
        (no samples, 0 frames and channels). Any thread.
    */
    [[nodiscard]] juce::String decodeFlac (const uint8_t* bytes, uint64_t length, juce::int64 maxFrames,
                                           int maxChannels, double deadline, DecodedAudio* out, bool lenient);

    /** The process-wide list of decode threads.

        Made on first use by workers(), destroyed at process exit: the destructor sets `closed`
        first (so running decoders stop at their next check) and then joins every thread still in
        the list. Any thread may start jobs; `closed` may be read without the lock.
    */
    struct Workers
    {
        struct Entry
        {
            std::thread thread;
            std::shared_ptr<std::atomic<bool>> done;
        };

        Workers() = default;
        ~Workers();
        Workers (const Workers&) = delete;
        Workers& operator= (const Workers&) = delete;

        /** Starts a thread for the job after joining finished ones; false (the job destroyed without
            running) once closed. A thread that cannot be created raises std::system_error.
        */
        bool run (std::function<void()> job);

        /** Sets closed, then joins every thread still running, in start order. The destructor does
            this; calling it earlier is allowed and a second call does nothing more.
        */
        void close();

        /** Threads started and not yet joined (finished ones are joined at the next run()). */
        size_t pending();

        std::mutex lock;              // guards the list and the start of threads
        std::vector<Entry> workers;   // started jobs whose thread has not been joined yet, in start order
        std::atomic<bool> closed { false };
    };

    /** The process-wide worker list, made on first call (thread-safe). */
    Workers& workers();

    /** True once the program is closing (the process-wide workers are closed). Any thread. */
    bool isClosing();

    /** Runs the job on a thread of its own from the process-wide workers: true when started, false
        when the program is closing (the job is destroyed without running). A thread that cannot be
        created raises std::system_error to the caller. Any thread.
    */
    bool runOnWorker (std::function<void()> job);

    /** The min/max pairs the page draws for a sound: 2 x n values with n = points clamped to
        16..2048; empty for a null audio. Recent answers are cached by the audio's address and n;
        the cache never keeps audio alive. Any thread.
    */
    std::vector<float> waveformPeaks (const std::shared_ptr<const DecodedAudio>& audio, int points);

    /** The same peaks computed directly, without the cache. Any thread. */
    std::vector<float> computePeaks (const DecodedAudio& audio, int points);
}
