#pragma once

#include "Screens/UiBundles.h"

#include "Platform/PageServer.h"

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>
#include <juce_graphics/juce_graphics.h>
#include <atomic>
#include <functional>
#include <memory>

class PageStorage;

/** Takes the calls that passed the window key: the Bridge, or a test's stand-in. Message thread. */
class NativeHandler
{
public:
    virtual ~NativeHandler() = default;
    virtual void handleNative (const juce::String& name, const juce::Array<juce::var>& args,
                               std::function<void (juce::var)> completion) = 0;
};

/** One window's page on the process's page server: its root and key, its page files, the native-call
    gate and the ordered stream of events and answers of the current page load.

    The key (64 lowercase hex) reaches the page only in the address's fragment (pageUrl); the
    interop module (root + "juce/index.js") takes it from there and removes it. Made and used on the
    message thread; emitEvent from any thread. */
class PageHost final : public PageEndpoint, public std::enable_shared_from_this<PageHost>
{
public:
    struct Options
    {
        juce::StringArray names;            // the native function names; empty: every page command
        PageStorage* storage = nullptr;     // nullptr: the computer's page storage
        /** Sees every call that reaches the host, passed or not (tests). Server thread. */
        std::function<void (const juce::var& request)> observer;
        /** Page files served before the built-in ones; an empty MIME type falls through (test
            pages). Server thread. */
        std::function<Resource (const std::string& path)> files;

        /** What the window's routes read of the window. The lookups run on the message thread, only
            while the host is served, and answer an empty MIME type for nothing; unset: nothing. */
        std::function<Resource (const juce::String& sha, int index)> capAsset;
        std::function<Resource (const juce::String& name)> refPicture;
        /** Asks for a missing thumbnail (message thread). */
        std::function<void (const juce::String& sha)> fetchThumbnail;
        /** The window's selected screen update, null for the built-in screen. Any thread. */
        std::function<std::shared_ptr<const UiBundles::Selected>()> selectedScreen;
        /** A file of the selected update did not match its signed size and hash (or is gone): the
            version and the file's name. Server thread; the window drops the update. */
        std::function<void (const juce::String& version, const juce::String& file)> screenFileFailed;

        /** File drags the page relays (DropRelay.h), on the message thread while the host is served,
            in the order the page sent them: a drag over the page (the number of files, whether one
            is a sound, the position in the page's window coordinates) and a drag that left it. */
        std::function<void (int count, bool someAudio, juce::Point<float> position)> fileDragOver;
        std::function<void (int count)> fileDragLeft;
        /** A drop's files, copied into a new private folder under ContainerProcessor::dropFolder();
            the callee owns the folder and deletes it when nobody takes the files. Unset: the page's
            drops are refused; a closed host deletes the folder itself. */
        std::function<void (const juce::StringArray& files, juce::Point<float> position, const juce::File& folder)> filesDropped;
    };

    /** A new window's page host, served at once; key() is empty when the system gave no random
        bytes (every call is then refused). */
    static std::shared_ptr<PageHost> create (Options options);
    ~PageHost() override;

    /** Takes the window off the server and ends its page's stream. */
    void close();

    const juce::String& key() const noexcept { return windowKey; }
    const juce::String& root() const noexcept { return windowRoot; }
    bool isServed() const noexcept { return windowRoot.isNotEmpty(); }
    /** Server origin + root + under (e.g. "u/0.3.0/") + "#k=" + key (no fragment without a key). */
    juce::String pageUrl (const juce::String& under = {}) const;

    /** The calls that passed the gate go here; nullptr: answered void at once. Message thread. */
    void setHandler (NativeHandler* handler);

    /** Sends an event to the current page load (dropped when there is none). Any thread. */
    void emitEvent (const juce::String& name, const juce::var& payload);

    /** The same with the payload as JSON text, which is sent as it is. Any thread. */
    void emitEventJson (const juce::String& name, const std::string& json);

    /** Ends the current page load's stream: its pending answers are dropped (a rebuilt view). */
    void endPage();

    /** The gate: argument 0 must be the window key (constant time); a refused call is never
        answered. Message thread. */
    void handleNativeCall (const juce::String& name, const juce::Array<juce::var>& args,
                           std::function<void (juce::var)> completion);

    int refusalCount() const noexcept { return refusals; }

    /** Replaces the native function names the interop module lists (before the page loads). */
    void setFunctionNames (const juce::StringArray& names);

    /** Both texts as UTF-8 bytes: equal when their lengths are equal and not zero and no byte differs;
        every byte is compared. */
    static bool constantTimeEquals (const juce::String& a, const juce::String& b);

    /** The guard every document of the window runs, frames included (served as "juce/guard.js",
        inside the interop module after the drop relay, and as the first script of frame.html, which
        hands it on to the screen it holds): no pasted files, file choosers, foreign drops or (unless
        allowed) context menu, and in frames no window.__JUCE__. */
    static juce::String frameGuardScript (bool allowContextMenu);

    /** The MIME type of a picture by its first bytes: PNG, JPEG or WebP, else empty. */
    static juce::String imageMimeOf (const void* data, size_t size);
    /** Whether the text is a screen version: three "."-separated numbers of 1 to 6 digits without
        leading zeros, at most 32 characters. */
    static bool isScreenVersion (const juce::String& text);
    /** The largest thumbnail served. */
    static constexpr juce::int64 maxThumbBytes = 1048576;

    /** Whether a page stream is open now. */
    bool hasPage() const;

    // PageEndpoint (server threads)
    bool keyMatches (const std::string& key) const override;
    Resource resource (const std::string& path) override;
    bool call (const std::string& body) override;
    std::shared_ptr<PageStream> openStream() override;
    std::string storageRead() override;
    bool storageWrite (const std::string& body) override;
    bool fileDrag (const std::string& body) override;
    std::unique_ptr<Upload> upload (uint64_t length) override;

private:
    explicit PageHost (Options options);
    std::string interopModule() const;
    /** frame.html with the guard as its first script (id "orvek-frame-guard"). */
    Resource framePage();
    Resource keyedRoute (const juce::String& path);
    Resource thumb (const juce::String& name);
    /** Runs the lookup on the message thread while this host is served; nothing after a time-out. */
    Resource onMessageThread (std::function<Resource()> lookup);
    std::shared_ptr<PageStream> currentStream() const;

    Options options;
    juce::String windowKey;
    juce::String windowRoot;
    std::atomic<bool> closed { false };
    NativeHandler* handler = nullptr;
    int refusals = 0;
    std::atomic<uint64_t> nextStream { 1 };
    mutable std::mutex streamLock;
    std::shared_ptr<PageStream> stream;  // the current page load; open = its pageAlive flag
};
