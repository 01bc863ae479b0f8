// The plug-in host with real modules (Tests/Dsp/modules): loading and its refusals, blocks, MIDI,
// sidechain, hand-over of sounds and state, exported audio, traps and deadlines.
#include "Dsp/EpochTicker.h"
#include "Dsp/WasmDsp.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace
{
// Compared in full, not as a prefix, both for a block that overruns and for a single call made
// after the deadline, so a change of wording in the host has to be repeated here.
const std::string timeoutText = "the plugin took too long to answer and was stopped (it may be stuck in a loop)";
const std::string requiredText =
    "module does not export the required functions (memory, io_ptr, io_stride, reset, set_param, process)";

// Switches of the "full" test module (parameters 100 and up).
enum { clearLog = 100, stateMode = 101, allocMode = 102, processMode = 103,
       // The switches travel through setParam as floats and stay in force until set again, so a
       // test that changes one has to put it back before it relies on the normal behaviour.
       exportFrames = 110, exportChannels = 111, exportRate = 112, exportPlace = 113 };
enum { processGain = 0, processTrap = 1, processSpin = 2, processGrow = 3, processGrowToLimit = 4,
       processSidechainOut = 5 };

// The modules are looked up beside the test binary, so each name used in this file needs a
// matching .wasm file there.
juce::MemoryBlock moduleBytes (const std::string& name)
{
    return TestSupport::readBinary (TestSupport::suiteBinaryDir().getChildFile (name + ".wasm"));
}

// The bytes are freed on return, so a loaded instance has to work without them afterwards.
bool loadModule (WasmDsp& dsp, const std::string& name)
{
    auto bytes = moduleBytes (name);
    return dsp.load (static_cast<const uint8_t*> (bytes.getData()), bytes.getSize());
}

// Loads the full module and empties its call log.
void loadFull (WasmDsp& dsp, const std::string& name = "full")
{
    // ASSERT_TRUE needs a function returning void, and a failure leaves this helper but not the
    // test that called it.
    ASSERT_TRUE (loadModule (dsp, name)) << dsp.lastError();
    // The clearing call leaves no record of its own, so the next trace starts with the test's
    // first logged call.
    dsp.setParam (clearLog, 0);
}

// The calls the full module saw since its log was last emptied, one word each; empties the log.
std::string trace (WasmDsp& dsp)
{
    // Room for 8192 records of six 32-bit values. A longer log makes readState answer a negative
    // size, and the text returned for that matches no expected trace.
    std::vector<int32_t> book (6 * 8192);
    const int size = dsp.readState (book.data(), int (book.size() * sizeof (int32_t)));
    if (size < 0)
        return std::string ("no log: ") + dsp.stateReason();
    std::string out;
    // The size is in bytes and a record takes 6 * 4 = 24, so 48 bytes give two words.
    for (int i = 0; i < size / 24; ++i)
    {
        // The first value tells the kind of call and the other five hold its arguments; kinds with
        // fewer arguments leave the rest unread here.
        const int32_t* r = book.data() + 6 * i;
        juce::String word;
        switch (r[0])
        {
            case 1: word << "R" << r[1]; break;
            // The module logs the value times 1000 as a whole number, so parameter 3 set to 0.25
            // reads "S3=250".
            case 2: word << "S" << r[1] << "=" << r[2]; break;
            case 3: word << "P" << r[1] << "x" << r[2]; break;
            // The status byte is in hex and the rest in decimal: status 0x90 with data 1 and 2 at
            // frame 64 reads "M90,1,2@64".
            case 4: word << "M" << juce::String::toHexString (r[1]) << "," << r[2] << "," << r[3] << "@" << r[4]; break;
            case 5: word << "H" << r[1] << "," << r[2] << "," << r[3] << "," << r[4] << "/" << r[5]; break;
            case 6: word << "C" << r[1]; break;
            case 7: word << "A" << r[1] << ":" << r[2] << "x" << r[3] << "@" << r[4] << "#" << r[5]; break;
            case 8: word << "F" << r[1] << ":" << r[2] << "x" << r[3] << "@" << r[4] << "#" << r[5]; break;
            case 9: word << "X" << r[1]; break;
            case 10: word << "D"; break;
            case 11: word << "L" << r[1] << "#" << r[2]; break;
            // An unknown kind stays visible in the text, so a comparison fails and shows its
            // number.
            default: word << "?" << r[0]; break;
        }
        // The space goes only between words, so an empty log gives exactly "" and a single call
        // has no stray blank.
        out += (out.empty() ? "" : " ") + word.toStdString();
    }
    // Emptying here lets a test call trace several times and see just the calls made in between.
    dsp.setParam (clearLog, 0);
    return out;
}

// A stereo block: a sine on the left, another on the right.
struct Block
{
    // Both channels are filled whatever channelCount says, so a mono run can check that the right
    // one was left alone.
    explicit Block (int frames, int channelCount = 2) : left (size_t (frames)), right (size_t (frames)), count (channelCount)
    {
        for (int i = 0; i < frames; ++i)
        {
            // The two sines differ in frequency and phase, so swapped or doubled channels do not
            // compare equal.
            left[size_t (i)] = float (std::sin (0.031 * i));
            right[size_t (i)] = float (std::sin (0.017 * i + 1.0));
        }
        // Processing overwrites left and right in place; these copies are what the results are
        // measured against.
        original[0] = left;
        original[1] = right;
    }
    // The pointers are set at each call, so a Block that was assigned a new value still hands out
    // its own current buffers.
    float** data() { pointers[0] = left.data(); pointers[1] = right.data(); return pointers; }
    int frames() const { return int (left.size()); }

    std::vector<float> left, right, original[2];
    int count;
    float* pointers[2] {};
};
}

