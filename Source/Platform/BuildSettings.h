#pragma once

// Values fixed when the program is built (CMake cache settings), never read from the environment.
namespace BuildSettings
{
    /** The program's version, "0.4.1". */
    extern const char* const appVersion;

    /** The service base used when the marketplace setting is missing or not acceptable. */
    extern const char* const defaultServiceBase;

    /** Trusted Ed25519 keys for release statements: base64 texts separated by commas; empty by default. */
    extern const char* const releaseKeys;

    /** Trusted Ed25519 keys for screen bundles: base64 texts separated by commas; empty by default. */
    extern const char* const screenKeys;
}
