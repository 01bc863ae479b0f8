// The service's AI in the local stand-in: a message starts a job whose events (job, step, text, cost,
// loaded, done) are numbered from 1 and streamed as server-sent events. The builder is deterministic:
// the same fixed plug-in (AiBuilder/dsp.cpp, built for wasm32 and embedded) is packed by the
// program's package writer with fixed entry times and stored as a new revision of the draft's working
// copy, so one conversation always gives the same events and the same package bytes.
#include "LocalService/LocalService.h"
#include "Foundation/Crypto.h"
#include "Foundation/OutsideJson.h"
#include "Packages/Manifest.h"
#include "Packages/PackageReader.h"
#include "Packages/PackageWriter.h"
#include "Packages/ZipTime.h"

#include "Embedded/aiBuilderModule.h"
#include "Embedded/aiBuilderSource.h"

#include <chrono>

namespace LocalService
{
namespace
{
constexpr size_t maxMessageBytes = 65536;
constexpr int maxTextLength = 4000;
// Two minutes: the silent stream below waits in steps of 100 ms, so at most 1200 of them.
constexpr int maxSilentMs = 120000;
// In server-sent events a line that starts with a colon is a comment, so these bytes keep the
// connection busy without reaching the reader as events.
const std::string opening = ": stream\n\n", keepAlive = ": keep-alive\n\n";

// Properties keep the order in which they are listed, so the same members always give the same
// JSON text. The fixed package bytes and hashes depend on that.
juce::var makeObject (std::initializer_list<std::pair<const char*, juce::var>> members)
{
    auto* o = new juce::DynamicObject();
    for (const auto& [name, value] : members)
        o->setProperty (name, value);
    return juce::var (o);
}

// One line is required, not just tidy: a raw line break would end the "data:" field of an event.
// Breaks inside strings are escaped by the JSON writer.
std::string jsonLine (const juce::var& value) { return juce::JSON::toString (value, true).toStdString(); }

void sendObject (httplib::Response& res, int status, const juce::var& value)
{
    res.status = status;
    res.set_content (jsonLine (value), "application/json");
}

std::string shaOf (const std::string& text) { return Crypto::sha256Hex (text.data(), text.size()).toStdString(); }

// Exactly 32 lower-case hex digits; upper-case letters or a key with dashes are refused.
bool isKey (const std::string& key)
{
    return key.size() == 32 && key.find_first_not_of ("0123456789abcdef") == std::string::npos;
}

/** The draft's name from the person's first words: up to four words of letters and digits. */
std::string nameFromText (const juce::String& text)
{
    // Other characters are dropped, not turned into spaces, so "a warm, lo-fi drive please"
    // becomes the words a, warm, lofi, drive, please and the name "A Warm Lofi Drive".
    juce::StringArray words;
    words.addTokens (text.retainCharacters ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 "), " ", "");
    words.removeEmptyStrings();
    juce::StringArray kept;
    for (const auto& w : words)
        if (kept.size() < 4)
            kept.add (w.substring (0, 1).toUpperCase() + w.substring (1).toLowerCase());
    // Trimming comes after the cut to 40 characters, as the cut can leave a space at the end. Text
    // with no ASCII letters or digits leaves nothing and gets the fixed name.
    const auto name = kept.joinIntoString (" ").substring (0, 40).trim();
    return (name.isEmpty() ? juce::String ("Warm Drive") : name).toStdString();
}

// The ids and ranges must stay in step with set_param in AiBuilder/dsp.cpp, which clamps to its
// own limits. Drive and Tone have the same ranges there. Output is clamped to a gain of 0 to 4,
// and 12 dB is a gain of about 3.98, so the whole dB range fits.
juce::var builderManifest (const std::string& plugin, const std::string& name, int build)
{
    const auto param = [] (int id, const char* label, const char* unit, double lo, double hi, double def) {
        auto p = makeObject ({ { "id", id }, { "name", label }, { "min", lo }, { "max", hi }, { "default", def } });
        if (*unit != 0)
            p.getDynamicObject()->setProperty ("unit", unit);
        return p;
    };
    juce::Array<juce::var> params { param (0, "Drive", "", 1, 20, 2), param (1, "Tone", "Hz", 200, 18000, 6000),
                                    param (2, "Output", "dB", -24, 12, 0) };
    // Indexing the array returns a copy of the var, but the copy refers to the same object, so the
    // property set through it does show up in params.
    params[1].getDynamicObject()->setProperty ("skew", 0.3);
    params[2].getDynamicObject()->setProperty ("transform", "dbToGain");
    // The build number becomes the last part of the version, so build 3 is "1.0.3" and successive
    // builds of one plug-in differ in their package bytes.
    return makeObject ({ { "spec", 0 }, { "id", juce::String ("orvek.ai." + plugin) }, { "name", juce::String (name) },
                         { "author", "orvek AI" }, { "version", juce::String ("1.0." + std::to_string (build)) },
                         { "summary", "A warm drive: a soft clipper darkened by a low-pass filter." },
                         { "type", "effect" }, { "tier", 1 }, { "latency", 0 }, { "tail", 0.05 }, { "memoryKB", 256 },
                         { "tags", juce::Array<juce::var> { "drive", "warm" } }, { "params", params } });
}

/** The package and the working-copy snapshot of one build; false with the reason. */
bool buildRevision (const std::string& plugin, const std::string& name, int build, std::string& snapshot,
                    std::string& packageSha, std::string& error, std::string* packageBytes = nullptr)
{
    const auto manifest = builderManifest (plugin, name, build);
    // This text is both parsed for checking and handed to the package writer below, so the two
    // work from the same manifest.
    const auto manifestText = juce::JSON::toString (manifest, false, 15);
    const juce::MemoryBlock module (aiBuilderModule_data, aiBuilderModule_size);
    juce::String why;
    auto parsed = Manifest::parse (manifestText, (juce::int64) module.getSize(), false, {}, why, nullptr);
    if (parsed == nullptr)
        return error = why.toStdString(), false;
    // The parser was given only the module's size, so the bytes have to be attached before the
    // package is written.
    parsed->moduleBytes = module;

    // Months count from 0, so this is 1 January 2020, and the last argument selects UTC. The
    // machine's clock and time zone therefore have no effect on the archive's bytes.
    const auto fixed = juce::Time (2020, 0, 1, 0, 0, 0, 0, false);
    // The finished package is read back at once, so one that the program's own reader refuses
    // fails here and is not stored in a working copy.
    const auto package = PackageWriter::writePackage (*parsed, juce::JSON::parse (manifestText), true, why, fixed);
    if (package.isEmpty() || PackageReader::readPackage (package, why) == nullptr)
        return error = why.toStdString(), false;
    // The hash covers the package alone, not the snapshot that wraps it.
    packageSha = Crypto::sha256Hex (package.getData(), package.getSize()).toStdString();
    if (packageBytes != nullptr)
        packageBytes->assign ((const char*) package.getData(), package.getSize());

    // The size leaves out the terminating zero, so no stray byte ends up in the entries.
    const auto utf8 = [] (const juce::String& text) { return juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8()); };
    juce::ZipFile::Builder zip;
    const auto title = juce::String (name);
    // The entries' order, their compression level and their time are all part of the archive's
    // bytes; changing any of them changes the snapshot for the same input.
    ZipTime::addEntry (zip, "chat.json", utf8 (juce::JSON::toString (makeObject ({ { "log", juce::Array<juce::var>() }, { "title", title } }), true)), 6, fixed);
    ZipTime::addEntry (zip, "meta.json", utf8 (juce::JSON::toString (makeObject ({ { "title", title }, { "kind", "new" } }), true)), 6, fixed);
    ZipTime::addEntry (zip, "files/" + juce::String (plugin) + ".orvek", package, 6, fixed);
    ZipTime::addEntry (zip, "files/dsp.cpp", juce::MemoryBlock (aiBuilderSource_data, aiBuilderSource_size), 6, fixed);
    ZipTime::addEntry (zip, "files/manifest.json", utf8 (juce::JSON::toString (manifest, false, 15).replace ("\n", "\r\n")), 6, fixed);
    juce::MemoryOutputStream out;
    if (! zip.writeToStream (out, nullptr))
        return error = "could not write the snapshot", false;
    snapshot.assign ((const char*) out.getData(), out.getDataSize());
    return true;
}
}

// Gives the same bytes as the message route does for the same plug-in, name and build, without a
// job or a request.
bool buildAiRevision (const std::string& plugin, const std::string& name, int build, std::string& snapshot,
                      std::string& package, std::string& packageSha, std::string& error)
{
    return buildRevision (plugin, name, build, snapshot, packageSha, error, &package);
}

/** The AI's jobs and switches; guarded by the server's lock. */
struct Server::AiState
{
    struct Event
    {
        std::string name, data;
    };
    struct Job
    {
        AiJob info;
        std::vector<Event> events;  // the event of id n is events[n - 1]
    };