//==============================================================================
TEST (WasmDsp, gainModuleProcessesASineExactlyInChunksOfItsStride)
{
    WasmDsp dsp;
    ASSERT_TRUE (loadModule (dsp, "gain")) << dsp.lastError();
    EXPECT_TRUE (dsp.lastError().empty());
    EXPECT_EQ (dsp.ioStrideSamples(), 2048);
    const auto& g = dsp.groups();
    // The gain module has none of the optional export groups, which the later tests use to get the
    // "no group" answers.
    EXPECT_FALSE (g.usesHost || g.usesMidi || g.hasAssets || g.hasFiles || g.hasState || g.hasExports || g.hasSidechain);

    dsp.reset (48000.0f);
    dsp.setParam (0, 0.5f);
    // With one channel the host may touch only the left buffer, so the right one must come back
    // unscaled.
    for (int channels : { 1, 2 })
    {
        // 5000 frames run as 2048 + 2048 + 904, so both a full chunk and a short last one are
        // covered.
        Block block (5000);  // three chunks of at most 2048 frames
        dsp.processBlock (block.data(), channels, block.frames(), nullptr, 0);
        for (int i = 0; i < block.frames(); ++i)
        {
            // Exact comparison is fine here: halving these samples only changes the exponent and
            // rounds nothing.
            ASSERT_EQ (block.left[size_t (i)], block.original[0][size_t (i)] * 0.5f) << i;
            ASSERT_EQ (block.right[size_t (i)], channels == 2 ? block.original[1][size_t (i)] * 0.5f
                                                              : block.original[1][size_t (i)]) << i;
        }
    }
    EXPECT_FALSE (dsp.isDead());
    // The deadline the block ran under must not outlive it, or later calls would be measured
    // against an old one.
    EXPECT_FALSE (dsp.blockArmed);
}

