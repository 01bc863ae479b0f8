// The racks and presets sync: the service's full list applied a second time (nothing to write) for
// 200 racks and for 6000 presets over 30 plug-ins, and a chain of 50 rack creates from the account
// core to the local service on loopback and back into racks.json. Each runs in its own account of a
// temporary HOME and puts the resident account back afterwards.
#include "BenchHome.h"
#include "BenchSignIn.h"
#include "Account/AppCore.h"
#include "Foundation/Account.h"
#include "Foundation/Net.h"
#include "Foundation/OutsideJson.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"
#include "LocalService/LocalService.h"
#include "Stores/PresetStore.h"
#include "Stores/RackStore.h"

#include <benchmark/benchmark.h>

namespace
{
    // Measures the sync of racks and presets from two sides. The first two benchmarks write store
    // files that already agree with a server list, apply that list once, and then time applying it
    // again, with a change counting as an error. The third drives the account core against a
    // LocalService: it writes unsent racks, starts a sync and pumps the message loop until nothing
    // is in flight. Stored rows and server lists are built from the same helpers, which is what
    // makes them agree.
    const juce::String key = "http://127.0.0.1:9|bench";

    // Three decimals are enough to write these values exactly: seed 6 and k 1 give (186 + 7) %
    // 1000 = 193, so 0.193.
    juce::String valuesJson (int seed)
    {
        juce::StringArray values;
        for (int k = 0; k < 16; ++k)
            values.add ("\"" + juce::String (k) + "\":" + juce::String (((seed * 31 + k * 7) % 1000) / 1000.0, 3));
        return "{" + values.joinIntoString (",") + "}";
    }

    juce::String slotsJson (int i)
    {
        juce::StringArray slots;
        for (int s = 0; s < 4; ++s)
            slots.add (R"({"plugin":"plugin-)" + juce::String (s) + R"(","release":")" + juce::String::toHexString (i * 4 + s).paddedLeft ('0', 64)
                       + R"(","name":"Slot )" + juce::String (s) + R"(","bypass":false,"values":)" + valuesJson (i + s) + "}");
        return "[" + slots.joinIntoString (",") + "]";
    }

    // 7 becomes srv00000007. Both the stored remote and the listed id come from here, which pairs
    // the two.
    juce::String remoteOf (int i) { return "srv" + juce::String (i).paddedLeft ('0', 8); }

    /** Makes a fresh account resident for the benchmark and the previous one again at its end. */
    struct OwnAccount
    {
        OwnAccount()
        {
            useBenchHome ("orvek-bench-sync");
            Account::setResident (juce::Uuid().toDashedString().toLowerCase(), Account::signedIn);
            Account::folder().createDirectory();
        }
        ~OwnAccount()
        {
            // The folder goes while this account is still resident, since Account::folder() is
            // asked without an id.
            Account::folder().deleteRecursively();
            Account::setResident (previous, previous.isEmpty() ? Account::signedOut : Account::signedIn);
        }
        // Initialised before the constructor body runs, so it holds the resident from before the
        // switch.
        const juce::String previous = Account::currentId();
    };
}

static void BM_SecondFullListOf200Racks (benchmark::State& state)
{
    OwnAccount account;
    juce::StringArray stored, listed;
    for (int i = 0; i < 200; ++i)
    {
        // Shared by the stored rack and the listed one, so name, times and slots are equal on both
        // sides.
        const auto common = R"("kind":"effect","name":"Rack )" + juce::String (i) + R"(","created":1700000000000,"updated":)"
                          + juce::String (1700000000000LL + i) + R"(,"slots":)" + slotsJson (i);
        // A rack as it stands after a finished sync: it has its remote id and account, is not
        // dirty, and base equals updated.
        stored.add (R"({"id":"r)" + juce::String::toHexString (i).paddedLeft ('0', 16) + R"(",)" + common + R"(,"remote":")" + remoteOf (i)
                    + R"(","account":")" + key + R"(","base":)" + juce::String (1700000000000LL + i) + R"(,"dirty":false,"rev":1})");
        listed.add (R"({"id":")" + remoteOf (i) + R"(",)" + common + "}");
    }
    RackStore::racksFile().replaceWithText (R"({"v":1,"racks":[)" + stored.joinIntoString (",") + "]}");
    const auto list = OutsideJson::parse ("[" + listed.joinIntoString (",") + "]");
    RackStore::applyServerList (list, true, key);  // the first application
    for (auto _ : state)
        if (RackStore::applyServerList (list, true, key))
            state.SkipWithError ("the second list changed the file");
}
BENCHMARK (BM_SecondFullListOf200Racks)->Unit (benchmark::kMillisecond);

