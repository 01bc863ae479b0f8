/*
 * Trashes an item by reserving a name first and renaming second. moveToTrash makes the folders,
 * then tries names until writeInfo creates a record exclusively and renameat2 moves the item to
 * the same name under files. EEXIST from either step leads to the next name.
 */
#include "Platform/Trash.h"
#include "Platform/AppDataLocation.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
juce::String percentEncodedPath (const juce::String& path)
{
    juce::String out;
    for (auto* p = path.toRawUTF8(); *p != 0; ++p)
    {
        // Where char is signed, the byte C3 would format as FFFFFFC3; unsigned, é becomes %C3%A9.
        const auto c = static_cast<unsigned char> (*p);
        if (juce::CharacterFunctions::isLetterOrDigit (static_cast<char> (c)) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~')
            out << static_cast<char> (c);
        else
            out << juce::String::formatted ("%%%02X", c);
    }
    return out;
}

// Creates info/<name>.trashinfo, failing when the name is taken, so two movers never share a name.
bool writeInfo (const juce::File& info, const juce::String& originalPath)
{
    const int fd = ::open (info.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const auto text = "[Trash Info]\nPath=" + percentEncodedPath (originalPath) + "\nDeletionDate="
                    + juce::Time::getCurrentTime().formatted ("%Y-%m-%dT%H:%M:%S") + "\n";
    const auto* data = text.toRawUTF8();
    const auto length = static_cast<ssize_t> (text.getNumBytesAsUTF8());
    // A short write counts as failure too, and the partial record is then removed.
    const bool ok = ::write (fd, data, static_cast<size_t> (length)) == length && ::fsync (fd) == 0;
    ::close (fd);
    if (! ok)
        info.deleteFile();
    return ok;
}
}

namespace Platform
{
bool moveToTrash (const juce::File& item)
{
    struct stat st;
    if (::lstat (item.getFullPathName().toRawUTF8(), &st) != 0)
        return false;

    const auto trash = userDataHome().getChildFile ("Trash");
    const auto files = trash.getChildFile ("files");
    const auto infos = trash.getChildFile ("info");
    // Parents come first because mkdir makes one level; the second isDirectory accepts a folder
    // another process made meanwhile.
    for (const auto& folder : { userDataHome(), trash, files, infos })
        if (! folder.isDirectory())
            if (::mkdir (folder.getFullPathName().toRawUTF8(), 0700) != 0 && ! folder.isDirectory())
                return false;

    const auto base = item.getFileName();
    for (int n = 1; n < 1000; ++n)
    {
        // The number follows the extension: a.txt, then a.txt.2, up to a.txt.999.
        const auto name = n == 1 ? base : base + "." + juce::String (n);
        const auto info = infos.getChildFile (name + ".trashinfo");
        if (! writeInfo (info, item.getFullPathName()))
        {
            if (errno == EEXIST)
                continue;
            return false;
        }

        const auto target = files.getChildFile (name);
        // An item in files without a record is not overwritten: the rename fails with EEXIST
        // instead.
        if (::renameat2 (AT_FDCWD, item.getFullPathName().toRawUTF8(), AT_FDCWD, target.getFullPathName().toRawUTF8(), RENAME_NOREPLACE) == 0)
            return true;

        // Saved first, as deleting the record can change errno.
        const int error = errno;
        info.deleteFile();
        if (error != EEXIST)
            return false;
    }
    return false;
}
}
