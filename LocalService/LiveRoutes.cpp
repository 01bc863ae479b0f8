// The live line and the account's small services at the local stand-in: the event stream of
// account changes with its switches, token withdrawal, usage events, the AI activity feed and
// plug-in pictures.
#include "LocalService/LocalService.h"
#include "Foundation/OutsideJson.h"

#include <chrono>

namespace LocalService
{
// Held by shared_ptr, so a stream's callbacks keep it alive. It has its own lock, which
// nextVersion reaches through nudge while holding the service's lock; taking the two the other way
// round could deadlock.
struct Server::LiveState
{
    // Text for one connection waits in out until its provider fetches it. end finishes the
    // response properly after that text, while cut breaks it off.
    struct Stream
    {
        std::string out;
        bool end = false, cut = false;
        std::chrono::steady_clock::time_point lastWrite = std::chrono::steady_clock::now();
    };

    mutable std::mutex lock;
    std::condition_variable changed;
    std::vector<std::shared_ptr<Stream>> streams;
    // A value of 0 or less turns keep-alives off.
    int keepAliveMs = 20000;
    int refusal = 0;
    bool stalled = false;
    int opened = 0;
    std::vector<std::string> withdrawn;
    std::vector<juce::var> batches;
    juce::Array<juce::var> activity;
    juce::var holds = juce::var (juce::Array<juce::var>());
    int every = 15;
    bool feedOff = false;
    // When not empty, this is sent as the whole answer in place of the built feed.
    std::string feedBody;
    juce::int64 nextActivityId = 1;
    std::map<std::string, std::tuple<int, std::string, std::string>> shots;  // sha: status, bytes, type