TEST (WasmDsp, refusesBadModulesWithTheirTexts)
{
    const std::string strideText = "the plugin's audio buffer size (io_stride %) must be between 64 and 8192 samples "
                                   "(build it with `orvek build`, which uses 2048)";
    // Puts the refused size in place of the percent sign, so the limits are written once for both
    // stride cases.
    auto stride = [&] (const char* n) { return juce::String (strideText).replace ("%", n).toStdString(); };
    // Texts with an open end are compared by their beginning only. An empty stderrLine means the
    // load must write nothing at all to stderr.
    struct Case { const char* module; std::string error; bool prefixOnly; std::string stderrLine; };
    const Case cases[] = {
        { "no_memory", requiredText, false, "" },
        { "gain_no_process", requiredText, false, "[WasmDsp] missing export: process\n" },
        { "gain_bad_set_param",
          "module exports have the wrong types (build it with `orvek build` so ORVEK_PLUGIN generates them)", false, "" },
        { "gain_stride_63", stride ("63"), false, "" },
        { "gain_stride_8193", stride ("8193"), false, "" },
        { "gain_io_outside", "io buffer lies outside the module's memory", false, "" },
        { "full_sc_overlap", "the sidechain buffer (sc_ptr) overlaps the audio buffer (io_ptr)", false, "" },
        { "full_sc_outside", "the sidechain buffer (sc_ptr) lies outside the module's memory", false, "" },
        { "needs_import", "could not start module: ", true, "" },
        { "start_trap", "could not start module: ", true, "" },
        // A trap while the module answers uses_midi fails the load instead of handing out a dead instance.
        { "full_trap_in_uses_midi", "module trapped: ", true, "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.module);
        WasmDsp dsp;
        // The capture encloses just the load, so other output cannot get into the comparison.
        testing::internal::CaptureStderr();
        const bool ok = loadModule (dsp, c.module);
        const auto written = testing::internal::GetCapturedStderr();
        EXPECT_FALSE (ok);
        EXPECT_FALSE (dsp.isLoaded());
        // rfind with position 0 can match only at the very start, which makes it a prefix test.
        if (c.prefixOnly)
            EXPECT_EQ (dsp.lastError().rfind (c.error, 0), 0u) << dsp.lastError();
        else
            EXPECT_EQ (dsp.lastError(), c.error);
        // The error must stay on one line, also where its tail is not compared above.
        EXPECT_EQ (dsp.lastError().find ('\n'), std::string::npos);
        EXPECT_EQ (written, c.stderrLine);
        EXPECT_EQ (EpochTicker::listedCount(), 0u);  // the engine went with the failed load
    }

    WasmDsp dsp;
    const uint8_t junk[] = { 0x00, 0x61, 0x73, 0x6d, 0x02, 0x00 };
    // Bytes that do not form a module get a prefix of their own, different from that of a module
    // that is valid but cannot start.
    EXPECT_FALSE (dsp.load (junk, sizeof junk));
    EXPECT_EQ (dsp.lastError().rfind ("not a valid wasm module: ", 0), 0u) << dsp.lastError();
}

TEST (WasmDsp, loadsModulesAtTheEdgesOfWhatIsAllowed)
{
    // The strides 64 and 8192 are the last allowed ones; the refusals above use 63 and 8193, one
    // step beyond each.
    struct Case { const char* module; int stride; bool sidechain; bool midi; };
    const Case cases[] = {
        { "gain_stride_64", 64, false, false },
        { "gain_stride_8192", 8192, false, false },
        { "gain_io_zero", 2048, false, false },    // place 0 is fine for the io buffer when it fits
        { "full", 256, true, true },               // sidechain buffer right after the io buffer
        { "full_no_groups_on", 256, false, false } // groups present but answered 0
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.module);
        WasmDsp dsp;
        ASSERT_TRUE (loadModule (dsp, c.module)) << dsp.lastError();
        EXPECT_EQ (dsp.ioStrideSamples(), c.stride);
        EXPECT_EQ (dsp.groups().hasSidechain, c.sidechain);
        EXPECT_EQ (dsp.groups().usesMidi, c.midi);
        // The midi column serves for the host record too, because these modules have both groups
        // on or both off.
        EXPECT_EQ (dsp.groups().usesHost, c.midi);
    }
    WasmDsp full;
    ASSERT_TRUE (loadModule (full, "full"));
    const auto& g = full.groups();
    EXPECT_TRUE (g.hasAssets && g.hasAssetsDone && g.hasFiles && g.hasFileCleared && g.hasState && g.hasExports);
}

//==============================================================================
TEST (WasmDsp, anEndlessLoopIsStoppedAtTheBlockDeadline)
{
    WasmDsp dsp;
    loadFull (dsp);
    dsp.setParam (processMode, processSpin);
    Block block (512);
    // A block can begin just before a tick, so the first of its 8 ticks may be almost free. That
    // leaves at least 7 * 25 = 175 ms, and the lower bound of 170 adds a little slack.
    const auto started = std::chrono::steady_clock::now();
    // The module never returns from this call by itself; the test gets past it only because the
    // deadline stops the module.
    dsp.processBlock (block.data(), 2, 512, nullptr, 0);
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_TRUE (dsp.isDead());
    EXPECT_TRUE (dsp.deadByTimeout());
    EXPECT_EQ (dsp.lastError(), timeoutText);
    EXPECT_FALSE (dsp.blockArmed);
    // 8 ticks of 25 ms: between 7 and 8 ticks after the block began (generous above for a busy machine).
    EXPECT_GE (took, std::chrono::milliseconds (170));
    EXPECT_LT (took, std::chrono::seconds (3));
    EXPECT_EQ (block.left, block.original[0]);  // the stopped chunk keeps its input
}

