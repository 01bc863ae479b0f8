/*
 * Serves one editor window's web page through the shared page server and carries messages between
 * that page and native code. The page loads its files through resource(), among them a generated
 * script module that takes the window key from the address, opens an event stream and posts calls.
 * A call is parsed in call(), moved to the message thread, checked against the key in
 * handleNativeCall() and answered on the stream that was current when it arrived. Requests can
 * come on other threads, so streamLock guards the stream and the function names, and drags, drops
 * and picture lookups reach the window on the message thread.
 */
#include "Editor/PageHost.h"

#include "Editor/CommandNames.h"
#include "Editor/DropRelay.h"
#include "Editor/PageFiles.h"
#include "Editor/PageStorage.h"
#include "Foundation/Account.h"
#include "Foundation/OutsideJson.h"
#include "Platform/SystemRandom.h"

#include <cmath>
#include <condition_variable>
#include <cstring>

namespace
{
// Calls past this count are still refused, only without a log line, so a page that keeps calling
// cannot fill the log.
constexpr int maxLoggedRefusals = 20;
// How long a request may wait for the message thread before it is answered as not found.
constexpr int lookupTimeoutMs = 3000;

// The 32 random bytes become 64 lowercase hex digits with no spaces, the exact form the interop
// script's pattern for the address fragment accepts. When the system gives no random bytes the key
// stays empty, and constantTimeEquals() matches nothing against an empty key, so keyed requests
// are then refused.
juce::String makeKey()
{
    unsigned char raw[32];
    if (! systemRandomBytes (raw, sizeof (raw)))
        return {};
    return juce::String::toHexString (raw, (int) sizeof (raw), 0);
}

// Makes a copy by explicit size, so zero bytes inside a font or picture are kept and callers can
// edit the text without touching the embedded data.
std::string fileText (const PageFiles::Entry& entry)
{
    return std::string (reinterpret_cast<const char*> (entry.data), *entry.size);
}

// Runs in every document of the window, frames included: no pasted files, no file choosers, no
// drops the document did not start, no context menu, and in frames no way to the native side.
constexpr const char* frameGuardTemplate = R"JS(/*orvek-frame-guard*/(() => {
const allowMenu = __ALLOW_MENU__;
const top = window === window.top;
const stop = (e) => { e.preventDefault(); e.stopImmediatePropagation(); };
const refusal = (words) => new DOMException(words, 'NotAllowedError');
const fix = (owner, name, value) => { try { Object.defineProperty(owner, name, { value, writable: false, configurable: false }); } catch (e) {} };
window.addEventListener('paste', (e) => {
    const d = e.clipboardData;
    if (d && ((d.files && d.files.length > 0) || Array.from(d.types || []).includes('Files'))) stop(e);
}, true);
if (!top && window.Clipboard && Clipboard.prototype.read)
    fix(Clipboard.prototype, 'read', function () { return Promise.reject(refusal('not allowed in a plugin screen')); });
window.addEventListener('click', (e) => {
    const t = e.target;
    if (t instanceof HTMLInputElement && String(t.type).toLowerCase() === 'file') stop(e);
}, true);
if (window.HTMLInputElement && HTMLInputElement.prototype.showPicker) {
    const own = HTMLInputElement.prototype.showPicker;
    fix(HTMLInputElement.prototype, 'showPicker', function () {
        if (String(this.type).toLowerCase() === 'file') throw refusal('no file chooser in this window');
        return own.call(this);
    });
}
for (const name of ['showOpenFilePicker', 'showSaveFilePicker', 'showDirectoryPicker'])
    if (name in window) fix(window, name, function () { return Promise.reject(refusal('no file chooser in this window')); });
let ownDrag = false;
window.addEventListener('dragstart', () => { ownDrag = true; }, true);
window.addEventListener('dragend', () => { ownDrag = false; }, true);
for (const type of ['dragenter', 'dragover', 'drop']) {
    window.addEventListener(type, (e) => {
        const d = e.dataTransfer;
        const files = !!d && Array.from(d.types || []).includes('Files');
        if (ownDrag && !files) return;
        stop(e);
        try { if (d) d.dropEffect = 'none'; } catch (x) {}
        if (type === 'drop') ownDrag = false;
    }, true);
}
if (!allowMenu) window.addEventListener('contextmenu', stop, true);
if (!top) {
    try { Object.defineProperty(window, '__JUCE__', { value: undefined, writable: false, configurable: false }); } catch (e) { try { delete window.__JUCE__; } catch (x) {} }
    if (window.chrome && window.chrome.webview) {
        try { Object.defineProperty(window.chrome, 'webview', { value: undefined, writable: false, configurable: false }); } catch (e) { try { delete window.chrome.webview; } catch (x) {} }
    }
}
})();
)JS";

// The interop module: makes window.__JUCE__ for the top document from the key in the address's
// fragment, sends calls as POSTs and reads one ordered stream of events and answers. Built as the
// head (the key), the drop relay, the frame guard and the rest.
constexpr const char* interopHead = R"JS(// The page host's interop: native functions, native events, the page storage and file drops.
const ROOT = __ROOT__;
const NAMES = __NAMES__;
const top = window.top === window;
let key = '';
const m = /^#k=([0-9a-f]{64})$/.exec(location.hash);
if (top && m) key = m[1];
if (location.hash) history.replaceState(null, '', location.pathname + location.search);
)JS";

