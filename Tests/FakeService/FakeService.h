#pragma once

#include <httplib.h>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/** A stand-in for the orvek service on 127.0.0.1 with a port chosen by the system, run in-process
    by tests (and by the fake-service program for page tests).

    Routes are registered with `on` (any handler) or `answer` (a canned answer); `answerError` gives
    the service's error object {error, message[, min_app]}. Every request is recorded with its
    query parameters decoded, so tests compare values rather than raw query strings. The routes
    under "/test/" serve what the HTTP layer needs to be proven: sized, slow and stalled answers,
    redirects, an echo of any method with its body, and a server-sent-event stream.

    Register routes before requests arrive; requests() may be read from any thread.
*/
namespace FakeService
{
    /** One request as the fake received it. */
    struct Seen
    {
        std::string method, path, body;
        httplib::Headers headers;
        httplib::Params params;  // decoded query parameters

        std::string header (const std::string& name) const;
        std::string param (const std::string& name) const;
    };

    using Handler = std::function<void (const httplib::Request&, httplib::Response&)>;

    class Server
    {
    public:
        /** Starts listening at once; port() is valid when the constructor returns. */
        Server();

        /** Stops (wakes stalled answers and open streams first). */
        ~Server();

        int port() const noexcept { return boundPort; }

        /** "http://127.0.0.1:<port>" */
        std::string baseUrl() const;

        /** baseUrl() + path */
        std::string url (const std::string& path) const;

        /** Serves the method (GET, POST, PUT, PATCH, DELETE) at the path pattern (httplib's regular
            expression form) with the handler. */
        void on (const std::string& method, const std::string& pattern, Handler handler);

        /** A canned answer. */
        void answer (const std::string& method, const std::string& path, int status, const std::string& body,
                     const std::string& contentType = "application/json");

        /** The service's error object with the status; minApp is added when not empty. */
        void answerError (const std::string& method, const std::string& path, int status, const std::string& error,
                          const std::string& message, const std::string& minApp = {});

        /** Every request received so far, in order. */
        std::vector<Seen> requests() const;

        /** The last request to the path; an empty record when none came. */
        Seen last (const std::string& path) const;

        /** Wakes every stalled answer and open stream and refuses new ones. */
        void releaseStalls();

        /** Blocks for up to ms unless releaseStalls or the destructor is called; true when woken. */
        bool waitReleased (int ms);

        /** The service's error object as JSON text. */
        static std::string errorObject (const std::string& error, const std::string& message, const std::string& minApp = {});

    private:
        void addTestRoutes();

        httplib::Server http;
        std::thread thread;
        int boundPort = 0;

        mutable std::mutex lock;
        std::vector<Seen> seen;
        std::condition_variable released;
        bool stopping = false;
    };
}
