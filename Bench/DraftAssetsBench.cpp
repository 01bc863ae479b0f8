// A draft's asset list of 64 sounds (every file read and checked, and from the description cache),
// cleaning added sounds (a 10-minute stereo 48 kHz WAV is past the decode limit and refused; the longest
// kinds that clean: 10 minutes mono at 32 kHz to FLAC, 1 minute stereo 48 kHz to WAV), and the fine-tune
// save of a 5 MB package into a project (write, durable replace, record, load with its module compile).
#include "BenchHome.h"
#include "Container/ContainerProcessor.h"
#include "Drafts/DraftAssets.h"
#include "Drafts/Sessions.h"
#include "Foundation/Crypto.h"
#include "Packages/PackageReader.h"
#include "Packages/PackageWriter.h"
#include "Stores/StoreLibrary.h"

#include "Embedded/examplePackage_toneFilter.h"

#include <benchmark/benchmark.h>
#include <juce_graphics/juce_graphics.h>
#include <cmath>

namespace
{
// Each channel c plays a sine at 220 × (c + 1) Hz with peak 0.5, so stereo has 220 Hz on the first
// channel and 440 Hz on the second. The samples are interleaved, and at 16 bits the WAV takes
// about rate × seconds × channels × 2 bytes: 44100 × 0.23 × 2 gives the 20 KB of a listed sound.
juce::MemoryBlock sineWav (int channels, int rate, double seconds)
{
    const int frames = (int) (rate * seconds);
    // The casts come before the product, so the sample count is multiplied as size_t and not as
    // int.
    std::vector<float> samples ((size_t) frames * (size_t) channels);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            samples[(size_t) i * (size_t) channels + (size_t) c] = 0.5f * (float) std::sin (2.0 * 3.14159265358979 * 220.0 * (c + 1) * i / rate);
    return DraftAssets::encodeWav (samples.data(), frames, channels, rate, 16);
}

void useBenchAccount()
{
    // The static home is made on the first call and lasts until the process ends, so the
    // benchmarks that call this share one home and one account. Later calls find the id set and
    // leave it alone.
    static TempBenchHome home ("orvek-assets-bench");
    if (Account::currentId().isEmpty())
        Account::setResident (juce::Uuid().toDashedString().toLowerCase(), Account::signedIn);
}

// A session folder whose manifest lists 64 sounds of 20 KB.
const juce::File& draftWith64Assets()
{
    // The lambda runs once, on the first call, so both list benchmarks work on the same folder and
    // neither times its setup.
    static const juce::File project = [] {
        useBenchAccount();
        const auto folder = Sessions::buildsFolder().getChildFile ("assetbench01");
        folder.getChildFile ("assets").createDirectory();
        folder.getChildFile ("dsp.cpp").replaceWithText ("// dsp");
        juce::Array<juce::var> names;
        const auto wav = sineWav (1, 44100, 0.23);
        for (int i = 0; i < 64; ++i)
        {
            const auto name = "s" + juce::String (i) + ".wav";
            folder.getChildFile ("assets").getChildFile (name).replaceWithData (wav.getData(), wav.getSize());
            names.add (name);
        }
        auto* audio = new juce::DynamicObject();
        audio->setProperty ("audio", names);
        auto* caps = new juce::DynamicObject();
        // The var takes a counted reference to the object, so these plain new calls need no
        // delete.
        caps->setProperty ("assets", juce::var (audio));
        auto* manifest = new juce::DynamicObject();
        manifest->setProperty ("name", "Bench");
        manifest->setProperty ("capabilities", juce::var (caps));
        folder.getChildFile ("manifest.json").replaceWithText (juce::JSON::toString (juce::var (manifest)));
        return folder;
    }();
    return project;
}

void BM_AssetListFirst (benchmark::State& state)
{
    const auto& project = draftWith64Assets();
    // Milliseconds. Steps of 1000 also show on file systems that keep only whole seconds.
    juce::int64 stamp = 1700000000000;
    for (auto _ : state)
    {
        // Setting 64 file times is left out of the measurement, which covers the listing alone.
        state.PauseTiming();
        stamp += 1000;   // every file has a new time, so every one is read and checked again
        for (const auto& entry : juce::RangedDirectoryIterator (project.getChildFile ("assets"), false, "*.wav"))
            entry.getFile().setLastModificationTime (juce::Time (stamp));
        state.ResumeTiming();
        const auto list = DraftAssets::listAssets (project);
        if (list.size() != 64)
            state.SkipWithError ("not 64 assets");
        benchmark::DoNotOptimize (list.data());
    }
}

void BM_AssetListCached (benchmark::State& state)
{
    const auto& project = draftWith64Assets();
    // One listing before the loop fills the cache, so the first timed round is already a cached
    // one, even when this benchmark runs alone.
    DraftAssets::listAssets (project);
    for (auto _ : state)
    {
        const auto list = DraftAssets::listAssets (project);
        if (list.size() != 64)
            state.SkipWithError ("not 64 assets");
        benchmark::DoNotOptimize (list.data());
    }
}

// The input is built by the caller before the loop, so only cleanSound is timed. The flag refused
// says which outcome is expected, and the other one is reported as an error.
void cleanOnce (benchmark::State& state, const juce::MemoryBlock& wav, bool refused)
{
    for (auto _ : state)
    {
        const auto result = cleanSound (wav, "wav");
        // True when the outcome is the wrong one: no error though refused is true reports
        // "cleaned", and an error though refused is false reports that error's text.
        if (result.error.isEmpty() == refused)
            state.SkipWithError (result.error.isEmpty() ? "cleaned" : result.error.toRawUTF8());
        benchmark::DoNotOptimize (result.bytes.getData());
    }
    // Throughput counts the WAV that goes in, not the cleaned bytes that come out.
    state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) wav.getSize());
}