TEST (WasmDsp, callsInsideAnArmedBlockShareItsOneDeadline)
{
    WasmDsp dsp;
    loadFull (dsp);
    dsp.armBlockDeadline (512);  // 8 ticks for everything until the owner clears it
    Block block (64);
    dsp.processBlock (block.data(), 2, 64, nullptr, 0);
    // processBlock neither replaced nor cleared a deadline it did not arm itself. Without an owner
    // it leaves blockArmed false, as the other tests check.
    EXPECT_TRUE (dsp.blockArmed);  // the owner's deadline stays armed
    dsp.setParam (1, 0.5f);
    EXPECT_FALSE (dsp.isDead());

    // Ten ticks are 250 ms against the 200 ms of the deadline. Time spent outside the module
    // counts as well, since nothing is called during the sleep.
    std::this_thread::sleep_for (std::chrono::milliseconds (10 * EpochTicker::tickMilliseconds));
    dsp.setParam (1, 0.25f);  // the block's deadline has passed: the call is stopped
    EXPECT_TRUE (dsp.isDead());
    EXPECT_TRUE (dsp.deadByTimeout());
    EXPECT_EQ (dsp.lastError(), timeoutText);
}

TEST (WasmDsp, aTrapKillsTheInstanceAndNothingMoreIsCalled)
{
    WasmDsp dsp;
    loadFull (dsp);
    dsp.setParam (processMode, processTrap);
    Block block (64);
    dsp.processBlock (block.data(), 2, 64, nullptr, 0);
    EXPECT_TRUE (dsp.isDead());
    // Both a trap and a timeout leave the instance dead; this flag and the error text tell them
    // apart.
    EXPECT_FALSE (dsp.deadByTimeout());
    EXPECT_EQ (dsp.lastError().rfind ("module trapped: ", 0), 0u) << dsp.lastError();
    // Kept to show at the end that calls on a dead instance do not overwrite the reason it died.
    const auto firstError = dsp.lastError();

    // Going back to the normal mode must not help: the call does not reach the module, and the
    // block after it passes through unchanged.
    dsp.setParam (processMode, processGain);
    dsp.processBlock (block.data(), 2, 64, nullptr, 0);
    EXPECT_EQ (block.left, block.original[0]);
    // The null buffer is never written, because a dead instance answers before any copying.
    EXPECT_EQ (dsp.readState (nullptr, 0), -1);
    EXPECT_STREQ (dsp.stateReason(), "no state");
    EXPECT_EQ (dsp.exportGen (0), -1);
    EXPECT_EQ (dsp.handAudio (false, 0, block.left.data(), 4, 1, 48000.0f), WasmDsp::failed);
    EXPECT_EQ (dsp.lastError(), firstError);

    // Only a new load brings it back.
    loadFull (dsp);
    EXPECT_FALSE (dsp.isDead());
    EXPECT_TRUE (dsp.lastError().empty());
}

TEST (WasmDsp, blocksLongerThanTheStrideRunInChunks)
{
    WasmDsp dsp;
    loadFull (dsp);
    Block block (600);
    dsp.processBlock (block.data(), 1, 600, nullptr, 0);
    // With a stride of 256, 600 frames split into 256 + 256 + 88.
    EXPECT_EQ (trace (dsp), "P256x1 P256x1 P88x1");
    // No frames, or a channel count other than 1 or 2, means no process call at all; the empty
    // trace below covers both.
    dsp.processBlock (block.data(), 2, 0, nullptr, 0);
    dsp.processBlock (block.data(), 3, 64, nullptr, 0);
    EXPECT_EQ (trace (dsp), "");
}

