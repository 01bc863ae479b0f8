#pragma once

#include "Stores/Store.h"

#include <utility>
#include <vector>

/** The library (packages kept in the account's Plugins folder), the releases the account has met with
    their provenance, and the packages built on this computer.

    A sha is exactly 64 characters of "0123456789abcdef"; every operation refuses any other text (a write
    answers false, a read its empty answer). A plug-in id is 1 to 40 characters of A-Z, a-z, 0-9, '_'
    and '-'. Writes run through Store::write, reads through Store::read; any thread. When the store
    cannot tell (no account, no file, a failed statement) reads give their empty answers, so a package
    whose origin is unknown is never taken as mine.

    A release whose plug-in id came from a signed release statement (verified) keeps that id: the
    unsigned setters leave it alone. */
namespace Store
{
    /** One library row. */
    struct LibraryEntry
    {
        juce::String sha;
        juce::String file;
        int64_t added = 0;
        bool hidden = false;
        int64_t usedAt = 0;
    };

    /** What the store knows of one release; all empty or false when there is no row. */
    struct ReleaseInfo
    {
        bool found = false;
        bool verified = false;
        juce::String plugin;
        juce::String origin;
        juce::String edit;
    };

    /** Whether a package is the person's own, and how that is known; known false when the store cannot
        tell. mine is "yes" or "no"; source is "built", "owner" or "server". */
    struct Provenance
    {
        bool known = false;
        juce::String mine;
        juce::String source;
        juce::String plugin;
    };

    //==============================================================================================
    /** Adds the sha with its file name (not empty, no '/'), or gives an existing row the new name
        (keeping added, hidden and used_at); journals a new sha. Raises the library change counter. */
    [[nodiscard]] bool addToLibrary (const juce::String& sha, const juce::String& file);

    /** Deletes the library row; false when there was none. Journals and raises the counter. */
    [[nodiscard]] bool removeFromLibrary (const juce::String& sha);

    /** Hides (as an older copy) or shows the row; false when there is no row; true without a change
        when it already is so. Journals and raises the counter on a change. */
    [[nodiscard]] bool setLibraryHidden (const juce::String& sha, bool hidden);

    /** Sets used_at to now; true when the statement ran, also when no row matched. */
    [[nodiscard]] bool touchLibraryFile (const juce::String& sha);

    bool isInLibrary (const juce::String& sha);

    /** Every row ordered by file name regardless of case, then sha; empty when the store cannot read. */
    std::vector<LibraryEntry> listLibrary();

    //==============================================================================================
    /** Records the release's plug-in id from an unsigned source, written only when it differs; a
        verified release keeps its id. True when stored or nothing needed storing. */
    [[nodiscard]] bool writeReleasePlugin (const juce::String& sha, const juce::String& plugin);

    /** writeReleasePlugin for a valid plug-in id, dropping the result. */
    void setReleasePlugin (const juce::String& sha, const juce::String& plugin);

    /** Records the plug-in id a valid signed release statement named, and marks the release verified. */
    void setVerifiedReleasePlugin (const juce::String& sha, const juce::String& plugin);

    /** Records the service's answer whether the account may edit the release's plug-in ("yes"/"no"),
        and the plug-in id when it is valid and the release is not verified. Raises the counter. */
    void setReleaseEdit (const juce::String& sha, bool edit, const juce::String& plugin);

    /** Records how the release first came ("link" or "market"); the first origin stays. */
    [[nodiscard]] bool setReleaseOrigin (const juce::String& sha, const juce::String& origin);

    ReleaseInfo readRelease (const juce::String& sha);

    /** (sha, origin) of every release whose origin is set. */
    std::vector<std::pair<juce::String, juce::String>> listReleaseOrigins();

    /** The cached model's origin of the plug-in ("mine" for the account's own); empty when unknown. */
    juce::String pluginOrigin (const juce::String& id);

    /** Records that a draft built the package; the first non-empty session id stays. */
    [[nodiscard]] bool markBuilt (const juce::String& sha, const juce::String& session);

    /** Whether the package was built here; the building draft's id goes to session when given. */
    bool builtSession (const juce::String& sha, juce::String* session = nullptr);

    //==============================================================================================
    /** Built here, else the account's own plug-in, else the service's edit answer, else unknown. */
    Provenance provenanceOf (const juce::String& sha);

    bool isMine (const juce::String& sha);

    /** The release's plug-in id, else the one its provenance finds (the building draft's "plugin"). */
    juce::String pluginOfRelease (const juce::String& sha);

    /** The release's plug-in id only when it came from a signed release statement. */
    juce::String verifiedPluginOfRelease (const juce::String& sha);
}

/** Records that a draft built the package (the entry the account core and the draft syncer call). */
[[nodiscard]] bool recordBuilt (const juce::String& sha, const juce::String& session);
