// Plug-in links turned into plug-ins: downloads on the container's pool, the checks of what arrives
// (size, hash against the link, the signed release statement), installs, previews and look-ups.
#include "Container/LinkInstalls.h"
#include "Foundation/Account.h"
#include "Container/LibraryState.h"
#include "Container/LocalLibrary.h"
#include "Container/OpenLink.h"
#include "Foundation/Crypto.h"
#include "Foundation/Identifiers.h"
#include "Foundation/OutsideJson.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"
#include "Packages/PackageReader.h"
#include "Stores/PackageStore.h"
#include "Stores/StoreLibrary.h"

namespace
{
const char* const unsignedText = "This plugin did not come signed from the marketplace";
constexpr int maxStatement = 12000;
constexpr int maxLink = 600;
// A look-up answers with a short JSON text, so its limit is 64 KiB, far below that of a package
// download.
constexpr juce::int64 lookupCap = 65536;

juce::String shaOf (const juce::MemoryBlock& bytes) { return Crypto::sha256Hex (bytes.getData(), bytes.getSize()); }

juce::String statusText (int status)
{
    return "the server answered " + juce::String (status) + (status == 404 ? " (no such plugin)" : "");
}

using LinkDownload::recordOf;
using LinkDownload::releaseHolds;

bool libraryHas (const juce::String& sha)
{
    for (const auto& item : scanLibrary())
        if (item.package->sha == sha)
            return true;
    return false;
}

// The error member is present only when ok is false. Status 0 is used when there is no server
// status to report, such as a refused link or a failed connection.
juce::var answer (bool ok, int status, const juce::String& error = {})
{
    auto* object = new juce::DynamicObject();
    juce::var result (object);
    object->setProperty ("ok", ok);
    object->setProperty ("status", status);
    if (! ok)
        object->setProperty ("error", error);
    return result;
}

// The success answer shared by look-ups and previews. meta is set when the details are the
// server's word and no package was read. Texts are cut to fixed lengths because either source
// comes from outside.
juce::var found (const juce::String& sha, bool have, bool meta, const juce::var& name, const juce::var& author,
                 const juce::var& version, const juce::var& id, bool instrument)
{
    auto result = answer (true, 200);
    auto* object = result.getDynamicObject();
    object->setProperty ("sha", sha);
    object->setProperty ("have", have);
    if (meta)
        object->setProperty ("meta", true);
    object->setProperty ("name", name.toString().substring (0, 80));
    object->setProperty ("author", author.toString().substring (0, 80));
    object->setProperty ("version", version.toString().substring (0, 32));
    object->setProperty ("id", id.toString().substring (0, 120));
    object->setProperty ("type", instrument ? "instrument" : "effect");
    return result;
}
}

