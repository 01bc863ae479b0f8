// The program's entry: a later start hands its command line to the running instance and ends;
// the first runs the application.
#include "Standalone/OrvekApp.h"
#include "Platform/InstanceSocket.h"

#include <juce_events/juce_events.h>

int main (int argc, char* argv[])
{
    // "--only-hand-over": hand over to a running instance or end with 75, never start.
    const bool onlyHandOver = argc > 1 && juce::String (argv[1]) == "--only-hand-over";
    juce::String commandLine;
    for (int i = onlyHandOver ? 2 : 1; i < argc; ++i)
    {
        const juce::String arg = juce::CharPointer_UTF8 (argv[i]);
        commandLine << (arg.containsChar (' ') && ! arg.isQuotedString() ? arg.quoted ('"') : arg) << ' ';
    }
    if (Platform::InstanceSocket::handOver (Platform::instanceSocketPath(), commandLine.trim()))
        return 0;
    if (onlyHandOver)
        return 75;
    juce::JUCEApplicationBase::createInstance = &createOrvekApp;
    return juce::JUCEApplicationBase::main (argc, const_cast<const char**> (argv));
}