static void BM_SecondFullListOf6000PresetsOver30Plugins (benchmark::State& state)
{
    OwnAccount account;
    juce::StringArray listed;
    for (int p = 0; p < 30; ++p)
    {
        const auto plugin = "bench-plug-" + juce::String (p);
        juce::StringArray stored;
        for (int i = 0; i < 200; ++i)
        {
            // Numbers run on through all the plug-ins, so ids and remotes stay distinct: p 2 and i
            // 5 give 405.
            const auto n = p * 200 + i;
            const auto common = R"("name":"Preset )" + juce::String (i) + R"(","values":)" + valuesJson (n)
                              + R"(,"created":1700000000000,"updated":)" + juce::String (1700000000000LL + n);
            stored.add (R"({"id":"u)" + juce::String::toHexString (n).paddedLeft ('0', 16) + R"(",)" + common + R"(,"remote":")" + remoteOf (n)
                        + R"(","account":")" + key + R"(","base":)" + juce::String (1700000000000LL + n) + R"(,"dirty":false,"rev":1})");
            listed.add (R"({"id":")" + remoteOf (n) + R"(","plugin":")" + plugin + R"(",)" + common + "}");
        }
        // Each plug-in has its own file of 200 presets, while listed gathers all 6000, told apart
        // by the plugin field.
        PresetStore::fileFor (plugin).getParentDirectory().createDirectory();
        PresetStore::fileFor (plugin).replaceWithText (R"({"v":1,"plugin":")" + plugin + R"(","presets":[)" + stored.joinIntoString (",") + "]}");
    }
    const auto list = OutsideJson::parse ("[" + listed.joinIntoString (",") + "]");
    PresetStore::applyServerList (list, true, key);
    for (auto _ : state)
        if (PresetStore::applyServerList (list, true, key))
            state.SkipWithError ("the second list changed a file");
}
BENCHMARK (BM_SecondFullListOf6000PresetsOver30Plugins)->Unit (benchmark::kMillisecond);

// From the first POST to the last create answer written into racks.json, through the core's pool and
// the message thread, against the local service on loopback.
static void BM_ChainOf50RackCreates (benchmark::State& state)
{
    // Declared before account and core, so it is still there when they are destroyed.
    LocalService::Server service;
    BenchSignIn account (service, "orvek-bench-sync");
    if (! account.ok)
        state.SkipWithError ("no sign-in");

    AppCore::tickByHandForTests (true);
    auto core = AppCore::shared();
    core->recheckAccount();
    core->syncStateForTests().mode = "sync";
    // Waits for the sync to end, with a limit of 200000 passes of about 1 ms so that a stuck one
    // cannot hang the run.
    const auto pump = [&core] {
        for (int i = 0; i < 200000 && core->isItemSyncInFlight(); ++i)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    };
    core->syncRacksNow();  // the list first
    pump();

    const auto slots = slotsJson (1);
    int round = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        juce::StringArray racks;
        // Ids join the round and the index: round 3 and i 7 give r0000030007, so no id comes back
        // in a later round. The racks carry no remote id, so they still have to be created on the
        // service.
        for (int i = 0; i < 50; ++i)
            racks.add (R"({"id":"r)" + juce::String (round).paddedLeft ('0', 6) + juce::String (i).paddedLeft ('0', 4)
                       + R"(","kind":"effect","name":"R)" + juce::String (i) + R"(","created":1,"updated":)" + juce::String (i + 1)
                       + R"(,"slots":)" + slots + "}");
        ++round;
        RackStore::racksFile().replaceWithText (R"({"v":1,"racks":[)" + racks.joinIntoString (",") + "]}");
        state.ResumeTiming();
        core->syncRacksNow();
        pump();
        state.PauseTiming();
        // A rack still pending means the chain broke off and the time covers fewer than 50
        // creates.
        if (RackStore::pendingRequests (AppCore::accountKey()).size() != 0)
            state.SkipWithError ("racks left unsent");
        state.ResumeTiming();
    }
    core.reset();
    AppCore::tickByHandForTests (false);
}
BENCHMARK (BM_ChainOf50RackCreates)->Unit (benchmark::kMillisecond)->Iterations (10);