TEST (WasmDsp, midiEventsSplitTheBlockAtTheirOffsets)
{
    // Offsets are clamped to the block and never go back before the current position. In the first
    // case -5 becomes 0, then 100 becomes 64, so all 64 frames run before the second event, and 90
    // also lands on 64 with no frames in between.
    struct Case { std::vector<int> offsets; int frames; std::string calls; };
    const Case cases[] = {
        { { -5, 100, 90 }, 64, "M90,1,2@0 P64x2 M90,1,2@64 M90,1,2@64" },
        { { 10, 30 }, 64, "P10x2 M90,1,2@10 P20x2 M90,1,2@30 P34x2" },
        { { 30, 10 }, 64, "P30x2 M90,1,2@30 M90,1,2@30 P34x2" },  // an earlier offset goes at the position
        { { 0, 64 }, 64, "M90,1,2@0 P64x2 M90,1,2@64" },
        { { 3 }, 0, "M90,1,2@0" },                                // no frames: only the event
        { {}, 64, "P64x2" },
    };
    WasmDsp dsp;
    loadFull (dsp);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.calls);
        std::vector<WasmDsp::MidiEvent> events;
        for (int offset : c.offsets)
            events.push_back ({ offset, 0x90, 1, 2 });
        // At least one frame is allocated so the channel pointers are real even when the block
        // runs with 0 frames.
        Block block (std::max (c.frames, 1));
        dsp.setParam (clearLog, 0);
        dsp.process (block.data(), 2, c.frames, events.data(), int (events.size()), nullptr, 0);
        EXPECT_EQ (trace (dsp), c.calls);
        EXPECT_FALSE (dsp.blockArmed);
    }
}

TEST (WasmDsp, hostRecordNotesOffParametersAndResetReachTheModule)
{
    WasmDsp dsp;
    loadFull (dsp);
    dsp.reset (44100.0f);
    dsp.setParam (3, 0.25f);
    // The module logs the second field times 100, so 2.5 appears as 250, and the last two fields
    // as 3/8.
    dsp.setHost ({ 128.0f, 2.5, 1, 3, 8 });
    dsp.allNotesOff();
    std::string expected = "R44100 S3=250 H128,250,1,3/8";
    // Notes off goes out as controller 123 with value 0 on all 16 channels, in order. Both sides
    // use the same hex conversion, so the case of the letters agrees.
    for (int c = 0; c < 16; ++c)
        expected += " M" + juce::String::toHexString (0xB0 | c).toStdString() + ",123,0@0";
    EXPECT_EQ (trace (dsp), expected);

    WasmDsp plain;
    loadFull (plain, "full_no_groups_on");
    // With the groups answered 0 these calls are accepted and dropped, and the note passed to
    // process does not split the block either.
    plain.setHost ({});
    plain.allNotesOff();
    WasmDsp::MidiEvent note { 0, 0x90, 60, 100 };
    Block block (64);
    plain.process (block.data(), 2, 64, &note, 1, nullptr, 0);
    EXPECT_EQ (trace (plain), "P64x2");  // no MIDI and no host record without the groups
}

TEST (WasmDsp, sidechainCountIsToldWhenItChangesAndFillsBothHalves)
{
    WasmDsp dsp;
    loadFull (dsp);
    // Set before the first block; the module having a sidechain buffer is a separate matter from
    // the owner switching it on.
    dsp.sidechainOn = true;
    dsp.setParam (processMode, processSidechainOut);
    // Emptied after the mode is set, so the trace below holds just the counts and blocks.
    dsp.setParam (clearLog, 0);

    Block sc (64);
    Block io (64);
    auto run = [&] (float** side, int count) {
        // A fresh block each time, so the output of an earlier run cannot pass for the result of
        // this one.
        io = Block (64);
        dsp.processBlock (io.data(), 2, 64, side, count);
    };

    // The array holds two pointers, so with a count of 3 the host must cap it before reading a
    // third.
    run (sc.data(), 3);  // told as 2
    EXPECT_EQ (io.left, sc.left);
    EXPECT_EQ (io.right, sc.right);
    run (sc.data(), 2);  // unchanged: not told again
    run (sc.data(), 1);  // channel 0 in both halves
    EXPECT_EQ (io.left, sc.left);
    EXPECT_EQ (io.right, sc.left);
    // A null pointer outweighs the count of 2: the module is told 0, and its buffer is zeroed
    // rather than left with the previous block's samples.
    run (nullptr, 2);    // no sidechain: zeros
    EXPECT_EQ (io.left, std::vector<float> (64, 0.0f));
    EXPECT_EQ (io.right, std::vector<float> (64, 0.0f));
    dsp.processBlock (io.data(), 2, 0, sc.data(), 2);  // an empty block still tells a new count
    // Each C stands before the block it applies to, so the module knows the count before it
    // processes.
    EXPECT_EQ (trace (dsp), "C2 P64x2 P64x2 C1 P64x2 C0 P64x2 C2");
}

