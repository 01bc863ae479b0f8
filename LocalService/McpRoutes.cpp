// The tool endpoint the coding agents use, POST /mcp: JSON-RPC 2.0 over HTTP with initialize,
// tools/list and tools/call (notifications are taken without an answer). Every request carries the
// run's connector token as its bearer; a session named by Mcp-Session-Id belongs to the token that
// opened it. The tools work on the account's working copies: the agent's files are kept per working
// copy until build compiles dsp.cpp, packs it with manifest.json and stores the next revision.
#include "LocalService/CopyState.h"
#include "LocalService/DspCompile.h"
#include "Foundation/Crypto.h"
#include "Foundation/OutsideJson.h"
#include "Packages/Manifest.h"
#include "Packages/PackageReader.h"
#include "Packages/PackageWriter.h"
#include "Packages/ZipTime.h"

#include "Embedded/aiBuilderSource.h"

namespace LocalService
{
namespace
{
// Limits on what one agent can send. The shifts work out at 4,194,304 bytes for a request body and
// 262,144 bytes for a file. The body limit is checked before parsing. The file limit applies to
// the finished text of a write or edit and to what is read back out of a snapshot.
constexpr size_t maxBodyBytes = 4 << 20;
constexpr size_t maxFileBytes = 256 << 10;
constexpr size_t maxFiles = 32;
constexpr int maxPathLength = 100;
// Neither a backslash nor a colon is in this set, so drive names and Windows separators fail
// before validPath looks at the segments.
const juce::String pathCharacters ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._/-");
// The underscore has to stay in the set, because the plugin ids made by the new tool begin with
// "p_" and come back here as draft ids.
const juce::String idCharacters ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-");

using Files = std::map<std::string, std::string>;

juce::var arrayOf (juce::Array<juce::var> items) { return juce::var (items); }

/** A tool's answer: its JSON as the one text content. */
juce::var toolAnswer (const juce::var& value, bool isError)
{
    // The value travels as JSON text inside the JSON answer, so a client parses it a second time.
    // It is written on one line.
    return OutsideJson::objectOf ({ { "content", arrayOf ({ OutsideJson::objectOf ({ { "type", "text" }, { "text", juce::JSON::toString (value, true, 15) } }) }) },
                                    { "isError", isError } });
}

// A tool error is still an ordinary JSON-RPC result, marked by isError. The rpcError answers are
// for requests that never reached a tool.
juce::var toolError (const juce::String& message) { return toolAnswer (OutsideJson::objectOf ({ { "error", message } }), true); }

// Checked before the copies are searched, so empty, very short or oversized ids count as unknown.
bool validId (const juce::String& id)
{
    return id.length() >= 4 && id.length() <= 40 && id.containsOnly (idCharacters);
}

/** A file name inside the working copy: plain segments, no way out of it. */
bool validPath (const juce::String& path)
{
    // The .orvek ending is kept for the built package, which snapshotOf stores under files/ next
    // to the agent's files. Allowing it here could put two entries of the same name in the
    // snapshot.
    if (path.isEmpty() || path.length() > maxPathLength || ! path.containsOnly (pathCharacters) || path.endsWithIgnoreCase (".orvek"))
        return false;
    juce::StringArray parts;
    parts.addTokens (path, "/", "");
    // Four segments at most, the file name included: "a/b/c/d.h" passes and "a/b/c/d/e.h" does
    // not.
    if (parts.size() > 4)
        return false;
    // An empty segment comes from a leading, trailing or doubled slash, so "/dsp.cpp" and "a//b"
    // are refused along with "." and "..".
    for (const auto& part : parts)
        if (part.isEmpty() || part == "." || part == "..")
            return false;
    return true;
}

// Builds the input schema of a tool. Each argument is declared as a string, which matches textOf,
// the reader on the other side. Optional names appear under properties but not under required.
juce::var schema (std::initializer_list<const char*> required, std::initializer_list<const char*> optional = {})
{
    // The juce::var made from this pointer in the return statement takes shared ownership of it,
    // so it is not deleted here.
    auto* properties = new juce::DynamicObject();
    juce::Array<juce::var> names;
    for (const auto* n : required)
        properties->setProperty (n, OutsideJson::objectOf ({ { "type", "string" } })), names.add (juce::String (n));
    for (const auto* n : optional)
        properties->setProperty (n, OutsideJson::objectOf ({ { "type", "string" } }));
    return OutsideJson::objectOf ({ { "type", "object" }, { "properties", juce::var (properties) }, { "required", juce::var (names) } });
}

// The names here have to match the ones callTool compares with, and the argument names the ones it
// reads through textOf. A tool listed here but not handled there would be answered with "no such
// tool".
juce::var toolList()
{
    const auto tool = [] (const char* name, const char* description, juce::var input) {
        return OutsideJson::objectOf ({ { "name", name }, { "description", description }, { "inputSchema", input } });
    };
    return arrayOf ({
        tool ("new", "Start a new plugin; answers its working copy (work) and its files.", schema ({}, { "name", "note" })),
        tool ("open_draft", "Open the person's plugin by its draft id; answers its working copy (work), story and files.", schema ({ "draft" })),
        tool ("read_file", "Read a file of the working copy.", schema ({ "work", "path" })),
        tool ("write_file", "Write a whole file of the working copy.", schema ({ "work", "path", "text" }, { "note" })),
        tool ("edit_file", "Replace the one place in a file that holds old with new.", schema ({ "work", "path", "old", "new" }, { "note" })),
        tool ("build", "Compile dsp.cpp with manifest.json into the plugin and save it as the next version.", schema ({ "work" }, { "note" })),
        tool ("finished", "Say the work is done.", schema ({}, { "work", "summary" })),
    });
}

// A missing argument and one of another type both read as empty text. A number sent as path, for
// instance, then fails in validPath instead of being converted.
juce::String textOf (const juce::var& args, const char* name) { return args.getProperty (name, {}).isString() ? args[name].toString() : juce::String(); }

// Reads the agent's files back out of a stored snapshot, the counterpart of the files/ entries
// written by snapshotOf. An empty snapshot gives an empty map, and entries that break the rules
// for files are passed over without an error.
Files filesOfSnapshot (const std::string& zip)
{
    Files files;
    if (zip.empty())
        return files;
    // The stream reads the caller's bytes in place without copying them, so zip has to stay alive
    // and unchanged while file is in use.
    juce::MemoryInputStream in (zip.data(), zip.size(), false);
    juce::ZipFile file (in);
    for (int i = 0; i < file.getNumEntries(); ++i)
    {
        const auto* entry = file.getEntry (i);
        const auto name = entry->filename;
        // The size stated in the zip's directory is tested before anything is unpacked. The built
        // .orvek package sits under files/ too but is no source file, so it is left out; the next
        // build writes a new one. The 6 is the length of "files/": "files/dsp.cpp" becomes the key
        // "dsp.cpp".
        if (! name.startsWith ("files/") || name.endsWithIgnoreCase (".orvek") || entry->uncompressedSize > (juce::int64) maxFileBytes
            || ! validPath (name.substring (6)) || files.size() >= maxFiles)
            continue;
        if (std::unique_ptr<juce::InputStream> stream (file.createStreamForEntry (i)); stream != nullptr)
            files[name.substring (6).toStdString()] = stream->readEntireStreamAsString().toStdString();
    }
    return files;
}

// The manifest a new working copy starts with, to go with the embedded dsp.cpp. The plugin id
// becomes part of the manifest id, which keeps the manifests of different plugins apart.
std::string starterManifest (const std::string& plugin, const juce::String& name)
{
    const auto param = [] (int id, const char* label, double lo, double hi, double def) {
        return OutsideJson::objectOf ({ { "id", id }, { "name", label }, { "min", lo }, { "max", hi }, { "default", def } });
    };
    // The parameter ids run from 0 to 2, and each default lies inside its own range, as with Tone
    // at 6000 between 200 and 18000.
    const auto manifest = OutsideJson::objectOf ({ { "spec", 0 }, { "id", juce::String ("orvek.agent." + plugin) }, { "name", name },
                                                   { "author", "orvek agent" }, { "version", "1.0.0" }, { "summary", "A plugin made with a coding agent." },
                                                   { "type", "effect" }, { "tier", 1 }, { "latency", 0 }, { "tail", 0.05 }, { "memoryKB", 256 },
                                                   { "tags", arrayOf ({}) },
                                                   { "params", arrayOf ({ param (0, "Drive", 1, 20, 2), param (1, "Tone", 200, 18000, 6000),
                                                                          param (2, "Output", -24, 12, 0) }) } });
    // Written over several lines, unlike the answers of the tools, since the agent reads and edits
    // this text as a file.
    return juce::JSON::toString (manifest, false, 15).toStdString();
}

// The names come out in the sorted order of the map, so the same set of files gives the same list
// each time.
juce::var fileNames (const Files& files)
{
    juce::Array<juce::var> names;
    for (const auto& [name, text] : files)
        names.add (juce::String (name));
    return names;
}

/** The snapshot of the build: the old snapshot's own entries, the files and the package. */
bool snapshotOf (const std::string& old, const Files& files, const std::string& plugin, const juce::String& title,
                 const juce::MemoryBlock& package, std::string& out)
{
    bool hasChat = false;
    const auto emptyChat = juce::JSON::toString (OutsideJson::objectOf ({ { "log", arrayOf ({}) }, { "title", title } }), true).toStdString();
    juce::ZipFile::Builder zip;
    // One time is taken for all entries, so everything in the snapshot carries the same stamp.
    const auto now = juce::Time::getCurrentTime();
    std::vector<juce::MemoryBlock> kept;
    if (! old.empty())
    {
        juce::MemoryInputStream in (old.data(), old.size(), false);
        juce::ZipFile file (in);
        for (int i = 0; i < file.getNumEntries(); ++i)
        {
            const auto name = file.getEntry (i)->filename;
            // Old files/ entries are dropped because the current files and the new package are
            // added below; copying them as well would store names twice. Everything else, such as
            // chat.json, is carried over, so a build leaves the conversation alone.
            if (name.startsWith ("files/") || name.endsWithChar ('/'))
                continue;
            hasChat = hasChat || name == "chat.json";
            if (std::unique_ptr<juce::InputStream> stream (file.createStreamForEntry (i)); stream != nullptr)
            {
                juce::MemoryBlock bytes;
                stream->readIntoMemoryBlock (bytes);
                ZipTime::addEntry (zip, name, bytes, 6, now);
            }
        }
    }
    if (! hasChat)   // a new plug-in's first snapshot: its conversation starts empty
        ZipTime::addEntry (zip, "chat.json", juce::MemoryBlock (emptyChat.data(), emptyChat.size()), 6, now);
    for (const auto& [name, text] : files)
        ZipTime::addEntry (zip, "files/" + juce::String (name), juce::MemoryBlock (text.data(), text.size()), 6, now);
    // The package is named after the plugin id, not the title, so a later build puts its package
    // under the same name.
    ZipTime::addEntry (zip, "files/" + juce::String (plugin) + ".orvek", package, 6, now);
    juce::MemoryOutputStream stream;
    // The caller's out is assigned only after the whole zip has been written, so a failure leaves
    // it as it was.
    if (! zip.writeToStream (stream, nullptr))
        return false;
    out.assign ((const char*) stream.getData(), stream.getDataSize());
    return true;
}
}

// What the /mcp handlers share between requests. A build takes building first and lock inside it,
// and holds lock only for short copies, so the file tools can go on while a compile runs.
struct Server::McpState
{
    std::mutex lock;                          // sessions and files; never held with the server's
    std::mutex building;                      // one build at a time
    std::map<std::string, std::string> sessions;  // session id: the token that opened it
    std::map<int, Files> files;               // the agents' files, by working-copy number
    std::map<int, int> readAt;                // the revision each one's files were read from or built into
    // Guarded by lock. A build works with its own copy, so a change made by limitBuilds counts
    // from the next build that reads it.
    DspLimits limits;
    // One entry for each compile, in the order they ended, with failed compiles included.
    std::vector<double> buildMs;
};

// Sets the time a compile may take. Zero or a negative value brings back 20 seconds. The state is
// created by addMcpRoutes, so that has to have run first, as it does for buildTimes.
void Server::limitBuilds (int ms)
{
    const std::lock_guard<std::mutex> guard (mcp->lock);
    mcp->limits.time = std::chrono::milliseconds (ms > 0 ? ms : 20000);
}

// Returns a copy made under the lock, so the caller can go through it while builds add more times.
std::vector<double> Server::buildTimes() const
{
    const std::lock_guard<std::mutex> guard (mcp->lock);
    return mcp->buildMs;
}

void Server::addMcpRoutes()
{
    // Created before the routes are registered, because the handlers reach it through the server
    // on each request.
    mcp = std::make_shared<McpState>();

    // The working copy a tool names, with its files (read from its snapshot the first time).
    const auto openCopy = [this] (const juce::String& id, WorkingCopy& copy) {
        // The id may be that of a working copy or that of its plugin, so the "work" and "draft"
        // values of an answer both lead back here. On success the caller's copy is filled and its
        // files are loaded, which the code after it relies on.
        if (! validId (id))
            return false;
        {
            // The match is copied out so that the server's lock is released before the MCP lock is
            // taken. The two are never nested, which rules out a deadlock between them.
            const std::lock_guard<std::mutex> guard (lock);
            for (const auto& [number, c] : copies->copies)
                if (juce::String (c.id) == id || juce::String (c.plugin) == id)
                    copy = c;  // the newest of the plug-in's copies wins
        }
        // Number 0 means that nothing matched; callers pass in a fresh WorkingCopy for this test
        // to work.
        if (copy.number == 0)
            return false;
        const std::lock_guard<std::mutex> guard (mcp->lock);
        // A revision made elsewhere since (another computer's upload) replaces the files.
        if (mcp->files.count (copy.number) == 0 || (copy.rev > 0 && mcp->readAt[copy.number] != copy.rev))
        {
            mcp->files[copy.number] = filesOfSnapshot (copy.snapshot);
            mcp->readAt[copy.number] = copy.rev;
        }
        return true;
    };

    const auto copyAnswer = [this] (const WorkingCopy& copy, bool story) {
        // The file map is copied under the lock and the lock released, so the conversation is read
        // below without holding it.
        Files files;
        {
            const std::lock_guard<std::mutex> guard (mcp->lock);
            files = mcp->files[copy.number];
        }
        auto answer = OutsideJson::objectOf ({ { "work", juce::String (copy.id) }, { "draft", juce::String (copy.plugin) },
                                               { "plugin", juce::String (copy.plugin) }, { "name", juce::String (copy.title) },
                                               { "version", copy.rev }, { "files", fileNames (files) } });
        if (story)
        {
            juce::Array<juce::var> asked;
            // Entries with any role but "assistant" are kept, each cut to its first 2000
            // characters, which bounds the size of a single entry in the answer.
            for (const auto& entry : conversation (copy.plugin))
                if (entry["role"].toString() != "assistant")
                    asked.add (entry["text"].toString().substring (0, 2000));
            answer.getDynamicObject()->setProperty ("story", asked);
        }
        return answer;
    };

    // Runs the whole way from source to stored revision: compile, parse the manifest, write the
    // package, read it back, make the snapshot, save. Each step returns through failed when it
    // goes wrong, so nothing is saved until all of them have passed.
    const auto build = [this] (const WorkingCopy& copy) {
        // Held to the end of the build, saving included, so a second build waits here instead of
        // compiling alongside.
        const std::lock_guard<std::mutex> one (mcp->building);
        Files files;
        DspLimits limits;
        {
            const std::lock_guard<std::mutex> guard (mcp->lock);
            // The build works on its own copy of the files. An edit that arrives during the
            // compile is kept in the shared map but is not part of this build.
            files = mcp->files[copy.number];
            limits = mcp->limits;
        }
        // A failed build is a normal answer with isError false: the agent reads "result" and the
        // messages under "failed", then corrects its files and calls build again.
        const auto failed = [&copy] (const std::vector<std::string>& messages) {
            juce::Array<juce::var> list;
            for (const auto& m : messages)
                list.add (OutsideJson::objectOf ({ { "message", juce::String (m) } }));
            return toolAnswer (OutsideJson::objectOf ({ { "draft", juce::String (copy.plugin) }, { "work", juce::String (copy.id) }, { "result", "fail" },
                                                        { "saved", false }, { "name", juce::String (copy.title) }, { "failed", juce::var (list) } }),
                               false);
        };
        if (files.count ("dsp.cpp") == 0 || files.count ("manifest.json") == 0)
            return failed ({ "the working copy needs dsp.cpp and manifest.json" });

        const auto compiled = compileDsp (files["dsp.cpp"], limits);
        {
            const std::lock_guard<std::mutex> guard (mcp->lock);
            // Recorded before the result is looked at, so compiles that fail or run into the limit
            // count as well.
            mcp->buildMs.push_back (compiled.ms);
        }
        if (! compiled.ok)
            return failed (compiled.messages);

        const auto manifestText = juce::String::fromUTF8 (files["manifest.json"].data(), (int) files["manifest.json"].size());
        juce::String why;
        const auto manifest = OutsideJson::parse (manifestText);
        // The working copy's screen goes into the package when the manifest names it.
        const bool screen = files.count ("ui.html") != 0 && manifest["ui"].toString() == "ui.html";
        const auto screenText = screen ? juce::String::fromUTF8 (files["ui.html"].data(), (int) files["ui.html"].size()) : juce::String();
        auto parsed = manifest.isObject() && ! manifest.isArray() ? Manifest::parse (manifestText, (juce::int64) compiled.module.size(), screen, screenText, why, nullptr) : nullptr;
        // Text that is not a JSON object never reaches Manifest::parse, so why is still empty and
        // the fixed wording is used instead.
        if (parsed == nullptr)
            return failed ({ "manifest.json: " + (why.isEmpty() ? juce::String ("not a JSON object") : why).toStdString() });
        // Parsing was given only the module's size, so the bytes and the screen are put in here,
        // before the package is written from the parsed manifest.
        parsed->moduleBytes = juce::MemoryBlock (compiled.module.data(), compiled.module.size());
        parsed->uiHtml = screenText;
        const auto package = PackageWriter::writePackage (*parsed, manifest, ! screen, why);
        // The new package is read back with the package reader before anything is stored, so one
        // that the reader refuses never becomes a revision. An empty package skips the reading,
        // which keeps the writer's reason in why.
        if (package.isEmpty() || PackageReader::readPackage (package, why) == nullptr)
            return failed ({ "the package was refused: " + why.toStdString() });

        std::string snapshot;
        if (! snapshotOf (copy.snapshot, files, copy.plugin, copy.title, package, snapshot))
            return failed ({ "the working copy could not be saved" });
        // Called without the MCP lock, because that lock is never held together with the server's.
        // The copy is fetched again afterwards to learn its new revision number.
        reviseWorkingCopy (copy.number, snapshot, {}, true);
        reportBuilt (copy.number, std::string ((const char*) package.getData(), package.getSize()));
        const auto now = workingCopy (copy.number);
        {
            const std::lock_guard<std::mutex> guard (mcp->lock);
            // Marks the files in memory as belonging to the new revision. Without this the next
            // openCopy would see a different number and reload them from the snapshot, losing
            // edits made while the build ran.
            mcp->readAt[copy.number] = now.rev;
        }
        return toolAnswer (OutsideJson::objectOf ({ { "draft", juce::String (copy.plugin) }, { "work", juce::String (copy.id) }, { "result", "pass" },
                                                    { "saved", true }, { "name", parsed->name }, { "version", now.rev }, { "failed", arrayOf ({}) } }),
                           false);
    };

    // Answers one tools/call. A void result means that the name is no tool, which the route turns
    // into a JSON-RPC error. The captures are by value because the routes are called after
    // addMcpRoutes has returned, when its local lambdas are gone.
    const auto callTool = [=, this] (const juce::String& name, const juce::var& args) -> juce::var {
        if (name == "finished")
            return toolAnswer (OutsideJson::objectOf ({ { "ok", true } }), false);
        if (name == "new")
        {
            // The second trim is for a cut that lands on a space: "Warm Tape Drive Machine Deluxe"
            // is cut to 24 characters, the last one a space, and ends up as 23. A name with no
            // usable characters becomes "New Plugin".
            const auto title = textOf (args, "name").retainCharacters ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 -").trim().substring (0, 24).trim();
            WorkingCopy copy;
            {
                const std::lock_guard<std::mutex> guard (lock);
                const auto plugin = "p_" + randomId (10);
                copy = copies->add (plugin, (title.isEmpty() ? juce::String ("New Plugin") : title).toStdString());
            }
            {
                const std::lock_guard<std::mutex> guard (mcp->lock);
                // The starting files exist only in memory until the first build stores them in a
                // snapshot.
                mcp->files[copy.number] = { { "dsp.cpp", std::string ((const char*) aiBuilderSource_data, aiBuilderSource_size) },
                                            { "manifest.json", starterManifest (copy.plugin, copy.title) } };
            }
            // Called after both locks have been released.
            nudge();
            return toolAnswer (copyAnswer (copy, false), false);
        }
        WorkingCopy copy;
        if (name == "open_draft")
            return openCopy (textOf (args, "draft"), copy) ? toolAnswer (copyAnswer (copy, true), false) : toolError ("There is no such draft.");
        // Tested before the working copy is looked up, so an unknown tool is reported as such and
        // not as a missing copy.
        if (name != "read_file" && name != "write_file" && name != "edit_file" && name != "build")
            return {};
        if (! openCopy (textOf (args, "work"), copy))
            return toolError ("There is no such working copy; call new or open_draft first.");
        // Has to return before the lock below is taken: build takes the same mutex itself, and a
        // std::mutex locked twice by one thread does not come free.
        if (name == "build")
            return build (copy);

        const auto path = textOf (args, "path");
        if (! validPath (path))
            return toolError ("That is not a file name of the working copy.");
        // Held until the function returns, so the lookup, the checks and the write are one step,
        // and no other request can change the map while files and found point into it.
        const std::lock_guard<std::mutex> guard (mcp->lock);
        auto& files = mcp->files[copy.number];
        const auto key = path.toStdString();
        const auto found = files.find (key);
        if (name == "read_file")
            return found == files.end() ? toolError ("There is no such file.")
                                        : toolAnswer (OutsideJson::objectOf ({ { "path", path }, { "text", juce::String::fromUTF8 (found->second.data(), (int) found->second.size()) } }), false);
        juce::String text;
        // An empty or missing text falls back to "content", a name the schema does not list. If
        // that is empty too, the file is written empty.
        if (name == "write_file")
            text = textOf (args, "text").isNotEmpty() ? textOf (args, "text") : textOf (args, "content");
        else
        {
            if (found == files.end())
                return toolError ("There is no such file.");
            const auto old = textOf (args, "old"), now = textOf (args, "new");
            // Turned into a juce::String first because the positions below count characters, not
            // UTF-8 bytes.
            const auto whole = juce::String::fromUTF8 (found->second.data(), (int) found->second.size());
            const auto at = old.isEmpty() ? -1 : whole.indexOf (old);
            // The second search starts one character after the first match, so overlapping matches
            // count too: "aa" in "aaa" is found at 0 and again at 1 and is refused. An empty old
            // text is reported as not found.
            if (at < 0 || whole.indexOf (at + 1, old) >= 0)
                return toolError (at < 0 ? "The text to replace is not in the file." : "The text to replace is in the file more than once.");
            // With "a=1;b=2", old "1" and new "5", the match is at 2 and the result is "a=" + "5"
            // + ";b=2". An empty new text deletes the place.
            text = whole.substring (0, at) + now + whole.substring (at + old.length());
        }
        // Measured on the whole resulting text, so a small edit that pushes a file over the limit
        // is refused and the stored file stays as it was.
        if ((size_t) text.getNumBytesAsUTF8() > maxFileBytes)
            return toolError ("The file is too big.");
        // Only a new name is counted, so files that exist can still be changed when the working
        // copy is full.
        if (found == files.end() && files.size() >= maxFiles)
            return toolError ("The working copy has too many files.");
        files[key] = text.toStdString();
        return toolAnswer (OutsideJson::objectOf ({ { "ok", true }, { "path", path }, { "bytes", (int) text.getNumBytesAsUTF8() } }), false);
    };

    const auto rpcError = [] (const juce::var& id, int code, const char* message) {
        return OutsideJson::objectOf ({ { "jsonrpc", "2.0" }, { "id", id },
                                        { "error", OutsideJson::objectOf ({ { "code", code }, { "message", message } }) } });
    };

    // The checks run from the outside in: token, session, body size, JSON, id, then method. Each
    // one answers and returns by itself, so the later ones can rely on the earlier.
    serve ("POST", "/mcp", [=, this] (const httplib::Request& req, httplib::Response& res) {
        const auto header = req.get_header_value ("Authorization");
        // The scheme must stand at the very start of the header. Anything else leaves the token
        // empty, and an empty token is never known.
        const auto token = header.rfind ("Bearer ", 0) == 0 ? header.substr (7) : std::string();
        const auto session = req.get_header_value ("Mcp-Session-Id");
        bool known = false;
        {
            const std::lock_guard<std::mutex> guard (lock);
            known = ! token.empty() && std::find (connectors.begin(), connectors.end(), token) != connectors.end();
        }
        {
            const std::lock_guard<std::mutex> guard (mcp->lock);
            const auto it = mcp->sessions.find (session);
            // A request without a session header passes, as the first initialize must. A session
            // opened with another token makes the request unauthorized.
            if (known && ! session.empty() && it != mcp->sessions.end() && it->second != token)
                known = false;  // another run's session
            // Only a caller with a known token learns that a session does not exist. The 404 tells
            // an MCP client to start again with initialize.
            if (known && ! session.empty() && it == mcp->sessions.end())
            {
                sendError (res, 404, "not_found", "No such session.");
                return;
            }
        }
        if (! known)
        {
            res.set_header ("WWW-Authenticate", "Bearer");
            sendError (res, 401, "unauthorized", "This run may not use orvek's tools.");
            return;
        }
        if (req.body.size() > maxBodyBytes)
        {
            sendError (res, 413, "too_big", "The request is too big.");
            return;
        }
        const auto message = OutsideJson::parse (juce::MemoryBlock (req.body.data(), req.body.size()));
        if (! message.isObject() || message.isArray())
        {
            // The request's id cannot be read at this point, so the error goes out with an empty
            // one.
            sendJson (res, 400, rpcError ({}, -32700, message.isArray() ? "batches are not taken" : "not a JSON-RPC message"));
            return;
        }
        const auto id = message["id"];
        const auto method = message["method"].toString();
        // An id of null counts as none. This comes before the method is looked at, so a tools/call
        // without an id gets the 202 and runs no tool.
        if (! message.hasProperty ("id") || id.isVoid())
        {
            res.status = 202;  // a notification or an answer: nothing to say
            return;
        }
        // The id is sent back as it came, so objects, arrays and booleans are turned away here.
        if (! id.isString() && ! id.isInt() && ! id.isInt64() && ! id.isDouble())
        {
            sendJson (res, 400, rpcError ({}, -32600, "the id must be a number or a text"));
            return;
        }
        juce::var result;
        if (method == "initialize")
        {
            const auto asked = message["params"]["protocolVersion"].toString();
            // A version on the list is repeated back, so "2024-11-05" gets "2024-11-05". Any other
            // text, or none, is offered "2025-06-18", and the client decides whether it can go on.
            const auto version = asked == "2024-11-05" || asked == "2025-03-26" || asked == "2025-06-18" ? asked : juce::String ("2025-06-18");
            const auto opened = randomId (32);
            {
                const std::lock_guard<std::mutex> guard (mcp->lock);
                // Stored with the token, which later requests and the DELETE route compare with
                // their own.
                mcp->sessions[opened] = token;
            }
            res.set_header ("Mcp-Session-Id", opened);
            result = OutsideJson::objectOf ({ { "protocolVersion", version },
                                              { "capabilities", OutsideJson::objectOf ({ { "tools", OutsideJson::objectOf ({ { "listChanged", false } }) } }) },
                                              { "serverInfo", OutsideJson::objectOf ({ { "name", "orvek" }, { "version", "1" } }) } });
        }
        else if (method == "ping")
            result = OutsideJson::objectOf ({});
        else if (method == "tools/list")
            result = OutsideJson::objectOf ({ { "tools", toolList() } });
        else if (method == "tools/call")
        {
            const auto params = message["params"];
            // Missing or malformed arguments become an empty object, so the tool itself answers
            // with a readable error.
            const auto args = params["arguments"].isObject() && ! params["arguments"].isArray() ? params["arguments"] : OutsideJson::objectOf ({});
            result = callTool (params["name"].toString(), args);
            if (result.isVoid())
            {
                // JSON-RPC errors about the method or tool go out with HTTP 200, since the message
                // itself was received and understood.
                sendJson (res, 200, rpcError (id, -32602, "no such tool"));
                return;
            }
        }
        else
        {
            sendJson (res, 200, rpcError (id, -32601, "no such method"));
            return;
        }
        sendJson (res, 200, OutsideJson::objectOf ({ { "jsonrpc", "2.0" }, { "id", id }, { "result", result } }));
    });

    // The client ends its session.
    serve ("DELETE", "/mcp", [this] (const httplib::Request& req, httplib::Response& res) {
        const auto header = req.get_header_value ("Authorization");
        const auto token = header.rfind ("Bearer ", 0) == 0 ? header.substr (7) : std::string();
        // Held from the lookup to the erase, so the iterator stays valid in between. Only the
        // session entry goes; the files of the working copies stay for other sessions.
        const std::lock_guard<std::mutex> guard (mcp->lock);
        const auto it = mcp->sessions.find (req.get_header_value ("Mcp-Session-Id"));
        if (it == mcp->sessions.end() || it->second != token)
            return sendError (res, it == mcp->sessions.end() ? 404 : 401, "not_found", "No such session.");
        mcp->sessions.erase (it);
        res.status = 204;
    });

    // An MCP client may try GET to listen for messages from the server; 405 is how the protocol
    // says that there is no such stream.
    serve ("GET", "/mcp", [] (const httplib::Request&, httplib::Response& res) {
        res.set_header ("Allow", "POST");
        sendError (res, 405, "method", "This endpoint sends no stream.");
    });
}
}
