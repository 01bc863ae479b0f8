#pragma once

#include <juce_core/juce_core.h>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

/** One page load's ordered stream to the page: events and the answers of calls, in the order they
    were pushed. Closed when the page is replaced or its window goes; a closed stream drops what is
    pushed. Any thread. */
class PageStream
{
public:
    explicit PageStream (uint64_t streamId) : id (streamId) {}

    const uint64_t id;

    bool isOpen() const noexcept { return open.load(); }
    void push (std::string message);
    void close();

    /** Waits up to the time for messages and moves them into out. False once closed and drained. */
    bool take (std::vector<std::string>& out, int timeoutMs);

private:
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::string> queue;
    std::atomic<bool> open { true };
};

/** What a window gives the page server. Every call comes on a server thread. */
class PageEndpoint
{
public:
    virtual ~PageEndpoint() = default;

    struct Resource
    {
        std::string mime;  // empty: not found
        std::string body;
    };

    /** Whether the text is the window key, compared in constant time. */
    virtual bool keyMatches (const std::string& key) const = 0;
    /** A page file: the path after the root, with the query cut and ".." and "\" refused already. */
    virtual Resource resource (const std::string& path) = 0;
    /** A native call as the page sent it, JSON {s: stream, i: call id, n: name, a: arguments, t: time}.
        False when the body is not such JSON. */
    virtual bool call (const std::string& body) = 0;
    /** A new page load's stream (the key was checked). */
    virtual std::shared_ptr<PageStream> openStream() = 0;
    /** The page storage as a JSON object text (the key was checked). */
    virtual std::string storageRead() = 0;
    /** Applies JSON {set: {key: value}, remove: [key]} to the page storage (the key was checked).
        False when the body is not such JSON. */
    virtual bool storageWrite (const std::string& body) = 0;
};

/** The process's page server: HTTP on 127.0.0.1 only, port chosen by the system, one root
    "/w/<32 hex>/" per window. Requests whose Host is not the server's own address are refused;
    the event stream, the storage and keyed routes need the window key (header "X-Orvek-Key").
    The key is never served. Any thread. */
class PageServer
{
public:
    static PageServer& instance();

    ~PageServer();

    /** Whether the server runs (it starts on first use). */
    bool isRunning() const noexcept { return boundPort > 0; }
    int port() const noexcept { return boundPort; }
    /** "http://127.0.0.1:<port>". */
    std::string origin() const;

    /** Serves the window under a new root; answers the root ("/w/<id>/"), empty when not running. */
    std::string addWindow (std::shared_ptr<PageEndpoint> endpoint);
    void removeWindow (const std::string& root);

    /** The largest request body taken (a call's arguments, a storage change). */
    static constexpr size_t maxBody = 16 * 1024 * 1024;

    struct Impl;

private:
    PageServer();
    std::unique_ptr<Impl> impl;
    int boundPort = 0;
};
