#pragma once

#include "Dsp/WasmDsp.h"
#include "Packages/Capabilities.h"

#include <juce_core/juce_core.h>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

/** Audio a plug-in exports: copied out of the module's memory whenever it changes, written as a
    32-bit float WAV in the background under <app data>/Exports/pending, and dragged out of the window
    as a hard link (or copy) under <app data>/Exports/out.

    Texts are empty on success, else a plain sentence for the person.
*/
namespace ExportOut
{
    /** Most export slots a capture follows. */
    constexpr int maxSlots = 4;
    /** Most floats copied from a module per audio block. */
    constexpr uint64_t audioBlockFloats = 32768;
    /** Largest sample data of a written WAV, in bytes. */
    constexpr juce::int64 maxWavDataBytes = 134217728;
    /** What Exports/pending is tidied to after every written export. */
    constexpr juce::int64 pendingLimitBytes = 1073741824;

    /** One background write of one exported sound. The writing thread holds its own reference, so the
        writer lives until both the thread and its capture let it go. */
    struct Writer
    {
        std::atomic<bool> done { false };   // set (release) by the writing thread when it finished
        bool ok = false;                    // read only after done
        juce::String error;                 // read only after done
        juce::File file;
        int32_t index = 0;
        int32_t generation = 0;
        int32_t frames = 0;
        int32_t channels = 0;
        const void* token = nullptr;
        double rate = 0.0;
        std::vector<float> samples;         // freed by the writing thread once written

        std::mutex folderLock;              // guards folderToDelete
        juce::File folderToDelete;          // a folder the writing thread deletes when it finished
    };

    /** The exported sounds of one slot of the container.

        Threads: pump runs on the thread that holds the slot's in-use claim (the audio thread, or the
        message thread after claiming the slot); every other member runs on the message thread. The two
        sides share only atomics: `state` hands the fields of an ask or a copy over with release and
        acquire, and the generations read by pump are atomics. pump never locks, allocates or waits.
    */
    class Capture
    {
    public:
        /** Everything empty: no slots, no generations, idle. */
        Capture();

        /** Waits up to 2 s for a running writer; deletes this capture's pending folder, or leaves that
            to the writer when it is still writing. Message thread. */
        ~Capture();

        Capture (const Capture&) = delete;
        Capture& operator= (const Capture&) = delete;

        /** Takes the plug-in's name; with another plug-in key (and no ask or copy running) resets and
            follows the first 4 export slots of that plug-in. Every container timer step. */
        void setSlots (const juce::String& pluginKey, const std::vector<Capabilities::ExportSlot>& slots,
                       double maxSeconds, const juce::String& pluginName);

        /** While held nothing is asked and nothing may be dragged out; reason is told to dragOut. */
        void setHeld (bool held, const juce::String& reason);

        /** Reads the generations every 4096 samples and answers an ask or copies up to maxPerCall floats
            of the asked sound. token identifies the runtime; dsp is null when it has no module. */
        void pump (const void* token, WasmDsp* dsp, int samples, uint64_t maxPerCall) noexcept;

        /** Moves the work along (applies a finished write, starts a copy or a write, asks for a settled
            change); true when the page should be told. */
        bool update();

        /** One object per export slot: "id", "name", "ready" and, when ready, "seconds". */
        juce::var describe() const;

        /** The file to drag out for the slot (a link or copy under Exports/out/<plug-in>), or an empty
            File with error set: "this plugin is held: nothing can be dragged out of it now" (or the held
            reason), "no such export slot", "the sound is not ready yet", "too many files with that
            name", "the file could not be made". */
        juce::File dragOut (const juce::String& slotId, const juce::String& name, juce::String& error);

        /** One followed export slot. */
        struct Entry
        {
            juce::String id;
            juce::String name;
            juce::File pendingFile;     // the written .wav
            double seconds = 0.0;
            bool ready = false;
            juce::String note;          // why it is not ready
            const void* token = nullptr;
            int32_t fileGen = -1;
            juce::File draggedFile;
            int32_t draggedGen = -1;
        };

        /** States of an ask. */
        enum State : int { idle = 0, asked = 1, measured = 2, copying = 3, copiedAll = 4, failed = 5 };

        /** The entry of slot i (message thread; for the container and tests). */
        const Entry& entry (int i) const { return entries[(size_t) i]; }
        int slots() const noexcept { return slotCount.load (std::memory_order_relaxed); }
        /** The folder of this capture under Exports/pending, once something was written. */
        const juce::File& folder() const noexcept { return pendingFolder; }
        /** True while a written sound is being written. */
        bool isWriting() const noexcept { return writer != nullptr; }

    private:
        void reset();
        void freeBuffer();
        // The steps of update, in order; each answers (or sets) whether the page is to be told.
        bool applyFinishedWrite();
        bool takeMeasured (bool& tell);  // true: answer at once (no memory for the copy)
        void startWrite();
        bool takeFailure();
        bool askForChange();

        std::atomic<int> slotCount { 0 };
        std::atomic<int32_t> lastGen[maxSlots];
        std::atomic<const void*> genToken { nullptr };
        int32_t samplesSinceRead = 0;
        std::atomic<int> state { idle };
        int32_t index = 0;
        const void* askToken = nullptr;
        WasmDsp::ExportInfo info;
        const char* failText = "";
        float* buffer = nullptr;
        uint64_t wanted = 0;
        uint64_t copied = 0;
        uint64_t maxFloats = 0;
        juce::String pluginKey;
        juce::String pluginName;
        juce::String heldReason;
        double maxSeconds = 0.0;
        Entry entries[maxSlots];
        const void* readyToken[maxSlots] {};
        int32_t readyGen[maxSlots] {};
        int32_t seenGen[maxSlots] {};
        const void* seenToken[maxSlots] {};
        double seenAt[maxSlots] {};
        bool held = false;
        std::vector<float> audio;
        std::string failCopy;           // keeps the text of a refused ask alive for failText
        std::shared_ptr<Writer> writer; // the running or finished write; null when none
        juce::File pendingFolder;
    };

    /** <app data folder>/Exports (not created). */
    juce::File exportsFolder();

    /** <app data folder>/Exports/out: the folder of sounds dragged out (not created). */
    juce::File outFolder();

    /** Bytes of the files in Exports/out and in its sub-folders one level down (links skipped); their
        count through count when given. */
    juce::int64 outFolderUsage (int* count);

    /** Deletes those files and the sub-folders left empty; answers how many files were deleted. */
    int clearOutFolder();

    /** Calls action on every file of Exports/out and its sub-folders one level down (links skipped);
        with deleteEmpty, removes a sub-folder that is empty afterwards. */
    void forEachOutFile (const std::function<void (const juce::File&)>& action, bool deleteEmpty);

    /** Deletes sub-folders of Exports/pending unused for 24 hours (unless inUse is inside), then the
        oldest files (never inUse) until all files there take at most limitBytes. */
    void tidyPending (const juce::File& inUse, juce::int64 limitBytes);

    /** Writes the samples as a 32-bit float WAV through a ".part" sibling moved over the file. Samples
        that are not finite are written as 0, the rest clamped to -4..4. Texts: "nothing to write",
        "too long", "the file could not be written". Any thread. */
    [[nodiscard]] bool writeWav (const juce::File& file, const float* samples, int frames, int channels,
                                 double rate, juce::String& error);

    /** A clean file name for a dragged-out sound: text cleaned to letters, digits and a few signs, at
        most 40 characters, else the fallback's letters and digits, else "sound"; ".wav" appended. */
    juce::String wavName (const juce::String& text, const juce::String& fallback);
}
