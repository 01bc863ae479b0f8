#pragma once

// Values fixed when the program is built (CMake cache settings), never read from the environment.
namespace BuildSettings
{
    /** The program's version, "0.4.1". */
    extern const char* const appVersion;

    /** The service base used when the marketplace setting is missing or not acceptable. */
    extern const char* const defaultServiceBase;

    /** Trusted Ed25519 keys for signed statements (releases and screen-key revocations), in the list
        form "id:key,id:key" (id: 1 to 16 of a-z 0-9 _ -; key: 32 bytes in URL-safe base64 without
        padding); empty by default. */
    extern const char* const releaseKeys;

    /** Trusted Ed25519 keys for screen bundles: "id:key" entries separated by commas; empty by default. */
    extern const char* const screenKeys;

    /** The test builds' own screen key in the same form (the tests' signing key); empty in every
        other build. */
    extern const char* const screenTestKeys;
}
