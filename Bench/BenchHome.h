#pragma once

#include "Foundation/Account.h"

#include <juce_core/juce_core.h>
#include <cstdlib>

/** Points HOME at a new temporary folder (and drops XDG_DATA_HOME) unless an account is resident
    already, so a benchmark that writes account files never touches the person's own. */
inline void useBenchHome (const char* name)
{
    if (Account::currentId().isNotEmpty())
        return;
    const auto home = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile (name, "", false);
    home.createDirectory();
    ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    ::unsetenv ("XDG_DATA_HOME");
}

/** A new temporary HOME (without XDG_DATA_HOME) for the rest of the run, removed when it goes. A
    function-local static made before the stores' workers is removed after they closed their files. */
struct TempBenchHome
{
    explicit TempBenchHome (const char* name)
        : folder (juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile (name, "", false))
    {
        folder.createDirectory();
        ::setenv ("HOME", folder.getFullPathName().toRawUTF8(), 1);
        ::unsetenv ("XDG_DATA_HOME");
    }
    ~TempBenchHome() { folder.deleteRecursively(); }
    const juce::File folder;
};