//==============================================================================
TEST (WasmDsp, handsSoundsAndFilesOver)
{
    WasmDsp dsp;
    loadFull (dsp);
    const std::vector<float> stereo { 0.5f, -0.25f, 1.0f, 0.125f };  // 2 frames of 2 channels
    // The first argument picks the group: false gives an A record in the trace, true an F record.
    EXPECT_EQ (dsp.handAudio (false, 1, stereo.data(), 2, 2, 48000.0f), WasmDsp::taken);
    EXPECT_EQ (dsp.handAudio (true, 3, stereo.data(), 4, 1, 22050.0f), WasmDsp::taken);
    dsp.assetsDone();
    EXPECT_TRUE (dsp.fileCleared (3));
    // checksum: sum of sample * (index + 1), times 1000
    EXPECT_EQ (trace (dsp), "A1:2x2@48000#3500 F3:4x1@22050#3500 D X3");

    // The mode decides which place the module answers when asked for room; mode 0 is the normal
    // one, so its two cases fail on their counts alone.
    struct Case { int mode; int frames; int channels; int code; };
    const Case cases[] = {
        { 0, 2, 3, WasmDsp::noRoom },   // refused before the module is asked
        { 0, 0, 1, WasmDsp::noRoom },
        { 1, 2, 1, WasmDsp::noRoom },   // the module answered place 0
        { 2, 2, 1, WasmDsp::outside },  // a place 2 bytes before the end of memory
        { 3, 8, 1, WasmDsp::outside },  // a place whose end wraps around 4 GiB
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.mode * 100 + c.channels);
        dsp.setParam (allocMode, float (c.mode));
        dsp.setParam (clearLog, 0);
        // The last case states 8 samples while the source holds 4, so the refusal has to come
        // before any sample is read.
        EXPECT_EQ (dsp.handAudio (false, 0, stereo.data(), c.frames, c.channels, 48000.0f), c.code);
        // A refused hand-over must not be announced to the module, or it would use a buffer that
        // was never filled.
        EXPECT_EQ (trace (dsp), "");
    }

    WasmDsp gain;
    ASSERT_TRUE (loadModule (gain, "gain"));
    // noGroup means a running module without these exports; failed, below, means there is no
    // module to ask.
    EXPECT_EQ (gain.handAudio (false, 0, stereo.data(), 2, 2, 48000.0f), WasmDsp::noGroup);
    EXPECT_EQ (gain.handState ("x", 1), WasmDsp::noGroup);
    EXPECT_FALSE (gain.fileCleared (0));
    WasmDsp empty;
    EXPECT_EQ (empty.handAudio (true, 0, stereo.data(), 2, 2, 48000.0f), WasmDsp::failed);
    EXPECT_EQ (empty.handState ("x", 1), WasmDsp::failed);
}