    AiSwitches switches;
    // Makes a repeated message harmless: a known key leads back to its job and nothing is built
    // again.
    std::map<std::string, std::string> byKey;          // Idempotency-Key: job id
    std::map<std::string, Job> jobs;
    // The jobs map is sorted by id, and ids come from hashes, so the order of arrival has to be
    // kept separately.
    std::vector<std::string> order;                    // job ids, oldest first
    // The presence of an entry also tells that a conversation is known; a message naming one
    // without an entry is answered with 409.
    std::map<std::string, int> builds;                 // conversation: jobs so far
    // Ties later messages to the plug-in of the first, whatever draft they name.
    std::map<std::string, std::string> conversationPlugin;
};

void Server::setAiSwitches (const AiSwitches& switches)
{
    std::lock_guard<std::mutex> guard (lock);
    // Replaces the whole set, so one-time switches and the refusal count start again from the
    // given values. The state must already have been made by addAiRoutes.
    ai->switches = switches;
}

Server::AiSwitches Server::aiSwitches() const
{
    std::lock_guard<std::mutex> guard (lock);
    return ai->switches;
}

// Takes the lock itself, and the mutex is not recursive, so a caller must not hold it. The result
// is a copy that can be read without the lock.
std::vector<Server::AiJob> Server::aiJobs() const
{
    std::lock_guard<std::mutex> guard (lock);
    std::vector<AiJob> out;
    for (const auto& id : ai->order)
        out.push_back (ai->jobs.at (id).info);
    return out;
}

void Server::addAiRoutes()
{
    // Has to come before any request or switch, as the routes and the accessors above use this
    // state without testing for it.
    ai = std::make_shared<AiState>();

    // A refusal switched on for the route; lock held.
    const auto refused = [this] (const std::string& route, httplib::Response& res) {
        auto& s = ai->switches;
        // Only a matching route uses up the count: with a count of 2 for "messages", the next two
        // messages are refused, requests for events in between are not affected, and the third
        // message passes.
        if (s.refuseCount <= 0 || s.refuseRoute != route)
            return false;
        --s.refuseCount;
        res.status = s.refuseStatus;
        res.set_content (s.refuseBody, "application/json");
        return true;
    };

    // The job's events after the given id, as a stream that honours the switches.
    const auto streamJob = [this] (httplib::Response& res, const std::string& jobId, int after) {
        // Takes the lock for short stretches, so callers must have released it. The routes capture
        // this lambda by value because it is a local that ends with addAiRoutes.
        res.set_header ("Cache-Control", "no-cache");
        struct Connection
        {
            int next = 0;          // id of the last event sent
            bool greeted = false;
            int cutAfter = 0, silentAfter = 0;
        };
        Connection c;
        c.next = after;
        {
            std::lock_guard<std::mutex> guard (lock);
            // Both switches are taken and cleared by the first stream to open, so a reader that
            // connects again gets an undisturbed stream.
            c.cutAfter = std::exchange (ai->switches.cutAfter, 0);
            c.silentAfter = std::exchange (ai->switches.silentAfter, 0);
        }
        // The provider is called again and again, sending at most one event per call. Its own copy
        // of c is mutable and carries the position from call to call.
        res.set_chunked_content_provider ("text/event-stream", [this, jobId, c] (size_t, httplib::DataSink& sink) mutable {
            // The greeting goes out before any wait, so the reader sees an open stream even when
            // the first event is slow.
            if (! c.greeted)
            {
                c.greeted = true;
                return sink.write (opening.data(), opening.size());
            }
            // Returning false breaks the connection without the proper end of a chunked reply.
            // With cutAfter 3, events 1 to 3 arrive and the next call breaks off; the reader can
            // then resume from id 3.
            if ((c.cutAfter > 0 && c.next >= c.cutAfter))
                return false;
            if (c.silentAfter > 0 && c.next >= c.silentAfter)
            {
                // Quiet until the reader gives up (bounded, as a closed peer is only seen on a write).
                for (int waited = 0; waited < maxSilentMs && ! waitReleased (100); waited += 100) {}
                return false;
            }

            // Switches are copied anew for each event, so a change takes effect in streams that
            // are already open, and no lock is held while waiting.
            AiSwitches s;
            {
                std::lock_guard<std::mutex> guard (lock);
                s = ai->switches;
            }
            // Waits for the next event with keep-alives.
            for (int waited = 0; waited < s.gapMs;)
            {
                // The lower bound of 10 ms keeps the loop advancing when keepAliveMs is 0. With a
                // gap of 250 ms and keep-alives every 100 ms the steps are 100, 100 and 50, and
                // two keep-alives go out; none follows the last step, as the event itself comes
                // next.
                const int step = std::min (s.gapMs - waited, std::max (10, s.keepAliveMs));
                if (waitReleased (step))
                    return false;
                waited += step;
                if (waited < s.gapMs && ! sink.write (keepAlive.data(), keepAlive.size()))
                    return false;
            }

            std::string name, data;
            int id = 0;
            {
                // The event is picked and copied under the lock but written after its release, so
                // a slow reader does not hold up other requests.
                std::lock_guard<std::mutex> guard (lock);
                const auto it = ai->jobs.find (jobId);
                if (it == ai->jobs.end())
                    return false;
                auto& job = it->second;
                const int total = (int) job.events.size();
                // From here id is the event to send, 0 for nothing yet, or -1 for past the end.
                // For a job of 7 events, a reader at 4 gets 5, and one at 7 gets -1.
                id = c.next + 1;
                // Holds back the last event, which is "done", and is tested first so that a
                // cancelled job does not end either.
                if (s.neverEnd && id >= total)
                    id = 0;
                else if (job.info.cancelled && ! s.neverEnd)
                {
                    name = "done";
                    data = jsonLine (makeObject ({ { "outcome", "cancelled" }, { "credits", 0 } }));
                    // A cancelled job skips what is left and takes the last event's id, so its end
                    // carries the same id as a normal one: cancelled after event 2 of 7, the next
                    // id is 7.
                    id = total;
                }
                else if (id <= total)
                {
                    name = job.events[(size_t) id - 1].name;
                    data = job.events[(size_t) id - 1].data;
                }
                else
                    id = -1;
            }
            if (id == 0)
            {
                if (waitReleased (std::max (10, s.keepAliveMs)))
                    return false;
                return sink.write (keepAlive.data(), keepAlive.size());
            }
            // Here the reply ends properly but without a "done" event, unlike the broken
            // connections above.
            if (id < 0 || (name == "done" && s.endWithoutDone))
            {
                sink.done();
                return true;
            }
            // The position moves on before the write, so the next call looks for the event after
            // this one.
            c.next = id;
            const auto text = "id: " + std::to_string (id) + "\nevent: " + name + "\ndata: " + data + "\n\n";
            if (! sink.write (text.data(), text.size()))
                return false;
            if (name == "done")
                sink.done();
            return true;
        });
    };

    serve ("POST", "/api/ai/messages", [this, refused, streamJob] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        const auto key = req.get_header_value ("Idempotency-Key");
        juce::var body;
        // The size is tested first, so an oversized body is never parsed, and JSON that is not an
        // object is refused along with unreadable text.
        if (req.body.size() > maxMessageBytes || ! OutsideJson::parse (req.body.data(), req.body.size(), body) || body.getDynamicObject() == nullptr)
            return sendObject (res, 400, makeObject ({ { "code", "bad_message" }, { "error", "The message is not readable." } }));
        const auto text = body.getProperty ("text", {}).toString();
        if (! isKey (key))
            return sendObject (res, 400, makeObject ({ { "code", "no_key" }, { "error", "The message has no Idempotency-Key." } }));
        // The length counts characters, not bytes: 4000 characters take at most 16000 bytes of
        // UTF-8, well within the body limit.
        if (text.trim().isEmpty() || text.length() > maxTextLength)
            return sendObject (res, 400, makeObject ({ { "code", "bad_message" }, { "error", "Say what to build, in at most 4000 characters." } }));
        const auto conversation = body.getProperty ("conversation", {}).toString().toStdString();
        const auto draft = body.getProperty ("draft", {}).toString().toStdString();

        std::string jobId, plugin, title;
        int build = 0;
        {
            std::lock_guard<std::mutex> guard (lock);
            // Comes before the key lookup, so a repeat of an accepted message can be refused too.
            if (refused ("messages", res))
                return;
            // A known key wins over all checks of the conversation. The one-time switch is used up
            // only by a message that names a known conversation, since an unknown one is refused
            // before the switch is read.
            if (const auto it = ai->byKey.find (key); it != ai->byKey.end())
                jobId = it->second;
            else if (! conversation.empty() && (ai->builds.count (conversation) == 0 || std::exchange (ai->switches.noConversationOnce, false)))
                return sendObject (res, 409, makeObject ({ { "code", "no_conversation" }, { "error", "That conversation is gone." } }));
        }

        if (jobId.empty())
        {
            // A new job: every name follows from the conversation, so a replay gives the same ones.
            const auto conv = conversation.empty() ? "c_" + shaOf ("conversation:" + text.toStdString()).substr (0, 16) : conversation;
            {
                std::lock_guard<std::mutex> guard (lock);
                // The number is only read here and stored once the revision exists, so a failed
                // build does not use one up.
                build = ai->builds[conv] + 1;
                plugin = ai->conversationPlugin[conv];
            }
            if (plugin.empty())
                plugin = ! draft.empty() ? draft : "ai-" + shaOf ("plugin:" + conv).substr (0, 12);
            const auto numbers = workingCopiesOf (plugin);
            int number = numbers.empty() ? 0 : numbers.front();
            // An existing copy keeps its title, so later messages do not rename the plug-in; 0
            // stands for no copy yet.
            title = number > 0 && ! workingCopy (number).title.empty() ? workingCopy (number).title : nameFromText (text);
            if (number == 0)
                number = addWorkingCopy (plugin, title);

            std::string snapshot, sha, error, package;
            if (! buildRevision (plugin, title, build, snapshot, sha, error, &package))
                return sendObject (res, 500, makeObject ({ { "code", "failed_ours" }, { "error", juce::String (error) } }));
            // The revision is stored and reported before the job is recorded, so no reader can
            // receive "loaded" while the draft still lacks it.
            reviseWorkingCopy (number, snapshot, "orvek AI", false);
            reportBuilt (number, package);

            std::lock_guard<std::mutex> guard (lock);
            // The build ran without the lock, so the key is looked up a second time. The request
            // that comes second follows the recorded job instead of adding another.
            if (const auto it = ai->byKey.find (key); it != ai->byKey.end())
                jobId = it->second;  // the same key arrived twice at once
            else
            {
                ai->builds[conv] = build;
                ai->conversationPlugin[conv] = plugin;
                // Two characters and 16 hex digits, 18 in all, match the id pattern of the job
                // routes below.
                jobId = "j_" + shaOf ("job:" + conv + ":" + std::to_string (build)).substr (0, 16);
                Server::AiState::Job job;
                // The values are positional and must follow the order of AiJob's members.
                job.info = { jobId, conv, plugin, key, number, build, false, sha };
                // The amount left follows from the build number alone, so a replay gives the same
                // figure: build 1 shows 98 here and again in "done".
                const auto keep = makeObject ({ { "cost", 1 }, { "left", 99 - build }, { "short", false } });
                // Events get their ids from their position, and "done" must stay last: the stream
                // uses the last id to hold back the end or to report a cancelled job.
                job.events = {
                    { "job", jsonLine (makeObject ({ { "job", juce::String (jobId) }, { "conversation", juce::String (conv) },
                                                    { "plugin", juce::String (plugin) }, { "keep", keep } })) },
                    { "step", jsonLine (makeObject ({ { "what", "Writing the sound engine" }, { "stage", "engine" } })) },
                    { "text", jsonLine (makeObject ({ { "text", "I made " + juce::String (title) + ", a warm drive: " } })) },
                    { "text", jsonLine (makeObject ({ { "text", "the input goes through a soft clipper and a low-pass filter." } })) },
                    { "cost", jsonLine (makeObject ({ { "credits", 1 } })) },
                    { "loaded", jsonLine (makeObject ({ { "draft", juce::String (plugin) } })) },
                    { "done", jsonLine (makeObject ({ { "outcome", "done" }, { "credits", 1 }, { "available", 99 - build } })) },
                };
                // The job, its place in the order and its key are recorded under one lock, so a
                // listing never meets an id without its job.
                ai->jobs[jobId] = std::move (job);
                ai->order.push_back (jobId);
                ai->byKey[key] = jobId;
            }
        }
        // New and repeated messages both stream from the first event, so a repeat gets the whole
        // story again.
        streamJob (res, jobId, 0);
    });

