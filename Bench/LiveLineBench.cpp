// The live line end to end: from the local service's nudge to the account model with the change (the
// last pass started over a second before), through the line's thread, the core's 100 ms tick, the sync
// on the pool and the message thread; and 50 missing plug-in pictures fetched the way the page asks
// for them (at most 6 out, the rest asked again after each one stored). Loopback, real clock.
#include "BenchSignIn.h"
#include "Account/AppCore.h"
#include "Foundation/Account.h"
#include "Foundation/Net.h"
#include "Foundation/OutsideJson.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"
#include "LocalService/ExamplePictures.h"
#include "LocalService/LocalService.h"

#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>

namespace
{
using Clock = std::chrono::steady_clock;

struct Window : AppCore::Listener
{
    void coreEvent (const juce::String&, const juce::var&) override {}
};

bool pumpUntil (const std::function<bool()>& done, int ms)
{
    const auto end = Clock::now() + std::chrono::milliseconds (ms);
    while (! done())
    {
        if (Clock::now() > end)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    }
    return true;
}

double msSince (Clock::time_point t) { return std::chrono::duration<double, std::milli> (Clock::now() - t).count(); }

void medianCounter (benchmark::State& state, std::vector<double> values, const char* name)
{
    if (values.empty())
        return;
    std::sort (values.begin(), values.end());
    state.counters[name] = values[values.size() / 2];
    state.counters["max_ms"] = values.back();
}
}

static void BM_LiveNudgeToModel (benchmark::State& state)
{
    LocalService::Server service;
    BenchSignIn account (service, "orvek-bench-live");
    Window window;
    auto core = AppCore::shared();
    core->addListener (&window);
    core->requestSync (0);
    if (! account.ok || ! pumpUntil ([&] { return service.openLiveStreams() == 1 && core->model()["mode"].toString() == "sync"; }, 20000))
        state.SkipWithError ("no live line");
    std::vector<double> took;
    int n = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        pumpUntil ([] { return false; }, 1100);  // the last pass started over a second ago
        const auto syncs = service.requestsUnder ("/api/sync").size();
        const auto subject = "change " + juce::String (++n);
        const auto items = OutsideJson::parse ("[{\"id\": " + juce::String (n) + ", \"subject\": \"" + subject + "\"}]");
        state.ResumeTiming();
        const auto t = Clock::now();
        service.setNotifications (items);
        const bool shown = pumpUntil ([&] {
            const auto list = core->model()["notifications"]["items"];
            return list.size() >= 1 && list[0]["subject"].toString() == subject;  // the newest first
        }, 10000);
        took.push_back (msSince (t));
        if (! shown || service.requestsUnder ("/api/sync").size() != syncs + 1)
        {
            state.SkipWithError ("the change did not come with one sync");
            break;
        }
    }
    medianCounter (state, took, "median_ms");
    core->removeListener (&window);
    core.reset();
}
BENCHMARK (BM_LiveNudgeToModel)->Unit (benchmark::kMillisecond)->Iterations (20);

static void BM_FiftyMissingPictures (benchmark::State& state)
{
    LocalService::Server service;
    BenchSignIn account (service, "orvek-bench-live");
    std::vector<juce::String> shas;
    for (int i = 0; i < 50; ++i)
    {
        shas.push_back (juce::String::toHexString (i + 1).paddedLeft ('0', 64));
        service.answerShot (shas.back().toStdString(), 200, LocalService::examplePng(), "image/png");
    }
    AppCore::tickByHandForTests (true);
    auto core = AppCore::shared();
    core->model();
    const auto thumbs = Account::folder().getChildFile ("Thumbs");
    std::vector<double> took;
    for (auto _ : state)
    {
        state.PauseTiming();
        thumbs.deleteRecursively();
        const auto before = core->thumbnailCount();
        state.ResumeTiming();
        const auto t = Clock::now();
        // The page asks for every picture it lacks, and again after each "thumbs" event.
        while (core->thumbnailCount() - before < 50)
        {
            const auto seen = core->thumbnailCount();
            for (const auto& sha : shas)
                (void) core->fetchThumbnail (sha);
            if (! pumpUntil ([&] { return core->thumbnailCount() != seen; }, 5000))
                break;
        }
        took.push_back (msSince (t));
        if (core->thumbnailCount() - before != 50)
        {
            state.SkipWithError ("pictures missing");
            break;
        }
    }
    medianCounter (state, took, "median_ms");
    core.reset();
    AppCore::tickByHandForTests (false);
}
BENCHMARK (BM_FiftyMissingPictures)->Unit (benchmark::kMillisecond)->Iterations (10);
