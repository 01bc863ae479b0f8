#include "Platform/PageServer.h"

#include "Platform/SystemRandom.h"

#include <httplib.h>
#include <map>
#include <thread>

void PageStream::push (std::string message)
{
    {
        std::lock_guard<std::mutex> hold (lock);
        if (! open.load())
            return;
        queue.push_back (std::move (message));
    }
    wake.notify_one();
}

void PageStream::close()
{
    {
        std::lock_guard<std::mutex> hold (lock);
        open = false;
        queue.clear();
    }
    wake.notify_all();
}

bool PageStream::take (std::vector<std::string>& out, int timeoutMs)
{
    std::unique_lock<std::mutex> hold (lock);
    wake.wait_for (hold, std::chrono::milliseconds (timeoutMs), [this] { return ! queue.empty() || ! open.load(); });
    while (! queue.empty())
    {
        out.push_back (std::move (queue.front()));
        queue.pop_front();
    }
    return open.load() || ! out.empty();
}

namespace
{
constexpr const char* keyHeader = "X-Orvek-Key";
// Each open page holds one server thread for its stream.
constexpr size_t serverThreads = 64;
constexpr int keepAliveMs = 15000;
// A drag report is a few numbers.
constexpr size_t maxDragBody = 4096;

std::string randomHex (size_t bytes)
{
    std::vector<unsigned char> raw (bytes);
    if (! systemRandomBytes (raw.data(), raw.size()))
        return {};
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (auto b : raw)
    {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

bool pathRefused (const std::string& path)
{
    if (path.find ("..") != std::string::npos || path.find ('\\') != std::string::npos)
        return true;
    for (const char ch : path)
        if (const auto c = static_cast<unsigned char> (ch); c < 0x20 || c == 0x7f)
            return true;
    return false;
}
}

struct PageServer::Impl
{
    httplib::Server http;
    std::thread thread;
    std::atomic<bool> listenEnded { false };
    std::mutex lock;
    std::map<std::string, std::shared_ptr<PageEndpoint>> windows;  // by window id
    std::string hostValue;

    std::shared_ptr<PageEndpoint> find (const std::string& id)
    {
        std::lock_guard<std::mutex> hold (lock);
        const auto it = windows.find (id);
        return it == windows.end() ? nullptr : it->second;
    }

    bool hostAllowed (const httplib::Request& req) const { return req.get_header_value ("Host") == hostValue; }

    static void refuse (httplib::Response& res, int status)
    {
        res.status = status;
        res.set_header ("Cache-Control", "no-store");
    }

    static void headers (httplib::Response& res)
    {
        res.set_header ("Cache-Control", "no-store");
        res.set_header ("X-Content-Type-Options", "nosniff");
    }

    // The window a request is for, when its Host is ours and its path is sound; else refused.
    std::shared_ptr<PageEndpoint> admit (const httplib::Request& req, httplib::Response& res)
    {
        if (! hostAllowed (req))
        {
            refuse (res, 403);
            return nullptr;
        }
        auto endpoint = find (req.matches[1]);
        if (endpoint == nullptr || pathRefused (req.matches[2]))
        {
            refuse (res, 404);
            return nullptr;
        }
        return endpoint;
    }

    void get (const httplib::Request& req, httplib::Response& res)
    {
        const auto endpoint = admit (req, res);
        if (endpoint == nullptr)
            return;
        const std::string path = req.matches[2];
        if (path == "native/events" || path == "native/storage")
        {
            if (! endpoint->keyMatches (req.get_header_value (keyHeader)))
                return refuse (res, 403);
            if (path == "native/storage")
            {
                headers (res);
                res.set_content (endpoint->storageRead(), "application/json; charset=utf-8");
                return;
            }
            auto stream = endpoint->openStream();
            if (stream == nullptr)
                return refuse (res, 404);
            headers (res);
            const auto hello = "data: {\"t\":\"hello\",\"s\":" + std::to_string (stream->id) + "}\n\n";
            res.set_chunked_content_provider ("text/event-stream",
                [stream, hello, sentHello = false, quietMs = 0] (size_t, httplib::DataSink& sink) mutable {
                    if (! sentHello)
                    {
                        sentHello = true;
                        return sink.write (hello.data(), hello.size());
                    }
                    std::vector<std::string> messages;
                    if (! stream->take (messages, 250))
                    {
                        sink.done();
                        return true;
                    }
                    if (! sink.is_writable())
                    {
                        stream->close();
                        return false;
                    }
                    std::string chunk;
                    for (const auto& m : messages)
                        chunk += "data: " + m + "\n\n";
                    if (chunk.empty())
                    {
                        quietMs += 250;
                        if (quietMs < keepAliveMs)
                            return true;
                        chunk = ":\n\n";
                    }
                    quietMs = 0;
                    if (sink.write (chunk.data(), chunk.size()))
                        return true;
                    stream->close();
                    return false;
                },
                [stream] (bool) { stream->close(); });
            return;
        }
        auto found = endpoint->resource (path);
        if (found.mime.empty())
            return refuse (res, 404);
        headers (res);
        res.set_content (std::move (found.body), found.mime.c_str());
    }

    // Reads what is left of the body and drops it, so the connection stays usable.
    static void drain (const httplib::Request& req, const httplib::ContentReader& reader)
    {
        const auto discard = [] (const char*, size_t) { return true; };
        if (req.is_multipart_form_data())
            reader ([] (const httplib::MultipartFormData&) { return true; }, discard);
        else
            reader (discard);
    }

    // The body as text; false (the body read and dropped) when it is longer than the limit or
    // comes as form parts.
    static bool readBody (const httplib::Request& req, const httplib::ContentReader& reader, size_t limit, std::string& out)
    {
        if (req.is_multipart_form_data())
        {
            drain (req, reader);
            return false;
        }
        bool over = false;
        reader ([&] (const char* data, size_t size) {
            if (! over && out.size() + size <= limit)
                out.append (data, size);
            else
                over = true;
            return true;
        });
        if (over)
            out.clear();
        return ! over;
    }

    void post (const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader)
    {
        const auto endpoint = admit (req, res);
        if (endpoint == nullptr)
            return drain (req, reader);
        const std::string path = req.matches[2];
        if (path == "native/drop")
            return upload (*endpoint, req, res, reader);
        const bool keyed = path == "native/storage" || path == "native/drag";
        if (path != "native/call" && ! keyed)
        {
            drain (req, reader);
            return refuse (res, 404);
        }
        if (keyed && ! endpoint->keyMatches (req.get_header_value (keyHeader)))
        {
            drain (req, reader);
            return refuse (res, 403);
        }
        std::string body;
        if (! readBody (req, reader, path == "native/drag" ? maxDragBody : maxBody, body))
            return refuse (res, 413);
        if (path == "native/call")
            // Receipt only: the answer, when the call passes the gate, comes on the page's stream.
            return refuse (res, endpoint->call (body) ? 204 : 400);
        if (path == "native/drag")
            return refuse (res, endpoint->fileDrag (body) ? 204 : 400);
        refuse (res, endpoint->storageWrite (body) ? 204 : 400);
    }

    // A drop's files stream to the window's upload as they arrive; it answers with its own words.
    static void upload (PageEndpoint& endpoint, const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader)
    {
        if (! endpoint.keyMatches (req.get_header_value (keyHeader)))
        {
            drain (req, reader);
            return refuse (res, 403);
        }
        if (req.is_multipart_form_data() || ! req.has_header ("Content-Length"))
        {
            drain (req, reader);
            return refuse (res, req.is_multipart_form_data() ? 400 : 411);
        }
        auto taking = endpoint.upload (req.get_header_value<uint64_t> ("Content-Length"));
        if (taking == nullptr)
        {
            drain (req, reader);
            return refuse (res, 404);
        }
        bool refused = false;
        const bool whole = reader ([&] (const char* data, size_t size) {
            if (! refused)
                refused = ! taking->write (data, size);
            return true;
        });
        if (! whole)
            return refuse (res, 400);  // cut off: the upload keeps nothing
        std::string refusal;
        refuse (res, taking->finish (refusal));
        if (! refusal.empty())
            res.set_content (refusal, "text/plain; charset=utf-8");
    }
};PageServer& PageServer::instance()
{
    static PageServer server;
    return server;
}

PageServer::PageServer() : impl (std::make_unique<Impl>())
{
    auto& http = impl->http;
    http.new_task_queue = [] { return new httplib::ThreadPool (serverThreads); };
    // Drops are the largest bodies; every other route reads at most maxBody of its own.
    http.set_payload_max_length (maxUpload);
    http.set_keep_alive_timeout (5);
    // A page's calls reuse their connection, and small answers go out at once.
    http.set_keep_alive_max_count (100000);
    http.set_tcp_nodelay (true);
    const char* root = R"(/w/([0-9a-f]{32})/(.*))";
    http.Get (root, [this] (const httplib::Request& req, httplib::Response& res) { impl->get (req, res); });
    http.Post (root, [this] (const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        impl->post (req, res, reader);
    });
    const int port = http.bind_to_any_port ("127.0.0.1");
    if (port <= 0)
        return;
    impl->hostValue = "127.0.0.1:" + std::to_string (port);
    boundPort = port;
    impl->thread = std::thread ([this] {
        impl->http.listen_after_bind();
        impl->listenEnded = true;
    });
}

PageServer::~PageServer()
{
    {
        std::lock_guard<std::mutex> hold (impl->lock);
        impl->windows.clear();
    }
    // A stop before the listening loop has started would be lost, and the join would wait forever.
    if (impl->thread.joinable())
        while (! impl->http.is_running() && ! impl->listenEnded)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    impl->http.stop();
    if (impl->thread.joinable())
        impl->thread.join();
}

std::string PageServer::origin() const
{
    return "http://127.0.0.1:" + std::to_string (boundPort);
}

std::string PageServer::addWindow (std::shared_ptr<PageEndpoint> endpoint)
{
    if (! isRunning() || endpoint == nullptr)
        return {};
    const auto id = randomHex (16);
    if (id.empty())
        return {};
    std::lock_guard<std::mutex> hold (impl->lock);
    impl->windows[id] = std::move (endpoint);
    return "/w/" + id + "/";
}

void PageServer::removeWindow (const std::string& root)
{
    if (root.size() < 5)
        return;
    const auto id = root.substr (3, root.size() - 4);
    std::shared_ptr<PageEndpoint> gone;
    {
        std::lock_guard<std::mutex> hold (impl->lock);
        const auto it = impl->windows.find (id);
        if (it == impl->windows.end())
            return;
        gone = std::move (it->second);
        impl->windows.erase (it);
    }
}
