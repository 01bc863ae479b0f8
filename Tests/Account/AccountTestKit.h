#pragma once

// Helpers of the account tests: the local service as the marketplace, the account session to send
// through, waiting on the message loop and a clean sign-in state around every test.
#include "Account/AccountSession.h"
#include "Account/AppClock.h"
#include "Account/AppCore.h"
#include "Foundation/Account.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"
#include "LocalService/LocalService.h"
#include "Packages/PackageReader.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace AccountTestKit
{
    /** Runs the message loop until done is true or ms pass; answers done(). */
    inline bool waitFor (const std::function<bool()>& done, int ms = 10000)
    {
        return TestSupport::pumpUntil (done, ms);
    }

    /** One page answer. */
    struct Answer
    {
        bool arrived = false;
        juce::var value;

        ServiceHost::Reply reply()
        {
            return [this] (const juce::var& v) {
                EXPECT_FALSE (arrived) << "answered twice";
                arrived = true;
                value = v;
            };
        }

        juce::var operator[] (const char* key) const { return value.getProperty (key, {}); }
    };

    /** Sends a page command and waits for its answer. */
    inline Answer ask (const std::function<void (ServiceHost::Reply)>& command)
    {
        Answer answer;
        command (answer.reply());
        EXPECT_TRUE (waitFor ([&] { return answer.arrived; })) << "no answer";
        return answer;
    }

    /** A result as the service would have sent it. */
    inline Net::Result netResult (int status, const char* body)
    {
        Net::Result r;
        r.status = status;
        r.body.append (body, std::strlen (body));
        return r;
    }

    /** A publish request of the package's bytes, shared by link. */
    inline AppCore::PublishRequest publishRequestOf (const juce::MemoryBlock& bytes)
    {
        juce::String error;
        const auto package = PackageReader::readPackage (bytes, error);
        AppCore::PublishRequest r;
        r.name = package->name;
        r.version = package->version;
        r.sha = package->sha;
        r.bytes = bytes;
        r.visibility = "link";
        return r;
    }

    inline int modeOf (const juce::File& f)
    {
        struct stat st {};
        return ::stat (f.getFullPathName().toRawUTF8(), &st) == 0 ? (int) (st.st_mode & 0777) : -1;
    }

    /** Forgets every sign-in and account of this test process. */
    inline void signOutHere()
    {
        Account::pendingAuthFile().deleteFile();
        if (Account::hasAccount())
            Account::folder().getChildFile ("auth.json").deleteFile();
        Account::setResident ({}, Account::signedOut);
    }

    /** The local service as the marketplace, the process's account core and its session, and a clean
        sign-in state. */
    class ServiceTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            signOutHere();
            writeSetting ("marketplace", juce::String (service.baseUrl()));
            core = AppCore::shared();
            session = &core->account();
        }

        void TearDown() override
        {
            session = nullptr;
            core.reset();
            writeSetting ("marketplace", "");
            signOutHere();
        }

        juce::String base() const { return service.baseUrl(); }

        /** Signs in through the service (or another one made the marketplace) as a person would:
            start, approve, poll. */
        void signIn() { signInAt (service); }

        void signInAt (LocalService::Server& at)
        {
            writeSetting ("marketplace", juce::String (at.baseUrl()));
            session->deviceSignIn().openBrowser = [] (const juce::String&) {};
            ASSERT_TRUE ((bool) ask ([&] (auto r) { session->authStart (r); })["ok"]);
            ASSERT_TRUE (at.approve (at.lastUserCode()));
            ASSERT_EQ (ask ([&] (auto r) { session->authPoll (r); })["status"].toString(), "approved");
        }

        /** How many requests the service received under the path prefix. */
        size_t countUnder (const std::string& prefix) const { return service.requestsUnder (prefix).size(); }

        LocalService::Server service;
        std::shared_ptr<AppCore> core;
        AccountSession* session = nullptr;
    };

    /** A ServiceTest on the account core's test clock, set to t0, whose tick the test drives. */
    class ClockedServiceTest : public ServiceTest
    {
    protected:
        static constexpr juce::int64 t0 = 1'800'000'000'000;  // 2027-01-15, 08:00 UTC

        void SetUp() override
        {
            AppClock::setForTests (t0);
            AppCore::tickByHandForTests (true);
            ServiceTest::SetUp();
        }

        void TearDown() override
        {
            ServiceTest::TearDown();
            AppClock::setForTests (0);
            AppCore::tickByHandForTests (false);
        }
    };
}
