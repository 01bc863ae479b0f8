// The program's entry: a later start hands its command line to the running instance and ends;
// the first runs the application.
#include "Standalone/OrvekApp.h"
#include "Platform/InstanceSocket.h"

#include <juce_events/juce_events.h>
#include <cstring>
#include <string>
#include <vector>

int main (int argc, char* argv[])
{
    // Arguments that are not UTF-8 are mended first, here and for the application's own reading.
    std::vector<std::string> args { argv[0] };
    juce::String commandLine;
    for (int i = 1; i < argc; ++i)
    {
        const auto arg = Platform::commandLineText (argv[i], std::strlen (argv[i]));
        args.push_back (arg.toStdString());
        commandLine << (arg.containsChar (' ') && ! arg.isQuotedString() ? arg.quoted ('"') : arg) << ' ';
    }
    if (Platform::InstanceSocket::handOver (Platform::instanceSocketPath(), commandLine.trim()))
        return 0;
    std::vector<const char*> mended;
    for (const auto& a : args)
        mended.push_back (a.c_str());
    mended.push_back (nullptr);
    juce::JUCEApplicationBase::createInstance = &createOrvekApp;
    return juce::JUCEApplicationBase::main (argc, mended.data());
}