TEST (WasmDsp, savedStateGoesInAndComesOutWithinItsCapacity)
{
    WasmDsp dsp;
    loadFull (dsp);
    const std::string saved = "abc";
    EXPECT_EQ (dsp.handState (saved.data(), 3), WasmDsp::taken);
    // The module's state is its call log: one record of 24 bytes now.
    std::vector<char> out (64);
    // A capacity of exactly the state's size is enough; one byte less is refused as a whole
    // instead of being cut off.
    EXPECT_EQ (dsp.readState (out.data(), 24), 24);
    EXPECT_STREQ (dsp.stateReason(), "");
    EXPECT_EQ (dsp.readState (out.data(), 23), -1);
    EXPECT_STREQ (dsp.stateReason(), "too big");
    // The letters sum to 97 + 98 + 99 = 294. The reads above left no records, and trace empties
    // the log, which is why the next read gives 0 bytes.
    EXPECT_EQ (trace (dsp), "L3#294");
    EXPECT_EQ (dsp.readState (out.data(), 64), 0);  // empty state

    // An empty state is refused with the same code as a module that has no room.
    EXPECT_EQ (dsp.handState (saved.data(), 0), WasmDsp::noRoom);
    dsp.setParam (allocMode, 2);
    EXPECT_EQ (dsp.handState (saved.data(), 3), WasmDsp::outside);  // 2 bytes before the end: no room for 3
    EXPECT_EQ (dsp.handState (saved.data(), 2), WasmDsp::taken);    // place + length at the very end is inside
    dsp.setParam (allocMode, 3);
    // 32 bytes, the same amount as the 8 floats in the wrap-around case for sounds.
    const std::string longer (32, 'x');
    EXPECT_EQ (dsp.handState (longer.data(), 32), WasmDsp::outside);  // its end wraps around 4 GiB
    dsp.setParam (allocMode, 1);
    EXPECT_EQ (dsp.handState (saved.data(), 3), WasmDsp::noRoom);

    for (int mode : { 1, 3 })  // 2 bytes before the end; an end that wraps around 4 GiB
    {
        dsp.setParam (stateMode, float (mode));
        EXPECT_EQ (dsp.readState (out.data(), 64), -1);
        EXPECT_STREQ (dsp.stateReason(), "outside");
    }
    // This mode kills the instance, so it has to come last; the two before it are refusals the
    // instance survives.
    dsp.setParam (stateMode, 2);
    EXPECT_EQ (dsp.readState (out.data(), 64), -1);
    EXPECT_STREQ (dsp.stateReason(), "trapped");
    EXPECT_TRUE (dsp.isDead());
}

TEST (WasmDsp, exportedAudioIsCheckedBeforeItIsCopied)
{
    // maxFloats counts samples over all channels: 100 frames of 2 channels are 200, so 199 is one
    // too few.
    struct Case { int frames; int channels; float rate; int place; uint64_t maxFloats; std::string text; };
    const Case cases[] = {
        { 100, 2, 48000.0f, 0, 1000, "" },
        { 0, 2, 48000.0f, 0, 1000, "" },
        { -1, 2, 48000.0f, 0, 1000, "the plugin gave a negative length" },
        { 100, 3, 48000.0f, 0, 1000, "the plugin's audio must have 1 or 2 channels" },
        { 100, 1, 7999.0f, 0, 1000, "the plugin's audio must have a sample rate from 8000 to 192000" },
        { 100, 1, 192001.0f, 0, 1000, "the plugin's audio must have a sample rate from 8000 to 192000" },
        { 100, 2, 48000.0f, 0, 199, "the plugin's audio is longer than it may hand out" },
        { 100, 2, 48000.0f, 1, 1000, "the plugin's audio is not inside its own memory" },
    };
    WasmDsp dsp;
    loadFull (dsp);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text + " " + std::to_string (c.frames));
        dsp.setParam (exportFrames, float (c.frames));
        dsp.setParam (exportChannels, float (c.channels));
        dsp.setParam (exportRate, c.rate);
        dsp.setParam (exportPlace, float (c.place));
        WasmDsp::ExportInfo info;
        // A value no case uses. It shows that exportInfo writes the module's answer into info even
        // when it then refuses it.
        info.frames = 77;
        EXPECT_EQ (dsp.exportInfo (0, info, c.maxFloats), c.text);
        EXPECT_EQ (info.frames, c.frames);
        // 100 frames of 2 channels give 302. For -1 frames the sum is -1, which becomes 2147483647
        // without its top bit, so a real generation never looks like the -1 that stands for
        // failure.
        const auto generation = int32_t (uint32_t (c.frames * 3 + c.channels) & 0x7fffffffu);  // top bit cleared
        EXPECT_EQ (dsp.exportGen (0), generation);
        EXPECT_EQ (int32_t (info.generation), generation);
    }

    // The last case left the place outside memory, so it is put back; the rate is still a valid
    // 48000.
    dsp.setParam (exportFrames, 100);
    dsp.setParam (exportChannels, 2);
    dsp.setParam (exportPlace, 0);
    WasmDsp::ExportInfo info;
    ASSERT_EQ (dsp.exportInfo (0, info, 1000), "");
    // Filled with -1, which the export does not contain, so a value that was not copied would
    // show.
    std::vector<float> out (10, -1.0f);
    // The export has 200 floats and the copy takes 10 from position 190, which ends exactly at the
    // end. Each sample equals its position, so the first is 190 and the last 199.
    ASSERT_TRUE (dsp.copyExport (info.place, 200, 190, 10, out.data()));
    EXPECT_EQ (out.front(), 190.0f);
    EXPECT_EQ (out.back(), 199.0f);
    // 191 + 10 = 201 is one past the end.
    EXPECT_FALSE (dsp.copyExport (info.place, 200, 191, 10, out.data()));
    // A start beyond the end is refused even when nothing is to be copied.
    EXPECT_FALSE (dsp.copyExport (info.place, 200, 201, 0, out.data()));
    // 2^62 floats of 4 bytes are 2^64 bytes, which wraps to 0 in 64 bits, so a check on the byte
    // count alone would let it through.
    EXPECT_FALSE (dsp.copyExport (info.place, uint64_t (1) << 62, 0, 1, out.data()));
    EXPECT_FALSE (dsp.copyExport (0, 200, 0, 1, out.data()));

    WasmDsp gain;
    ASSERT_TRUE (loadModule (gain, "gain"));
    EXPECT_EQ (gain.exportInfo (0, info, 1000), "this plugin hands out no audio");
}

