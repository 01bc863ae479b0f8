/*
 * Gives every draft sync test a signed-in account, a running local service and a syncer whose time
 * and error reports the test controls. A test links a session, notes a change on the syncer's real
 * worker and settles, then reads the syncer's entry, the session's meta or the requests the
 * service saw. The service address, the sign-in and the hooks are in place before the syncer is
 * built, and the syncer ends before they are taken away. Retry times follow the test clock, while
 * uploads and the waits for jobs take real time.
 */
#pragma once

// The draft syncer's tests against the local service: a fresh account signed in on this computer, a
// syncer on a test clock, sessions linked to working copies, and waits for posted jobs and replies.
#include "DraftsTestKit.h"

#include "Drafts/DraftSyncer.h"
#include "Foundation/Account.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"
#include "LocalService/LocalService.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <atomic>

using namespace DraftsTestKit;

namespace
{
// In milliseconds. The clock stands still until a test adds to it, so an expected wait such as
// 16000 can be compared exactly.
constexpr juce::int64 startTime = 1800000000000;

class DraftSync : public ::testing::Test
{
protected:
    void SetUp() override
    {
        freshAccount();
        writeSetting ("marketplace", juce::String (service.baseUrl()));
        token = service.signInComputer ("orvek on " + thisDeviceLabel().toStdString());
        signIn();
        clock.store (startTime);
        // The hooks outlive a single syncer and the new ones capture this fixture, so a copy of
        // the old ones is kept for TearDown to put back.
        auto hooks = DraftSyncer::currentHooks();
        savedHooks = hooks;
        hooks.now = [this] { return clock.load(); };
        hooks.reportError = [this] (const juce::String& e) { errors.add (e); };
        DraftSyncer::setHooks (hooks);
        syncer = std::make_unique<DraftSyncer>();
    }

    void TearDown() override
    {
        // The syncer must end first: its jobs may still call the hooks, and those read this
        // fixture's clock and errors.
        syncer.reset();
        DraftSyncer::setHooks (savedHooks);
        Account::folder().getChildFile ("auth.json").deleteFile();
        writeSetting ("marketplace", "");
    }

    void signIn()
    {
        Account::Auth auth;
        auth.token = juce::String (token);
        auth.handle = "dev";
        auth.name = "Local Developer";
        auth.accountId = Account::currentId();
        ASSERT_EQ (Account::writeAuth (juce::String (service.baseUrl()), auth), "");
        ASSERT_EQ (Account::readAuth().token, juce::String (token));
    }

    /** A session with project files, linked to a new working copy. */
    juce::File linkedSession (int* numberOut = nullptr, bool withAsset = false)
    {
        const auto folder = newSession();
        put (folder.getChildFile ("manifest.json"), R"({"name":"Sync Test","type":"effect"})");
        // The random text gives each session content, and so a print, of its own.
        put (folder.getChildFile ("dsp.cpp"), "// dsp " + juce::Uuid().toString());
        if (withAsset)
            putBytes (folder.getChildFile ("assets/loop.wav"), makeWav (2000, (uint32_t) juce::Random::getSystemRandom().nextInt()));
        const int number = service.addWorkingCopy ("p_test", "Sync Test");
        EXPECT_TRUE (Sessions::editMeta (folder, [number] (juce::DynamicObject& m) { m.setProperty ("serverDraft", number); return true; }));
        if (numberOut != nullptr)
            *numberOut = number;
        return folder;
    }

    /** The SHA-256 of the session's asset, and its bytes. */
    static std::string assetSha (const juce::File& folder, juce::MemoryBlock& bytes)
    {
        EXPECT_TRUE (folder.getChildFile ("assets/loop.wav").loadFileAsData (bytes));
        return Crypto::sha256Hex (bytes.getData(), bytes.getSize()).toStdString();
    }

    /** Waits until every job posted so far has run. */
    void settle()
    {
        std::atomic<bool> done { false };
        // Jobs run in the order they were posted, so this marker runs after all earlier ones. The
        // 60 s limit leaves room for an upload that uses up its 40 s.
        syncer->post ([&done] { done = true; });
        ASSERT_TRUE (TestSupport::pumpUntil ([&] { return done.load(); }, 60000));
    }

    void noteChange (const juce::File& folder)
    {
        syncer->queueNoteChange (Sessions::idOf (folder));
        settle();
    }

    SyncView view (const juce::File& folder) const { return syncer->entryFor (Sessions::idOf (folder)); }
    DraftSyncer::Detail detail (const juce::File& folder) const { return syncer->detailFor (Sessions::idOf (folder)); }
    juce::int64 waitOf (const juce::File& folder) const { return detail (folder).retryAt - clock.load(); }
    juce::var meta (const juce::File& folder) const { return Sessions::readMeta (folder); }

    std::vector<LocalService::Seen> snapshotPuts (int number) const
    {
        std::vector<LocalService::Seen> out;
        for (const auto& r : service.requestsUnder ("/api/working-copies/" + std::to_string (number) + "/snapshot"))
            if (r.method == "PUT")
                out.push_back (r);
        return out;
    }

    /** The reply of a job entry, waited for on the message loop. */
    juce::var replyOf (const std::function<void (DraftSyncer::Reply)>& ask)
    {
        juce::var value;
        bool arrived = false;
        // Plain variables are enough here as long as the reply comes on the message thread, which
        // is the one pumping below.
        ask ([&] (juce::var v) { value = v; arrived = true; });
        EXPECT_TRUE (TestSupport::pumpUntil ([&] { return arrived; }, 60000));
        return value;
    }

    LocalService::Server service;
    std::string token;
    std::atomic<juce::int64> clock { startTime };
    DraftSyncer::Hooks savedHooks;
    juce::StringArray errors;
    // Declared last, so it is destroyed before the service, clock and errors that its jobs use.
    std::unique_ptr<DraftSyncer> syncer;
};
}
