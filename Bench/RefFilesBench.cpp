// Files attached to a message: eight one-minute stereo 44.1 kHz WAVs dropped into a draft's .refs (read,
// checked, cleaned, written owner-only, the index written), from files in place and from the drop
// relay's fresh copies, and the pending list of a full index of 64.
#include "BenchHome.h"
#include "Drafts/DraftAssets.h"
#include "Drafts/RefFiles.h"
#include "Drafts/Sessions.h"

#include <benchmark/benchmark.h>
#include <cmath>

namespace
{
// Times RefFiles::attachFiles and RefFiles::pendingItems on real files under a temporary home. The
// source WAVs are made once and shared by both attach benchmarks, while each of their passes gets
// an empty session folder, made and removed with the clock stopped. The account is put in place
// before a session folder is asked for: eightMinuteWavs does it for the attach benchmarks, and the
// pending benchmark does it itself.
void useRefsAccount()
{
    static TempBenchHome home ("orvek-refs-bench");
    if (Account::currentId().isEmpty())
        Account::setResident (juce::Uuid().toDashedString().toLowerCase(), Account::signedIn);
}

juce::File freshSession()
{
    static int counter = 0;
    // The counter runs on for the whole process, giving rb0000000001, then rb0000000002, so no two
    // passes share a folder. Deleting first empties one that already has the name.
    const auto folder = Sessions::buildsFolder().getChildFile ("rb" + juce::String (++counter).paddedLeft ('0', 10));
    folder.deleteRecursively();
    folder.createDirectory();
    return folder;
}

const juce::StringArray& eightMinuteWavs()
{
    // Built on the first call and kept: the benchmark library may call a benchmark several times
    // to settle its iteration count, and the WAVs are not encoded again.
    static const juce::StringArray paths = [] {
        useRefsAccount();
        const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("refs-drop", "", false);
        folder.createDirectory();
        juce::StringArray out;
        const int rate = 44100, frames = rate * 60;
        std::vector<float> samples ((size_t) frames * 2);
        for (int k = 0; k < 8; ++k)
        {
            // Interleaved, left at 2i and right at 2i + 1. Take 0 is 110 Hz left and 111 Hz right,
            // take 7 is 880 and 881, so the eight files differ in content.
            for (int i = 0; i < frames; ++i)
                for (int c = 0; c < 2; ++c)
                    samples[(size_t) i * 2 + (size_t) c] = 0.4f * (float) std::sin (2.0 * 3.14159265358979 * (110.0 * (k + 1) + c) * i / rate);
            const auto wav = DraftAssets::encodeWav (samples.data(), frames, 2, rate, 16);
            const auto file = folder.getChildFile ("Take " + juce::String (k) + ".wav");
            file.replaceWithData (wav.getData(), wav.getSize());
            out.add (file.getFullPathName());
        }
        return out;
    }();
    return paths;
}

void BM_RefsAttachEightMinuteStereoWavs (benchmark::State& state)
{
    const auto& paths = eightMinuteWavs();
    for (auto _ : state)
    {
        state.PauseTiming();
        const auto session = freshSession();
        state.ResumeTiming();
        const auto result = RefFiles::attachFiles (session, paths);
        // Without this check, an attach that turned files away would pass for a fast one.
        if (result.added.size() != 8)
            state.SkipWithError ("not all eight attached");
        // The clock must be running again when the pass ends, because the next pass starts by
        // pausing it.
        state.PauseTiming();
        session.deleteRecursively();
        state.ResumeTiming();
    }
}
// Wall time, since time spent waiting on the disk is not processor time.
BENCHMARK (BM_RefsAttachEightMinuteStereoWavs)->Unit (benchmark::kMillisecond)->UseRealTime();

// As a drop on the window brings them: the drop relay's fresh copies, handed on as whole (1) or as
// files that might still be being written (0), which are looked at again after a settle wait.
void BM_RefsAttachEightDroppedCopies (benchmark::State& state)
{
    const auto& paths = eightMinuteWavs();
    const bool whole = state.range (0) != 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        const auto session = freshSession();
        // New copies for each pass, made off the clock, so the timed call never meets files an
        // earlier pass has handled.
        const auto drop = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("refs-relay", "", false);
        drop.createDirectory();
        juce::StringArray copies;
        for (const auto& path : paths)
        {
            const auto copy = drop.getChildFile (juce::File (path).getFileName());
            juce::File (path).copyFileTo (copy);
            copies.add (copy.getFullPathName());
        }
        state.ResumeTiming();
        const auto result = RefFiles::attachFiles (session, copies, whole);
        if (result.added.size() != 8)
            state.SkipWithError ("not all eight attached");
        state.PauseTiming();
        session.deleteRecursively();
        drop.deleteRecursively();
        state.ResumeTiming();
    }
}
BENCHMARK (BM_RefsAttachEightDroppedCopies)->Arg (0)->Arg (1)->Unit (benchmark::kMillisecond)->UseRealTime();

void BM_RefsPendingOfAFullIndex (benchmark::State& state)
{
    useRefsAccount();
    // Static, so the folder and its index are written once and later calls of the benchmark read
    // the same ones.
    static const juce::File session = [] {
        const auto folder = freshSession();
        const auto refs = folder.getChildFile (".refs");
        refs.createDirectory();
        juce::Array<juce::var> items;
        for (int i = 0; i < 64; ++i)
        {
            const auto name = "take-" + juce::String (i) + ".wav";
            refs.getChildFile (name).replaceWithText ("RIFF....WAVE");
            RefFiles::Item item;
            item.name = name;
            item.kind = "audio";
            item.format = "wav";
            item.size = 5292044;
            item.channels = 2;
            item.seconds = 60.0;
            item.from = "wav sound";
            item.at = 1'800'000'000;
            // take-0 to take-7 are unsent, the other 56 are marked sent.
            item.sent = i >= 8;
            items.add (item.toVar());
        }
        // The var made from root below takes a reference to it and frees the object when the last
        // reference goes.
        auto* root = new juce::DynamicObject();
        root->setProperty ("v", 1);
        root->setProperty ("items", items);
        refs.getChildFile ("index.json").replaceWithText (juce::JSON::toString (juce::var (root), false, 15));
        return folder;
    }();
    for (auto _ : state)
    {
        juce::Array<juce::var> files;
        for (const auto& item : RefFiles::pendingItems (session))
            files.add (item.describe());
        benchmark::DoNotOptimize (files);
    }
}
BENCHMARK (BM_RefsPendingOfAFullIndex)->Unit (benchmark::kMicrosecond);
}
