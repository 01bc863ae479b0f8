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
        bool lasting = false;  // the same bytes for as long as the root lives: the browser may keep them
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
    /** A file drag over the page, as the page's drop relay reports it (the key was checked). False
        when the body is not a report. */
    virtual bool fileDrag (const std::string& body) = 0;

    /** One drop's body on its way in, fed in the order it arrives. Made, fed and finished on one
        server thread. */
    class Upload
    {
    public:
        /** An upload dropped before finish (the page went away) keeps nothing. */
        virtual ~Upload() = default;
        /** Takes the next bytes; false once the upload is refused (the rest is read and dropped). */
        virtual bool write (const char* data, size_t size) = 0;
        /** The body has ended: the status to answer (204 when the drop was taken) and, when
            refused, the words saying why. */
        virtual int finish (std::string& refusal) = 0;
    };

    /** A new drop of that many bytes (the key was checked); nullptr when the window takes no drops. */
    virtual std::unique_ptr<Upload> upload (uint64_t length) = 0;
};

/** The process's page server: HTTP on 127.0.0.1 only, port chosen by the system, one root
    "/w/<32 hex>/" per window. Requests whose Host is not the server's own address are refused;
    the event stream, the storage, the drop relay's routes and the keyed page routes need the window
    key (header "X-Orvek-Key"). The key is never served. Any thread.

    Other processes on the computer may connect too: request heads must come whole within 3 s (16 KB
    at most); what is not for an open window, not allowed by its route and key, or longer than its
    route takes is refused from the head alone, before any body is read. Connections that have not
    yet asked a window anything are capped (192 in all, 128 per peer address; the longest waiting
    goes), so are the windows' own (96), and idle ones close after 10 s. A window's requests run on
    workers no other connection reaches, its event streams on threads of their own (32 at most).
    Ranges are not served: every answer is whole. */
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
    /** The largest drop body taken; the window refuses smaller ones by its own limits. */
    static constexpr size_t maxUpload = 257 * 1024 * 1024;

    struct Impl;

private:
    PageServer();
    std::unique_ptr<Impl> impl;
    int boundPort = 0;
};
