// The build's thread: posts the message, follows the job's event stream and reconnects after a drop,
// cancels the job on request, cuts silent streams and runs over their limits (the watchdog), records
// the job in the session meta for a resume after a restart, and at the end stores the log and lets
// go of the session's work lock.
#include "Drafts/AiBuild.h"
#include "Drafts/Sessions.h"
#include "Foundation/Account.h"
#include "Foundation/Identifiers.h"
#include "Foundation/OutsideJson.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"
#include "Packages/JsonValues.h"

#include <thread>

namespace
{
    // Also handed to Net::stream as its limit argument, so it covers the event connection as well
    // as the short replies.
    constexpr juce::int64 errorBodyLimit = 16384;
    constexpr int cancelTimeoutMs = 8000;
    // Spaces only unforced saves. With a save at 5000, a call at 5600 writes nothing and one at
    // 6000 writes again.
    constexpr int jobSaveGapMs = 1000;

    juce::String appHeaders() { return "X-Orvek-App: " + appVersion() + "\r\n"; }

    juce::String newKey() { return juce::Uuid().toString().toLowerCase(); }
}

// Callers take an empty result as "do not send". The slash added to the base keeps a host that
// merely begins with the same text from matching, and the host comparison must agree as well
// before the token is read.
juce::String tokenForUrl (const juce::String& url)
{
    const auto base = marketplaceBase();
    if (base.isEmpty() || ! url.startsWith (base + "/") || ! isAcceptableServerUrl (base) || Net::hostOf (base) != Net::hostOf (url))
        return {};
    return Account::readAuth().token;
}

// An empty stored id counts as changed, so a build without an account sends nothing. The id is
// copied first, so the lock is not held while the current account is looked up.
bool AiBuild::accountChanged() const
{
    juce::String id;
    {
        const juce::ScopedLock guard (lock);
        id = accountId;
    }
    return id.isEmpty() || Account::currentId() != id;
}

// The account is compared at the moment of the request. After a switch of account the call returns
// an empty result without touching the network, so one account's job is never asked for with
// another's token.
Net::Result AiBuild::getIn (Net::CancelGroup* group, const juce::String& account, const juce::String& url, int timeoutMs,
                            juce::int64 limit) const
{
    const auto token = account.isEmpty() || Account::currentId() != account ? juce::String() : tokenForUrl (url);
    if (token.isEmpty())
        return {};
    return Net::request ("GET", url, "Authorization: Bearer " + token + "\r\n" + appHeaders(), {}, timeoutMs, limit, 0, group);
}

// The shared pointer is copied under the lock, so the group outlives this request even if a new
// run replaces runGroup meanwhile.
Net::Result AiBuild::get (const juce::String& url, int timeoutMs, juce::int64 limit)
{
    std::shared_ptr<Net::CancelGroup> group;
    juce::String account;
    {
        const juce::ScopedLock guard (lock);
        group = runGroup;
        account = accountId;
    }
    return getIn (group.get(), account, url, timeoutMs, limit);
}

// The lambda takes its snapshot under the lock and returns a closure that owns copies, so the file
// edit needs no lock of its own. An empty function means there is nothing to write yet. A forced
// save after the job was cleared writes an empty aiJob, which resumeJob reads as nothing to
// resume.
void AiBuild::saveJobMeta (bool force)
{
    storeMeta (jobStore, force, [&]() -> std::function<void()> {
        const juce::ScopedLock guard (lock);
        const auto now = nowMs();
        if (! force && now - lastJobSave < jobSaveGapMs)
            return {};
        lastJobSave = now;
        return [f = folder, id = job, key = idemKey, last = lastEvent] {
            juce::ignoreUnused (Sessions::editMeta (f, [&] (juce::DynamicObject& m) {
                m.setProperty ("provider", "orvek");
                m.setProperty ("aiJob", id);
                m.setProperty ("aiIdem", key);
                m.setProperty ("aiLast", last);
                return true;
            }));
        };
    });
}