// Files dragged onto the window land in the web view, not in the window: the top document relays
// them. Its capture listeners come before the guard's and take every file drag the page did not
// start: where it is (throttled) and, on a drop, the files' bytes. While a drag is over the page the
// frames let it through to the page, so a plug-in screen's drop areas get it too. Frames never relay.
constexpr const char* dropRelayScript = R"JS(if (top && key) {
    const sounds = ['wav', 'wave', 'flac', 'mp3'];
    const soundTypes = ['audio/wav', 'audio/x-wav', 'audio/wave', 'audio/vnd.wave', 'audio/flac', 'audio/x-flac', 'audio/mpeg', 'audio/mp3'];
    const soundName = (n) => { const at = n.lastIndexOf('.'); return at >= 0 && sounds.includes(n.slice(at + 1).toLowerCase()); };
    const carriesFiles = (d) => !!d && Array.from(d.types || []).includes('Files');
    // Names are known only on a drop; while dragging, the files' types say whether one is a sound.
    const describe = (e) => {
        const d = e.dataTransfer;
        const files = Array.from(d.files || []);
        const items = Array.from(d.items || []).filter((i) => i.kind === 'file');
        const a = files.length > 0 ? files.some((f) => soundName(f.name)) : items.some((i) => soundTypes.includes(String(i.type).toLowerCase()));
        return { n: Math.max(files.length, items.length), x: e.clientX, y: e.clientY, a };
    };
    let own = false, depth = 0, last = null, sentAt = -1e9, trailing = 0, leaving = 0, opened = [];
    // One report at a time, in order: the window hears a drop after the moves before it.
    let queue = Promise.resolve(true);
    const send = (path, body, type) => (queue = queue.then(() => fetch(ROOT + path, { method: 'POST', headers: { 'Content-Type': type, 'X-Orvek-Key': key }, body })
        .then((r) => r.ok, () => false)));
    const report = (what) => send('native/drag', JSON.stringify(what), 'application/json');
    const flush = () => { trailing = 0; sentAt = performance.now(); if (last) report(last); };
    const open = () => {
        if (opened.length) return;
        opened = Array.from(document.querySelectorAll('iframe'), (f) => [f, f.style.pointerEvents]);
        for (const [f] of opened) f.style.pointerEvents = 'none';
    };
    const end = () => {
        clearTimeout(trailing); clearTimeout(leaving);
        trailing = leaving = 0; depth = 0;
        for (const [f, was] of opened) f.style.pointerEvents = was;
        opened = [];
        const was = last;
        last = null;
        return was;
    };
    window.addEventListener('dragstart', () => { own = true; }, true);
    window.addEventListener('dragend', () => { own = false; }, true);
    const over = (e) => {
        if (own || !carriesFiles(e.dataTransfer)) return;
        e.preventDefault(); e.stopImmediatePropagation();
        try { e.dataTransfer.dropEffect = 'copy'; } catch (x) {}
        if (e.type === 'dragenter') depth++;
        clearTimeout(leaving); leaving = 0;
        open();
        const now = describe(e);
        const first = !last;
        if (!first && now.n === last.n && now.a === last.a && now.x === last.x && now.y === last.y) return;
        last = now;
        const wait = 100 - (performance.now() - sentAt);
        if (first || wait <= 0) { clearTimeout(trailing); flush(); } else if (!trailing) trailing = setTimeout(flush, wait);
    };
    window.addEventListener('dragenter', over, true);
    window.addEventListener('dragover', over, true);
    window.addEventListener('dragleave', (e) => {
        if (own || !carriesFiles(e.dataTransfer) || !last) return;
        e.stopImmediatePropagation();
        depth = Math.max(0, depth - 1);
        // Moving onto the next element brings its enter first; only leaving the page ends at none.
        if (depth === 0 && !leaving) leaving = setTimeout(() => { const was = end(); if (was) report({ leave: true, n: was.n }); }, 50);
    }, true);
    window.addEventListener('drop', (e) => {
        if (own || !carriesFiles(e.dataTransfer)) return;
        e.preventDefault(); e.stopImmediatePropagation();
        const was = end();
        const files = Array.from(e.dataTransfer.files || []);
        const head = new TextEncoder().encode(JSON.stringify({ x: e.clientX, y: e.clientY, files: files.map((f) => ({ name: f.name, size: f.size })) }));
        const size = new Uint8Array(4);
        new DataView(size.buffer).setUint32(0, head.length, true);
        // A refused or unreadable drop ends the drag as a leave would.
        send('native/drop', new Blob([size, head, ...files]), 'application/octet-stream')
            .then((taken) => { if (!taken) report({ leave: true, n: files.length || (was ? was.n : 0) }); });
    }, true);
}
)JS";

