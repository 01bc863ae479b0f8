/*
 * Runs an HTTP exchange on the calling thread through libcurl's multi interface, whose poll can be
 * woken from another thread. perform configures a handle, then alternates between driving the
 * transfer and waiting; libcurl meanwhile calls the header, body and progress functions, which
 * reach the transfer through a context on perform's stack. cancel sets an atomic flag and wakes
 * the wait, with wakeLock keeping the multi handle alive meanwhile. perform leaves that flag as it
 * finds it, so a cancel made before it starts also stops it.
 */
#include "Platform/HttpTransfer.h"

#include <curl/curl.h>
#include <mutex>

namespace
{
struct EasyDeleter { void operator() (CURL* c) const { curl_easy_cleanup (c); } };
struct MultiDeleter { void operator() (CURLM* m) const { curl_multi_cleanup (m); } };
struct ListDeleter { void operator() (curl_slist* l) const { curl_slist_free_all (l); } };

void initialiseCurlOnce()
{
    static std::once_flag once;
    // Threads constructing their first transfer together wait here until the global set-up is
    // complete.
    std::call_once (once, [] { curl_global_init (CURL_GLOBAL_DEFAULT); });
}

// Borrowed pointers, valid only while perform is running.
struct CallbackContext
{
    CURL* easy = nullptr;
    const Platform::HttpTransfer::DataCallback* onData = nullptr;
    juce::StringPairArray* headers = nullptr;
    std::atomic<bool>* cancelled = nullptr;
    bool* stoppedByUs = nullptr;
};

size_t onHeaderLine (char* data, size_t size, size_t count, void* user)
{
    auto& ctx = *static_cast<CallbackContext*> (user);
    const auto bytes = size * count;
    const auto line = juce::String::fromUTF8 (data, (int) bytes).trimEnd();

    if (line.startsWith ("HTTP/"))
        ctx.headers->clear();  // a new answer begins (redirect or 100 Continue before it)
    else if (const int colon = line.indexOfChar (':'); colon > 0)
    {
        const auto name = line.substring (0, colon).trim();
        const auto value = line.substring (colon + 1).trim();
        // Repeated names are joined in order: Vary: a followed by Vary: b is stored as a,b.
        const auto existing = ctx.headers->getValue (name, {});
        ctx.headers->set (name, existing.isEmpty() ? value : existing + "," + value);
    }
    return bytes;
}

size_t onBody (char* data, size_t size, size_t count, void* user)
{
    auto& ctx = *static_cast<CallbackContext*> (user);
    const auto bytes = size * count;

    // Taking fewer bytes than offered makes libcurl end the transfer with CURLE_WRITE_ERROR.
    if (ctx.cancelled->load())
        return 0;

    // The status line precedes the body, so the callback can tell an error page from the wanted
    // data at the first chunk.
    long status = 0;
    curl_easy_getinfo (ctx.easy, CURLINFO_RESPONSE_CODE, &status);

    // The flag lets perform tell a stop requested by the callback from a real write error.
    if (! (*ctx.onData) (data, bytes, (int) status))
    {
        *ctx.stoppedByUs = true;
        return 0;
    }
    return bytes;
}

int onProgress (void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<CallbackContext*> (user)->cancelled->load() ? 1 : 0;
}

void setMethod (CURL* easy, const Platform::HttpTransfer::Options& o)
{
    const auto method = o.method.toUpperCase();
    // The body decides the basic form and the method then renames it: PUT with a body is a renamed
    // POST, DELETE without one a renamed GET.
    const bool hasBody = o.bodySize > 0;

    if (hasBody)
    {
        curl_easy_setopt (easy, CURLOPT_POST, 1L);
        curl_easy_setopt (easy, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t) o.bodySize);
        // libcurl does not copy these bytes, so o.body must stay valid until perform returns.
        curl_easy_setopt (easy, CURLOPT_POSTFIELDS, o.body);
    }

    if (method == "HEAD")
        curl_easy_setopt (easy, CURLOPT_NOBODY, 1L);
    else if (method.isNotEmpty() && method != (hasBody ? "POST" : "GET"))
        curl_easy_setopt (easy, CURLOPT_CUSTOMREQUEST, o.method.toRawUTF8());
}
}