void BM_CleanTenMinuteStereo48kRefused (benchmark::State& state)
{
    // 28.8 million frames, about 115 MB as 16-bit stereo. Being static, it is built once even if
    // the library calls the function again.
    static const auto wav = sineWav (2, 48000, 600.0);
    cleanOnce (state, wav, true);
}

void BM_CleanTenMinuteMono32kToFlac (benchmark::State& state)
{
    // 19.2 million samples, about 38 MB of WAV.
    static const auto wav = sineWav (1, 32000, 600.0);
    cleanOnce (state, wav, false);
}

void BM_CleanOneMinuteStereo48kToWav (benchmark::State& state)
{
    // 2.88 million frames, about 11.5 MB of WAV.
    static const auto wav = sineWav (2, 48000, 60.0);
    cleanOnce (state, wav, false);
}

// The tone filter with two noise pictures of about 2.5 MB each: a package of about 5 MB.
juce::MemoryBlock fiveMegabytePackage()
{
    juce::String error;
    const auto source = PackageReader::readPackage ({ examplePackage_toneFilter_data, examplePackage_toneFilter_size }, error);
    Package changed = *source;
    auto manifest = juce::JSON::parse (source->manifestJson);
    juce::Array<juce::var> names;
    // The fixed seed gives the same pixels on every call, so the save and load benchmarks work on
    // equal pictures.
    juce::Random random (7);
    for (int i = 0; i < 2; ++i)
    {
        // 1024 × 820 pixels of 3 bytes are 2,519,040 bytes, and noise hardly compresses, so the
        // PNG stays near that size.
        juce::Image picture (juce::Image::RGB, 1024, 820, false);
        // Alpha is forced to 255, since a lower one would darken the random colour when it is
        // premultiplied.
        for (int y = 0; y < picture.getHeight(); ++y)
            for (int x = 0; x < picture.getWidth(); ++x)
                picture.setPixelAt (x, y, juce::Colour ((juce::uint32) random.nextInt() | 0xff000000u));
        juce::MemoryOutputStream png;
        juce::PNGImageFormat().writeImageToStream (picture, png);
        Package::Asset asset;
        asset.name = "p" + juce::String (i) + ".png";
        asset.kind = AssetKind::image;
        asset.bytes = std::make_shared<const juce::MemoryBlock> (png.getMemoryBlock());
        changed.assets.push_back (asset);
        // The manifest lists the same names that the assets carry.
        names.add (asset.name);
    }
    auto* images = new juce::DynamicObject();
    images->setProperty ("images", names);
    auto* caps = new juce::DynamicObject();
    caps->setProperty ("assets", juce::var (images));
    // This replaces the whole capabilities object, so whatever the tone filter declared there is
    // gone and only the images remain.
    manifest.getDynamicObject()->setProperty ("capabilities", juce::var (caps));
    // The copied package still holds the old manifest text, so the edited manifest is passed as
    // its own argument.
    auto bytes = PackageWriter::writePackage (changed, manifest, false, error);
    if (error.isNotEmpty())
        std::fprintf (stderr, "the 5 MB package: %s\n", error.toRawUTF8());
    return bytes;
}