// Matches calls to answers by id: invoke() files its resolver in "waiting", and deliver() takes it
// out when a message of type "a" with that id arrives. A call waits for the stream's hello,
// because the body carries the stream id that tells the host where to answer; if the stream failed
// the id is 0 and the call is sent without a waiting resolver. Storage edits made in one turn are
// merged into one POST: setting "a" and then removing it sends only the removal. Values the page
// has already set win over those loaded later.
constexpr const char* interopTemplate = R"JS(const listeners = new Map();
const waiting = new Map();
let nextId = 1;
let inFlight = 0;
function deliver(message) {
    if (message.t === 'e') (listeners.get(message.n) || []).slice().forEach((cb) => { try { cb(message.p); } catch (e) { setTimeout(() => { throw e; }); } });
    else if (message.t === 'a') { const done = waiting.get(message.i); waiting.delete(message.i); if (done) done(message.v); }
}
async function readStream(body, opened) {
    const reader = body.getReader();
    const decoder = new TextDecoder();
    let text = '';
    for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        text += decoder.decode(value, { stream: true });
        let end;
        while ((end = text.indexOf('\n\n')) >= 0) {
            const block = text.slice(0, end);
            text = text.slice(end + 2);
            const data = block.split('\n').filter((l) => l.startsWith('data: ')).map((l) => l.slice(6)).join('\n');
            if (!data) continue;
            let message;
            try { message = JSON.parse(data); } catch { continue; }
            if (message.t === 'hello') opened(message.s); else deliver(message);
            // An answer's continuations run before the next message of the same read is delivered.
            if (message.t === 'a' && text.includes('\n\n')) await new Promise((r) => setTimeout(r, 0));
        }
    }
    opened(0);
}
const stream = !key ? Promise.resolve(0) : new Promise((opened) => {
    fetch(ROOT + 'native/events', { headers: { 'X-Orvek-Key': key }, cache: 'no-store' })
        .then((r) => { if (r.ok && r.body) readStream(r.body, opened).catch(() => opened(0)); else opened(0); })
        .catch(() => opened(0));
});
// Calls go out one at a time, each once the last one's receipt is back, so the host takes them in order.
let sending = Promise.resolve();
function invoke(name, args) {
    return new Promise((resolve) => {
        const id = nextId++;
        const t = performance.now();
        inFlight++;
        sending = sending.then(() => stream).then((s) => {
            if (s) waiting.set(id, resolve);
            const body = JSON.stringify({ s, i: id, n: name, a: args, t });
            return fetch(ROOT + 'native/call', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
        }).catch(() => {}).finally(() => { inFlight--; });
    });
}
export function getNativeFunction(name) { return (...args) => invoke(name, args); }
// Calls sent whose receipt has not come back yet.
export function callsInFlight() { return inFlight; }
const items = new Map();
let change = null;
function flush() {
    const body = JSON.stringify(change);
    change = null;
    fetch(ROOT + 'native/storage', { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Orvek-Key': key }, body }).catch(() => {});
}
function changed(k, v) {
    if (!key) return;
    if (!change) { change = { set: {}, remove: [] }; queueMicrotask(flush); }
    if (v === null) { delete change.set[k]; change.remove.push(k); } else { change.set[k] = v; change.remove = change.remove.filter((x) => x !== k); }
}
const pageStorage = {
    ready: !key ? Promise.resolve() : fetch(ROOT + 'native/storage', { headers: { 'X-Orvek-Key': key }, cache: 'no-store' })
        .then((r) => (r.ok ? r.json() : {}))
        .then((all) => { for (const [k, v] of Object.entries(all || {})) if (typeof v === 'string' && !items.has(k)) items.set(k, v); })
        .catch(() => {}),
    getItem(k) { k = String(k); return items.has(k) ? items.get(k) : null; },
    setItem(k, v) { k = String(k); v = String(v); items.set(k, v); changed(k, v); },
    removeItem(k) { k = String(k); if (items.delete(k)) changed(k, null); },
    keys() { return Array.from(items.keys()); },
};
if (top && !window.__JUCE__) {
    window.__JUCE__ = {
        initialisationData: { __juce__functions: NAMES, __kyt_key: [key] },
        backend: { addEventListener(name, cb) { const list = listeners.get(name) || []; list.push(cb); listeners.set(name, list); } },
        getNativeFunction,
        pageStorage,
    };
}
)JS";
}

std::shared_ptr<PageHost> PageHost::create (Options options)
{
    // Two steps are needed: the server is given a shared pointer to the host, which does not exist
    // inside the constructor, and weak_from_this() and shared_from_this() below also need a host
    // owned this way.
    std::shared_ptr<PageHost> host (new PageHost (std::move (options)));
    host->windowRoot = PageServer::instance().addWindow (host);
    return host;
}

PageHost::PageHost (Options o) : options (std::move (o)), windowKey (makeKey())
{
    // An empty list means the full set of command names, so a caller who wants fewer has to name
    // them.
    if (options.names.isEmpty())
        options.names = CommandNames::commandNames();
}

PageHost::~PageHost()
{
    // Ends only the stream. Taking the window off the server is close()'s work.
    endPage();
}

void PageHost::close()
{
    // Set before anything is torn down, so lookups, drags and drops already queued on the message
    // thread find the flag and do nothing when their turn comes.
    closed = true;
    endPage();
    if (windowRoot.isNotEmpty())
        PageServer::instance().removeWindow (windowRoot.toStdString());
}

// Joins the parts without adding a slash, so the window root has to end in one. The key travels in
// the fragment, which browsers do not send with a request; the interop script reads it there and
// then removes it from the address.
juce::String PageHost::pageUrl (const juce::String& under) const
{
    if (windowRoot.isEmpty())
        return {};
    const auto base = juce::String (PageServer::instance().origin()) + windowRoot + under;
    return windowKey.isEmpty() ? base : base + "#k=" + windowKey;
}

void PageHost::setHandler (NativeHandler* h)
{
    // Kept as a plain pointer and not owned: the handler has to outlive its use here or be
    // replaced with null first. With null, calls that pass the key check are answered with an
    // empty value.
    handler = h;
}

std::shared_ptr<PageStream> PageHost::currentStream() const
{
    // The lock covers only the copy. The caller's shared pointer keeps the stream object alive
    // while it pushes, even if endPage() or a new openStream() drops it at the same moment.
    std::lock_guard<std::mutex> hold (streamLock);
    return stream;
}

// A snapshot: the page can go away right after this returns true, which is why the emit methods
// test their own copy of the stream again.
bool PageHost::hasPage() const
{
    const auto s = currentStream();
    return s != nullptr && s->isOpen();
}

void PageHost::emitEvent (const juce::String& name, const juce::var& payload)
{
    // Without an open stream the event is dropped, not queued, so a page that loads later has to
    // ask for the current state.
    const auto s = currentStream();
    if (s == nullptr || ! s->isOpen())
        return;
    // The var made around this object below takes ownership of it. The JSON is written on one
    // line, since the page splits the stream at line breaks and blank lines.
    auto* message = new juce::DynamicObject();
    message->setProperty ("t", "e");
    message->setProperty ("n", name);
    message->setProperty ("p", payload);
    s->push (juce::JSON::toString (juce::var (message), true).toStdString());
}

// Builds the same message as emitEvent() around a payload that is already JSON, which saves
// parsing it and writing it again. The payload goes in unchecked, so it has to be one valid JSON
// value: the page skips a message it cannot parse.
void PageHost::emitEventJson (const juce::String& name, const std::string& json)
{
    const auto s = currentStream();
    if (s == nullptr || ! s->isOpen())
        return;
    std::string message;
    // The fixed text takes 24 characters, which leaves 24 for the quoted name. A longer name only
    // costs another allocation.
    message.reserve (json.size() + 48);
    message += "{\"t\": \"e\", \"n\": ";
    message += juce::JSON::toString (name).toStdString();
    message += ", \"p\": ";
    message += json;
    message += '}';
    s->push (std::move (message));
}

void PageHost::endPage()
{
    // The stream is taken out under the lock and closed after the lock is released, so close()
    // never runs with streamLock held. If two threads end the page together, one gets the stream
    // and the other gets null.
    std::shared_ptr<PageStream> old;
    {
        std::lock_guard<std::mutex> hold (streamLock);
        old = std::move (stream);
    }
    if (old != nullptr)
        old->close();
}

// Compares the whole text whatever the first difference is, so the time taken does not tell how
// many leading characters were right. Only the length can end it early, and two empty texts count
// as different, which makes an empty window key match nothing.
bool PageHost::constantTimeEquals (const juce::String& a, const juce::String& b)
{
    const auto* x = a.toRawUTF8();
    const auto* y = b.toRawUTF8();
    const auto lx = a.getNumBytesAsUTF8();
    const auto ly = b.getNumBytesAsUTF8();
    if (lx != ly || lx == 0)
        return false;
    // Gathers the differing bits of each byte pair: 'a' against 'b' adds 0x61 ^ 0x62 = 3, and a
    // bit once set stays set, so the result is 0 only when all bytes agree.
    unsigned char diff = 0;
    for (size_t i = 0; i < lx; ++i)
        diff |= (unsigned char) (x[i] ^ y[i]);
    return diff == 0;
}

void PageHost::handleNativeCall (const juce::String& name, const juce::Array<juce::var>& args,
                                 std::function<void (juce::var)> completion)
{
    // The page passes the window key as the first argument of a call. The type is tested first, so
    // a number or object is refused and not turned into text for the comparison.
    const bool passed = ! args.isEmpty() && args[0].isString() && constantTimeEquals (args[0].toString(), windowKey);
    if (! passed)
    {
        // The name comes from the caller and is cut to 40 characters for the log. The completion
        // is not called for a refused call, so its promise in the page stays pending.
        if (++refusals <= maxLoggedRefusals)
            juce::Logger::writeToLog ("orvek: refused a native call without the window key (" + name.substring (0, 40)
                                      + "): not from the app's page");
        return;
    }
    // Answering with an empty value lets the page's promise settle while no handler is set.
    if (handler == nullptr)
    {
        completion (juce::var());
        return;
    }
    // Drops the key, so handlers see just the command's own arguments, counted from 0.
    juce::Array<juce::var> commandArgs;
    for (int i = 1; i < args.size(); ++i)
        commandArgs.add (args[i]);
    // Answers from other threads reach the page through the message thread, after what it sent before.
    auto answer = [completion = std::move (completion)] (juce::var value) {
        if (juce::MessageManager::existsAndIsCurrentThread())
            completion (value);
        else
            juce::MessageManager::callAsync ([completion, value] { completion (value); });
    };
    handler->handleNative (name, commandArgs, std::move (answer));
}

bool PageHost::keyMatches (const std::string& key) const
{
    return constantTimeEquals (juce::String::fromUTF8 (key.data(), (int) key.size()), windowKey);
}

PageEndpoint::Resource PageHost::resource (const std::string& given)
{
    // The window's own file source goes first and gets the path as it came, query included. A
    // resource with an empty mime means "not found" here and in the returns below, so such an
    // answer falls through to the built-in routes.
    if (options.files)
        if (auto served = options.files (given); ! served.mime.empty())
            return served;
    // The query is cut off before matching: "kit/dom.js?v=2" is looked up as "kit/dom.js".
    auto path = juce::String::fromUTF8 (given.data(), (int) given.size()).upToFirstOccurrenceOf ("?", false, false);
    // Refuses two dots anywhere, so a harmless name such as "a..b.js" is not served either.
    if (path.contains ("..") || path.contains ("\\"))
        return {};
    std::shared_ptr<const UiBundles::Selected> update;
    if (path.startsWith ("u/"))
    {
        // Only the window's own screen update; the files it lists come from it, checked each time.
        const auto version = path.substring (2).upToFirstOccurrenceOf ("/", false, false);
        // The shared pointer keeps this update alive until the request is answered, even if
        // another one is selected meanwhile. A page still asking for a version that is no longer
        // selected gets nothing, so files of two versions do not mix.
        update = options.selectedScreen ? options.selectedScreen() : nullptr;
        if (! isScreenVersion (version) || update == nullptr || version != update->version)
            return {};
        // Skips "u/", the version and the slash after it: for a version V, "u/V/app.js" becomes
        // "app.js". With nothing after the version the path is empty and means the index page.
        path = path.substring (2 + version.length() + 1);
        // An update can replace only files at the top level. The index, the frame page and paths
        // with a folder, such as "u/V/kit/dom.js", go on to the built-in routes below under their
        // shortened path.
        if (path.isNotEmpty() && path != "index.html" && path != "frame.html" && ! path.contains ("/"))
        {
            juce::MemoryBlock bytes;
            // 1 means the file was read and 2 that reading it failed, which is reported and ends
            // the request. With another result the built-in file of the same name is tried.
            const int found = update->readFile (path, bytes);
            if (found == 1)
                return { PageFiles::mimeFor (path).toStdString(),
                         bytes.getSize() == 0 ? std::string() : std::string (static_cast<const char*> (bytes.getData()), bytes.getSize()) };
            if (found == 2)
            {
                if (options.screenFileFailed)
                    options.screenFileFailed (update->version, path);
                return {};
            }
        }
    }
    if (path.isEmpty() || path == "index.html")
    {
        const auto* page = PageFiles::find ("index.html");
        if (page == nullptr)
            return {};
        auto text = fileText (*page);
        // Calls go to this server ('self'); the development service origin is left out.
        const std::string devOrigin = " http://127.0.0.1:8787";
        // The search goes on from the same position after each erase, because the text behind it
        // has moved up to there.
        for (auto at = text.find (devOrigin); at != std::string::npos; at = text.find (devOrigin, at))
            text.erase (at, devOrigin.size());
        // The stored look, for the first paint (the web view's own storage is empty at every start).
        const auto stored = (options.storage != nullptr ? *options.storage : PageStorage::shared()).item ("kyt.theme");
        // The stored value is JSON text, so dark is the word with its quotes; a missing or
        // different value gives light. The tag has to match the page's opening tag exactly, or the
        // page goes out without the attribute.
        const std::string root = "<html lang=\"en\">";
        if (const auto at = text.find (root); at != std::string::npos)
            text.replace (at, root.size(), std::string ("<html lang=\"en\" data-theme=\"") + (stored == "\"dark\"" ? "dark" : "light") + "\">");
        return { PageFiles::mimeFor ("index.html").toStdString(), std::move (text) };
    }
    if (path == "frame.html")
        return framePage();
    if (path == "juce/index.js")
        return { PageFiles::mimeFor ("index.js").toStdString(), interopModule() };
    if (path == "juce/guard.js")
        return { PageFiles::mimeFor ("guard.js").toStdString(), frameGuardScript (false).toStdString() };
    if (path.startsWith ("capasset/") || path.startsWith ("draftasset/"))
        return keyedRoute (path);
    if (path.startsWith ("thumb/"))
        return thumb (path.substring (6));
    // The embedded files are this build's own: they cannot change while the program runs.
    if (const auto* file = PageFiles::find (path))
        return { PageFiles::mimeFor (path).toStdString(), fileText (*file), true };
    return {};
}

namespace
{
// Capital letters do not pass, so one hash has one spelling. Text that passes holds no dots or
// slashes and can be used as part of a file name.
bool isLowerHex (const juce::String& text, int length)
{
    return text.length() == length && text.containsOnly ("0123456789abcdef");
}

// "+" is a space and %xx a byte; false for a broken escape or a byte under 0x20 or 0x7f.
bool urlDecode (const juce::String& text, juce::String& out)
{
    // Works on bytes, because one character can be spread over several escapes: "%C3%A9" is two
    // bytes and one letter. The result is written to "out" only after everything has passed.
    const std::string raw = text.toStdString();
    std::string bytes;
    for (size_t i = 0; i < raw.size(); ++i)
    {
        auto c = static_cast<unsigned char> (raw[i]);
        if (c == '+')
            c = ' ';
        else if (c == '%')
        {
            const auto hex = [&raw] (size_t at) { return juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) (unsigned char) raw[at]); };
            // Both digits have to be there: in "%4" the index of the second digit equals the size
            // and the text is refused, while "%41" passes and gives 4 * 16 + 1 = 65, an "A".
            if (i + 2 >= raw.size())
                return false;
            const int hi = hex (i + 1), lo = hex (i + 2);
            if (hi < 0 || lo < 0)
                return false;
            c = (unsigned char) (hi * 16 + lo);
            i += 2;
        }
        // Tested after decoding, so "%0A" is refused just like a line break written out.
        if (c < 0x20 || c == 0x7f)
            return false;
        bytes += (char) c;
    }
    // Bytes that are each allowed can still form broken UTF-8, such as a lone "%C3", so the whole
    // text is checked before it becomes a string.
    if (! juce::CharPointer_UTF8::isValidString (bytes.data(), (int) bytes.size()))
        return false;
    out = juce::String::fromUTF8 (bytes.data(), (int) bytes.size());
    return true;
}
}

