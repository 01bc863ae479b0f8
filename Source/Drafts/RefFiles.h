#pragma once

#include "Foundation/Net.h"

#include <juce_core/juce_core.h>
#include <functional>
#include <vector>

/** The files a person attaches to the next AI message about a draft: kept in the hidden folder
    ".refs" of the draft's project folder and listed in its index.json, put on the service before a
    message goes out, marked sent afterwards and pruned six hours later.

    Free functions taking the session's project folder first. Every read-modify-write of an index
    holds the process-wide refsLock and the session's "refs" lock file (shared by processes); the
    network calls never hold either. attachFiles and uploadForMessage block: run them on a worker. */
namespace RefFiles
{
    /** One index entry. */
    struct Item
    {
        juce::String name, kind, format;
        juce::int64 size = 0;
        juce::int32 width = 0, height = 0, channels = 0;
        double seconds = 0.0;
        juce::String from, view, viewFormat;
        juce::int32 viewWidth = 0, viewHeight = 0;
        juce::int64 viewSize = 0;
        juce::int64 at = 0;
        juce::String ref, refDraft;
        juce::int64 refAt = 0;
        bool sent = false;

        /** The page's view: name, kind, format, size, plus width and height (pictures) or channels
            and seconds rounded to 2 decimals (sounds). */
        juce::var describe() const;
        /** The index form: describe plus from, at, the view keys, the ref keys and sent when true. */
        juce::var toVar() const;
        /** The item read back with the read limits (cut texts, damaged numbers as 0). */
        static Item fromVar (const juce::var& v);
    };

    struct AttachResult
    {
        std::vector<Item> added;
        juce::StringArray refused;
        juce::String error;

        /** {"added": [...], "refused": [...], "error" when not empty}. */
        juce::var toVar() const;
    };

    /** One file on the service for a message; kind is "picture", "sound" or "font". */
    struct Sent
    {
        juce::String ref, name, kind;
        juce::int64 size = 0;
    };

    struct Uploaded
    {
        std::vector<Sent> refs;
        juce::String error;
        juce::String code;   // a short snake_case word when error is set
    };

    constexpr juce::int64 maxFileBytes = 16777216;
    constexpr int maxPending = 8;
    constexpr int maxNamesPerMessage = 8;
    constexpr juce::int64 maxIndexBytes = 262144;
    constexpr int maxItemsRead = 64;
    constexpr juce::int64 keepSentSeconds = 21600;
    constexpr juce::int64 reuseUploadSeconds = 18000;

    /** The lock around every index read and read-modify-write in this process. */
    juce::CriticalSection& refsLock();

    /** Seconds since 1970; tests may set a clock (nullptr restores the real one). */
    juce::int64 now();
    void setClockForTests (std::function<juce::int64()> clock);

    /** Takes, checks and stores dropped files; whole says they are a copy this program wrote and
        closed (the drop relay's), so none is waited on as though still being written. */
    AttachResult attachFiles (const juce::File& session, const juce::StringArray& dropped, bool whole = false);
    /** The items not yet sent; empty when the session has no .refs folder (never created here). */
    std::vector<Item> pendingItems (const juce::File& session);
    /** Removes one attached file; the error text, empty on success (then ref holds its ref id). */
    juce::String remove (const juce::File& session, const juce::String& name, juce::String* ref = nullptr);
    /** Marks the named unsent items sent, at now. */
    void markSent (const juce::File& session, const juce::StringArray& names);
    /** Drops sent items older than six hours, with their files. */
    void prune (const juce::File& session);

    /** Puts the named files on the service (reusing uploads for the same draft under five hours old). */
    Uploaded uploadForMessage (const juce::File& session, const juce::StringArray& names, const juce::String& draftId,
                               Net::CancelGroup* group = nullptr);
    /** One PUT of the bytes to the service path ("/api/refs?..."); 401 with no body when signed out. */
    Net::Result uploadToServer (const juce::String& pathAndQuery, const juce::MemoryBlock& bytes, Net::CancelGroup* group = nullptr);
    /** Starts the DELETE of the ref on the service and returns at once. */
    void deleteOnServer (const juce::String& ref);

    /** The smaller copy of an attached picture that is an entry of the index; false otherwise. */
    bool readPictureView (const juce::File& session, const juce::String& name, juce::MemoryBlock& bytes, juce::String& mime);
    /** The agent's prompt note: one line per (file name, description), joined by LF. */
    juce::String promptNote (const std::vector<std::pair<juce::String, juce::String>>& files);
    /** The prompt note of the files uploaded for a message, each described by its kind word. */
    juce::String promptNoteFor (const std::vector<Sent>& sent);
    /** "r_" and 20 characters of a-z and 0-9. */
    bool isRefId (const juce::String& text);

    /** The .refs folder of the session, checked (no link, really inside it); empty when it cannot be
        had. Only create makes it. */
    juce::File refsFolder (const juce::File& session, bool create);
    /** The index read without the lock (callers hold it): at most the first 64 entries whose file is there. */
    std::vector<Item> readIndex (const juce::File& refs);
}
