// Following the own AI's draft: from a "built" event of the activity feed to the new package playing
// in the window that follows the draft (its download from the local service by hash, the check, Live/
// and the window's load, which reads the package; the module compile is the container's and not
// here). Per iteration the service holds a new build of the draft.
#include "BenchAccount.h"
#include "Account/AppCore.h"
#include "Drafts/Sessions.h"
#include "Foundation/OutsideJson.h"
#include "Packages/PackageReader.h"

#include <benchmark/benchmark.h>

namespace
{
// Times how long the core takes to bring a new build of a followed draft into a window, while the
// benchmark pumps the message loop itself. ReadingWindow is registered with the core both as
// listener and as client, and it remembers the sha of the last package it could read. Following
// sets up the account, the draft and the session and starts the follow; the loop then feeds in one
// event at a time and pumps until the window's sha matches the new build.
struct ReadingWindow : AppCore::Listener, AppCore::Client
{
    juce::String session, playing;
    void coreEvent (const juce::String&, const juce::var&) override {}
    juce::String sessionId() const override { return session; }
    // A file that cannot be read or parsed leaves playing as it was, so the waiting loop goes on
    // until its deadline.
    juce::String loadIntoEditedSlot (const juce::String&, const juce::File& file) override
    {
        juce::MemoryBlock bytes;
        juce::String error;
        if (file.loadFileAsData (bytes))
            if (const auto package = PackageReader::readPackage (bytes, error))
                playing = package->sha;
        return error;
    }
    juce::String editedSlotSha() const override { return playing; }
    juce::String reloadIntoEditedSlot (const juce::File& file) override { return loadIntoEditedSlot ({}, file); }
};

struct Following
{
    Following() : signedIn ("orvek-bench-follow")
    {
        AppCore::tickByHandForTests (true);
        core = AppCore::shared();
        core->builtEventHook = nullptr;
        core->addListener (&window);
        core->addClient (&window);
        number = signedIn.service.addWorkingCopy ("p_follow", "Follow Drive");
        draft = juce::String (signedIn.service.workingCopy (number).id);
        const auto folder = Sessions::createNew ("effect");
        (void) Sessions::editMeta (folder, [] (juce::DynamicObject& m) { return m.setProperty ("plugin", "p_follow"), true; });
        window.session = folder.getFileName();
        // With an empty sha the answer has no events and just carries cursor 1; eventId starts
        // there too, so the first built event gets id 2.
        core->applyActivityAnswer (answer (1, {}));
        core->aiFollow (&window, &window, draft, "p_follow", false);
    }
    ~Following()
    {
        // The core was given raw pointers to window, so both are taken back before the members are
        // destroyed.
        core->removeClient (&window);
        core->removeListener (&window);
        core.reset();
        AppCore::tickByHandForTests (false);
    }
    Net::Result answer (int id, const juce::String& sha) const
    {
        Net::Result r;
        r.status = 200;
        auto text = R"({"cursor": )" + juce::String (id) + R"(, "events": [)";
        if (sha.isNotEmpty())
            text << R"({"id": )" << id << R"(, "kind": "built", "draft": ")" << draft << R"(", "plugin": "p_follow", "sha": ")" << sha
                 << R"(", "rev": 1, "at": )" << juce::String ((double) juce::Time::currentTimeMillis() / 1000.0, 3) << "}";
        text << "]}";
        r.body.append (text.toRawUTF8(), text.getNumBytesAsUTF8());
        return r;
    }

    // Declared first and so destroyed last: the service outlives the window and this reference to
    // the core.
    BenchSignedIn signedIn;
    std::shared_ptr<AppCore> core;
    ReadingWindow window;
    int number = 0, eventId = 1;
    juce::String draft;
};
}

static void BM_OwnDraftBuiltEventToPlaying (benchmark::State& state)
{
    Following f;
    for (auto _ : state)
    {
        state.PauseTiming();
        const auto sha = juce::String (f.signedIn.service.addOwnAiBuild (f.number));
        const auto event = f.answer (++f.eventId, sha);
        state.ResumeTiming();
        f.core->applyActivityAnswer (event);
        const auto until = juce::Time::getMillisecondCounter() + 10000;
        while (f.window.playing != sha && juce::Time::getMillisecondCounter() < until)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        // SkipWithError does not end a range-for loop by itself, hence the break.
        if (f.window.playing != sha)
        {
            state.SkipWithError ("the build did not play");
            break;
        }
    }
}
BENCHMARK (BM_OwnDraftBuiltEventToPlaying)->Unit (benchmark::kMillisecond)->MinTime (2.0);