// Serves pictures that belong to the window's state. The key is part of the path here, where the
// storage and stream requests send it in a header.
PageEndpoint::Resource PageHost::keyedRoute (const juce::String& path)
{
    if (path.startsWith ("capasset/"))
    {
        // The form is key, hash, index. The index needs one to three digits, so it lies between 0
        // and 999 and cannot overflow; the test for empty is separate because containsOnly()
        // accepts an empty text.
        const auto parts = juce::StringArray::fromTokens (path.substring (9), "/", "");
        if (parts.size() != 3 || ! constantTimeEquals (parts[0], windowKey) || ! isLowerHex (parts[1], 64)
            || parts[2].isEmpty() || parts[2].length() > 3 || ! parts[2].containsOnly ("0123456789") || ! options.capAsset)
            return {};
        const auto sha = parts[1];
        const int index = parts[2].getIntValue();
        return onMessageThread ([this, sha, index] { return options.capAsset (sha, index); });
    }
    // The form is key, name. The slash is tested on its own because upToFirstOccurrenceOf() gives
    // back the whole text when there is none.
    const auto rest = path.substring (11);
    const auto key = rest.upToFirstOccurrenceOf ("/", false, false);
    juce::String name;
    // The name is decoded first, so an escaped "../" is seen for what it is.
    if (! rest.containsChar ('/') || ! constantTimeEquals (key, windowKey) || ! options.refPicture
        || ! urlDecode (rest.fromFirstOccurrenceOf ("/", false, false), name) || name.isEmpty()
        || name.contains ("/") || name.contains ("\\") || name.contains (".."))
        return {};
    // Capturing "this" is enough here, since onMessageThread() holds a shared pointer to the host
    // for as long as the posted lookup runs.
    return onMessageThread ([this, name] { return options.refPicture (name); });
}