    // Call with the lock held. Text is appended, so events that arrive between two writes go out
    // together and in order.
    void toEvery (const std::string& text)
    {
        for (auto& s : streams)
            s->out += text;
        changed.notify_all();
    }
};

namespace
{
std::string bearerOf (const httplib::Request& req)
{
    const auto header = req.get_header_value ("Authorization");
    return header.rfind ("Bearer ", 0) == 0 ? header.substr (7) : std::string();
}
}

void Server::nudge()
{
    // A nudge before addLiveRoutes has made the state does nothing.
    if (live == nullptr)
        return;
    const std::lock_guard<std::mutex> guard (live->lock);
    live->toEvery ("event: nudge\ndata: {}\n\n");
}

// Like the other methods here that use the state without a check, this needs addLiveRoutes to have
// run.
void Server::setLiveKeepAlive (int ms)
{
    const std::lock_guard<std::mutex> guard (live->lock);
    live->keepAliveMs = ms;
}

void Server::sendLive (const std::string& text)
{
    const std::lock_guard<std::mutex> guard (live->lock);
    live->toEvery (text);
}

// The text and the flag are set under one lock, so a provider picks up both at once and writes the
// goodbye before it finishes.
void Server::liveBye()
{
    const std::lock_guard<std::mutex> guard (live->lock);
    live->toEvery ("event: bye\ndata: {}\n\n");
    for (auto& s : live->streams)
        s->end = true;
}

// Queues an event without its closing brace and blank line, then cuts, so the client sees the
// connection break in the middle of an event.
void Server::dropLive()
{
    const std::lock_guard<std::mutex> guard (live->lock);
    live->toEvery ("event: nudge\ndata: {");
    for (auto& s : live->streams)
        s->cut = true;
}

// Holds back requests that have not opened a stream yet; streams already open carry on.
void Server::stallLive (bool on)
{
    const std::lock_guard<std::mutex> guard (live->lock);
    live->stalled = on;
    live->changed.notify_all();
}

// Applies to new requests, and 0 accepts them again. Open streams are not closed.
void Server::refuseLive (int status)
{
    const std::lock_guard<std::mutex> guard (live->lock);
    live->refusal = status;
}

int Server::openLiveStreams() const
{
    const std::lock_guard<std::mutex> guard (live->lock);
    return (int) live->streams.size();
}

// Counts streams ever opened, so a reconnect shows here even when openLiveStreams is back at the
// same number.
int Server::liveStreamsOpened() const
{
    const std::lock_guard<std::mutex> guard (live->lock);
    return live->opened;
}

std::vector<std::string> Server::withdrawnTokens() const
{
    const std::lock_guard<std::mutex> guard (live->lock);
    return live->withdrawn;
}

std::vector<juce::var> Server::usageBatches() const
{
    const std::lock_guard<std::mutex> guard (live->lock);
    return live->batches;
}

void Server::addActivity (const juce::var& event)
{
    const std::lock_guard<std::mutex> guard (live->lock);
    // The trip through JSON makes a separate copy, so adding an id does not alter the caller's
    // event.
    auto copy = juce::JSON::parse (juce::JSON::toString (event));
    if (auto* o = copy.getDynamicObject(); o != nullptr && ! o->hasProperty ("id"))
        o->setProperty ("id", live->nextActivityId);
    const auto id = copy.getProperty ("id", {});
    // Keeps the next id above those seen. Starting from 1, an event with id 7 moves it to 8; the
    // next event without an id gets 8 and leaves it at 9.
    if (id.isInt() || id.isInt64() || id.isDouble())
        live->nextActivityId = juce::jmax (live->nextActivityId, (juce::int64) id + 1);
    live->activity.add (copy);
}

void Server::setActivityHolds (const juce::var& holds)
{
    const std::lock_guard<std::mutex> guard (live->lock);
    live->holds = holds;
}

void Server::setActivityEvery (int seconds)
{
    const std::lock_guard<std::mutex> guard (live->lock);
    live->every = seconds;
}

void Server::activityOff (bool off)
{
    const std::lock_guard<std::mutex> guard (live->lock);
    live->feedOff = off;
}

void Server::answerActivity (const std::string& body)
{
    const std::lock_guard<std::mutex> guard (live->lock);
    live->feedBody = body;
}

// The route accepts 64 lower-case hex digits, so a picture stored under another form of sha is
// never found.
void Server::answerShot (const std::string& sha, int status, const std::string& bytes, const std::string& contentType)
{
    const std::lock_guard<std::mutex> guard (live->lock);
    live->shots[sha] = { status, bytes, contentType };
}

void Server::addLiveRoutes()
{
    live = std::make_shared<LiveState>();

    serve ("GET", "/api/live", [this] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        auto state = live;
        // A stall answers nothing at all until it is lifted or the service stops. (The service's
        // lock is never taken under this one.)
        const auto isStalled = [&state] { const std::lock_guard<std::mutex> guard (state->lock); return state->stalled; };
        // The lock is taken for each look and not during the 20 ms wait, so stallLive can get in
        // to lift the stall.
        while (isStalled())
            if (waitReleased (20))
                return;
        {
            const std::lock_guard<std::mutex> guard (state->lock);
            // Looked at after the stall, so a request that was held back meets the refusal in
            // force when it is let go.
            if (const int status = state->refusal; status != 0)
            {
                res.status = status;
                res.set_content (errorObject (status == 426 ? "update_needed" : "refused", "The live line is refused."), "application/json");
                return;
            }
        }
        auto stream = std::make_shared<LiveState::Stream>();
        {
            // Registered before the response starts, so an event sent in between waits in out and
            // is not lost.
            const std::lock_guard<std::mutex> guard (state->lock);
            state->streams.push_back (stream);
            ++state->opened;
        }
        res.set_header ("Cache-Control", "no-cache");
        res.set_header ("X-Orvek-Proto", "3");
        // httplib calls the provider again and again while it returns true; each call waits
        // briefly and writes at most one batch.
        res.set_chunked_content_provider ("text/event-stream",
            [this, state, stream] (size_t, httplib::DataSink& sink) {
                std::unique_lock<std::mutex> guard (state->lock);
                // The wait ends after 20 ms even without news, so that the keep-alive is
                // considered and a stopping service is noticed below.
                state->changed.wait_for (guard, std::chrono::milliseconds (20), [&] { return ! stream->out.empty() || stream->end || stream->cut; });
                const auto now = std::chrono::steady_clock::now();
                // A line starting with a colon is a comment in an event stream, so it shows the
                // connection is alive without raising an event. Any write restarts the interval,
                // and a busy stream gets none.
                if (stream->out.empty() && state->keepAliveMs > 0 && now - stream->lastWrite >= std::chrono::milliseconds (state->keepAliveMs))
                    stream->out = ": keep-alive\n";
                // Text and flags are taken together under the lock, which is then released so that
                // a slow client holds up neither the senders nor the other streams.
                const auto text = std::exchange (stream->out, {});
                const bool end = stream->end, cut = stream->cut;
                guard.unlock();
                if (! text.empty())
                {
                    stream->lastWrite = now;
                    if (! sink.write (text.data(), text.size()))
                        return false;
                }
                // Tested after the write, so the half event of dropLive still goes out. Returning
                // false breaks the connection, whereas done below completes the response.
                if (cut || waitReleased (0))
                    return false;
                if (end)
                    sink.done();
                return true;
            },
            [state, stream] (bool) {
                // Runs when httplib finishes with the response, however it ended, and is what
                // makes openLiveStreams go down.
                const std::lock_guard<std::mutex> guard (state->lock);
                state->streams.erase (std::remove (state->streams.begin(), state->streams.end(), stream), state->streams.end());
            });
    });