//==============================================================================
TEST (WasmDsp, aModuleThatGrowsItsMemoryKeepsWorkingAndStaysWithinTheLimit)
{
    WasmDsp dsp;
    loadFull (dsp);
    dsp.setParam (processMode, processGrow);
    dsp.setParam (0, 2.0f);
    // When the memory moves, an address taken before the call is stale, so the host has to look up
    // the io buffer again before it copies the result out.
    for (int round = 0; round < 40; ++round)  // 1 MiB more each block: the memory moves now and then
    {
        Block block (64);
        dsp.processBlock (block.data(), 2, 64, nullptr, 0);
        ASSERT_FALSE (dsp.isDead()) << dsp.lastError();
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ (block.right[size_t (i)], block.original[1][size_t (i)] * 2.0f) << round;
    }

    dsp.setParam (processMode, processGrowToLimit);
    // In this mode the module grows until it is refused and leaves its page count in the first
    // sample.
    Block block (64);
    dsp.processBlock (block.data(), 1, 64, nullptr, 0);
    ASSERT_FALSE (dsp.isDead()) << dsp.lastError();
    const float pages = block.left[0];
    EXPECT_LE (pages * 65536.0f, 268435456.0f);  // growth beyond 256 MiB is refused
    // The limit is 4096 pages of 64 KiB. The module must get above 3840, which shows that the
    // limit stopped it and not some earlier failure.
    EXPECT_GT (pages * 65536.0f, 268435456.0f - 256 * 65536.0f);
}

TEST (WasmDsp, theTickerRunsWhileAModuleIsLoaded)
{
    // The ticker is shared by the whole process, so this also needs every instance of earlier
    // tests to be gone.
    ASSERT_FALSE (EpochTicker::isRunning());
    {
        WasmDsp a, b;
        ASSERT_TRUE (loadModule (a, "gain"));
        ASSERT_TRUE (loadModule (b, "gain"));
        EXPECT_TRUE (EpochTicker::isRunning());
        EXPECT_EQ (EpochTicker::listedCount(), 2u);
        // One engine leaves the list while the other still needs its ticks, so the thread must go
        // on.
        a.unload();
        EXPECT_TRUE (EpochTicker::isRunning());
        ASSERT_TRUE (loadModule (b, "gain"));  // a reload replaces its own engine
        EXPECT_EQ (EpochTicker::listedCount(), 1u);
    }
    // The scope has ended and destroyed both instances; the last engine to go takes the ticker
    // with it.
    EXPECT_FALSE (EpochTicker::isRunning());
    EXPECT_EQ (EpochTicker::listedCount(), 0u);
}

TEST (WasmDsp, loadFailsWhenNoTickerCanRun)
{
    WasmDsp dsp;
    EpochTicker::refuseThreadsForTesting (true);
    const bool ok = loadModule (dsp, "gain");
    // The switch is global, so it is turned back before any check and later tests can start the
    // ticker again.
    EpochTicker::refuseThreadsForTesting (false);
    EXPECT_FALSE (ok);
    EXPECT_FALSE (dsp.isLoaded());
    EXPECT_EQ (dsp.lastError().rfind ("could not start module: ", 0), 0u) << dsp.lastError();
    // A load that fails at this stage must not leave its engine on the list.
    EXPECT_EQ (EpochTicker::listedCount(), 0u);
}