PageEndpoint::Resource PageHost::thumb (const juce::String& name)
{
    // The ending is ignored, so the hash with another ending, or with none, finds the same stored
    // file.
    const auto sha = name.upToFirstOccurrenceOf (".", false, false);
    if (! isLowerHex (sha, 64))
        return {};
    const auto file = Account::folder().getChildFile ("Thumbs").getChildFile (sha + ".png");
    // A missing thumbnail is asked for in the background and this request is answered as not found
    // at once; the page has to ask again later to get the picture.
    if (! file.exists())
    {
        // A weak pointer, so a queued fetch does not keep a closed window's host alive.
        std::weak_ptr<PageHost> self = weak_from_this();
        juce::MessageManager::callAsync ([self, sha] {
            if (const auto host = self.lock(); host != nullptr && ! host->closed && host->options.fetchThumbnail)
                host->options.fetchThumbnail (sha);
        });
        return {};
    }
    juce::MemoryBlock bytes;
    // The size is tested before loading, so a huge file is not read into memory, and again on the
    // loaded bytes, because the file can grow in between.
    if (! file.existsAsFile() || file.getSize() > maxThumbBytes || ! file.loadFileAsData (bytes) || (juce::int64) bytes.getSize() > maxThumbBytes)
        return {};
    // The type is taken from the bytes: a file stored as ".png" may hold a JPEG or WebP picture
    // and is then sent as what it is.
    const auto mime = imageMimeOf (bytes.getData(), bytes.getSize());
    if (mime.isEmpty())
        return {};
    return { mime.toStdString(), std::string (static_cast<const char*> (bytes.getData()), bytes.getSize()) };
}

