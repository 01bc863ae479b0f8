// Saving and restoring the container state of a 4-slot rack of the examples (Analog Poly, then three
// Tone Filters, found again in the library): the save, a restore into slots that already run the same
// plug-ins (no module compile), and a restore into emptied slots (each module compiled and started).
// Runs in a temporary HOME in an account of its own, and puts back the account resident before.
// Also hostile states within the reader's limits: many unknown attributes, which are kept and
// written back, and kept plug-in data with many members, each loaded and saved again.
#include "Container/ContainerProcessor.h"
#include "../Tests/Container/ContainerProbe.h"
#include "Container/LocalLibrary.h"
#include "Container/SlotParam.h"
#include "Foundation/Account.h"
#include "Foundation/Crypto.h"

#include "Embedded/examplePackage_analogPoly.h"
#include "Embedded/examplePackage_toneFilter.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>
#include <cstdlib>

namespace
{
const juce::MemoryBlock& polyBytes()
{
    static const juce::MemoryBlock bytes (examplePackage_analogPoly_data, examplePackage_analogPoly_size);
    return bytes;
}

const juce::MemoryBlock& filterBytes()
{
    static const juce::MemoryBlock bytes (examplePackage_toneFilter_data, examplePackage_toneFilter_size);
    return bytes;
}

struct StateAccount
{
    StateAccount() : previous (Account::currentId())
    {
        static const juce::String id = prepare();
        Account::setResident (id, Account::signedIn);
    }
    ~StateAccount() { Account::setResident (previous, Account::changedElsewhere); }

    static juce::String prepare()
    {
        if (Account::currentId().isEmpty())
        {
            const auto home = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                  .getNonexistentChildFile ("orvek-bench-state", "", false);
            home.createDirectory();
            ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
            ::unsetenv ("XDG_DATA_HOME");
        }
        const auto id = juce::Uuid().toDashedString().toLowerCase();
        Account::setResident (id, Account::signedIn);
        pluginsFolder().createDirectory();
        for (const auto* bytes : { &polyBytes(), &filterBytes() })
            if (! addPackageToLibrary (*bytes, bytes == &polyBytes() ? "Analog Poly" : "Tone Filter",
                                       Crypto::sha256Hex (bytes->getData(), bytes->getSize())))
                std::abort();
        return id;
    }

    const juce::String previous;
};

void settle (ContainerProcessor& p)
{
    juce::AudioBuffer<float> block (2, 256);
    juce::MidiBuffer midi;
    for (int i = 0; i < 12; ++i)
    {
        block.clear();
        p.processBlock (block, midi);
    }
    p.timerCallback();
}

/** A standalone container with the rack loaded, and its saved state. */
juce::MemoryBlock rackState()
{
    ContainerProcessor p (false, true);
    p.setSlotCount (4);
    for (int s = 0; s < 4; ++s)
    {
        ContainerProbe::setEditedSlot (p, s);
        if (p.loadPackageBytes (s == 0 ? polyBytes() : filterBytes(), true).isNotEmpty())
            std::abort();
        ContainerProbe::setEditedSlot (p, -1);
        p.getSlotParam (s, 0)->setValueNotifyingHost (0.25f + 0.1f * (float) s);
    }
    p.setUiState (R"({"tab":"rack"})");
    settle (p);
    juce::MemoryBlock state;
    p.getStateInformation (state);
    return state;
}

void BM_StateSaveRackOfFour (benchmark::State& state)
{
    StateAccount account;
    const auto saved = rackState();
    ContainerProcessor p (false, true);
    p.setStateInformation (saved.getData(), (int) saved.getSize());
    settle (p);
    for (auto _ : state)
    {
        juce::MemoryBlock out;
        p.getStateInformation (out);
        benchmark::DoNotOptimize (out.getData());
    }
    state.counters["bytes"] = (double) saved.getSize();
}

void BM_StateRestoreRackOfFourSamePlugins (benchmark::State& state)
{
    StateAccount account;
    const auto saved = rackState();
    ContainerProcessor p (false, true);
    p.setStateInformation (saved.getData(), (int) saved.getSize());
    settle (p);
    for (auto _ : state)
    {
        p.setStateInformation (saved.getData(), (int) saved.getSize());
        if (p.getSlotCount() != 4 || p.pendingRuntime (1) != nullptr)
        {
            state.SkipWithError ("the rack did not come back as it was");
            break;
        }
    }
}

void BM_StateRestoreRackOfFourWithCompile (benchmark::State& state)
{
    StateAccount account;
    const auto saved = rackState();
    ContainerProcessor p (false, true);
    for (auto _ : state)
    {
        state.PauseTiming();
        for (int s = 0; s < 4; ++s)
            p.clearSlot (s);
        p.setSlotCount (1);
        settle (p);
        state.ResumeTiming();
        p.setStateInformation (saved.getData(), (int) saved.getSize());
        state.PauseTiming();
        if (p.getSlotCount() != 4 || p.slotPlugin (3) == nullptr || p.slotUnavailable (3))
        {
            state.SkipWithError ("the rack did not load");
            break;
        }
        settle (p);
        state.ResumeTiming();
    }
}

/** The default container's state with unknown root attributes and a kept-data member list added. */
juce::MemoryBlock hostileState (int attributes, int members)
{
    ContainerProcessor p (false, true);
    juce::MemoryBlock base;
    p.getStateInformation (base);
    auto text = juce::AudioProcessor::getXmlFromBinary (base.getData(), (int) base.getSize())->toString().toStdString();

    std::string extra;
    for (int i = 0; i < attributes; ++i)
        extra += " u" + std::to_string (i) + "=\"" + std::to_string (i) + "\"";
    text.insert (text.find ("<STATE") + 6, extra);

    std::string store = "{";
    for (int i = 0; i < members; ++i)
        store += (i > 0 ? ",\"k" : "\"k") + std::to_string (i) + "\":" + std::to_string (i);
    store += "}";
    if (members > 0)
        text.insert (text.rfind ("</STATE>"), "<CAPS v=\"1\"><SLOT i=\"0\" mid=\"orvek.example.tone-filter\"><STORE>" + store + "</STORE></SLOT></CAPS>");

    juce::MemoryOutputStream out;
    out.writeInt (0x21324356);
    out.writeInt ((int) text.size() + 1);
    out.write (text.data(), text.size());
    out.writeByte (0);
    return out.getMemoryBlock();
}

/** Loads a hostile state and saves it again; args: unknown attributes, kept-data members. */
void BM_StateHostileLoadAndSave (benchmark::State& state)
{
    StateAccount account;
    const auto hostile = hostileState ((int) state.range (0), (int) state.range (1));
    ContainerProcessor p (false, true);
    juce::MemoryBlock out;
    for (auto _ : state)
    {
        p.setStateInformation (hostile.getData(), (int) hostile.getSize());
        p.getStateInformation (out);
        benchmark::DoNotOptimize (out.getData());
    }
    if (out.getSize() < (size_t) state.range (0) * 8)
        state.SkipWithError ("the unknown attributes were not written back");
    state.counters["bytes"] = (double) hostile.getSize();
    state.counters["saved"] = (double) out.getSize();
}
}

BENCHMARK (BM_StateHostileLoadAndSave)->Args ({ 100000, 0 })->Args ({ 0, 40000 })->Args ({ 0, 500000 })->Unit (benchmark::kMillisecond)->Iterations (3);
BENCHMARK (BM_StateSaveRackOfFour)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_StateRestoreRackOfFourSamePlugins)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_StateRestoreRackOfFourWithCompile)->Unit (benchmark::kMillisecond);
