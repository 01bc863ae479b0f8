/*
 * Measures the stages of an edit and writes them as lines of a text log. A stopwatch notes its
 * start when made, each step measures from the step before and from the start, and the static
 * append does the writing, also for callers without a stopwatch.
 */
#include "Editor/EditTiming.h"

#include "Foundation/Account.h"

#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace
{
constexpr juce::int64 restartAboveBytes = 262144;
constexpr int maxTextChars = 300;

juce::String ms (double value)
{
    return juce::String (value, 1);
}
}

EditTiming::EditTiming (const juce::String& l)
    : label (l), start (juce::Time::getMillisecondCounterHiRes()), last (start)
{
}

void EditTiming::step (const juce::String& name)
{
    // Steps 10 and 25 ms after the start log "+10.0 ms (total 10.0)" and "+15.0 ms (total 25.0)".
    // The time is read before the write, so the cost of logging counts towards the next step.
    const auto now = juce::Time::getMillisecondCounterHiRes();
    append (label + " " + name + " +" + ms (now - last) + " ms (total " + ms (now - start) + ")");
    last = now;
}

juce::File EditTiming::logFile()
{
    return appDataFolder().getChildFile ("Logs").getChildFile ("edit-timing.log");
}

void EditTiming::append (const juce::String& text)
{
    static std::mutex writing;
    static double firstLine = -1.0;
    const std::lock_guard<std::mutex> guard (writing);
    const auto now = juce::Time::getMillisecondCounterHiRes();
    if (firstLine < 0.0)
        firstLine = now;

    const auto file = logFile();
    if (! file.getParentDirectory().createDirectory().wasOk())
        return;
    // Checked before the new line is added, so the log may pass the limit by one line before it
    // starts again.
    if (file.getSize() > restartAboveBytes)
        file.deleteFile();
    const auto line = juce::Time::getCurrentTime().toISO8601 (true) + "  " + ms (now - firstLine) + " ms  "
                      + text.substring (0, maxTextChars).replaceCharacter ('\n', ' ') + "\n";
    // One write on an appending handle, so lines of two processes never mix.
    const auto bytes = line.toStdString();
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    juce::ignoreUnused (::write (fd, bytes.data(), bytes.size()));
    ::close (fd);
}