// Best effort: the answer is ignored, and whoever asked for the cancel relies on the wait limit
// instead. The request joins runGroup, so cancelling the run's group reaches it too.
void AiBuild::sendCancel (const juce::String& id)
{
    const auto url = marketplaceBase() + "/api/ai/jobs/" + id + "/cancel";
    const auto token = accountChanged() ? juce::String() : tokenForUrl (url);
    if (token.isEmpty())
        return;
    std::shared_ptr<Net::CancelGroup> group;
    {
        const juce::ScopedLock guard (lock);
        group = runGroup;
    }
    const juce::MemoryBlock body ("{}", 2);
    juce::ignoreUnused (Net::request ("POST", url, "Authorization: Bearer " + token + "\r\nContent-Type: application/json\r\n" + appHeaders(),
                                      body, cancelTimeoutMs, errorBodyLimit, 0, group.get()));
}

juce::MemoryBlock AiBuild::messageBody (const juce::File& f, const juce::String& text, const juce::String& person,
                                        const juce::StringArray& names) const
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("text", text);
    // The person's own words go along only when they are a real part of a longer text; if both are
    // equal the field would add nothing.
    if (person.isNotEmpty() && person != text && text.contains (person))
        o->setProperty ("shown", person);
    const auto meta = Sessions::readMeta (f);
    // A known conversation wins. The plug-in is named as the draft only when syncRev is above 0,
    // so a session with no recorded revision sends neither field.
    if (const auto conversation = idFromVar (meta.getProperty ("aiConversation", {})); conversation.isNotEmpty())
        o->setProperty ("conversation", conversation);
    else if (const auto plugin = idFromVar (meta.getProperty ("plugin", {}));
             plugin.isNotEmpty() && JsonValues::isNumber (meta.getProperty ("syncRev", {})) && (int) meta.getProperty ("syncRev", {}) > 0)
        o->setProperty ("draft", plugin);
    o->setProperty ("effort", readSetting ("aiEffort", "balanced"));
    if (! names.isEmpty())
    {
        juce::Array<juce::var> list;
        for (const auto& n : names)
            list.add (n);
        o->setProperty ("refs", list);
    }
    // The temporary var takes ownership of the object and frees it at the end of this statement,
    // so o must not be used below.
    const auto json = juce::JSON::toString (juce::var (o), true, 15);
    return { json.toRawUTF8(), json.getNumBytesAsUTF8() };
}

void AiBuild::run() { followJob(); }

// Runs on its own thread beside followJob and ends nothing itself: it sets flags and cuts the open
// stream, and followJob decides from the flags whether to retry or finish. accountGone points at a
// local of followJob, which is valid only because followJob joins this thread before it returns.
void AiBuild::watchdog (std::shared_ptr<std::atomic<bool>> alive, std::atomic<bool>* accountGone, juce::int64 start)
{
    Limits l;
    {
        const juce::ScopedLock guard (lock);
        l = limits;
    }
    // Ticks are counted from fixed points, so the work of a pass does not stretch the period. With
    // a tick of 1000 ms, a pass that took 300 ms waits 700 ms, and one that overran does not wait.
    auto next = std::chrono::steady_clock::now();
    while (alive->load())
    {
        next += std::chrono::milliseconds (l.tickMs);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (next - std::chrono::steady_clock::now()).count();
        if (left > 0)
            wake.wait ((int) left);
        // Checked again after the wait, so a run that has just ended gets no late cancel request.
        if (! alive->load())
            break;

        const auto now = nowMs();
        bool cut = stopping.load() || accountGone->load() || now - lastData.load() > l.silenceMs;
        // This flag is never cleared during the run, so signing back in does not revive it.
        if (! accountGone->load() && accountChanged())
            accountGone->store (true), cut = true;
        // The cap applies only while data still arrives. A long run that has gone silent is cut as
        // a drop instead and may reconnect.
        if (now - start > l.longestRunMs && now - lastData.load() < l.silenceMs)
            capped = true;
        cut = cut || capped.load();
        if (cancelRequested.load())
        {
            juce::String id;
            bool wasSent = false;
            {
                const juce::ScopedLock guard (lock);
                id = job;
                // Swapped under the lock, so later passes see the cancel as already handled.
                wasSent = std::exchange (cancelSent, true);
            }
            if (! wasSent)
            {
                // With no job there is nobody to tell, so the time is set back to make the test
                // below pass sooner. With a cancelWaitMs of 10000 and a noJobCutMs of 2000 it is
                // set back by 8000, and the cut comes after about 2000 ms.
                if (id.isEmpty())
                    cancelSentAt = now - (l.cancelWaitMs - l.noJobCutMs);
                else if (! stopping.load())
                {
                    // Stamped before the request, so the time spent sending counts towards the
                    // wait. That is also why the test below asks for the time anew instead of
                    // using now.
                    cancelSentAt = now;
                    sendCancel (id);
                }
            }
            if (cancelSentAt.load() > 0 && nowMs() - cancelSentAt.load() > l.cancelWaitMs)
                cut = true;
        }
        if (cut)
        {
            // openStream points at a group on followJob's stack. Holding the lock through
            // cancelAll stops followJob from clearing the pointer and destroying the group in
            // between.
            const juce::ScopedLock guard (lock);
            if (openStream != nullptr)
                openStream->cancelAll();
        }
    }
}

