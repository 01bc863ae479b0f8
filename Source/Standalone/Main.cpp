// The program's entry: a later start hands its command line to the running instance and ends;
// the first runs the application.
#include "Standalone/OrvekApp.h"
#include "Platform/InstanceSocket.h"

#include <juce_events/juce_events.h>

#if ORVEK_TEST_SWITCHES
 #include "Editor/ContainerEditor.h"
 #include "Foundation/SignedStatements.h"
 #include <cstdio>
 #include <cstdlib>
 #include <fcntl.h>
 #include <unistd.h>

namespace
{
/** Only in the test build (ORVEK_TEST_SWITCHES), never in the program people run: the end-to-end test
    (Tests/Road) names a file that gets each window's page address with its key, so its browser drives
    the window's own page, and the release key of the local service it starts. */
void useTestSwitches()
{
    if (const char* keys = std::getenv ("ORVEK_TEST_RELEASE_KEYS"); keys != nullptr && keys[0] != 0)
        SignedStatements::useTrustedKeys (keys);
    const char* file = std::getenv ("ORVEK_TEST_PAGE_ADDRESS_FILE");
    if (file == nullptr || file[0] != '/')
        return;
    ContainerEditor::setPageAddressWatcherForTests ([path = std::string (file)] (const juce::String& address) {
        // Written whole under another name and moved in place, so the test never reads half of it.
        const auto partial = path + ".part";
        const int fd = ::open (partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return;
        const auto line = address.toStdString() + "\n";
        const bool written = ::write (fd, line.data(), line.size()) == (ssize_t) line.size();
        ::close (fd);
        if (written)
            std::rename (partial.c_str(), path.c_str());
    });
}
}
#endif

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
#if ORVEK_TEST_SWITCHES
    useTestSwitches();
#endif
    juce::JUCEApplicationBase::createInstance = &createOrvekApp;
    return juce::JUCEApplicationBase::main (argc, const_cast<const char**> (argv));
}