    // Withdraws the token the request carries.
    serve ("DELETE", "/api/tokens/current", [this] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        const auto token = bearerOf (req);
        {
            // The two locks are taken one after the other, each in its own block, and the token
            // list is saved before the withdrawal is recorded.
            std::lock_guard<std::mutex> guard (lock);
            tokens.erase (std::remove (tokens.begin(), tokens.end(), token), tokens.end());
            saveData();
        }
        {
            const std::lock_guard<std::mutex> guard (live->lock);
            live->withdrawn.push_back (token);
        }
        res.status = 204;
    });

    serve ("POST", "/api/events", [this] (const httplib::Request& req, httplib::Response& res) {
        const auto batch = OutsideJson::parse (juce::String::fromUTF8 (req.body.c_str(), (int) req.body.size()));
        // An empty events array is accepted. The batch is kept whole, with any fields beside
        // events, for usageBatches to return.
        if (! batch.isObject() || ! batch.getProperty ("events", {}).isArray())
        {
            res.status = 400;
            res.set_content (errorObject ("bad_request", "Send {events: [...]}."), "application/json");
            return;
        }
        const std::lock_guard<std::mutex> guard (live->lock);
        live->batches.push_back (batch);
        res.status = 204;
    });

    // The feed: the events after the cursor, the cursor, the holds and the poll interval.
    serve ("GET", "/api/ai/activity", [this] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        const std::lock_guard<std::mutex> guard (live->lock);
        // Being off wins over a fixed body, and a fixed body wins over the built feed.
        if (live->feedOff)
        {
            res.status = 404;
            res.set_content (errorObject ("not_found", "There is no activity feed."), "application/json");
            return;
        }
        if (! live->feedBody.empty())
        {
            res.set_content (live->feedBody, "application/json");
            return;
        }
        // "?draft=": every kept event of that draft, whatever the cursor.
        const auto draft = juce::String (req.get_param_value ("draft"));
        // Without a cursor the limit is -1, which lets ids from 0 up through. With ids 5, 6 and 7,
        // after=5 gives 6 and 7. Text that is not a number reads as 0.
        const auto after = req.has_param ("after") && draft.isEmpty() ? std::atoll (req.get_param_value ("after").c_str()) : -1;
        juce::Array<juce::var> events;
        for (const auto& e : live->activity)
            if ((juce::int64) e.getProperty ("id", 0) > after && (draft.isEmpty() || e.getProperty ("draft", {}).toString() == draft))
                events.add (e);
        // The cursor is one less than the next id, so sending it back as after yields just later
        // events. It is 0 before the first event, and a draft filter does not change it.
        res.set_content (juce::JSON::toString (OutsideJson::objectOf ({ { "every", live->every },
                                                                        { "cursor", live->nextActivityId - 1 },
                                                                        { "holds", live->holds },
                                                                        { "events", events } }), true).toStdString(),
                         "application/json");
    });

    serve ("GET", "/api/shot/([0-9a-f]{64})", [this] (const httplib::Request& req, httplib::Response& res) {
        const std::lock_guard<std::mutex> guard (live->lock);
        const auto found = live->shots.find (req.matches[1].str());
        if (found == live->shots.end())
        {
            res.status = 404;
            res.set_content (errorObject ("not_found", "There is no picture of this release."), "application/json");
            return;
        }
        // The stored status is sent as it is, so a test can have a known picture answer with an
        // error.
        const auto& [status, bytes, type] = found->second;
        res.status = status;
        res.set_content (bytes, type.c_str());
    });

    // A notification for the account, as another computer's action would make one (tests, the road).
    serve ("POST", "/test/notify", [this] (const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard<std::mutex> guard (lock);
            // Works on a copy of the array and puts it back whole; a value that is not an array
            // starts a new list.
            auto list = notifications.isArray() ? *notifications.getArray() : juce::Array<juce::var>();
            juce::int64 id = 1;
            // One more than the largest id in the list: 2 and 7 give 8, and an empty list gives 1.
            for (const auto& n : list)
                id = juce::jmax (id, (juce::int64) n.getProperty ("id", 0) + 1);
            const auto subject = req.has_param ("subject") ? juce::String (req.get_param_value ("subject")) : juce::String ("news");
            list.add (OutsideJson::objectOf ({ { "id", id }, { "kind", "news" }, { "subject", subject }, { "read", false } }));
            notifications = list;
        }
        // Sent after the list is stored, so a client that asks at once finds the new notification.
        nudge();
        res.status = 204;
    });
}
}
