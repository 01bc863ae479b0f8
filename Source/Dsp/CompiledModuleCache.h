#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

/**
    Compiled plug-in modules kept on disk, so that a restart, a second plug-in instance or a host
    reopening a project loads a module without compiling it again.

    The folder is "orvek/compiled-modules" in the user's cache home ($XDG_CACHE_HOME when absolute, else
    ~/.cache), made owner-only (0700); a folder that is a link, belongs to someone else or is open to
    others is never read or written. An entry is named by its key, the SHA-256 of the engine's
    configuration text and the module's SHA-256, and holds a header with that key and the payload's
    length, then the serialized module. An entry that is not a regular file of ours, is open to others,
    or whose header does not match is removed and not used; what passes is still checked by wasmtime's
    own compatibility check when it is deserialized (the caller removes the entry when that refuses it).

    Any thread; entries are written to a temporary file and renamed into place, so a reader sees a whole
    entry or none. After each write the folder is trimmed to `maxEntries` and `maxTotalBytes`, the least
    recently written first (the newest always stays).
*/
namespace CompiledModuleCache
{
    using Key = std::array<uint8_t, 32>;

    inline constexpr size_t maxEntries = 256;
    inline constexpr uint64_t maxTotalBytes = uint64_t (512) << 20;
    /** Largest payload kept. */
    inline constexpr size_t maxPayloadBytes = size_t (256) << 20;

    /** The key of a module (its bytes' SHA-256) under the engine configuration text. */
    Key keyOf (const std::string& engineConfiguration, const std::array<uint8_t, 32>& moduleDigest);

    /** The folder, made when missing; empty when there is none that only this user can reach. */
    std::string folder();

    /** The payload kept under key, or empty (a damaged or foreign entry is removed). */
    std::vector<uint8_t> read (const Key& key);

    /** Keeps payload under key; false when it could not be written (nothing is left behind). */
    bool write (const Key& key, const uint8_t* payload, size_t size);

    /** Removes the entry of key (one wasmtime refused). */
    void remove (const Key& key);
}
