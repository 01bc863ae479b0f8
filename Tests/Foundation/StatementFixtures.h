// The signed statements and keys made by fixtures/statements/make-statements.sh.
#pragma once

#include "Support/TestSupport.h"

#include <gtest/gtest.h>

namespace StatementFixtures
{
/** The SHA-256 the fixture release statements name. */
inline const juce::String sha = "4b227777d4dd1fc61c6f884f48641d02b4d121d3fd328cb08b5531fcacdb8b12";

inline juce::File folder() { return TestSupport::sourceDir().getChildFile ("Foundation/fixtures/statements"); }

/** The test keys in the list form "id:key,id:key". */
inline juce::String keyText() { return folder().getChildFile ("keys.txt").loadFileAsString().trim(); }

/** The statement of that name; fails the current test when there is none. */
inline juce::String statement (const juce::String& name)
{
    juce::StringArray lines;
    folder().getChildFile ("statements.txt").readLines (lines);
    for (const auto& line : lines)
        if (line.upToFirstOccurrenceOf (" ", false, false) == name)
            return line.fromFirstOccurrenceOf (" ", false, false);
    ADD_FAILURE() << "no statement " << name;
    return {};
}
}