// Each pass of the loop makes one connection: a POST of the message while no job is known, a GET
// of the job's events afterwards. Drops lead to another pass without an upper limit on tries; a
// final event, a stop, a cap or a refusal leaves the loop. The watchdog is then joined before the
// ending is chosen, so the flags it sets no longer change.
void AiBuild::followJob()
{
    juce::File f;
    juce::String text, person, key;
    juce::StringArray names;
    bool resuming = false;
    Limits l;
    {
        const juce::ScopedLock guard (lock);
        f = folder;
        text = composed;
        person = personMessage;
        key = idemKey;
        names = refs;
        // Taken once, so the next run on this object starts as a normal one unless resumeJob sets
        // it again.
        resuming = std::exchange (resume, false);
        runGroup = std::make_shared<Net::CancelGroup>();
        // A stop that came before this group existed could not have cancelled it, so it is applied
        // here.
        if (stopping.load())
            runGroup->cancelAll();
        l = limits;
    }
    const auto base = marketplaceBase();
    eventCount = 0;
    textTotal = 0;
    capped = false;
    finalSeen = false;
    failureGiven = false;
    // Must be set before the watchdog starts, or its first pass would measure silence from an
    // earlier run.
    lastData = nowMs();
    const auto start = nowMs();
    wake.reset();
    std::atomic<bool> accountGone { accountChanged() };
    auto alive = std::make_shared<std::atomic<bool>> (true);
    std::thread dog ([this, alive, &accountGone, start] { watchdog (alive, &accountGone, start); });

    for (int attempt = 0;;)
    {
        if (stopping.load() || accountGone.load())
            break;
        juce::String id;
        int last = 0;
        {
            const juce::ScopedLock guard (lock);
            id = job;
            last = lastEvent;
            key = idemKey;
        }
        // Cancelled after a try that brought no job: posting the message again would only start
        // what the person wants stopped.
        if (cancelRequested.load() && id.isEmpty() && attempt > 0)
            break;
        auto headers = "Accept: text/event-stream\r\n" + appHeaders();
        juce::String method, url;
        juce::MemoryBlock body;
        if (id.isNotEmpty())
        {
            method = "GET";
            url = base + "/api/ai/jobs/" + id + "/events";
            // Asks the server to go on after the last event recorded here; at 0 the header is left
            // out.
            if (last > 0)
                headers << "Last-Event-ID: " << last << "\r\n";
        }
        else
        {
            // A resumed run can only follow its job, since resumeJob restores no message text to
            // post.
            if (resuming)
                break;
            method = "POST";
            url = base + "/api/ai/messages";
            // Built anew for each try because the session meta may have changed, as after a lost
            // conversation below. The key stays the same over plain retries, which lets the server
            // recognise a repeated message.
            body = messageBody (f, text, person, names);
            headers << "Content-Type: application/json\r\nIdempotency-Key: " << key << "\r\n";
        }
        const auto token = accountChanged() ? juce::String() : tokenForUrl (url);
        if (token.isEmpty())
        {
            failEvent ("orvek AI needs a secure connection to the marketplace", "signin", {});
            break;
        }
        headers << "Authorization: Bearer " << token << "\r\n";

        // Each connection gets its own group, so cutting a silent one does not cancel the next.
        // The stop flag is read under the same lock that publishes the group, so a stop from
        // before that moment still reaches it.
        Net::CancelGroup connection;
        {
            const juce::ScopedLock guard (lock);
            openStream = &connection;
            if (stopping.load())
                connection.cancelAll();
        }
        lastData = nowMs();
        resetReader();
        const auto result = Net::stream (method, url, headers, body, l.connectTimeoutMs, errorBodyLimit, &connection,
                                         [this] (const char* bytes, int n) { return readStream (bytes, n); });
        {
            const juce::ScopedLock guard (lock);
            openStream = nullptr;
        }
        if (finalSeen.load() || stopping.load() || capped.load())
            break;

        const int s = result.status;
        bool knownJob = false;
        {
            const juce::ScopedLock guard (lock);
            // Read again because the job may have become known while the stream was open.
            knownJob = job.isNotEmpty();
        }
        // A 200 that gets here ended without a final event and counts as a drop. A 503 to the very
        // first post is a refusal, but on a later try or with a known job it is retried; a 429 is
        // retried only with a known job.
        const bool retried = s <= 0 || s == 200 || ((attempt > 0 || knownJob) && s >= 500) || (s == 429 && knownJob);
        if (retried)
        {
            if (cancelRequested.load() && cancelSentAt.load() > 0 && nowMs() - cancelSentAt.load() > l.cancelWaitMs)
                break;
            // Tested for equality, so the notice appears once and not on every later try.
            if (attempt == 6)
            {
                flushText();
                auto* e = new juce::DynamicObject();
                e->setProperty ("type", "tool");
                e->setProperty ("code", "waiting_line");
                e->setProperty ("text", knownJob ? "The connection dropped. Your message is still running. It will show here when you are back."
                                                 : "The connection dropped. Your message is sent again when you are back.");
                addEvent (e, false);
            }
            // The index stops at 6, so waitTicks needs at least seven entries; try 9 waits as long
            // as try 6.
            const int ticks = l.waitTicks[(size_t) juce::jmin (attempt, 6)];
            waitTicks (ticks, [&] {
                const juce::ScopedLock guard (lock);
                return accountGone.load() || (cancelRequested.load() && job.isEmpty());
            });
            {
                const juce::ScopedLock guard (lock);
                if (job.isEmpty() && resuming)
                    break;
            }
            ++attempt;
            continue;
        }

        // A refusal.
        const auto answer = OutsideJson::parse (result.body);
        auto code = AiEvents::safeId (answer.getProperty ("code", {}), 24);
        // The stored conversation is dropped and the message posted once more, now without it. The
        // body differs from the first one, so it needs a new key. Raising attempt keeps this from
        // happening twice.
        if (code == "no_conversation" && ! knownJob && attempt == 0)
        {
            juce::ignoreUnused (Sessions::editMeta (f, [] (juce::DynamicObject& m) { m.removeProperty ("aiConversation"); return true; }));
            {
                const juce::ScopedLock guard (lock);
                idemKey = newKey();
            }
            ++attempt;
            continue;
        }
        // Overrides the server's own code, while the two fallbacks below apply only when it gave
        // none.
        if (s == 401)
            code = "signin";
        if (code.isEmpty() && s >= 300 && s <= 399)
            code = "elsewhere";
        if (code.isEmpty() && s >= 500)
            code = "server";
        const auto message = AiEvents::cleanText (answer.getProperty ("error", {}).toString(), 240).replace ("\n", " ").trim();
        if (knownJob && s == 404)
            failEvent ("This message is no longer on the server", "gone", {});
        else
            failEvent (message.isNotEmpty() ? message : "orvek AI could not take that message (" + juce::String (s) + ")",
                       code.isNotEmpty() ? code : juce::String ("refused"), answer);
        break;
    }

    // The flag has to fall before the signal, or the watchdog could wake, find it still set and
    // wait another tick.
    alive->store (false);
    wake.signal();
    dog.join();

    juce::String id;
    {
        const juce::ScopedLock guard (lock);
        id = job;
    }
    const auto clearJob = [this] {
        const juce::ScopedLock guard (lock);
        job.clear();
    };
    // Tested first, so it wins over a final event. The job id is saved without being cleared,
    // because resumeJob needs it. The account is compared once more for a change since the last
    // watchdog pass.
    if (stopping.load() || accountGone.load() || accountChanged())
    {
        flushText();
        saveJobMeta (true);
        storeLog (true, 1);
    }
    else if (finalSeen.load())
    {
        // Cleared before the save, so the meta no longer names a job to resume.
        clearJob();
        saveJobMeta (true);
        storeLog (true, 0);
    }
    else if (capped.load())
    {
        // Uses the id copied above, since the member is cleared a few lines further down.
        if (id.isNotEmpty())
            sendCancel (id);
        eventCount = -1000000;
        failEvent ("orvek AI sent more than one message may hold here, so it was stopped. What it did so far is kept", "capped_here", {});
        clearJob();
        saveJobMeta (true);
        storeLog (true, 0);
    }
    else
    {
        // A refusal has already told the person why, so only an ending without a reason gets one
        // here.
        if (! failureGiven.load())
        {
            if (cancelRequested.load())
                failEvent ("Stopped", "stopped", {});
            else
                failEvent ("orvek AI stopped. Your work is saved.", "lost", {});
        }
        clearJob();
        saveJobMeta (true);
        storeLog (true, 0);
    }
    {
        const juce::ScopedLock guard (lock);
        // Released before running turns false, so whoever sees the build as ended does not find
        // its lock still held.
        FileLock::release (workLock);
    }
    running = false;
}