namespace LinkDownload
{
// Gathers what the statement check needs: the statement and plug-in id from the reply's headers,
// the id the link itself names, and the revoked keys. The header values are cut to a limit and are
// only claims until releaseHolds has passed.
SignedStatements::Download recordOf (const Net::Result& result, const juce::String& link)
{
    return { result.header ("X-Orvek-Release-Sig").substring (0, maxStatement),
             result.header ("X-Orvek-Plugin").trim().substring (0, 64), pluginIdOfLink (link),
             PackageStore::revokedKeyIds() };
}

// An empty verdict means the statement holds. plugin is handed to the check by reference, and
// callers store it as the verified id only after a true answer.
bool releaseHolds (const SignedStatements::Download& record, const juce::String& sha, juce::String& plugin)
{
    const auto verdict = checkReleaseSignature (record, sha, plugin);
    if (verdict.isEmpty())
        return true;
    juce::Logger::writeToLog ("orvek: refused a package without a valid release statement (" + verdict + ")");
    return false;
}

Request describe (const juce::String& link, const juce::String& token)
{
    Request request;
    request.link = link;
    request.expectedSha = shaFromLink (juce::URL (link));
    const auto base = marketplaceBase();
    // The token goes into the request only if it is the saved account's and the link lies under
    // the marketplace base. The added slash matters: without it, a host whose name merely begins
    // with the base's would match and be sent the token.
    if (token.isNotEmpty() && token == Account::readAuth().token && link.startsWith (base + "/")
        && isAcceptableServerUrl (base))
    {
        request.token = token;
        request.signedIn = true;
        const auto rest = link.substring (base.length()).upToFirstOccurrenceOf ("?", false, false);
        // Only a single path part after "/l/" is a code: "/l/abc?x=1" gives "abc", while
        // "/l/abc/d" gives none.
        if (rest.startsWith ("/l/") && ! rest.substring (3).containsChar ('/'))
            request.lookupCode = rest.substring (3);
    }
    return request;
}

void recordReleaseFacts (const juce::String& sha, const juce::String& origin, const juce::String& verifiedPlugin,
                         bool signedIn, const juce::String& lookupCode, const juce::String& edit)
{
    juce::ignoreUnused (Store::setReleaseOrigin (sha, origin));
    Store::setVerifiedReleasePlugin (sha, verifiedPlugin);
    // An edit answer counts only for a signed-in request and only as an exact "yes" or "no".
    // Anything else leaves the stored answer alone instead of turning it into a no.
    if (! signedIn || (edit != "yes" && edit != "no"))
        return;
    // The link's code is used when it has the form of a plug-in id; otherwise the id recorded for
    // the release stands in.
    const auto plugin = isPluginIdText (lookupCode) ? lookupCode : Store::pluginOfRelease (sha);
    Store::setReleaseEdit (sha, edit == "yes", plugin);
}
}

// The pool job makes the blocking request and returns a second function that passes the result to
// then, which keeps waiting and handling apart. The cancel group goes into the request so that the
// pool can stop it.
void LinkInstalls::fetch (const juce::String& address, const juce::String& headers, juce::int64 cap, int redirects,
                          std::function<void (const Net::Result&)> then)
{
    container.runOnPool ([address, headers, cap, redirects, then = std::move (then)] (Net::CancelGroup& group) -> std::function<void()> {
        auto result = std::make_shared<Net::Result> (
            Net::request ("GET", address, headers, {}, LinkDownload::timeoutMs, cap, redirects, &group));
        // The shared pointer keeps the result alive until this function runs, and copying the
        // function does not copy a body of up to 25 MiB.
        return [result, then] { then (*result); };
    });
}

void LinkInstalls::failDownload (const juce::String& text)
{
    container.setInfoText ({});
    container.setErrorText (text);
    container.tellChange();
    // pending is emptied before the reply is called, so a download gets one reply at most, and a
    // reply that starts another download does not have its new pending wiped.
    if (auto reply = std::exchange (pending, nullptr))
        reply (false, {}, text);
}

