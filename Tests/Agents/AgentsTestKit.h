#pragma once

// Helpers of the agent tests: fake agent programs (node scripts) installed under the real programs'
// names, each answering from <name>.json beside it and logging each start to <name>.log.
#include "Foundation/Account.h"
#include "Foundation/OutsideJson.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace AgentsTestKit
{
    /** Sets an environment variable for the scope (unset for an empty value) and puts the old one back. */
    struct ScopedVariable
    {
        ScopedVariable (const char* variable, const juce::String& value) : name (variable)
        {
            if (const char* old = std::getenv (variable))
                previous = juce::String (juce::CharPointer_UTF8 (old)), had = true;
            if (value.isEmpty())
                ::unsetenv (variable);
            else
                ::setenv (variable, value.toRawUTF8(), 1);
        }
        ~ScopedVariable()
        {
            if (had)
                ::setenv (name, previous.toRawUTF8(), 1);
            else
                ::unsetenv (name);
        }
        const char* name;
        juce::String previous;
        bool had = false;
    };

    inline juce::File fakeScript()
    {
        return TestSupport::sourceDir().getChildFile ("Agents/fixtures/fake-agent.js");
    }

    /** Installs the fake as folder/name with its answers; answers the program's path. */
    inline juce::File installFake (const juce::File& folder, const juce::String& name, const juce::String& answersJson)
    {
        folder.createDirectory();
        const auto program = folder.getChildFile (name);
        program.deleteFile();
        EXPECT_TRUE (fakeScript().copyFileTo (program));
        ::chmod (program.getFullPathName().toRawUTF8(), 0755);
        EXPECT_TRUE (folder.getChildFile (name + ".json").replaceWithText (answersJson));
        folder.getChildFile (name + ".log").deleteFile();
        return program;
    }

    /** The fake's log entries of the given kind ("start", "input", "input-closed", "grandchild"), in order. */
    inline juce::Array<juce::var> logOf (const juce::File& program, const juce::String& kind = {})
    {
        juce::Array<juce::var> entries;
        const auto log = program.getSiblingFile (program.getFileName() + ".log");
        for (const auto& line : juce::StringArray::fromLines (log.loadFileAsString()))
        {
            juce::var entry;
            if (line.isNotEmpty() && OutsideJson::parse (line, entry) && (kind.isEmpty() || entry["kind"].toString() == kind))
                entries.add (entry);
        }
        return entries;
    }

    /** A fresh account made resident, so Agents::folder lies in a folder of its own. */
    inline void useFreshAccount()
    {
        Account::setResident (juce::Uuid().toDashedString().toLowerCase(), Account::signedIn);
        Account::folder().createDirectory();
    }
}