// Returns silently unless the meta names an unfinished job of this provider and the current
// account has a token for the marketplace. State is filled in under the lock and the thread starts
// last.
void AiBuild::resumeJob()
{
    if (running.load())
        return;
    const auto f = session();
    if (! Sessions::isSessionFolder (f))
        return;
    const auto meta = Sessions::readMeta (f);
    const auto id = idFromVar (meta.getProperty ("aiJob", {}));
    if (meta.getProperty ("provider", {}).toString() != "orvek" || ! (bool) meta.getProperty ("building", false) || id.isEmpty())
        return;
    if (Account::readAuth().token.isEmpty() || tokenForUrl (marketplaceBase() + "/api/ai/messages").isEmpty())
        return;
    FileLock held;
    {
        const juce::ScopedLock guard (lock);
        FileLock::release (workLock);
    }
    // Does not wait: if the session is busy elsewhere, the job is left alone. This object's
    // earlier hold was let go just before and is not taken back on failure.
    if (! FileLock::acquire (held, Sessions::lockFile (f, "work"), 0))
        return;
    {
        const juce::ScopedLock guard (lock);
        workLock = std::move (held);
        provider = "orvek";
        job = id;
        idemKey = meta.getProperty ("aiIdem", {}).toString();
        const auto last = meta.getProperty ("aiLast", {});
        // Anything but a number of at least 1 becomes 0, which makes followJob ask for the events
        // without a starting point.
        lastEvent = JsonValues::isNumber (last) && (int) last >= 1 ? (int) last : 0;
        resume = true;
        pendingChars = 0;
        pendingText.clear(), errorCode.clear(), errorMessage.clear(), lastStepText.clear(), lastStepStage.clear();
        errorDetails = juce::var();
        cancelSent = false;
        startTime = nowMs();
        events.clear();
        accountId = Account::currentId();
    }
    cancelRequested = false;
    cancelSentAt = 0;
    running = true;
    // running turns false while the old thread is still on its way out, and startThread would
    // start nothing as long as that thread lives.
    waitForThreadToExit (-1);
    startThread();
}
