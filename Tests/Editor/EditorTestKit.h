#pragma once

// Helpers of the window tests: the account kit's service fixture with a container beside the session.
#include "Account/AccountTestKit.h"
#include "Container/ContainerProcessor.h"
#include "Editor/Bridge.h"

namespace EditorTestKit
{
    /** The local service as the marketplace, the account session and a container. */
    class ServiceTest : public AccountTestKit::ServiceTest
    {
    protected:
        void SetUp() override
        {
            AccountTestKit::ServiceTest::SetUp();
            container = std::make_unique<ContainerProcessor> (false, false);
        }

        void TearDown() override
        {
            container.reset();
            AccountTestKit::ServiceTest::TearDown();
        }

        /** Runs one page command through the Bridge and waits for its answer. */
        juce::var call (Bridge& bridge, const juce::String& name, std::initializer_list<juce::var> list = {})
        {
            juce::Array<juce::var> args;
            for (const auto& v : list)
                args.add (v);
            AccountTestKit::Answer answer;
            bridge.handleNative (name, args, [reply = answer.reply()] (juce::var v) { reply (v); });
            EXPECT_TRUE (AccountTestKit::waitFor ([&] { return answer.arrived; })) << name;
            return answer.value;
        }

        std::unique_ptr<ContainerProcessor> container;
    };
}
