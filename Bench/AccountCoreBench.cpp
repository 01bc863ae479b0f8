// The account core: a full sync answer at the caps (5000 plug-ins, 1000 working copies, 400 jobs,
// 200 notifications) parsed and applied (to a new state, and again over the account it describes),
// the cached model made from it, the page's account model rebuilt, and an idle tick. Runs in a
// temporary HOME with nobody signed in.
#include "Account/AccountSyncState.h"
#include "Account/AppCore.h"
#include "BenchAccount.h"
#include "Foundation/OutsideJson.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

namespace
{
// Builds one large JSON answer and measures how long the account code takes to parse it, apply it,
// turn it into models and tick with it. The text is made once and shared, and each benchmark makes
// sure of the temporary home before it touches any account state. What stands outside a loop or
// between a pause and a resume is setup; the rest of the loop body is the measured cost.
juce::String id (const char* prefix, int i) { return prefix + juce::String (i).paddedLeft ('0', 5); }

/** A full answer as the service sends it at the caps. */
const juce::String& fullAnswer()
{
    // Made on the first call and kept for the life of the process, so later callers get the same
    // text by reference and pay nothing for building it.
    static const juce::String text = [] {
        juce::StringArray plugins, copies, jobs, notes;
        // Every third entry is "mine": 0, 3, up to 4998, which is 1667 of them against 3333 from
        // the library. The hash is the index in hex padded to 64 digits, so no two entries share
        // one.
        for (int i = 0; i < 5000; ++i)
            plugins.add (R"({"publicId":")" + id ("plug", i) + R"(","origin":")" + (i % 3 == 0 ? "mine" : "library")
                         + R"(","stage":"published","type":"effect","name":"Plug-in )" + juce::String (i)
                         + R"(","release":{"current":{"hash":")" + juce::String::toHexString (i).paddedLeft ('0', 64)
                         + R"("}},"listing":{"state":"listed"},"sharing":{"shareLink":"https://example.org/s/)" + juce::String (i)
                         + R"("},"takenDown":[],"blocked":false,"price_cents":0})");
        // Copy i names plug-in i, so plug00000 to plug00999 all exist in the list above; keep this
        // count at or below that one.
        for (int i = 0; i < 1000; ++i)
            copies.add (R"({"id":")" + id ("wc", i) + R"(","number":)" + juce::String (i + 1) + R"(,"state":"active","plugin":")" + id ("plug", i)
                        + R"(","title":"Draft )" + juce::String (i) + R"(","rev":3,"snapshot":{"bytes":12345,"at":1700000000,"device":"desk","via":"app"}})");
        for (int i = 0; i < 400; ++i)
            jobs.add (R"({"id":")" + id ("job", i) + R"(","state":"done","plugin":")" + id ("plug", i) + R"("})");
        // These ids are JSON numbers from 1, not padded strings. All are unread, so the "unread"
        // total written below has to change along with this count.
        for (int i = 0; i < 200; ++i)
            notes.add (R"({"id":)" + juce::String (i + 1) + R"(,"at":1700000000,"kind":"release","subject":"Subject )" + juce::String (i)
                       + R"(","body":"A body of a notification that is a little longer.","url":"https://example.org/n","read":false,"plugin":")" + id ("plug", i) + "\"}");
        return R"({"protocol":3,"cursor":"s1.1","full":true,"account":{"id":"6f1c2a9e-3b7d-4e52-9a0c-5d8e7f1b2c34"},"live":{"until":0,"every":2},"plugins":[)"
               + plugins.joinIntoString (",") + R"(],"workingCopies":[)" + copies.joinIntoString (",") + R"(],"jobs":[)" + jobs.joinIntoString (",")
               + R"(],"notifications":{"items":[)" + notes.joinIntoString (",") + R"(],"unread":200},"quota":{"storage":{"used":1,"limit":2}}})";
    }();
    return text;
}

void prepare()
{
    // The static makes the home on the first call only; later benchmarks in the same process share
    // it.
    static TempBenchHome home ("orvek-bench-core");
}

void BM_SyncAnswerParsedAndApplied (benchmark::State& state)
{
    prepare();
    const juce::MemoryBlock bytes (fullAnswer().toRawUTF8(), fullAnswer().getNumBytesAsUTF8());
    for (auto _ : state)
    {
        // A new state for each pass, so its construction and destruction, and the answer's, are
        // timed too.
        AccountSyncState s;
        const auto answer = OutsideJson::parse (bytes);
        benchmark::DoNotOptimize (s.applySyncAnswer (answer));
    }
    state.SetLabel (juce::String (bytes.getSize() / 1024) .toStdString() + " KiB");
}
BENCHMARK (BM_SyncAnswerParsedAndApplied)->Unit (benchmark::kMillisecond)->MinTime (1.0);

void BM_SyncAnswerApplied (benchmark::State& state)
{
    prepare();
    // Parsed once before the loop, which leaves the parser out of the figure.
    const auto answer = OutsideJson::parse (fullAnswer());
    for (auto _ : state)
    {
        AccountSyncState s;
        benchmark::DoNotOptimize (s.applySyncAnswer (answer));
    }
}
BENCHMARK (BM_SyncAnswerApplied)->Unit (benchmark::kMillisecond)->MinTime (1.0);

// The same full answer again over the account it describes already: every entry compared with the old.
void BM_SyncAnswerAppliedOverTheSameAccount (benchmark::State& state)
{
    prepare();
    AccountSyncState s;
    (void) s.applySyncAnswer (OutsideJson::parse (fullAnswer()));
    for (auto _ : state)
    {
        // A juce::var shares its objects by reference count, so a fresh parse is needed to give
        // each pass objects distinct from the previous answer's. The parse is untimed, but the
        // answer's release at the end of the pass is timed.
        state.PauseTiming();
        const auto answer = OutsideJson::parse (fullAnswer());
        state.ResumeTiming();
        benchmark::DoNotOptimize (s.applySyncAnswer (answer));
    }
}
BENCHMARK (BM_SyncAnswerAppliedOverTheSameAccount)->Unit (benchmark::kMillisecond)->MinTime (1.0);

void BM_SyncModelForCache (benchmark::State& state)
{
    prepare();
    AccountSyncState s;
    (void) s.applySyncAnswer (OutsideJson::parse (fullAnswer()));
    for (auto _ : state)
        benchmark::DoNotOptimize (s.modelForCache ("http://127.0.0.1:1|dev"));
}
BENCHMARK (BM_SyncModelForCache)->Unit (benchmark::kMillisecond)->MinTime (1.0);

void BM_AppCoreModelRebuilt (benchmark::State& state)
{
    prepare();
    // Needs a name to last until the function ends; it is destroyed after the core pointer
    // declared below it.
    const TickedByHand byHand;
    auto core = AppCore::shared();
    (void) core->syncStateForTests().applySyncAnswer (OutsideJson::parse (fullAnswer()));
    for (auto _ : state)
    {
        // Announced before every read, so that each pass measures a rebuild and not a second look
        // at an unchanged model.
        core->modelChanged();
        benchmark::DoNotOptimize (core->model());
    }
}
BENCHMARK (BM_AppCoreModelRebuilt)->Unit (benchmark::kMicrosecond)->MinTime (1.0);

void BM_AppCoreIdleTick (benchmark::State& state)
{
    prepare();
    const TickedByHand byHand;
    auto core = AppCore::shared();
    (void) core->model();  // started, signed out, nothing due
    for (auto _ : state)
        core->timerCallback();
}
BENCHMARK (BM_AppCoreIdleTick)->Unit (benchmark::kMicrosecond)->MinTime (1.0);
}
