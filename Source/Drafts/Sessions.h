#pragma once

#include <juce_core/juce_core.h>
#include <functional>
#include <utility>
#include <vector>

/** Sessions: the local draft projects. A session is a folder Builds/<id> in the resident account's
    folder together with one row of table sessions in account.sqlite, whose meta column holds the
    session meta (a JSON object). Everything makes, finds and changes sessions through these functions.

    Free functions without state of their own except the cache of package facts behind listForPage.
    Any thread: rows go through the account store (one editMeta is one write transaction); project
    files are shared through the lock files that lockFile names, held by the callers with FileLock.
    None throws; failure is an empty File, an empty text, false or an empty object. While no account is
    resident every folder lies under the placeholder path, so nothing is found and nothing is written. */
namespace Sessions
{
    /** The account's Builds folder (not created here). */
    juce::File buildsFolder();

    /** Exactly 12 characters of a-z and 0-9. */
    bool isId (const juce::String& text);

    /** The folder's name when its parent is the Builds folder and the name is an id; no disk access. */
    juce::String idOf (const juce::File& folder);

    /** An existing folder (a link to one counts) directly in the Builds folder named by an id. */
    bool isSessionFolder (const juce::File& folder);

    /** Builds/<id> for an id, whether or not it exists; an empty File for any other text. */
    juce::File folderOf (const juce::String& id);

    /** The text when it is an id; else (1 to 255 characters) the id of the row whose old folder name it
        is; else empty. */
    juce::String resolveId (const juce::String& text);

    /** A session folder whose row exists. */
    bool exists (const juce::File& folder);

    /** A fresh id: used by neither a folder nor a row. */
    juce::String newId();

    /** Makes a new session ("New plugin", kind "new", type only when "instrument" or "effect"). Answers
        its folder, also when it could not be made: callers test it with exists or isSessionFolder. */
    juce::File createNew (const juce::String& type);

    /** Makes a session from a package file: original.orvek, the package's files unpacked as editable
        sources (never dsp.wasm), kind "edit", the package's type, the plug-in id linked. Only a package
        that the package reader accepts is used; any other file (or one that cannot be read) leaves the
        disk as it was and answers an empty File. */
    juce::File createFromPackage (const juce::String& pluginId, const juce::File& packageFile, const juce::String& title);

    /** The stored meta of the folder's session, or a new empty object (never void). */
    juce::var readMeta (const juce::File& folder);

    /** Runs change on the stored meta inside one store write and stores it when change answers true.
        False for a folder that is no session folder, a missing row, or change answering false. change
        runs on the store's worker thread while the caller waits. */
    bool editMeta (const juce::File& folder, const std::function<bool (juce::DynamicObject&)>& change);

    /** Replaces the whole meta when the folder is a session folder. */
    void writeMeta (const juce::File& folder, const juce::var& meta);

    /** Deletes the row (the folder and its files stay); false when the folder has no id or no row. */
    bool deleteRecord (const juce::File& folder);

    /** (folder, meta) of every row in id order whose folder is an existing real folder (not a link). */
    std::vector<std::pair<juce::File, juce::var>> listAll();

    /** The folders of listAll, without reading the metas. */
    juce::Array<juce::File> allFolders();

    /** Links the plug-in id to the session, taking it from any other; nothing for an empty id or a
        folder that is no session folder. */
    void linkPackage (const juce::String& pluginId, const juce::File& folder);

    /** Clears the session's package link when the folder has an id. */
    void unlinkPackage (const juce::File& folder);

    /** The session linked to the plug-in id, only while it is a session folder holding manifest.json. */
    juce::File folderForPackage (const juce::String& pluginId);

    /** The newest "*.orvek" file (by modification time) in the folder and its subfolders; links are not
        followed. An empty File when there is none. */
    juce::File newestPackage (const juce::File& folder);

    /** Locks/<name filtered and cut to 80>.<64-bit hash of the name in hex>.<purpose>.lock in the
        account folder; the Locks folder is not created here. */
    juce::File lockFile (const juce::File& folder, const juce::String& purpose);

    /** True when another holder (window, thread or process) holds the folder's work lock, or the lock
        file cannot be opened. Never keeps the lock. */
    bool isBusyElsewhere (const juce::File& folder);

    /** The page's entries of the open sessions that have a conversation or a built package, newest
        first. Package facts are cached by path, size and modification time. */
    juce::Array<juce::var> listForPage();

    /** The meta keys that tie a session to its server draft, in a fixed order. */
    const juce::StringArray& serverLinkKeys();
}
