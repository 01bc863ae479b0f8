#pragma once

// The child-process role "holdWorkLock" of the test programs that need a draft's lock held by another
// process: include it in one source file of the program.
#include "Foundation/FileUtil.h"
#include "Support/TestSupport.h"

#include <cstdio>

ORVEK_TEST_ROLE (holdWorkLock)
{
    // argv: lock file. Prints "held", then holds the lock until killed.
    FileLock lock;
    if (! FileLock::acquire (lock, juce::File (argv.at (0)), 0))
        return 3;
    std::printf ("held\n");
    std::fflush (stdout);
    for (;;)
        juce::Thread::sleep (1000);
}