    serve ("GET", "/api/ai/jobs/([A-Za-z0-9_]{1,40})/events", [this, refused, streamJob] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        const auto jobId = req.matches[1].str();
        const auto last = req.get_header_value ("Last-Event-ID");
        // Nine digits at most keep the number within an int, so the conversion cannot throw. A
        // missing or malformed header gives 0, which replays the job from event 1.
        const int after = ! last.empty() && last.size() <= 9 && last.find_first_not_of ("0123456789") == std::string::npos ? std::stoi (last) : 0;
        {
            std::lock_guard<std::mutex> guard (lock);
            if (refused ("events", res))
                return;
            if (ai->jobs.count (jobId) == 0)
                return sendObject (res, 404, makeObject ({ { "code", "gone" }, { "error", "There is no such job." } }));
        }
        streamJob (res, jobId, after);
    });

    serve ("POST", "/api/ai/jobs/([A-Za-z0-9_]{1,40})/cancel", [this] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        std::lock_guard<std::mutex> guard (lock);
        const auto it = ai->jobs.find (req.matches[1].str());
        if (it == ai->jobs.end())
            return sendObject (res, 404, makeObject ({ { "code", "gone" }, { "error", "There is no such job." } }));
        // Only sets a mark, so cancelling twice does no harm. An open stream notices it when it
        // picks its next event, and later replays end as cancelled too.
        it->second.info.cancelled = true;
        sendObject (res, 200, makeObject ({ { "ok", true } }));
    });

    serve ("GET", "/api/plugins/([A-Za-z0-9_-]{1,40})/working-copies", [this] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        juce::Array<juce::var> list;
        for (const auto number : workingCopiesOf (req.matches[1].str()))
        {
            const auto copy = workingCopy (number);
            list.add (makeObject ({ { "number", number }, { "id", juce::String (copy.id) }, { "rev", copy.rev } }));
        }
        sendObject (res, 200, makeObject ({ { "workingCopies", list } }));
    });
}
}
