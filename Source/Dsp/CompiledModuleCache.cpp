/*
 * Keeps compiled modules on disk as one file per key, and hands a payload back only when the
 * file's type, owner, mode, size, magic, key and length agree. keyOf makes the key; read, write
 * and remove each look up the folder again and turn the key into a file name. write fills a
 * temporary file, renames it into place and then trims, so the new entry is already counted. No
 * lock is taken: the rename and the distinct temporary names keep threads and processes that share
 * the folder apart.
 */
#include "Dsp/CompiledModuleCache.h"

#include "Foundation/Crypto.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace CompiledModuleCache
{
namespace
{
constexpr char magic[8] = { 'O', 'R', 'V', 'K', 'C', 'M', '0', '1' };
// 48 bytes: 8 of magic, 32 of key, 8 of payload length. read and write both work from these
// offsets, so they must change together.
constexpr size_t headerBytes = sizeof magic + 32 + 8;

struct Fd
{
    int fd = -1;
    ~Fd() { if (fd >= 0) ::close (fd); }
};

/** A folder that exists, is no link, is ours and is open to no one else. */
bool isPrivateFolder (const std::string& path)
{
    // lstat looks at the path itself, so a link to a private folder does not pass.
    struct stat info {};
    return ::lstat (path.c_str(), &info) == 0 && S_ISDIR (info.st_mode) && info.st_uid == ::geteuid()
        && (info.st_mode & 077) == 0;
}

/** Makes path (mode 0700) when missing; true when it is a folder of ours afterwards. A folder of ours
    that is open to others is closed to them first. */
bool privateFolder (const std::string& path)
{
    // An existing path gets through here whatever it is; the lstat below decides whether it is a
    // folder of ours.
    if (::mkdir (path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat info {};
    if (::lstat (path.c_str(), &info) != 0 || ! S_ISDIR (info.st_mode) || info.st_uid != ::geteuid())
        return false;
    if ((info.st_mode & 077) != 0 && ::chmod (path.c_str(), 0700) != 0)
        return false;
    return isPrivateFolder (path);
}

// Two lower-case digits per byte, high half first: 0x3f gives "3f", and 32 bytes give 64
// characters. trim recognises entries by that length.
std::string nameOf (const Key& key)
{
    static const char digits[] = "0123456789abcdef";
    std::string name;
    for (const auto byte : key)
    {
        name += digits[byte >> 4];
        name += digits[byte & 15];
    }
    return name;
}

/** Writes (or reads) all of size bytes; false on an error or a cut-off read. */
bool transferAll (int fd, uint8_t* bytes, size_t size, bool writing)
{
    // One call may move fewer bytes than asked, so the loop continues where the last one stopped.
    // A read that answers 0 is the end of the file and fails, because bytes are still owed.
    while (size > 0)
    {
        const auto n = writing ? ::write (fd, bytes, size) : ::read (fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= size_t (n);
    }
    return true;
}

/** Removes the oldest entries beyond maxEntries (and temporary files left by a crash). */
void trim (const std::string& dir)
{
    DIR* listing = ::opendir (dir.c_str());
    if (listing == nullptr)
        return;
    struct Entry { int64_t written; uint64_t bytes; std::string name; };
    std::vector<Entry> entries;
    uint64_t total = 0;
    while (auto* item = ::readdir (listing))
    {
        const std::string name = item->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat info {};
        if (::fstatat (::dirfd (listing), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // The hour of grace spares a temporary file that another thread or process is still
        // writing.
        const bool stale = name.find (".tmp") != std::string::npos && ::time (nullptr) - info.st_mtime > 3600;
        if (stale)
            ::unlinkat (::dirfd (listing), name.c_str(), 0);
        else if (name.size() == 64)
        {
            entries.push_back ({ int64_t (info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec, uint64_t (info.st_size), name });
            total += uint64_t (info.st_size);
        }
    }
    std::sort (entries.begin(), entries.end(), [] (const Entry& a, const Entry& b) { return a.written < b.written; });
    // entries.size() - i is how many remain: of 258 small entries, i = 0 and 1 go and the loop
    // stops at 256. The i + 1 bound keeps the newest one even when it alone exceeds the byte
    // limit.
    for (size_t i = 0; i + 1 < entries.size() && (entries.size() - i > maxEntries || total > maxTotalBytes); ++i)
    {
        ::unlinkat (::dirfd (listing), entries[i].name.c_str(), 0);
        total -= entries[i].bytes;
    }
    ::closedir (listing);
}
}

Key keyOf (const std::string& engineConfiguration, const std::array<uint8_t, 32>& moduleDigest)
{
    std::vector<uint8_t> text (engineConfiguration.begin(), engineConfiguration.end());
    // The zero byte divides the text from the digest. Changing what is hashed here changes the
    // keys, and stored entries are then no longer found.
    text.push_back (0);
    text.insert (text.end(), moduleDigest.begin(), moduleDigest.end());
    const auto digest = Crypto::sha256 (text.data(), text.size());
    Key key {};
    std::copy_n (digest.begin(), std::min (digest.size(), key.size()), key.begin());
    return key;
}

std::string folder()
{
    std::string base;
    if (const char* cache = std::getenv ("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/')
        base = cache;
    else if (const char* home = std::getenv ("HOME"); home != nullptr && home[0] == '/')
        base = std::string (home) + "/.cache";
    else
        return {};
    if (::mkdir (base.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    const auto ours = base + "/orvek";
    const auto modules = ours + "/compiled-modules";
    return privateFolder (ours) && privateFolder (modules) ? modules : std::string();
}

std::vector<uint8_t> read (const Key& key)
{
    const auto dir = folder();
    if (dir.empty())
        return {};
    const auto path = dir + "/" + nameOf (key);
    // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps the open from waiting on a
    // FIFO that has no writer.
    Fd file { ::open (path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK) };
    if (file.fd < 0)
    {
        if (errno == ELOOP)
            ::unlink (path.c_str());
        return {};
    }

    std::vector<uint8_t> payload;
    struct stat info {};
    uint8_t header[headerBytes];
    bool whole = false;
    // These checks use the open descriptor, so they describe the very file being read even if
    // another process renames a new one over the path. The size is bounded before any memory is
    // taken for the payload.
    if (::fstat (file.fd, &info) == 0 && S_ISREG (info.st_mode) && info.st_uid == ::geteuid()
        && (info.st_mode & 077) == 0 && uint64_t (info.st_size) > headerBytes
        && uint64_t (info.st_size) <= headerBytes + maxPayloadBytes && transferAll (file.fd, header, headerBytes, false)
        && std::memcmp (header, magic, sizeof magic) == 0 && std::memcmp (header + sizeof magic, key.data(), 32) == 0)
    {
        uint64_t length = 0;
        for (int i = 0; i < 8; ++i)
            length |= uint64_t (header[sizeof magic + 32 + size_t (i)]) << (8 * i);
        // A file of 1048 bytes must state a length of 1000; a cut-off or extended file fails here.
        if (length == uint64_t (info.st_size) - headerBytes)
        {
            payload.resize (size_t (length));
            whole = transferAll (file.fd, payload.data(), payload.size(), false);
        }
    }
    if (! whole)
    {
        ::unlink (path.c_str());
        return {};
    }
    return payload;
}

bool write (const Key& key, const uint8_t* payload, size_t size)
{
    // read accepts only files longer than the header, so an empty payload could not be read back.
    if (size == 0 || size > maxPayloadBytes)
        return false;
    const auto dir = folder();
    if (dir.empty())
        return false;
    static std::atomic<uint64_t> counter { 0 };
    const auto name = nameOf (key);
    // The process id separates processes and the counter separates writes within one, so O_EXCL
    // does not collide between writers at work.
    const auto temporary = dir + "/" + name + ".tmp" + std::to_string (::getpid()) + "-" + std::to_string (counter.fetch_add (1));
    Fd file { ::open (temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600) };
    if (file.fd < 0)
        return false;
    uint8_t header[headerBytes];
    std::memcpy (header, magic, sizeof magic);
    std::memcpy (header + sizeof magic, key.data(), 32);
    for (int i = 0; i < 8; ++i)
        header[sizeof magic + 32 + size_t (i)] = uint8_t (uint64_t (size) >> (8 * i));
    const bool written = transferAll (file.fd, header, headerBytes, true)
                         && transferAll (file.fd, const_cast<uint8_t*> (payload), size, true);
    if (! written || ::rename (temporary.c_str(), (dir + "/" + name).c_str()) != 0)
    {
        ::unlink (temporary.c_str());
        return false;
    }
    trim (dir);
    return true;
}

void remove (const Key& key)
{
    const auto dir = folder();
    if (! dir.empty())
        ::unlink ((dir + "/" + nameOf (key)).c_str());
}
}