// Gives back the lookup's result, or an empty resource when the window is closed, the job cannot
// be posted or the wait runs out. The calling thread is blocked meanwhile.
PageEndpoint::Resource PageHost::onMessageThread (std::function<Resource()> lookup)
{
    if (closed)
        return {};
    // Run directly in this case: posting and then waiting would block the very thread that has to
    // run the job, until the timeout.
    if (juce::MessageManager::existsAndIsCurrentThread())
        return lookup();
    // Shared between the two threads and not kept on the waiting one's stack, so a lookup that
    // finishes after the timeout still writes to live memory.
    struct Waiting
    {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        Resource found;
    };
    auto waiting = std::make_shared<Waiting>();
    // The lookup runs where the window's state lives; the host is kept while it runs.
    auto self = shared_from_this();
    const bool posted = juce::MessageManager::callAsync ([waiting, self, lookup = std::move (lookup)] {
        Resource found;
        // Tested again because the window can close between posting and running.
        if (! self->closed)
            found = lookup();
        {
            std::lock_guard<std::mutex> hold (waiting->lock);
            waiting->found = std::move (found);
            waiting->finished = true;
        }
        waiting->done.notify_all();
    });
    if (! posted)
        return {};
    std::unique_lock<std::mutex> hold (waiting->lock);
    // The flag covers a lookup that finished before this wait began, whose notification is gone by
    // now, and it also filters out wake-ups without a result.
    if (! waiting->done.wait_for (hold, std::chrono::milliseconds (lookupTimeoutMs), [&waiting] { return waiting->finished; }))
        return {};
    // The explicit move is needed because a member is not moved on return by itself; without it
    // the picture's bytes would be copied.
    return std::move (waiting->found);
}

