#include "Packages/ZipTime.h"

namespace ZipTime
{
namespace
{
// The zip time counts seconds in two-second steps; JUCE's builder stores the seconds without halving
// them (its reader doubles them back), so it is handed the time with half its seconds.
juce::Time builderTime (juce::Time time)
{
    const int seconds = time.getSeconds();
    return time - juce::RelativeTime::seconds ((double) (seconds - seconds / 2));
}
}

void addEntry (juce::ZipFile::Builder& builder, const juce::String& name, juce::MemoryBlock bytes, int level,
               juce::Time time)
{
    builder.addEntry (new juce::MemoryInputStream (std::move (bytes)), level, name, builderTime (time));
}

void addEntry (juce::ZipFile::Builder& builder, const juce::String& name, const void* data, size_t size, int level,
               juce::Time time)
{
    builder.addEntry (new juce::MemoryInputStream (data, size, false), level, name, builderTime (time));
}
}
