// The local service: a development and test stand-in for the orvek service, never a product server.
#include "LocalService/LocalService.h"
#include "Foundation/FileUtil.h"
#include "Foundation/OutsideJson.h"
#include "Platform/SystemRandom.h"

#include <chrono>
#include <stdexcept>

namespace LocalService
{
namespace
{
int intParam (const httplib::Request& req, const std::string& name, int fallback)
{
    return req.has_param (name.c_str()) ? std::stoi (req.get_param_value (name.c_str())) : fallback;
}

std::string jsonEscape (const std::string& text)
{
    std::string out;
    for (const char ch : text)
    {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and land in the
        // control character branch below.
        const auto c = static_cast<unsigned char> (ch);
        if (c == '"' || c == '\\')
            out += '\\', out += (char) c;
        else if (c < 0x20)
        {
            char buffer[8];
            std::snprintf (buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
        }
        else
            out += (char) c;
    }
    return out;
}
}

std::string Seen::header (const std::string& name) const
{
    const auto it = headers.find (name);  // httplib compares header names ignoring case
    return it == headers.end() ? std::string() : it->second;
}

bool Seen::hasHeader (const std::string& name) const { return headers.find (name) != headers.end(); }

std::string Seen::param (const std::string& name) const
{
    const auto it = params.find (name);
    return it == params.end() ? std::string() : it->second;
}

// The order matters: the route tables are filled before the listening thread starts, because serve
// takes no lock and dispatch reads the tables from the server's threads.
Server::Server (Options startOptions) : options (std::move (startOptions))
{
    account = { "6f1c2a9e-3b7d-4e52-9a0c-5d8e7f1b2c34", "dev", "Local Developer" };
    plugins = juce::var (juce::Array<juce::var>());
    library = juce::var (juce::Array<juce::var>());
    notifications = juce::var (juce::Array<juce::var>());
    loadData();
    addTestRoutes();
    addSyncRoutes();
    addWorkingCopyRoutes();
    addItemRoutes();
    addAiRoutes();
    addAiBalanceRoutes();
    addLiveRoutes();
    addOwnAiRoutes();
    addPublishRoutes();
    addDraftRoutes();
    addConversationRoutes();
    addRefRoutes();
    addMcpRoutes();
    addServiceRoutes();  // last: it ends with the catch-all of /api/

    // Every method reaches one dispatcher, so tests' answers can stand in front of the service's.
    const auto all = [this] (const httplib::Request& req, httplib::Response& res) { dispatch (req, res); };
    http.Get (".*", all);
    http.Post (".*", all);
    http.Put (".*", all);
    http.Patch (".*", all);
    http.Delete (".*", all);

    // bind_to_port only says whether it worked, while bind_to_any_port gives the port, so a failed
    // fixed port becomes -1 and one test covers both. Binding before the thread exists lets a
    // failure throw to the caller with no running thread to clean up.
    boundPort = options.port > 0 ? (http.bind_to_port ("127.0.0.1", options.port) ? options.port : -1)
                                 : http.bind_to_any_port ("127.0.0.1");
    if (boundPort <= 0)
        throw std::runtime_error ("the local service could not listen on 127.0.0.1"
                                  + (options.port > 0 ? ":" + std::to_string (options.port) : std::string()));
    thread = std::thread ([this] { http.listen_after_bind(); });

    // stop() is ignored until the server runs, so a service stopped at once would never end.
    while (! http.is_running())
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
}

Server::~Server()
{
    // Must come before the join: a handler still inside waitReleased, such as /test/stall with its
    // 30 s, would otherwise hold up the shutdown.
    releaseStalls();
    http.stop();
    if (thread.joinable())
        thread.join();
}

std::string Server::baseUrl() const { return "http://127.0.0.1:" + std::to_string (boundPort); }

std::string Server::url (const std::string& path) const { return baseUrl() + path; }

// Going in at the front makes the newest registration the first that dispatch tries. The pattern
// is a regular expression, so a literal dot in a path needs escaping, and a malformed pattern
// throws std::regex_error.
void Server::on (const std::string& method, const std::string& pattern, Handler handler)
{
    std::lock_guard<std::mutex> guard (lock);
    overrides.insert (overrides.begin(), Route { method, std::regex (pattern), std::move (handler) });
}

// Appends, so among these routes the earliest match wins and broad patterns belong at the end.
// There is no lock: call it only before the listening thread starts.
void Server::serve (const std::string& method, const std::string& pattern, Handler handler)
{
    routes.push_back (Route { method, std::regex (pattern), std::move (handler) });
}

// Records the request, finds the first matching route under the lock, then runs a copy of its
// handler after the lock is released. Handlers may call waitReleased or on, which take the same
// non-recursive mutex and would deadlock if it were still held; the copy also stays valid if on
// shifts the table meanwhile.
void Server::dispatch (const httplib::Request& req, httplib::Response& res)
{
    Handler handler;
    std::smatch captures;   // the route's groups, into req.path
    {
        std::lock_guard<std::mutex> guard (lock);
        // Recorded before the search, so requests that end in the 404 below are kept too.
        seen.push_back ({ req.method, req.path, req.body, req.headers, req.params });
        for (const auto* table : { &overrides, &routes })
        {
            for (const auto& route : *table)
                if (route.method == req.method && std::regex_match (req.path, captures, route.pattern))
                {
                    handler = route.handler;
                    break;
                }
            // The break above leaves only the inner loop; without this test a service route could
            // replace the override just found.
            if (handler)
                break;
        }
    }
    if (handler)
    {
        // Handlers read the route's groups from matches, as with httplib's own routing.
        auto routed = req;
        // The captures are iterators into the path of the original req, not of this copy, so req
        // must outlive the handler call, as it does here.
        routed.matches = captures;
        handler (routed, res);
    }
    else
    {
        res.status = 404;
        res.set_content (errorObject ("not_found", "There is nothing here."), "application/json");
    }
}

void Server::answer (const std::string& method, const std::string& path, int status, const std::string& body,
                     const std::string& contentType)
{
    on (method, path, [status, body, contentType] (const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content (body, contentType.c_str());
    });
}

void Server::answerError (const std::string& method, const std::string& path, int status, const std::string& error,
                          const std::string& message, const std::string& minApp)
{
    answer (method, path, status, errorObject (error, message, minApp));
}

std::string Server::errorObject (const std::string& error, const std::string& message, const std::string& minApp)
{
    std::string json = "{\"error\":\"" + jsonEscape (error) + "\",\"message\":\"" + jsonEscape (message) + "\"";
    if (! minApp.empty())
        json += ",\"min_app\":\"" + jsonEscape (minApp) + "\"";
    return json + "}";
}

std::vector<Seen> Server::requests() const
{
    std::lock_guard<std::mutex> guard (lock);
    return seen;
}

// rfind from position 0 can only match at the start: "/test/" keeps "/test/echo" but not
// "/api/test/echo", and an empty prefix keeps everything.
std::vector<Seen> Server::requestsUnder (const std::string& prefix) const
{
    std::lock_guard<std::mutex> guard (lock);
    std::vector<Seen> out;
    for (const auto& request : seen)
        if (request.path.rfind (prefix, 0) == 0)
            out.push_back (request);
    return out;
}

Seen Server::last (const std::string& path) const
{
    std::lock_guard<std::mutex> guard (lock);
    for (auto it = seen.rbegin(); it != seen.rend(); ++it)
        if (it->path == path)
            return *it;
    return {};
}

void Server::releaseStalls()
{
    {
        // The flag changes under the lock so that a waiter cannot test it, miss the notification
        // and then sleep on. It stays set, so later calls of waitReleased return true at once.
        std::lock_guard<std::mutex> guard (lock);
        stopping = true;
    }
    released.notify_all();
}

bool Server::waitReleased (int ms)
{
    std::unique_lock<std::mutex> guard (lock);
    // The mutex is released during the wait, so other requests go on. False means the full time
    // passed, true that stopping is set; the streams below take true as the order to break off.
    return released.wait_for (guard, std::chrono::milliseconds (ms), [this] { return stopping; });
}

void Server::addTestRoutes()
{
    // n bytes of "x" with the given status.
    serve ("GET", "/test/bytes", [] (const httplib::Request& req, httplib::Response& res) {
        res.status = intParam (req, "status", 200);
        res.set_content (std::string ((size_t) intParam (req, "n", 0), 'x'), "application/octet-stream");
    });

    // n bytes sent chunk bytes at a time, gapMs apart.
    serve ("GET", "/test/slow", [this] (const httplib::Request& req, httplib::Response& res) {
        const auto total = (size_t) intParam (req, "n", 1000);
        // At least 1, since a chunk of 0 would send nothing and the stream would never reach its
        // total.
        const auto chunk = (size_t) std::max (1, intParam (req, "chunk", 100));
        const int gapMs = intParam (req, "gapMs", 20);
        // httplib calls the provider again and again, and sent keeps the progress between calls.
        // With n=250 and chunk=100 it sends 100, 100 and 50 bytes, each after a wait of gapMs, and
        // the fourth call ends the stream.
        res.set_chunked_content_provider ("application/octet-stream",
            [this, total, chunk, gapMs, sent = (size_t) 0] (size_t, httplib::DataSink& sink) mutable {
                if (sent >= total)
                {
                    sink.done();
                    return true;
                }
                // False aborts the answer without the closing chunk, so the client sees a broken
                // transfer, not a short but complete one.
                if (waitReleased (gapMs))
                    return false;
                const auto piece = std::min (chunk, total - sent);
                sent += piece;
                return sink.write (std::string (piece, 'x').data(), piece);
            });
    });

    // No answer until released (or 30 s).
    serve ("GET", "/test/stall", [this] (const httplib::Request&, httplib::Response& res) {
        waitReleased (30000);
        res.set_content ("late", "text/plain");
    });

    // A chain of hops redirects; the end says where the chain ended.
    serve ("GET", "/test/redirect", [] (const httplib::Request& req, httplib::Response& res) {
        // hops=2 answers "hop2", leads to hops=1 with "hop1", then to hops=0 with "final", so the
        // header shows which answer of the chain a client read.
        const int hops = intParam (req, "hops", 1);
        if (hops > 0)
        {
            res.set_redirect ("/test/redirect?hops=" + std::to_string (hops - 1), 302);
            res.set_header ("X-Orvek-Plugin", "hop" + std::to_string (hops));
            return;
        }
        res.set_header ("X-Orvek-Plugin", "final");
        res.set_content ("arrived", "text/plain");
    });

    // Any method: the method, body and decoded query as JSON.
    for (const auto* method : { "GET", "POST", "PUT", "PATCH", "DELETE" })
        serve (method, "/test/echo", [] (const httplib::Request& req, httplib::Response& res) {
            std::string query;
            for (const auto& [k, v] : req.params)
                query.append (query.empty() ? "\"" : ",\"").append (jsonEscape (k)).append ("\":\"").append (jsonEscape (v)).append ("\"");
            res.set_content ("{\"method\":\"" + req.method + "\",\"body\":\"" + jsonEscape (req.body) + "\",\"query\":{"
                                 + query + "},\"app\":\"" + jsonEscape (req.get_header_value ("X-Orvek-App")) + "\"}",
                             "application/json");
        });

    // Server-sent events: count events gapMs apart, then quiet for quietMs, then the end.
    serve ("GET", "/test/events", [this] (const httplib::Request& req, httplib::Response& res) {
        const int count = intParam (req, "count", 3);
        const int gapMs = intParam (req, "gapMs", 10);
        const int quietMs = intParam (req, "quietMs", 0);
        res.set_header ("Cache-Control", "no-cache");
        res.set_chunked_content_provider ("text/event-stream",
            [this, count, gapMs, quietMs, n = 0] (size_t, httplib::DataSink& sink) mutable {
                if (n < count)
                {
                    // No wait before the first event: three events with a 10 ms gap take about 20
                    // ms.
                    if (n > 0 && waitReleased (gapMs))
                        return false;
                    const auto event = "event: tick\ndata: {\"n\":" + std::to_string (n++) + "}\n\n";
                    return sink.write (event.data(), event.size());
                }
                // Reached once all events are out: the connection stays open and silent for
                // quietMs before done ends the stream. With a count of 0 this quiet starts at
                // once.
                if (quietMs > 0 && waitReleased (quietMs))
                    return false;
                sink.done();
                return true;
            });
    });
}
}