// Each test checks the size before it reads, so short or empty data gives an empty type and is
// never read past its end.
juce::String PageHost::imageMimeOf (const void* data, size_t size)
{
    const auto* b = static_cast<const unsigned char*> (data);
    static const unsigned char png[] = { 0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a };
    if (size >= 8 && std::memcmp (b, png, 8) == 0)
        return "image/png";
    if (size >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff)
        return "image/jpeg";
    // Bytes 4 to 7 hold the length of the RIFF data and differ from file to file, so they are
    // skipped.
    if (size >= 12 && std::memcmp (b, "RIFF", 4) == 0 && std::memcmp (b + 8, "WEBP", 4) == 0)
        return "image/webp";
    return {};
}

bool PageHost::isScreenVersion (const juce::String& text)
{
    return UiBundles::isVersion (text);
}

void PageHost::setFunctionNames (const juce::StringArray& names)
{
    // The lock is shared with interopModule(), which reads the names while it builds the script. A
    // page that has already loaded the module keeps its old list.
    std::lock_guard<std::mutex> hold (streamLock);
    options.names = names;
}

PageEndpoint::Resource PageHost::framePage()
{
    const auto* page = PageFiles::find ("frame.html");
    if (page == nullptr)
        return {};
    // The wrapper runs the guard first, and hands the same text on to the screen it holds.
    auto text = fileText (*page);
    // The guard goes in at the end of the head, so it runs before the body is parsed. It is placed
    // inline, so its text must never contain a closing script tag, which would end it early.
    const auto at = text.find ("</head>");
    if (at != std::string::npos)
        text.insert (at, "<script id=\"orvek-frame-guard\">" + frameGuardScript (false).toStdString() + "</script>\n");
    return { PageFiles::mimeFor ("frame.html").toStdString(), std::move (text) };
}

juce::String PageHost::frameGuardScript (bool allowContextMenu)
{
    // The placeholder becomes a bare true or false in the script; with false the context menu is
    // blocked in that document.
    return juce::String (frameGuardTemplate).replace ("__ALLOW_MENU__", allowContextMenu ? "true" : "false");
}

std::string PageHost::interopModule() const
{
    // The order matters: the head defines ROOT and the key that the later parts use, and listeners
    // on the same window run in the order they were added. The pieces share one module but not
    // their inner names, because the relay sits in a block and the guard in a function; so both
    // the relay and the last part can have a "flush".
    std::string text = std::string (interopHead) + dropRelayScript + frameGuardScript (false).toStdString() + interopTemplate;
    // Replaces the first match only and expects it to exist: a placeholder missing from the text
    // would make replace() throw.
    const auto replace = [&text] (const std::string& what, const std::string& with) {
        text.replace (text.find (what), what.size(), with);
    };
    juce::Array<juce::var> names;
    {
        std::lock_guard<std::mutex> hold (streamLock);
        for (const auto& n : options.names)
            names.add (n);
    }
    // Both values are written as JSON, which gives script literals with quotes and escapes already
    // in place.
    replace ("__ROOT__", juce::JSON::toString (windowRoot).toStdString());
    replace ("__NAMES__", juce::JSON::toString (juce::var (names), true).toStdString());
    return text;
}

namespace
{
// Anything but a JSON object, such as an array, a bare number or broken text, gives a void value,
// so callers need just one test.
juce::var parseObject (const std::string& body)
{
    juce::var value;
    if (! OutsideJson::parse (body.data(), body.size(), value) || value.getDynamicObject() == nullptr)
        return {};
    return value;
}
}

// Returns false only for a body that is not a JSON object. True means received, not carried out:
// the key is checked later on the message thread, and the result travels on the stream.
bool PageHost::call (const std::string& body)
{
    const auto request = parseObject (body);
    if (request.isVoid())
        return false;
    // Sees every parsed request, on the calling thread, before its fields and its key are checked.
    if (options.observer)
        options.observer (request);
    const auto name = request["n"].toString();
    const auto* given = request["a"].getArray();
    const auto streamId = (uint64_t) (juce::int64) request["s"];
    const auto callId = request["i"];
    // A call without a name, an argument list or a whole-number id is dropped, yet still gets its
    // receipt.
    if (name.isEmpty() || given == nullptr || ! (callId.isInt() || callId.isInt64()))
        return true;
    const juce::Array<juce::var> args (*given);
    // The stream is fixed now and not when the answer is ready. After a reload a late answer
    // therefore cannot reach the new page, where ids start at 1 again and could belong to another
    // call.
    auto s = currentStream();
    if (s == nullptr || s->id != streamId)
        s = nullptr;  // an old or unknown page: its answer has nowhere to go
    std::weak_ptr<PageHost> self = weak_from_this();
    juce::MessageManager::callAsync ([self, name, args, s, callId] {
        const auto host = self.lock();
        if (host == nullptr)
            return;
        // The call runs even without a stream to answer on; only its result is thrown away.
        host->handleNativeCall (name, args, [s, callId] (juce::var value) {
            if (s == nullptr)
                return;
            auto* message = new juce::DynamicObject();
            message->setProperty ("t", "a");
            message->setProperty ("i", callId);
            // With no value the field is left out, and the page's promise resolves with undefined.
            if (! value.isVoid() && ! value.isUndefined())
                message->setProperty ("v", value);
            s->push (juce::JSON::toString (juce::var (message), true).toStdString());
        });
    });
    return true;
}

