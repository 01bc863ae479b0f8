#pragma once

// Helpers of the window tests: the account kit's service fixture with a container beside the session.
#include "Account/AccountTestKit.h"
#include "Container/ContainerProcessor.h"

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

        std::unique_ptr<ContainerProcessor> container;
    };
}
