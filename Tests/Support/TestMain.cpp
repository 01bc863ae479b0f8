// Every test process runs with its own temporary HOME and none of the XDG variables, so the
// program's folders land in a private place; child processes of a test share the same HOME.
#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>
#include <cstdlib>
#include <unistd.h>

int main (int argc, char** argv)
{
    int roleExit = 0;
    const bool isChild = std::getenv ("ORVEK_TEST_ROLE") != nullptr;
    std::string ownHome;
    if (! isChild)
    {
        char pattern[] = "/tmp/orvek-test-XXXXXX";
        if (::mkdtemp (pattern) == nullptr)
            return 2;
        ownHome = pattern;
        ::setenv ("HOME", pattern, 1);
        for (auto* name : { "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR" })
            ::unsetenv (name);
    }

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        if (TestSupport::runRoleIfChild (argc, argv, roleExit))
            result = roleExit;
        else
        {
            ::testing::InitGoogleTest (&argc, argv);
            result = RUN_ALL_TESTS();
        }
    }

    if (! ownHome.empty())
        juce::File (ownHome).deleteRecursively();
    return result;
}
