// Message attachments in the local stand-in: files put up before an AI message, each kept under an
// "r_" id with an optional smaller picture copy, read back and deleted by id.
#include "LocalService/LocalService.h"
#include "Platform/SystemRandom.h"

namespace LocalService
{
namespace
{
constexpr size_t maxRefBytes = 16777216;

std::string newRefId()
{
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[20] {};
    std::string out = "r_";
    if (systemRandomBytes (bytes, sizeof (bytes)))
        for (const auto b : bytes)
            out += alphabet[b % 36];
    return out;
}

std::string kindOf (const std::string& name)
{
    const auto ext = juce::File::createFileWithoutCheckingPath (name).getFileExtension().toLowerCase();
    if (ext == ".wav" || ext == ".flac")
        return "sound";
    if (ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".webp")
        return "picture";
    return "font";
}

void sendJson (httplib::Response& res, int status, const juce::var& value)
{
    res.status = status;
    res.set_content (juce::JSON::toString (value, true).toStdString(), "application/json");
}

juce::var refError (const char* code, const char* error)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("code", code);
    o->setProperty ("error", error);
    return juce::var (o);
}
}

struct Server::RefState
{
    std::vector<StoredRef> refs;
    int uploads = 0, deletes = 0;

    StoredRef* find (const std::string& id)
    {
        for (auto& r : refs)
            if (r.id == id)
                return &r;
        return nullptr;
    }
};

std::vector<Server::StoredRef> Server::storedRefs() const
{
    std::lock_guard<std::mutex> guard (lock);
    return refState->refs;
}

void Server::keepRef (const StoredRef& ref)
{
    std::lock_guard<std::mutex> guard (lock);
    refState->refs.push_back (ref);
}

int Server::refUploads() const
{
    std::lock_guard<std::mutex> guard (lock);
    return refState->uploads;
}

int Server::refDeletes() const
{
    std::lock_guard<std::mutex> guard (lock);
    return refState->deletes;
}

void Server::addRefRoutes()
{
    refState = std::make_shared<RefState>();

    serve ("PUT", "/api/refs", [this] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        if (req.body.size() > maxRefBytes)
            return sendJson (res, 413, refError ("too_large", "that file is too large"));
        if (req.body.empty())
            return sendJson (res, 400, refError ("empty", "the file is empty"));
        std::lock_guard<std::mutex> guard (lock);
        if (req.has_param ("view"))
        {
            auto* ref = refState->find (req.get_param_value ("view"));
            if (ref == nullptr)
                return sendJson (res, 404, refError ("not_found", "not found"));
            ref->view = req.body;
            auto* o = new juce::DynamicObject();
            o->setProperty ("ok", true);
            return sendJson (res, 200, juce::var (o));
        }
        const auto name = req.get_param_value ("name");
        if (name.empty() || name.size() > 200)
            return sendJson (res, 400, refError ("name", "a name is needed"));
        refState->uploads += 1;
        refState->refs.push_back ({ newRefId(), name, kindOf (name), req.get_param_value ("draft"), req.body, {} });
        const auto& made = refState->refs.back();
        auto* o = new juce::DynamicObject();
        o->setProperty ("ref", juce::String (made.id));
        o->setProperty ("name", juce::String (made.name));
        o->setProperty ("kind", juce::String (made.kind));
        sendJson (res, 200, juce::var (o));
    });

    serve ("GET", "/api/refs/(r_[a-z0-9]{20})", [this] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        std::lock_guard<std::mutex> guard (lock);
        const auto* ref = refState->find (req.matches[1].str());
        if (ref == nullptr)
            return sendJson (res, 404, refError ("not_found", "not found"));
        auto* o = new juce::DynamicObject();
        o->setProperty ("ref", juce::String (ref->id));
        o->setProperty ("name", juce::String (ref->name));
        o->setProperty ("kind", juce::String (ref->kind));
        o->setProperty ("size", (juce::int64) ref->bytes.size());
        o->setProperty ("draft", juce::String (ref->draft));
        o->setProperty ("view", ! ref->view.empty());
        sendJson (res, 200, juce::var (o));
    });

    serve ("GET", "/api/refs/(r_[a-z0-9]{20})/view", [this] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        std::lock_guard<std::mutex> guard (lock);
        const auto* ref = refState->find (req.matches[1].str());
        if (ref == nullptr || ref->view.empty())
            return sendJson (res, 404, refError ("not_found", "not found"));
        const bool png = ref->view.rfind ("\x89PNG", 0) == 0;
        res.status = 200;
        res.set_content (ref->view, png ? "image/png" : "image/jpeg");
    });

    serve ("DELETE", "/api/refs/(r_[a-z0-9]{20})", [this] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        std::lock_guard<std::mutex> guard (lock);
        refState->deletes += 1;
        auto& refs = refState->refs;
        const auto id = req.matches[1].str();
        refs.erase (std::remove_if (refs.begin(), refs.end(), [&] (const StoredRef& r) { return r.id == id; }), refs.end());
        auto* o = new juce::DynamicObject();
        o->setProperty ("ok", true);
        sendJson (res, 200, juce::var (o));
    });
}
}