// A window has one stream at a time, and the newest wins: a reload opens its own, and the old
// page's stream is closed. Each stream gets a new id, by which call() tells the pages apart.
std::shared_ptr<PageStream> PageHost::openStream()
{
    auto fresh = std::make_shared<PageStream> (nextStream++);
    std::shared_ptr<PageStream> old;
    {
        std::lock_guard<std::mutex> hold (streamLock);
        // Swapping in one step under the lock means other threads see either the old stream or the
        // new one, never none in between.
        old = std::exchange (stream, fresh);
    }
    if (old != nullptr)
        old->close();
    return fresh;
}

std::string PageHost::storageRead()
{
    // A window without a storage of its own uses the shared one, so such windows read and write
    // the same items; the write and the stored look in resource() choose in the same way.
    return (options.storage != nullptr ? *options.storage : PageStorage::shared()).readAll();
}

bool PageHost::storageWrite (const std::string& body)
{
    // The body has the form the script's storage flush sends: an object "set" with the new values
    // and a list "remove" with the keys to delete.
    const auto change = parseObject (body);
    if (change.isVoid())
        return false;
    (options.storage != nullptr ? *options.storage : PageStorage::shared()).apply (change);
    return true;
}

// Checks a drag report on the calling thread and passes it to the window on the message thread.
// False means the report was malformed, not that the window turned it down.
bool PageHost::fileDrag (const std::string& body)
{
    const auto drag = parseObject (body);
    // Looking up a field in a void value gives a void value, so this can come before the test for
    // a failed parse.
    const auto& n = drag["n"];
    if (drag.isVoid() || ! (n.isInt() || n.isInt64() || n.isDouble()))
        return false;
    // Limited while still a double, because casting one that does not fit an int is undefined:
    // 1e12 becomes 100000, 2.7 becomes 2, and a value that is not finite becomes 0.
    const int count = (int) juce::jlimit (0.0, 100000.0, std::isfinite ((double) n) ? (double) n : 0.0);
    const bool leave = drag["leave"].isBool() && (bool) drag["leave"];
    const auto& x = drag["x"];
    const auto& y = drag["y"];
    // A move needs both coordinates as finite numbers. A leave may come without them, as the
    // page's own leave reports do, and its position is not passed on.
    const bool placed = (x.isInt() || x.isInt64() || x.isDouble()) && (y.isInt() || y.isInt64() || y.isDouble())
                        && std::isfinite ((double) x) && std::isfinite ((double) y);
    if (! leave && ! placed)
        return false;
    const juce::Point<float> position (placed ? (float) (double) x : 0.0f, placed ? (float) (double) y : 0.0f);
    const bool someAudio = drag["a"].isBool() && (bool) drag["a"];
    std::weak_ptr<PageHost> self = weak_from_this();
    juce::MessageManager::callAsync ([self, leave, count, someAudio, position] {
        const auto host = self.lock();
        if (host == nullptr || host->closed)
            return;
        // Each kind of report has its own optional callback; without one the report is dropped and
        // the page is still told it was received.
        if (leave && host->options.fileDragLeft)
            host->options.fileDragLeft (count);
        else if (! leave && host->options.fileDragOver)
            host->options.fileDragOver (count, someAudio, position);
    });
    return true;
}

// Null refuses the drop before its bytes are taken in, when the window is closed or has no use for
// files. The page answers a refused drop with a leave report, so a drag shown in the window still
// ends.
std::unique_ptr<PageEndpoint::Upload> PageHost::upload (uint64_t length)
{
    if (closed || ! options.filesDropped)
        return nullptr;
    std::weak_ptr<PageHost> self = weak_from_this();
    return std::make_unique<DropRelay::Upload> (length, [self] (DropRelay::Dropped dropped) {
        // Copied before "dropped" is moved into the posted job, because the path is needed again
        // when posting fails.
        const auto folder = dropped.folder;
        // The folder goes with the drop to the window; when no window takes it, it is deleted here.
        const bool posted = juce::MessageManager::callAsync ([self, dropped = std::move (dropped)] {
            // The window can close between the upload and this job, so it is tested again. Once
            // the callback is called, the folder is the window's to delete.
            const auto host = self.lock();
            if (host == nullptr || host->closed || ! host->options.filesDropped)
                return DropRelay::deleteCopy (dropped.folder);
            host->options.filesDropped (dropped.files, dropped.position, dropped.folder);
        });
        // The job will not run in this case, so nothing else would remove the copied files.
        if (! posted)
            DropRelay::deleteCopy (folder);
    });
}