// Checks the link, claims busy, notes who asked and where to load, then fetches. The outcome goes
// through installDownloaded whether the fetch worked or not. With install false, the package is
// only saved to the library.
void LinkInstalls::loadFromLink (const juce::String& rawLink, const juce::String& token, bool install,
                                 const juce::String& from, LinkDownload::Reply reply)
{
    const auto link = rawLink.trim();
    const juce::URL url (link);
    const auto scheme = link.upToFirstOccurrenceOf ("://", false, false);
    juce::String refusal;
    if (link.isEmpty())
        refusal = "nothing to load: copy a plugin link first";
    else if (scheme != "http" && scheme != "https")
        refusal = "Only http and https links are supported";
    else if (! isOurMarketplaceLink (link))
        refusal = "This app only opens plugin links from " + Net::hostOf (marketplaceBase());
    // Refused before busy is claimed, so a bad link cannot hold the download place or replace the
    // reply of a download that is running.
    if (refusal.isNotEmpty())
    {
        container.setInfoText ({});
        container.setErrorText (refusal);
        container.tellChange();
        if (reply)
            reply (false, {}, refusal);
        return;
    }
    // exchange tests and claims in one step. The second caller is answered through its own reply;
    // pending, origin and targetSlotNumber belong to the running download and must not be touched
    // here.
    if (busy.exchange (true))
    {
        if (reply)
            reply (false, {}, "Another download is still running. Try again in a moment.");
        return;
    }

    pending = std::move (reply);
    origin = from;
    // Fixed at the start and kept as a slot number, so choosing another slot during the download
    // does not change where the plug-in goes.
    targetSlotNumber = container.activeSlotNumber();
    container.setErrorText ({});
    container.setInfoText ("downloading from " + url.getDomain() + "...");
    container.tellChange();

    const auto request = LinkDownload::describe (link, token);
    const auto headers = request.token.isNotEmpty() ? "Authorization: Bearer " + request.token + "\r\n" : juce::String();
    // With a token no redirect is followed, because the Authorization header could otherwise
    // travel to another address. Without one, up to three are allowed.
    fetch (link, headers, LinkDownload::maxBytes, request.token.isEmpty() ? 3 : 0, [this, request, install] (const Net::Result& result) {
        juce::String error;
        // A negative status means that no answer came. The first test that matches sets the text,
        // and an error left empty marks a usable body.
        if (result.status < 0)
            error = Net::hostOf (request.link).isEmpty() ? juce::String ("That is not a link this app can open")
                                                         : "could not connect to " + Net::hostOf (request.link);
        else if (result.status == 200 && (juce::int64) result.body.getSize() > LinkDownload::maxBytes)
            error = "The download is larger than 25 MB, refusing it";
        else if (result.status == 200 && result.body.isEmpty())
            error = "the server sent an empty file";
        else if (result.status == 401)
            error = request.token.isNotEmpty() ? "Sign in again to download: this computer was signed out" : "sign in to download";
        else if (result.status != 200)
            error = statusText (result.status);
        const auto edit = request.signedIn ? result.header ("X-Orvek-Edit").trim() : juce::String();
        // Failures are passed on too, because installDownloaded is what releases busy. On an error
        // the body is replaced by an empty block.
        installDownloaded ({ error.isEmpty() ? result.body : juce::MemoryBlock(), error, request.expectedSha, request.link, edit,
                             request.lookupCode, install, request.signedIn, recordOf (result, request.link) });
    });
}

// Installs the bytes of the last preview without a second download. False means that reply was not
// called and the caller has to fetch the link itself: no kept bytes, another link, a preview older
// than two minutes, or a download already running.
bool LinkInstalls::installRecentDownload (const juce::String& link, LinkDownload::Reply reply)
{
    if (recent.bytes.isEmpty() || recent.link != link.trim()
        || juce::Time::getMillisecondCounter() - recent.time > LinkDownload::recentMs)
        return false;
    if (busy.exchange (true))
        return false;
    // Taken out before the install, so one preview serves one install, even if that install fails.
    const auto taken = std::exchange (recent, {});
    pending = std::move (reply);
    origin = "link";
    targetSlotNumber = container.activeSlotNumber();
    container.setErrorText ({});
    // Goes through the same hash and statement checks as a fresh download; only the fetching is
    // skipped.
    installDownloaded ({ taken.bytes, {}, shaFromLink (juce::URL (taken.link)), taken.link, taken.edit, taken.lookupCode,
                         true, taken.signedIn, taken.record });
    return true;
}

