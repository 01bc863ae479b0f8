#pragma once

#include <juce_core/juce_core.h>

/** Catches the diagnostic lines written while it exists (it is the current logger). */
struct LogLines : juce::Logger
{
    LogLines() { juce::Logger::setCurrentLogger (this); }
    ~LogLines() override { juce::Logger::setCurrentLogger (nullptr); }
    void logMessage (const juce::String& line) override { lines.add (line); }
    juce::StringArray lines;
};
