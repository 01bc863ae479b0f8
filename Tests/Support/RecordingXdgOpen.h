#pragma once

#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <cstdlib>

namespace TestSupport
{
    /** While it lives, a recording xdg-open comes first on PATH: each call appends its argument
        count and its first argument to record, a line each. */
    struct RecordingXdgOpen
    {
        RecordingXdgOpen()
            : oldPath (std::getenv ("PATH"))
        {
            const auto bin = makeTempDir ("bin");
            record = bin.getChildFile ("opened.txt");
            const auto stub = bin.getChildFile ("xdg-open");
            EXPECT_TRUE (stub.replaceWithText ("#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" >> '" + record.getFullPathName() + "'\n", false, false, "\n"));
            EXPECT_TRUE (stub.setExecutePermission (true));
            ::setenv ("PATH", (bin.getFullPathName() + ":" + oldPath).toRawUTF8(), 1);
        }

        ~RecordingXdgOpen() { ::setenv ("PATH", oldPath.toRawUTF8(), 1); }

        RecordingXdgOpen (const RecordingXdgOpen&) = delete;
        RecordingXdgOpen& operator= (const RecordingXdgOpen&) = delete;

        juce::File record;
        juce::String oldPath;
    };
}
