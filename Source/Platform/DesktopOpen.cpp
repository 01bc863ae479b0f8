/*
 * Checks a web address or folder and hands it to xdg-open. Both entry points use one helper, which
 * spawns the opener and leaves a detached thread waiting for it, so the caller does not block and
 * no zombie remains.
 */
#include "Platform/DesktopOpen.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace Platform
{
namespace
{
// xdg-open with the one argument, its output to /dev/null, reaped in the background.
bool spawnXdgOpen (const std::string& argument)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    for (const int fd : { 0, 1, 2 })
        posix_spawn_file_actions_addopen (&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);

    char* argv[] = { const_cast<char*> ("xdg-open"), const_cast<char*> (argument.c_str()), nullptr };
    pid_t pid = -1;
    const int failed = posix_spawnp (&pid, "xdg-open", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy (&actions);
    if (failed != 0)
        return false;

    // The pid is captured by value because this thread can outlive the call.
    std::thread ([pid] {
        int status = 0;
        while (::waitpid (pid, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
    return true;
}
}

bool openInDefaultBrowser (const juce::String& url)
{
    const auto lower = url.toLowerCase();
    if (! (lower.startsWith ("http://") || lower.startsWith ("https://")) || url.containsAnyOf ("\r\n"))
        return false;
    return spawnXdgOpen (url.toStdString());
}

bool showFolder (const juce::File& folder)
{
    if (! folder.isDirectory())
        return false;
    return spawnXdgOpen (folder.getFullPathName().toStdString());
}
}
