#include "Packages/ZipTime.h"

namespace ZipTime
{
void addEntry (juce::ZipFile::Builder& builder, const juce::String& name, juce::MemoryBlock bytes, int level,
               juce::Time time)
{
    // The zip time counts seconds in two-second steps; JUCE's builder stores the seconds without halving
    // them (its reader doubles them back), so it is handed the time with half its seconds.
    const int seconds = time.getSeconds();
    const auto fields = time - juce::RelativeTime::seconds ((double) (seconds - seconds / 2));
    builder.addEntry (new juce::MemoryInputStream (std::move (bytes)), level, name, fields);
}
}