// The common end of downloads and kept previews. It tests the error, then the hash, then the
// release statement, and only after that installs into the slot or saves to the library. Nothing
// is recorded about bytes that fail one of these tests.
void LinkInstalls::installDownloaded (const Arrival& arrival)
{
    // Released first, so none of the returns below can leave it set and block later downloads.
    // origin is copied at once, since a new download may overwrite it from here on.
    busy.store (false);
    const auto from = origin;
    if (arrival.error.isNotEmpty())
        return failDownload (arrival.error);

    const auto& bytes = arrival.bytes;
    const auto sha = shaOf (bytes);
    // A link without a hash gives an empty expectedSha and skips this test; the release statement
    // is then what ties the bytes to the marketplace.
    if (arrival.expectedSha.isNotEmpty() && arrival.expectedSha != sha)
        return failDownload ("The downloaded file does not match its link (hash mismatch), refusing it");
    juce::String verifiedPlugin;
    if (! releaseHolds (arrival.record, sha, verifiedPlugin))
        return failDownload (unsignedText);

    if (arrival.install)
    {
        const auto installed = container.installPackage (targetSlotNumber, bytes);
        if (installed.reason.isNotEmpty())
        {
            // Only the reply carries the reason here; this branch leaves the container's own texts
            // alone.
            if (auto reply = std::exchange (pending, nullptr))
                reply (false, {}, installed.reason);
            return;
        }
        // Comes after installPackage has accepted the bytes, so a refused package gets no origin,
        // id or edit answer.
        LinkDownload::recordReleaseFacts (sha, from, verifiedPlugin, arrival.signedIn, arrival.lookupCode, arrival.edit);
        const auto name = installed.package != nullptr ? installed.package->name : juce::String ("plugin");
        // The library is told of the file only after it has been written. A failure here does not
        // undo the install: the plug-in is in the slot and the reply is still a success.
        if (! Store::isInLibrary (sha))
            if (const auto file = storeInLibraryFolder (bytes, name, sha); file.isNotEmpty() && Store::addToLibrary (sha, file))
                (void) container.reloadMissing();
        container.setInfoText ("loaded " + name + (arrival.expectedSha.isNotEmpty() ? " from link (hash verified)"
                                                                                    : " from link (not hash-addressed, unverified)"));
        container.tellChange();
        if (auto reply = std::exchange (pending, nullptr))
            reply (true, name, {});
        return;
    }

    juce::String readError;
    const auto package = PackageReader::readPackage (bytes, readError);
    if (package == nullptr)
        return failDownload (readError);
    if (package->isInstrument && ! container.keepsInstruments())
        return failDownload ("\"" + package->name + "\" is an instrument: open it in orvek instrument");
    // Asked before the package is saved, as afterwards the answer would be yes for a new download
    // too.
    const bool have = libraryHas (sha);
    LinkDownload::recordReleaseFacts (sha, from, verifiedPlugin, arrival.signedIn, arrival.lookupCode, arrival.edit);
    if (have)
    {
        container.setInfoText (package->name + " is already in your plugins");
        container.tellChange();
    }
    else if (addPackageToLibrary (bytes, package->name, sha))
    {
        // Older copies are hidden only once the new one is saved, so a failed save leaves them in
        // view.
        hideOlderLibraryCopies (*package);
        (void) container.reloadMissing();
        container.setInfoText ("downloaded " + package->name);
        container.tellChange();
    }
    else
    {
        return failDownload ("could not save it to your plugins");
    }
    if (auto reply = std::exchange (pending, nullptr))
        reply (true, package->name, {});
}

