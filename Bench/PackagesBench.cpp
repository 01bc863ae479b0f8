// The package gate on a package near the 25 MB limit: the exact-zip check (no entry data copied),
// the whole reader (extraction, checksums, asset checks, SHA-256), the writer, and the prints.
#include "Packages/Manifest.h"
#include "Packages/PackageReader.h"
#include "Packages/PackageWriter.h"

#include <benchmark/benchmark.h>

namespace
{
// Builds one large package in memory and measures four operations on it: the zip check, the read,
// the write and the fingerprints. bigPackage makes the bytes on first use and hands the same block
// to all four, which first fetch it before their timed loops. Throughput is reported against the
// size of that zip, even where the work starts from an already parsed package.
constexpr int soundCount = 12;
constexpr int soundFrames = 1000000;   // 2 MB of mono 16-bit samples each

// Writes the 44-byte header by hand, little-endian, for mono 16-bit at 48 kHz: the byte rate is
// 48000 * 2 = 96000, and the RIFF size is 36 + 2000000 = 2000036, which leaves out the first 8
// bytes.
juce::MemoryBlock silentWav()
{
    juce::MemoryOutputStream out;
    const int dataSize = soundFrames * 2;
    out.write ("RIFF", 4);
    out.writeInt (36 + dataSize);
    out.write ("WAVEfmt ", 8);
    out.writeInt (16);
    out.writeShort (1);
    out.writeShort (1);
    out.writeInt (48000);
    out.writeInt (96000);
    out.writeShort (2);
    out.writeShort (16);
    out.write ("data", 4);
    out.writeInt (dataSize);
    out.writeRepeatedByte (0, (size_t) dataSize);
    return out.getMemoryBlock();
}

/** A package of about 24 MB: twelve 2 MB sounds, stored. */
const juce::MemoryBlock& bigPackage()
{
    static const juce::MemoryBlock bytes = [] {
        juce::StringArray names;
        // These names must match the asset names given below, s0.wav to s11.wav.
        for (int i = 0; i < soundCount; ++i)
            names.add ("\"s" + juce::String (i) + ".wav\"");
        const auto manifest = R"({"spec": 0, "id": "bench", "name": "Bench", "params": [{"id": 0, "name": "Gain"}],)"
                              R"( "capabilities": {"assets": {"audio": [)" + names.joinIntoString (", ") + "]}}}";

        Package source;
        source.moduleBytes = juce::MemoryBlock (4096, true);
        // One shared block serves all twelve assets, so the source holds 2 MB of sound while the
        // written package holds it twelve times.
        const auto wav = std::make_shared<const juce::MemoryBlock> (silentWav());
        for (int i = 0; i < soundCount; ++i)
            source.assets.push_back ({ "s" + juce::String (i) + ".wav", AssetKind::audio, wav, {} });

        juce::String error;
        auto written = PackageWriter::writePackage (source, juce::JSON::parse (manifest), false, error);
        // A failed write throws here, so no benchmark runs on partial bytes.
        if (error.isNotEmpty())
            throw std::runtime_error (error.toStdString());
        return written;
    }();
    return bytes;
}

void checkExactZip (benchmark::State& state)
{
    const auto& bytes = bigPackage();
    for (auto _ : state)
        benchmark::DoNotOptimize (PackageReader::checkExactZip (static_cast<const juce::uint8*> (bytes.getData()), bytes.getSize()));
    state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) bytes.getSize());
}

void readPackage (benchmark::State& state)
{
    const auto& bytes = bigPackage();
    for (auto _ : state)
    {
        juce::String error;
        benchmark::DoNotOptimize (PackageReader::readPackage (bytes, error));
    }
    state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) bytes.getSize());
}

void writePackage (benchmark::State& state)
{
    juce::String error;
    const auto pkg = PackageReader::readPackage (bigPackage(), error);
    // The manifest is parsed again in each pass, so that parse is part of the measured time.
    for (auto _ : state)
        benchmark::DoNotOptimize (PackageWriter::writePackage (*pkg, juce::JSON::parse (pkg->manifestJson), false, error));
    state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) bigPackage().getSize());
}

void fingerprints (benchmark::State& state)
{
    juce::String error;
    const auto pkg = PackageReader::readPackage (bigPackage(), error);
    for (auto _ : state)
        benchmark::DoNotOptimize (pkg->fingerprints());
    state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) bigPackage().getSize());
}
}

BENCHMARK (checkExactZip)->Unit (benchmark::kMicrosecond);
BENCHMARK (readPackage)->Unit (benchmark::kMillisecond);
BENCHMARK (writePackage)->Unit (benchmark::kMillisecond);
BENCHMARK (fingerprints)->Unit (benchmark::kMillisecond);