namespace Platform
{
struct HttpTransfer::Handles
{
    std::unique_ptr<CURLM, MultiDeleter> multi;
    std::mutex wakeLock;  // guards multi against cancel while perform tears it down
};

HttpTransfer::HttpTransfer() : handles (std::make_unique<Handles>())
{
    initialiseCurlOnce();
}

HttpTransfer::~HttpTransfer() = default;

void HttpTransfer::cancel()
{
    // The flag is set before the wake-up; the other way round, the loop could wake, find it unset
    // and wait again.
    cancelled = true;
    std::lock_guard<std::mutex> guard (handles->wakeLock);
    if (handles->multi != nullptr)
        curl_multi_wakeup (handles->multi.get());
}

HttpTransfer::Outcome HttpTransfer::perform (const Options& o, const DataCallback& onData)
{
    Outcome outcome;
    headers.clear();
    stoppedByUs = false;

    std::unique_ptr<CURL, EasyDeleter> easy (curl_easy_init());
    {
        std::lock_guard<std::mutex> guard (handles->wakeLock);
        handles->multi.reset (curl_multi_init());
    }
    if (easy == nullptr || handles->multi == nullptr)
    {
        outcome.failed = true;
        return outcome;
    }

    CallbackContext ctx { easy.get(), &onData, &headers, &cancelled, &stoppedByUs };
    std::unique_ptr<curl_slist, ListDeleter> list;
    auto lines = o.headerLines;
    // A POST, PUT or PATCH without a body still says so; servers wait for or refuse a body of unknown length.
    if (o.bodySize == 0 && (o.method.equalsIgnoreCase ("POST") || o.method.equalsIgnoreCase ("PUT") || o.method.equalsIgnoreCase ("PATCH")))
        lines.add ("Content-Length: 0");
    for (const auto& line : lines)
        if (auto* grown = curl_slist_append (list.get(), line.toRawUTF8()))
        {
            // The append normally returns the same list head, so ownership is released first; a
            // plain reset would free the list just extended.
            list.release();
            list.reset (grown);
        }

    auto* e = easy.get();
    const auto url = o.url.toStdString();
    curl_easy_setopt (e, CURLOPT_URL, url.c_str());
    // Both the first address and later redirects are held to http and https, so a redirect cannot
    // lead to another scheme such as file.
    curl_easy_setopt (e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt (e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for timeouts, which would disturb a process with several
    // threads.
    curl_easy_setopt (e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt (e, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt (e, CURLOPT_CONNECTTIMEOUT_MS, (long) std::max (1, o.connectTimeoutMs));
    if (o.stallTimeoutMs > 0)
    {
        curl_easy_setopt (e, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // libcurl takes whole seconds here, so the value is rounded up: 1500 ms becomes 2 s and
        // 2000 ms stays 2 s.
        curl_easy_setopt (e, CURLOPT_LOW_SPEED_TIME, (long) std::max (1, (o.stallTimeoutMs + 999) / 1000));
    }
    curl_easy_setopt (e, CURLOPT_FOLLOWLOCATION, o.redirects > 0 ? 1L : 0L);
    curl_easy_setopt (e, CURLOPT_MAXREDIRS, (long) std::max (0, o.redirects));
    curl_easy_setopt (e, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt (e, CURLOPT_HEADERDATA, &ctx);
    curl_easy_setopt (e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt (e, CURLOPT_WRITEDATA, &ctx);
    // Progress calls are off by default; without this onProgress would not run.
    curl_easy_setopt (e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt (e, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt (e, CURLOPT_XFERINFODATA, &ctx);
    setMethod (e, o);

    auto* multi = handles->multi.get();
    curl_multi_add_handle (multi, e);

    CURLcode code = CURLE_OK;
    for (;;)
    {
        if (cancelled.load())
            break;

        int running = 0;
        if (curl_multi_perform (multi, &running) != CURLM_OK)
        {
            code = CURLE_FAILED_INIT;
            break;
        }

        // With a single handle, 0 running means it has finished, and its result is available only
        // from the message queue.
        if (running == 0)
        {
            int left = 0;
            while (auto* message = curl_multi_info_read (multi, &left))
                if (message->msg == CURLMSG_DONE)
                    code = message->data.result;
            break;
        }

        // Returns on socket activity, a wake-up from cancel or after at most one second.
        curl_multi_poll (multi, nullptr, 0, 1000, nullptr);
    }

    long status = 0;
    curl_easy_getinfo (e, CURLINFO_RESPONSE_CODE, &status);
    // The easy handle must leave the multi handle before either is cleaned up.
    curl_multi_remove_handle (multi, e);
    {
        std::lock_guard<std::mutex> guard (handles->wakeLock);
        handles->multi.reset();
    }

    outcome.status = (int) status;
    outcome.cancelled = cancelled.load();
    // Neither a cancel nor a stop by the callback counts as a failure. An answer such as 404 does
    // not either; it is reported through status.
    outcome.failed = ! outcome.cancelled && code != CURLE_OK && ! (code == CURLE_WRITE_ERROR && stoppedByUs);
    return outcome;
}
}
