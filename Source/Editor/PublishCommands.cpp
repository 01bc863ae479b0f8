// The page's publishing commands: publish the open plug-in, retry or dismiss a publish job, and
// submit a plug-in to the marketplace.
#include "Account/AppCore.h"
#include "Container/ContainerProcessor.h"
#include "Container/LocalLibrary.h"
#include "Drafts/Sessions.h"
#include "Editor/CommandArgs.h"
#include "Editor/CommandFamilies.h"
#include "Foundation/Account.h"
#include "Foundation/SignIn.h"
#include "Foundation/OutsideJson.h"
#include "Packages/JsonValues.h"
#include "Stores/StoreLibrary.h"

namespace
{
using Args = Bridge::Args;
using Completion = Bridge::Completion;
using CommandArgs::text;

// The shape of each refusal made on this side: ok is false and error holds the text for the page.
juce::var refusal (const juce::String& error) { return OutsideJson::objectOf ({ { "ok", false }, { "error", error } }); }

/** The page's answer while its window lives. */
AppCore::Reply forwarder (Bridge& bridge, Completion done)
{
    // Retry and submit may answer after the window has closed. The lambda holds only the token and
    // done, not the bridge, and drops the answer once the token has expired.
    return [token = bridge.aliveToken(), done] (const juce::var& answer) {
        if (! token.expired())
            done (answer);
    };
}

/** Lower case, a-z 0-9 and "-" kept, 2 to 24 characters; at most 8. */
juce::StringArray keptTags (const juce::var& tags)
{
    juce::StringArray kept;
    if (const auto* list = tags.getArray())
        for (const auto& tag : *list)
        {
            // The limit counts kept tags, so unusable ones do not use up the eight places.
            if (kept.size() >= 8)
                break;
            // Cleaned first, measured after: "Lo-Fi Synth!" becomes "lo-fisynth" and is kept,
            // while "A!" becomes "a" and is dropped as too short.
            const auto word = tag.toString().toLowerCase().retainCharacters ("abcdefghijklmnopqrstuvwxyz0123456789-");
            if (word.length() >= 2 && word.length() <= 24)
                kept.add (word);
        }
    return kept;
}

const char* const copyClosedText = "Its maker turned copies off since you got it. Your work is kept on this computer.";

// "publishPlugin"(options): a publish job of the plug-in open in the window.
void publishPlugin (Bridge& bridge, const Args& args, Completion done)
{
    // The options arrive as JSON text. Missing ones fall back to private, no tags, empty texts and
    // false flags.
    const auto options = OutsideJson::parse (text (args, 0));
    if (Account::readAuth().token.isEmpty())
        return done (refusal ("sign in first (account)"));
    const auto package = bridge.container.activePlugin();
    if (package == nullptr)
        return done (refusal ("No plugin is open"));
    // Needs both the package's bytes, which are what the job publishes, and the right to keep
    // editing this release.
    if (package->packageBytes.isEmpty() || ! canKeepEditing (package->sha))
        return done (refusal ("You can only share plugins you made"));

    AppCore::PublishRequest request;
    request.visibility = options.hasProperty ("visibility") ? options["visibility"].toString() : juce::String ("private");
    // A missing visibility means private, but an unknown one is refused, so a misspelt choice is
    // not quietly published under another.
    if (request.visibility != "private" && request.visibility != "link" && request.visibility != "invite" && request.visibility != "keep")
        return done (refusal ("choose only you, people, link or marketplace"));
    request.tags = keptTags (options["tags"]);
    // Trimmed before the cut, so blanks at the start do not use up the 500 characters.
    request.notes = options["notes"].toString().trim().substring (0, 500);
    request.summary = options["summary"].toString().substring (0, 600);
    request.fixes = (bool) options.getProperty ("fixes", false);
    request.submit = (bool) options.getProperty ("submit", false);
    request.wasLive = (bool) options.getProperty ("wasLive", false);
    request.session = bridge.container.sessionId();
    request.name = package->name;
    request.version = package->version;
    request.sha = package->sha;
    request.bytes = package->packageBytes;
    request.package = package;
    auto& core = bridge.container.appCore();
    const auto folder = Sessions::folderOf (request.session);
    // Without a session folder there is no draft to take a plug-in id from, so the job starts with
    // that field empty.
    if (request.session.isEmpty() || ! Sessions::isSessionFolder (folder))
        return done (core.startPublishJob (request));

    // Its own plug-in id, else (not a copy) that of the release it edits.
    request.plugin = core.pluginIdOfSession (folder);
    // The meta file is read only when the session has no id of its own. Otherwise meta stays void,
    // and the tests of copyOf below find no object.
    const auto meta = request.plugin.isEmpty() ? Sessions::readMeta (folder) : juce::var();
    if (request.plugin.isEmpty() && ! JsonValues::isObject (meta["copyOf"]))
        request.plugin = Store::pluginOfRelease (meta["baseSha"].toString());
    // A known id, or work that is not a copy, can start at once; for the latter the id may still
    // be empty. What goes on from here is a copy without an id.
    if (request.plugin.isNotEmpty() || ! JsonValues::isObject (meta["copyOf"]))
        return done (core.startPublishJob (request));

    // A copy of another maker's plug-in becomes the person's own draft on the service first.
    auto held = std::make_shared<AppCore::PublishRequest> (std::move (request));
    // The request has been moved into held, which the callback shares, so the package bytes
    // outlive this function. The local request must not be used from here on.
    core.createServerDraft (held->session, held->name,
                            [token = bridge.aliveToken(), container = &bridge.container, folder, held, done] (int status, const juce::var& answer) {
                                // If the window closed meanwhile, no publish job is started and
                                // the page gets no answer.
                                if (token.expired())
                                    return;
                                // The code travels with the text, so the page can tell closed
                                // copies from other refusals.
                                if (status == 403 && answer["code"].toString() == "no_copy")
                                    return done (OutsideJson::objectOf ({ { "ok", false }, { "code", "no_copy" }, { "error", copyClosedText } }));
                                auto& appCore = container->appCore();
                                // Asked again because the session had no id before the draft was
                                // requested.
                                held->plugin = appCore.pluginIdOfSession (folder);
                                done (appCore.startPublishJob (*held));
                            });
}

// "jobRetry"(job id)
void jobRetry (Bridge& bridge, const Args& args, Completion done)
{
    // The answer comes through forwarder, since the retry can finish after the window is gone.
    bridge.container.appCore().retryJob (text (args, 0), forwarder (bridge, done));
}

// "jobDismiss"(job id)
void jobDismiss (Bridge& bridge, const Args& args, Completion done)
{
    bridge.container.appCore().dismissJob (text (args, 0));
    // Dismissing has no result to wait for, so the page is answered void at once.
    done ({});
}

// "submitPlugin"(plug-in id, action, body)
void submitPlugin (Bridge& bridge, const Args& args, Completion done)
{
    // The three texts are handed on as they came; no check of the action or body is made at this
    // point.
    bridge.container.appCore().submitToMarket (text (args, 0), text (args, 1), text (args, 2), forwarder (bridge, done));
}
}

namespace CommandFamilies
{
void addPublishCommands (Bridge::CommandTable& table)
{
    // Registered without a signed-out flag, so the table's default applies; publishPlugin also
    // looks for the account token itself.
    table["publishPlugin"] = publishPlugin;
    table["jobRetry"] = jobRetry;
    table["jobDismiss"] = jobDismiss;
    table["submitPlugin"] = submitPlugin;
}
}