void BM_FineTuneSave5MB (benchmark::State& state)
{
    useBenchAccount();
    const auto bytes = fiveMegabytePackage();
    ContainerProcessor p (false, false);
    const auto sha = Crypto::sha256Hex (bytes.getData(), bytes.getSize());
    // An empty package is never handed to the processor; it becomes an error text and ends the
    // benchmark below.
    const auto loadError = bytes.isEmpty() ? juce::String ("no package") : p.loadPackageBytes (bytes, true);
    if (loadError.isNotEmpty() || ! Store::markBuilt (sha, ""))
    {
        state.SkipWithError (("the package did not load: " + loadError).toRawUTF8());
        return;
    }
    juce::String error;
    auto manifest = juce::JSON::parse (p.activePlugin()->manifestJson);
    const auto project = Sessions::buildsFolder().getChildFile ("assetbench02");
    project.createDirectory();
    int n = 0;
    for (auto _ : state)
    {
        // A new name each round ("Tuned 1", "Tuned 2" and so on) makes every save differ from the
        // one before. The object is changed in place, so manifest sees it.
        manifest.getDynamicObject()->setProperty ("name", "Tuned " + juce::String (++n));
        p.savePluginEdit (error, manifest, false, project, true);
        if (error.isNotEmpty())
        {
            state.SkipWithError (error.toRawUTF8());
            // SkipWithError does not leave a range-based loop by itself, so the break is needed.
            break;
        }
        // The hand-over is not timed, but it has to run each round and in this order, or replaced
        // runtimes would wait undeleted.
        state.PauseTiming();
        juce::AudioBuffer<float> block (2, 256);
        juce::MidiBuffer midi;
        p.processBlock (block, midi);   // the audio thread takes the runtime
        p.timerCallback();              // and the timer deletes the one it replaced
        state.ResumeTiming();
    }
    // The real size, to check against the 5 MB in the name.
    state.counters["packageBytes"] = (double) bytes.getSize();
}

// The load alone (read, check, module compile, hand-over) of the same package, to set beside the save.
void BM_Load5MB (benchmark::State& state)
{
    const auto bytes = fiveMegabytePackage();
    ContainerProcessor p (false, false);
    for (auto _ : state)
    {
        if (p.loadPackageBytes (bytes, false).isNotEmpty())
        {
            state.SkipWithError ("the package did not load");
            break;
        }
        // The same untimed hand-over as in the save benchmark, so the two times can be compared.
        state.PauseTiming();
        juce::AudioBuffer<float> block (2, 256);
        juce::MidiBuffer midi;
        p.processBlock (block, midi);
        p.timerCallback();
        state.ResumeTiming();
    }
}
}

BENCHMARK (BM_AssetListFirst)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_AssetListCached)->Unit (benchmark::kMillisecond);
// A fixed count keeps the library from running the function several times to find one.
BENCHMARK (BM_CleanTenMinuteStereo48kRefused)->Unit (benchmark::kMillisecond)->Iterations (3);
BENCHMARK (BM_CleanTenMinuteMono32kToFlac)->Unit (benchmark::kMillisecond)->Iterations (3);
BENCHMARK (BM_CleanOneMinuteStereo48kToWav)->Unit (benchmark::kMillisecond)->Iterations (5);
BENCHMARK (BM_FineTuneSave5MB)->Unit (benchmark::kMillisecond)->Iterations (10);
BENCHMARK (BM_Load5MB)->Unit (benchmark::kMillisecond)->Iterations (10);
