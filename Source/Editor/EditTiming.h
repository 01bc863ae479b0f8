#pragma once

#include <juce_core/juce_core.h>

/** A stopwatch for the edit-timing log, Logs/edit-timing.log in the app-data folder: one line per
    entry, "<local ISO 8601 time>  <ms since this process's first line> ms  <text>". The log never
    fails its caller: a file that cannot be written is skipped. */
class EditTiming
{
public:
    explicit EditTiming (const juce::String& label);

    /** Writes label + " " + name + " +<ms since the last step> ms (total <ms since made>)". */
    void step (const juce::String& name);

    /** Appends one line: the text cut to 300 characters, its line feeds made spaces; a log past
        262144 bytes starts again. Any thread. */
    static void append (const juce::String& text);

    /** The log file. */
    static juce::File logFile();

private:
    juce::String label;
    double start = 0.0, last = 0.0;
};