// Tells the page what a link holds before anything is installed. It asks the marketplace's look-up
// first; if the server does not offer one, it either asks the page to confirm or previews by
// downloading. It does not use busy or pending, so it can run beside a download.
void LinkInstalls::resolveLink (const juce::String& rawLink, LinkDownload::PageReply reply, bool askFirst)
{
    const auto link = rawLink.trim();
    const auto scheme = link.upToFirstOccurrenceOf ("://", false, false);
    if (link.isEmpty() || link.length() > maxLink || (scheme != "http" && scheme != "https") || Net::hostOf (link).isEmpty())
        return reply (answer (false, 0, "That is not a link this app can open"));
    if (! isOurMarketplaceLink (link))
        return reply (answer (false, 0, "This app only opens plugin links from " + Net::hostOf (marketplaceBase())));

    const auto request = LinkDownload::describe (link, Account::readAuth().token);
    // The whole link is escaped as one parameter value, so a "?" or "&" inside it does not become
    // part of this address.
    const auto address = marketplaceBase() + "/api/lookup?link=" + juce::URL::addEscapeChars (link, true);
    const auto headers = "Accept: application/json\r\n"
                         + (request.token.isNotEmpty() ? "Authorization: Bearer " + request.token + "\r\n" : juce::String());
    fetch (address, headers, lookupCap, 0, [this, request, reply, askFirst] (const Net::Result& result) {
        // The header tells a real look-up answer from a server that has no such service. Without
        // it, a 404 says nothing about the link and the download path is tried instead.
        const bool lookup = result.status >= 1 && result.header ("X-Orvek-Lookup").trim() == "1";
        if (! lookup)
        {
            if (result.status < 0)
                return reply (answer (false, 0, "could not reach that address"));
            if (askFirst)
            {
                auto confirm = answer (false, 0, "Look this link up? (This marketplace can only look it up by downloading it)");
                // Marks the answer as a question and not a plain failure. Calling again with
                // askFirst false goes on to the download.
                confirm.getDynamicObject()->setProperty ("confirm", true);
                return reply (confirm);
            }
            return lookupByDownload (request, reply);
        }
        if (result.status == 401)
            return reply (answer (false, 401, "sign in to download"));
        if (result.status != 200)
            return reply (answer (false, result.status, statusText (result.status)));
        const auto body = OutsideJson::parse (result.body);
        const auto sha = body.getProperty ("sha", {});
        // ok has to be a JSON true: a number 1 or the text "true" is refused, as is a sha that is
        // not in SHA-256 form.
        if (! body.getProperty ("ok", false).isBool() || ! (bool) body.getProperty ("ok", false)
            || ! sha.isString() || ! isSha256Hex (sha.toString()))
            return reply (answer (false, 200, "That link is not a plugin"));
        if (request.expectedSha.isNotEmpty() && request.expectedSha != sha.toString())
            return reply (answer (false, 200, "The file does not match its link (hash mismatch)"));
        // A look-up brings no package bytes, so the preview kept from an earlier link is dropped.
        recent = {};
        const auto type = body.getProperty ("type", {});
        reply (found (sha.toString(), libraryHas (sha.toString()), true, body.getProperty ("name", {}),
                      body.getProperty ("author", {}), body.getProperty ("version", {}),
                      body.getProperty ("id", {}), type.isString() && type.toString() == "instrument"));
    });
}

// Fetches the package itself with the token when there is one. Redirects are off with or without
// it, unlike in loadFromLink.
void LinkInstalls::lookupByDownload (const LinkDownload::Request& request, LinkDownload::PageReply reply)
{
    const auto headers = request.token.isNotEmpty() ? "Authorization: Bearer " + request.token + "\r\n" : juce::String();
    fetch (request.link, headers, LinkDownload::maxBytes, 0, [this, request, reply] (const Net::Result& result) {
        handlePreviewDownload (result, request, reply);
    });
}

// Puts a preview through the same hash and statement tests as an install, but answers through the
// page's reply and leaves the slots, the library and the container's texts unchanged.
void LinkInstalls::handlePreviewDownload (const Net::Result& result, const LinkDownload::Request& request,
                                          const LinkDownload::PageReply& reply)
{
    if (result.status < 0)
        return reply (answer (false, 0, "could not reach that address"));
    if (result.status == 401)
        return reply (answer (false, 401, "sign in to download"));
    if (result.status != 200)
        return reply (answer (false, result.status, statusText (result.status)));
    if (result.body.isEmpty() || (juce::int64) result.body.getSize() > LinkDownload::maxBytes)
        return reply (answer (false, 200, "That link is not a plugin"));
    const auto sha = shaOf (result.body);
    if (request.expectedSha.isNotEmpty() && request.expectedSha != sha)
        return reply (answer (false, 200, "The file does not match its link (hash mismatch)"));
    const auto record = recordOf (result, request.link);
    juce::String verifiedPlugin;
    if (! releaseHolds (record, sha, verifiedPlugin))
        return reply (answer (false, 200, unsignedText));
    juce::String error;
    const auto package = PackageReader::readPackage (result.body, error);
    if (package == nullptr)
        return reply (answer (false, 200, "That link is not a plugin this app can run"));

    const bool have = libraryHas (sha);
    // Kept only after every test has passed. The signature record is stored with the bytes because
    // installRecentDownload has the statement checked again, and the time starts the two-minute
    // limit.
    recent = { request.link, request.signedIn ? result.header ("X-Orvek-Edit").trim() : juce::String(),
               request.lookupCode, result.body, request.signedIn, juce::Time::getMillisecondCounter(), record };
    // meta is false here: the details were read from the package itself.
    reply (found (sha, have, false, package->name, package->author, package->version, package->id, package->isInstrument));
}
