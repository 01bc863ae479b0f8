/*
 * Keeps the signed-in account in step with the service and builds the model that the page shows. A
 * 100 ms tick checks who is signed in and starts a sync pass once nextSyncAt is due, 0 meaning
 * that none is planned. Requests block on pool threads, while their answers return to the message
 * thread, change the state there and set the next due time. currentSignInKey ties an answer to the
 * sign-in that asked for it, so late answers for another one are dropped. start() has to run
 * before the tick, the listeners and the jobs can work.
 */
#include "Account/AppCore.h"
#include "Account/AccountSession.h"
#include "Account/AppClock.h"
#include "Account/LiveLine.h"
#include "Account/PublishJob.h"
#include "Account/SignOuts.h"
#include "Account/UsageEvents.h"
#include "Account/ServiceLists.h"
#include "Account/Takedowns.h"
#include "Drafts/AiBuild.h"
#include "Drafts/DraftLinks.h"
#include "Drafts/DraftSyncer.h"
#include "Drafts/Sessions.h"
#include "Foundation/AccountFolders.h"
#include "Foundation/Identifiers.h"
#include "Foundation/OutsideJson.h"
#include "Packages/JsonValues.h"
#include "Foundation/ServiceHost.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"
#include "Stores/PackageStore.h"
#include "Stores/PresetStore.h"
#include "Stores/RackStore.h"
#include "Stores/StoreRecords.h"

#include <algorithm>

namespace
{
juce::CriticalSection instanceLock;
std::weak_ptr<AppCore> sharedInstance;  // under instanceLock

// start() reads it when it decides about the timer, so it has to be set before the first use of
// the core.
std::atomic<bool> tickByHand { false };

// Server AI build threads watch it while they wait to reconnect.
std::atomic<int> wakeCount { 0 };

// In bytes: 4 MiB for a sync answer, 64 KiB for a protocol answer. answerJson() holds the body to
// the same limit before parsing.
constexpr juce::int64 syncReplyLimit = 4194304;
constexpr juce::int64 protocolReplyLimit = 65536;
constexpr int syncTimeoutMs = 15000;
constexpr int protocolTimeoutMs = 8000;
constexpr int liveVisibleFactor = 6, liveHiddenFactor = 5;
constexpr int maxServerItems = 2000;

/** The token's text hash: hash × 101 + code point, wrapping as a signed 64-bit integer. */
juce::int64 textHash (const juce::String& text)
{
    // Unsigned, because overflow of a signed integer is undefined in C++. For "ab": 97 × 101 + 98
    // = 9895.
    uint64_t hash = 0;
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
        hash = hash * 101u + (uint64_t) p.getAndAdvance();
    return (juce::int64) hash;
}

/** An answer's "X-Orvek-Proto": digits only, above 0; else -1. */
int protocolHeader (const Net::Result& r)
{
    const auto value = r.header ("X-Orvek-Proto");
    // Nine digits at most, so the value fits an int. "12" gives 12; "0", "-3" and "1.5" give -1.
    if (value.isEmpty() || value.length() > 9 || ! value.containsOnly ("0123456789"))
        return -1;
    const auto n = value.getIntValue();
    return n > 0 ? n : -1;
}

/** The answer of a JSON request: an object or array within the reply limit; else void. */
juce::var answerJson (const Net::Result& r, juce::int64 limit)
{
    if (r.body.isEmpty() || (juce::int64) r.body.getSize() > limit)
        return {};
    return OutsideJson::parse (r.body);
}

// Numbers become text too, so an id sent as 42 reads as "42"; booleans, objects and void give an
// empty text.
juce::String textOf (const juce::var& v) { return v.isString() || v.isInt() || v.isInt64() || v.isDouble() ? v.toString() : juce::String(); }

/** The account's plug-in entries as the container's records of server plug-ins take them. */
juce::var libraryItemFromServer (const juce::var& entries)
{
    // Void tells the caller that the answer had no list, which is different from an empty list:
    // that one is still handed on.
    const auto* items = entries.getArray();
    if (items == nullptr)
        return {};
    juce::Array<juce::var> list;
    for (const auto& entry : *items)
    {
        // Counts the entries kept, so removed or malformed ones do not use up the cap.
        if (list.size() >= maxServerItems)
            break;
        if (! JsonValues::isObject (entry) || (bool) entry.getProperty ("removed", false))
            continue;
        std::vector<juce::NamedValueSet::NamedValue> members;
        members.emplace_back ("hash", entry["release"]["current"]["hash"]);
        members.emplace_back ("publicId", entry["publicId"]);
        // Passed on just when the entry has it, so that a missing list does not turn into a void
        // one.
        if (entry.hasProperty ("allHashes"))
            members.emplace_back ("allHashes", entry["allHashes"]);
        members.emplace_back ("access", entry["origin"].toString() == "mine" ? "mine" : "held");
        members.emplace_back ("priceCents", intFromVar (entry["price_cents"], 0));
        list.add (OutsideJson::objectOf (std::move (members)));
    }
    return list;
}
}

//==================================================================================================
// The object

std::shared_ptr<AppCore> AppCore::shared()
{
    // Held over both the look-up and the making, so two threads cannot each make a core. The weak
    // pointer leaves the lifetime to the callers: after the last owner lets go, the next call
    // makes a new core.
    const juce::ScopedLock sl (instanceLock);
    auto core = sharedInstance.lock();
    if (core == nullptr)
    {
        // Has to be owned by a shared_ptr, since requests and waiters reach the core through
        // weak_from_this().
        core = std::make_shared<AppCore>();
        sharedInstance = core;
    }
    return core;
}

// Makes no core, so a sign-out that asks for a recheck does not bring one to life.
std::shared_ptr<AppCore> AppCore::existing()
{
    const juce::ScopedLock sl (instanceLock);
    return sharedInstance.lock();
}

// Nothing runs yet: the work starts at the first use (start()). The sign-out hooks go in once per
// process, before anything can sign out; installing them reads nothing.
AppCore::AppCore() : draftSyncerHolder (DraftSyncer::shared())
{
    // The syncer's waits follow the account core's clock, so tests step through them.
    auto syncerHooks = DraftSyncer::currentHooks();
    // The other hooks are kept as they were, because the set is copied, changed in this one place
    // and stored back.
    syncerHooks.now = [] { return AppClock::now(); };
    DraftSyncer::setHooks (std::move (syncerHooks));
    builtEventHook = [this] (const juce::var& event) { pullBuiltDraft (event); };
    static std::atomic<bool> hooked { false };
    if (! hooked.exchange (true))
    {
        // These hooks can outlive this core, so none of them captures it; the recheck looks up
        // whichever core exists at that time.
        Account::SignOutHooks hooks;
        hooks.queueSignOut = SignOuts::queueSignOut;
        hooks.clearAccountData = [] {
            if (! Store::clearAccountData())
                DBG ("orvek: the account's rows could not be removed from account.sqlite");
            PackageStore::deleteFiles();
        };
        hooks.recheckAccount = [] { if (const auto core = AppCore::existing()) core->recheckAccount(); };
        Account::setSignOutHooks (std::move (hooks));
    }
}

AppCore::~AppCore()
{
    // The order matters: the sources of new work stop first, then the running requests are
    // cancelled and waited for, and the builds and the session go last.
    live.reset();
    if (running)
        Account::removeListener (this);
    stopTimer();
    cancelGroup.cancelAll();
    // Pool jobs hold a plain pointer to cancelGroup, so the destructor may not go on while one is
    // left. The cancel above keeps this wait short.
    if (pool != nullptr)
        while (! pool->removeAllJobs (true, -1)) {}
    builds.clear();  // a worker that still holds a build keeps it
    session.reset();
}

void AppCore::start()
{
    if (running)
        return;
    // Set before the rest, so that a nested start(), as requestSync() and model() make, returns at
    // once.
    running = true;
    // Folder moves are finished before checkAccount() reads the sign-in and the cached model.
    AccountFolders::finishPendingMove();
    AccountFolders::clearSealedAfterRename();
    Account::addListener (this);
    live = makeLiveLine();
    checkAccount();
    loadJobs();
    if (! tickByHand.load())
        startTimer (100);
}

void AppCore::tickByHandForTests (bool on) { tickByHand.store (on); }

AccountSession& AppCore::account()
{
    // Made at the first use, on the calling thread and without a lock.
    if (session == nullptr)
        session = std::make_unique<AccountSession>();
    return *session;
}

void AppCore::addClient (Client* client)
{
    if (client != nullptr && std::find (clientList.begin(), clientList.end(), client) == clientList.end())
        clientList.push_back (client);
}

void AppCore::removeClient (Client* client)
{
    clientList.erase (std::remove (clientList.begin(), clientList.end(), client), clientList.end());
}

// Sets the flag and nothing more; the start work waits for pluginInUse().
void AppCore::PluginStart()
{
    (void) pluginStarted.exchange (true);
}

void AppCore::pluginInUse()
{
    // Does its work once, and not before PluginStart() has been called; further calls return here.
    if (! pluginStarted.load() || startDone)
        return;
    // Set before the queued tasks run, so a whenPluginInUse() made by one of them runs its task at
    // once.
    startDone = true;
    start();
    (void) resolveDuplicateSessions (false);
    draftSyncerHolder->WorkerKick (2500);
    nextSyncAt.store (AppClock::now());
    // A task may queue another; take them one at a time.
    while (! tasksInUse.empty())
    {
        auto task = std::move (tasksInUse.front());
        tasksInUse.erase (tasksInUse.begin());
        if (task)
            task();
    }
}

void AppCore::whenPluginInUse (std::function<void()> task)
{
    if (startDone)
        task();
    else
        tasksInUse.push_back (std::move (task));
}

void AppCore::addListener (Listener* listener)
{
    if (listener == nullptr || std::find (listeners.begin(), listeners.end(), listener) != listeners.end())
        return;
    // Added before start(), so an event sent during the start reaches it as well.
    listeners.push_back (listener);
    start();
}

void AppCore::removeListener (Listener* listener)
{
    listeners.erase (std::remove (listeners.begin(), listeners.end(), listener), listeners.end());
    // The syncer is told again which sessions are held if this listener was following one.
    if (follows.erase (listener) > 0)
        heldSessionsToSyncer();
}

void AppCore::sendEvent (const juce::String& name, const juce::var& payload)
{
    // A listener may go (its window closes) while another is told: each is asked only while it is still there.
    const auto all = listeners;
    for (auto* l : all)
        if (std::find (listeners.begin(), listeners.end(), l) != listeners.end())
            l->coreEvent (name, payload);
}

bool AppCore::anyWindowVisible()
{
    const auto all = listeners;
    for (auto* l : all)
        if (std::find (listeners.begin(), listeners.end(), l) != listeners.end() && l->isWindowVisible())
            return true;
    return false;
}

std::shared_ptr<AiBuild> AppCore::aiBuild (const juce::String& sessionId)
{
    // The first request for a session makes its build, loads the session's folder and resumes its
    // job; later ones share that object. existingAiBuild() is the look-up that makes nothing.
    auto& build = builds[sessionId];
    if (build == nullptr)
    {
        // requestSync() raises this counter, which is how a sync request also wakes builds waiting
        // to reconnect.
        AiBuild::setWakeCounter (&wakeCount);
        build = std::make_shared<AiBuild>();
        build->loadSession (Sessions::folderOf (sessionId));
        build->resumeJob();
    }
    return build;
}

std::shared_ptr<AiBuild> AppCore::existingAiBuild (const juce::String& sessionId) const
{
    const auto found = builds.find (sessionId);
    return found != builds.end() ? found->second : nullptr;
}

int AppCore::runningBuildCount() const
{
    return (int) std::count_if (builds.begin(), builds.end(), [] (const auto& b) { return b.second != nullptr && b.second->isBuilding(); });
}

juce::String AppCore::appVersion() { return ::appVersion(); }

bool AppCore::versionIsOlder (const juce::String& a, const juce::String& b)
{
    // Compares part by part as numbers, so "1.9" is older than "1.10". Missing parts count as 0,
    // which makes "1.2" and "1.2.0" equal, and "3-beta" counts as 3.
    auto pa = juce::StringArray::fromTokens (a.trim(), ".", "");
    auto pb = juce::StringArray::fromTokens (b.trim(), ".", "");
    const int n = juce::jmax (pa.size(), pb.size());
    for (int i = 0; i < n; ++i)
    {
        const auto x = i < pa.size() ? pa[i].initialSectionContainingOnly ("0123456789").getLargeIntValue() : 0;
        const auto y = i < pb.size() ? pb[i].initialSectionContainingOnly ("0123456789").getLargeIntValue() : 0;
        if (x != y)
            return x < y;
    }
    return false;
}

//==================================================================================================
// The account

juce::String AppCore::modelKey() const
{
    // Names the account a cached model belongs to. Empty without a token, and restoreFromModel()
    // refuses an empty key.
    const auto auth = Account::readAuth();
    return auth.token.isEmpty() ? juce::String() : marketplaceBase() + "|" + auth.handle;
}

juce::String AppCore::accountKey()
{
    // Stricter than modelKey(): it also needs a handle and an acceptable server address, and is
    // empty otherwise.
    const auto auth = Account::readAuth();
    const auto base = marketplaceBase();
    if (auth.token.isEmpty() || auth.handle.isEmpty() || ! isAcceptableServerUrl (base))
        return {};
    return base + "|" + auth.handle;
}

void AppCore::setMode (const juce::String& mode) { state.mode = mode; }

// Notices a change of server, handle or token and starts the account state afresh for it. The tick
// calls it ten times a second, but it reads the sign-in at most once a second unless a caller has
// cleared the key or the time of the last check.
void AppCore::checkAccount()
{
    const auto now = AppClock::now();
    if (now - lastAccountCheckAt < 1000 && currentSignInKey.isNotEmpty())
        return;
    lastAccountCheckAt = now;

    const auto auth = Account::readAuth();
    const auto base = marketplaceBase();
    const bool signedIn = auth.token.isNotEmpty();
    // The token goes in as a hash, so signing in again under the same handle counts as a change
    // without the key holding the token. Signed out, the key is the base followed by "|-".
    const auto key = base + "|" + (signedIn ? auth.handle + "|" + juce::String (textHash (auth.token)) : juce::String ("-"));
    if (key == currentSignInKey)
        return;

    // From here on, answers to requests sent under the old key are recognised as foreign and not
    // applied.
    currentSignInKey = key;
    ++accountEvents;
    Takedowns::reload (base);
    // Reset first, then the mode, then the cache: a cached model made for this key replaces the
    // "unknown" mode, and one for another key changes nothing.
    state.reset();
    noAnswerCount = 0;
    setMode (signedIn ? "unknown" : "signedout");
    if (signedIn)
        if (const auto cached = Store::loadModel(); JsonValues::isObject (cached))
            (void) state.restoreFromModel (cached, modelKey());

    // What was learned about the server belongs to the old sign-in. With protocolAsked false, the
    // next sync asks for the protocol again; -1 stands for not known yet.
    nextProtocolCheckAt = 0;
    syncFailures = 0;
    protocolSeen = -1;
    protocolAsked = false;
    racksState = -1;
    racksNextTry = 0;
    presetsState = -1;
    presetsNextTry = 0;
    racksRetry.clear();
    presetsRetry.clear();
    // The standalone program syncs once a window asks.
    if (pluginStarted.load() || nextSyncAt.load() >= 1)
        nextSyncAt.store (now);
    modelChanged();
}

void AppCore::recheckAccount()
{
    // Zero lifts the one-second pause. The model is marked as changed below even when the sign-in
    // turns out to be the same.
    lastAccountCheckAt = 0;
    checkAccount();
    modelChanged();
}

void AppCore::accountWillChange (const juce::String&)
{
    // Plug-in-wide settings are flushed by their own store's listener.
}

// Drops what belongs to the last account before the new one is read: builds, publish jobs,
// activity and following.
void AppCore::accountChanged (const juce::String&, const juce::String&, Account::Cause)
{
    for (const auto& b : builds)
        if (b.second != nullptr)
            b.second->cancelPull();  // a pull of the last account's draft ends; its worker keeps the build
    builds.clear();
    jobs.clear();
    resetActivity();
    resetFollowing();
    if (startDone)
        (void) resolveDuplicateSessions (false);
    // An empty key matches no sign-in, so checkAccount() runs in full even if the account is the
    // one seen before.
    currentSignInKey = {};
    lastAccountCheckAt = 0;
    checkAccount();
    loadJobs();
    ++changeCount;
    modelChanged();
}

// Turns a sign-in stored without an account id into a full one, once the service has named the
// account. Does nothing if the sign-in is not pending or the id is not valid.
void AppCore::completePendingSignIn (const juce::String& accountId)
{
    auto auth = Account::readAuth();
    if (! auth.pending || ! Account::isValidId (accountId))
        return;
    const auto pending = OutsideJson::parse (Account::pendingAuthFile().loadFileAsString());
    const bool fromOldLayout = (bool) pending.getProperty ("fromOldLayout", false);

    Account::setResident (accountId, Account::signedIn);
    AccountFolders::moveOldLayoutAfterSignIn (accountId, auth.handle, fromOldLayout);

    // With the id stored and pending off, the next sync answer is compared with this id instead of
    // coming back here.
    auth.accountId = accountId;
    auth.pending = false;
    if (const auto error = Account::writeAuth (marketplaceBase(), auth); error.isNotEmpty())
        DBG ("orvek: the sign-in was not stored: " << error);

    currentSignInKey = {};
    lastAccountCheckAt = 0;
    checkAccount();
    ++changeCount;
    modelChanged();
}

// Raises the version and discards the built page model. Nothing is built here, so many changes in
// a row cost one build at the next model() call. updatePending mirrors the update mode as an
// atomic.
void AppCore::modelChanged()
{
    ++modelCount;
    modelBuiltFor = -1;
    updatePending.store (state.mode == "update");
}

//==================================================================================================
// Requests

void AppCore::request (const juce::String& method, const juce::String& address, const juce::MemoryBlock& body,
                       const juce::String& contentType, const juce::String& extraHeaders, int timeoutMs,
                       juce::int64 replyLimit, std::function<void (const Net::Result&)> done)
{
    const auto base = marketplaceBase();
    const auto auth = Account::readAuth();
    // The token goes along just for addresses below the service's base. The added slash matters:
    // without it, a longer host name that begins with the base would match too.
    const bool withToken = auth.token.isNotEmpty() && address.startsWith (base + "/") && isAcceptableServerUrl (base);
    const auto headers = serviceRequestHeaders (address, withToken ? auth.token : juce::String(), ! body.isEmpty(), contentType, extraHeaders);
    std::weak_ptr<AppCore> weak = weak_from_this();
    // Taken as a plain pointer so that the job does not capture the core itself; the destructor
    // empties the pool before the group goes.
    auto* group = &cancelGroup;
    workPool().addJob ([=, done = std::move (done)] {
        auto result = std::make_shared<Net::Result> (Net::request (method, address, headers, body, timeoutMs, replyLimit, 0, group));
        // The state has no lock, so the answer is handled on the message thread. If the core is
        // gone by then, done is not called.
        juce::MessageManager::callAsync ([weak, result, done, withToken] {
            const auto core = weak.lock();
            if (core == nullptr)
                return;
            // A refused token is not acted on here: a sync is asked for, and its own 401 signs
            // out. When this is the sync's answer, syncInFlight is still set and the call just
            // marks syncAgain.
            if (withToken && result->status == 401)
                core->requestSync (0);
            if (done)
                done (*result);
        });
    });
}

juce::ThreadPool& AppCore::workPool()
{
    if (pool == nullptr)
        pool = std::make_unique<juce::ThreadPool> (2);
    return *pool;
}

//==================================================================================================
// The sync pass

void AppCore::requestSync (int gapMs)
{
    // Plans a sync as soon as gapMs has passed since the start of the last one. With the last at
    // 10000 and a gap of 5000, a call at 12000 plans 15000, or keeps an earlier plan; a gap of 0
    // means now.
    start();
    const auto now = AppClock::now();
    ++wakeCount;
    // Brings the next protocol check forward while the update block is on, unless one was made in
    // the last five seconds.
    if (state.mode == "update" && now - lastProtocolCheckAt > 5000)
        nextProtocolCheckAt = juce::jmin (nextProtocolCheckAt, now);
    if (syncInFlight)
    {
        // One sync runs at a time. The mark makes afterSyncAnswer() plan another 200 ms later,
        // since the running one may have missed what prompted this request.
        syncAgain = true;
        return;
    }
    if (now - lastSyncAt < gapMs)
    {
        const auto at = lastSyncAt + gapMs;
        // 0 means nothing is planned and must not win the minimum.
        nextSyncAt.store (nextSyncAt.load() <= 0 ? at : juce::jmin (nextSyncAt.load(), at));
    }
    else
    {
        nextSyncAt.store (now);
    }
}

// A healthy live line reports changes itself, so polling slows down. With gaps of 30 s in general
// and 10 s for a visible window, that gives 60 s visible and 150 s hidden; without the line, 10 s
// and 30 s.
int AppCore::syncInterval() const
{
    auto g = syncGapMs;
    if (windowVisible)
        g = juce::jmin (g, visibleSyncGapMs);
    if (liveHealthy())
        return g * (windowVisible ? liveVisibleFactor : liveHiddenFactor);
    return g;
}

// Sends one sync, or in update mode at most a protocol check. The paths that send no sync still
// run the waiters, so whenSynced() callers are not held up until their time limit.
void AppCore::syncNow()
{
    if (syncInFlight)
        return;
    const auto now = AppClock::now();
    const auto auth = Account::readAuth();
    const auto base = marketplaceBase();

    if (auth.token.isEmpty() || ! isAcceptableServerUrl (base))
    {
        // The state is reset on the way into this mode and not again, so repeated passes do not
        // rebuild the page.
        if (state.mode != "signedout")
        {
            state.reset();
            noAnswerCount = 0;
            setMode ("signedout");
            modelChanged();
        }
        nextSyncAt.store (pluginStarted.load() ? now + syncGapMs : 0);
        runSyncWaiters();
        return;
    }

    // A copy of the key as it is now; the answer is compared with the key of its own time.
    const auto key = currentSignInKey;
    std::weak_ptr<AppCore> weak = weak_from_this();
    const auto askProtocol = [this, &base, &key, weak] (bool updateMode) {
        request ("GET", base + "/api/protocol", {}, {}, "Accept: application/json\r\n", protocolTimeoutMs, protocolReplyLimit,
                 [weak, key, updateMode] (const Net::Result& r) {
                     if (const auto core = weak.lock())
                         core->protocolAnswered (key, r, updateMode);
                 });
    };

    if (state.mode == "update")
    {
        if (now < nextProtocolCheckAt)
        {
            // The check is not due yet, so the tick comes back at that time.
            nextSyncAt.store (nextProtocolCheckAt);
        }
        else
        {
            lastProtocolCheckAt = now;
            // Planned before the answer is in, so a check that fails is repeated after the usual
            // gap.
            nextProtocolCheckAt = now + protocolCheckGapMs;
            nextSyncAt.store (nextProtocolCheckAt);
            askProtocol (true);
        }
        runSyncWaiters();
        return;
    }

    // Asked once per sign-in and beside the sync, which does not wait for it. protocolAnswered()
    // clears the flag when no connection was made.
    if (! protocolAsked)
    {
        protocolAsked = true;
        askProtocol (false);
    }
    syncInFlight = true;
    // Gaps are counted from the start of a pass, not from its answer.
    lastSyncAt = now;
    auto address = base + "/api/sync";
    // Without a cursor no "since" is sent. The cursor is the service's own text, so it is escaped
    // for the address.
    if (state.cursor.isNotEmpty())
        address << "?since=" << juce::URL::addEscapeChars (state.cursor, true, true);
    request ("GET", address, {}, {},
             "X-Orvek-App: " + appVersion() + "\r\nX-Orvek-Proto: 3\r\nAccept: application/json\r\n",
             syncTimeoutMs, syncReplyLimit, [weak, key] (const Net::Result& r) {
                 if (const auto core = weak.lock())
                     core->syncAnswered (key, r);
             });
}

void AppCore::syncAnswered (const juce::String& key, const Net::Result& r)
{
    // Cleared before any return; left set, it would keep further syncs from being sent.
    syncInFlight = false;
    const auto now = AppClock::now();
    // The sign-in changed while the request ran. The answer is dropped and a new sync is due at
    // once; the waiters stay for that one.
    if (key != currentSignInKey)
    {
        nextSyncAt.store (now);
        return;
    }

    const auto answer = answerJson (r, syncReplyLimit);
    // The header is read whatever the status, and the highest number seen is kept.
    if (const auto proto = protocolHeader (r); proto > 0)
        protocolSeen = juce::jmax (protocolSeen, proto);

    // A 200 whose body is too large, is not an object or has no cursor fails this test and ends in
    // syncFailed().
    if (r.status == 200 && JsonValues::isObject (answer) && answer.hasProperty ("cursor"))
    {
        const auto id = textOf (answer["account"]["id"]);
        const auto auth = Account::readAuth();
        // This answer names the account but is not applied: the sign-in is completed first, and a
        // new sync then fills the fresh state.
        if (Account::isValidId (id) && auth.pending)
        {
            completePendingSignIn (id);
            nextSyncAt.store (now);
            runSyncWaiters();
            return;
        }
        // Applying it would mix two accounts in one folder. An answer without a valid id does not
        // get in here.
        if (Account::isValidId (id) && id != Account::currentId())
        {
            DBG ("orvek: a sync answer about another account than this folder's: signed out");
            forgetAccount (SignOutReason::refused);
            runSyncWaiters();
            return;
        }
        // Still no id to file the data under, so nothing is applied and the next try comes after a
        // full gap.
        if (auth.pending)
        {
            state.errorText = "waiting for the server to name this account";
            nextSyncAt.store (now + syncGapMs);
            runSyncWaiters();
            return;
        }

        // Read before the fields below are cleared. A recovery counts as a change even if the data
        // is the same, because the page has to lose its error.
        const bool back = state.mode != "sync" || state.errorText.isNotEmpty() || noAnswerCount > 0;
        // Publish jobs waiting as "offline" are tried again at once.
        if (back)
            offlineJobsDueNow();
        syncFailures = 0;
        noAnswerCount = 0;
        state.errorText = {};
        // Set before the state is cached: restoreFromModel() accepts a model in mode "sync" and no
        // other.
        setMode ("sync");
        if (const auto items = libraryItemFromServer (answer["plugins"]); items.isArray())
            ServiceLists::parseServerPluginItem (items, false);
        const bool changed = state.applySyncAnswer (answer);
        afterSyncAnswer (changed || back);
        return;
    }

    if (r.status == 426)
    {
        // The texts shown come from this answer; Net's own note is taken here so that the tick
        // does not act on it later.
        juce::String minimum, message;
        (void) Net::takeUpdateNeeded (minimum, message);
        showUpdateNeeded (textOf (answer["min_app"]), textOf (answer["message"]));
        runSyncWaiters();
    }
    else if (r.status == 401)
    {
        forgetAccount (SignOutReason::refused);
        runSyncWaiters();
    }
    else
    {
        syncFailed (r.status);
    }
}

void AppCore::protocolAnswered (const juce::String& key, const Net::Result& r, bool updateMode)
{
    if (key != currentSignInKey)
        return;
    const auto answer = answerJson (r, protocolReplyLimit);
    if (! updateMode)
    {
        // A number in the answer replaces what the headers showed. A 404 is recorded as 0 if
        // nothing is known yet, and a status below 1, no connection, lets the next sync ask again.
        if (const auto n = intFromVar (answer["protocol"], 0); r.status == 200 && n > 0)
            protocolSeen = n;
        else if (r.status == 404 && protocolSeen < 0)
            protocolSeen = 0;
        else if (r.status < 1)
            protocolAsked = false;
        return;
    }
    // The mode may have changed since the check was sent, and a failed check leaves the block on.
    if (state.mode != "update" || r.status != 200)
        return;
    const auto minimum = textOf (answer["min_app"]).trim();
    // With app 2.4.0 a minimum of 2.5 keeps the block and 2.4 lifts it. An answer without a
    // minimum lifts it too.
    if (minimum.isNotEmpty() && versionIsOlder (appVersion(), minimum))
        return;
    DBG ("orvek: this app's version is allowed again (" << minimum << "): the update block lifts");
    // Not "sync" yet: the sync planned below has to confirm that.
    setMode ("unknown");
    state.minAppVersion = {};
    state.updateMessage = {};
    nextProtocolCheckAt = 0;
    juce::String m, t;
    (void) Net::takeUpdateNeeded (m, t);
    nextSyncAt.store (AppClock::now());
    modelChanged();
}

void AppCore::showUpdateNeeded (const juce::String& minimumVersion, const juce::String& message)
{
    // The event is recorded once in the life of this core, however often the block returns.
    if (! std::exchange (updateShown, true))
        UsageEvents::record ("update_shown", OutsideJson::objectOf ({ { "app", appVersion() } }));
    setMode ("update");
    state.minAppVersion = minimumVersion.substring (0, 20);
    state.updateMessage = message.substring (0, 300);
    nextProtocolCheckAt = AppClock::now() + protocolCheckGapMs;
    // The tick then calls syncNow(), which in this mode asks for the protocol instead of syncing.
    nextSyncAt.store (nextProtocolCheckAt);
    modelChanged();
}

void AppCore::syncFailed (int status)
{
    ++syncFailures;
    UsageEvents::syncFailed (status, syncFailures);
    const auto text = status > 0 ? "the server answered " + juce::String (status) : juce::String ("could not connect");
    const auto old = noAnswerCount;
    // Counts failures in a row without any answer. An HTTP status, even an error, sets it back to
    // 0, and model() reports offline from 2 on.
    noAnswerCount = status > 0 ? 0 : juce::jmin (1000, old + 1);
    // The page is rebuilt when the text, an unknown mode or the step across the offline limit
    // calls for it, not after each repeated failure.
    if (state.errorText != text || state.mode == "unknown" || (noAnswerCount >= 2) != (old >= 2))
    {
        state.errorText = text;
        // A mode other than "unknown" stays, so data already in sync remains shown with the error
        // beside it.
        if (state.mode == "unknown")
            setMode ("offline");
        modelChanged();
    }
    if (pluginStarted.load() || publishingBusy())
    {
        // The wait doubles from 10 s after the first failure to 20, 40 and so on up to 320 s after
        // the sixth, and does not exceed syncGapMs.
        const auto k = juce::jmin (syncFailures, 6);
        nextSyncAt.store (AppClock::now() + std::min<juce::int64> ((juce::int64) 5000 << k, (juce::int64) syncGapMs));
    }
    else
    {
        // With no plug-in started and no publishing under way, there are no retries until
        // something asks for a sync.
        nextSyncAt.store (0);
    }
    runSyncWaiters();
}

// Passes a good answer on to the cache, the draft syncer, racks, presets and publish jobs, then
// plans the next sync. The argument is also true after a recovery with unchanged data.
void AppCore::afterSyncAnswer (bool changed)
{
    if (changed)
    {
        modelChanged();
        // Void when the model cannot be built; the stored one then stays as it is.
        if (const auto model = state.modelForCache (modelKey()); JsonValues::isObject (model))
            (void) Store::saveModel (model);
    }
    const bool inSync = state.mode == "sync";
    DraftSyncer::setAssetSync (inSync && JsonValues::isObject (state.quota["storage"]));
    // In sync: the own releases, the published drafts and the drafts list.
    if (inSync)
    {
        checkPublishedDrafts (changed);
        handWorkingCopiesToSyncer();
    }

    RackPresetSync::afterSyncAnswer (*this);
    runPublishJobs();

    const auto now = AppClock::now();
    // Stays 0, meaning no further polling, unless publishing, a started plug-in or live timing
    // gives a time. A submitted listing shortens the wait while a listener is there to see the
    // result.
    juce::int64 next = 0;
    if (publishingBusy())
        next = now + busySyncGapMs;
    else if (pluginStarted.load())
        next = now + (state.hasSubmittedListing() && ! listeners.empty() ? juce::jmin (syncInterval(), submittedSyncGapMs) : syncInterval());
    // Until liveUntil the service's own pace applies if it is the shorter one, also without a
    // started plug-in as long as a listener is present.
    if (now < state.liveUntil && (pluginStarted.load() || ! listeners.empty()))
        next = next > 0 ? juce::jmin (next, now + state.liveEvery) : now + state.liveEvery;
    if (syncAgain)
    {
        // A sync asked for during this one takes precedence over the times worked out above.
        syncAgain = false;
        next = now + 200;
    }
    nextSyncAt.store (next);
    runSyncWaiters();
}

// Runs the function once: after the next pass that runs the waiters, whether it went well or not,
// or when limitMs is over. It is not called if the core is gone by then.
void AppCore::whenSynced (std::function<void()> function, int limitMs)
{
    auto holder = std::make_shared<std::function<void()>> (std::move (function));
    waiters.push_back (holder);
    std::weak_ptr<AppCore> weak = weak_from_this();
    // The list of waiters owns the holder, so once they have run the timer finds nothing left to
    // do.
    std::weak_ptr<std::function<void()>> weakHolder = holder;
    juce::Timer::callAfterDelay (limitMs, [weak, weakHolder] {
        const auto core = weak.lock();
        const auto h = weakHolder.lock();
        if (core == nullptr || h == nullptr || ! *h)
            return;
        auto f = std::exchange (*h, nullptr);
        f();
    });
    requestSync (0);
}

void AppCore::runSyncWaiters()
{
    // Taken out as a whole first, so a function that calls whenSynced() joins a new list and waits
    // for the next pass.
    auto list = std::exchange (waiters, {});
    for (auto& holder : list)
        if (holder != nullptr && *holder)
        {
            // Emptied before the call, so the timer cannot run it a second time.
            auto f = std::exchange (*holder, nullptr);
            f();
        }
}

//==================================================================================================
// The tick

void AppCore::changeDetection()
{
    // changeCount is atomic and is compared here instead of being acted on where it is raised, so
    // several raises lead to one model change.
    const int a = changeCount.load();
    const int c = runningBuildCount();
    if (a != seenChangeCount || c != seenRunningBuilds)
    {
        seenChangeCount = a;
        seenRunningBuilds = c;
        modelChanged();
    }
}

// Runs every 100 ms, so n % 10 means once a second. The different remainders spread the periodic
// work over separate ticks.
void AppCore::timerCallback()
{
    const auto n = ++tickCount;
    const auto now = AppClock::now();

    if (n % 10 == 1)
        updateLiveTarget();
    takeNudges (now);
    if (const bool healthy = liveHealthy(); healthy != liveWasHealthy)
    {
        liveWasHealthy = healthy;
        if (! healthy)
        {
            // The planned time was stretched because the live line was working, so it is pulled
            // back to the normal interval. With a sync in flight its answer sets the time, and 0
            // stays 0.
            if (nextSyncAt.load() > 0 && ! syncInFlight)
                nextSyncAt.store (juce::jmin (nextSyncAt.load(), lastSyncAt + syncInterval()));
            const auto d = windowVisible || now < state.liveUntil ? activityPollSeconds * 1000 : 60000;
            nextActivityPollAt = juce::jmin (nextActivityPollAt, now + d);
        }
    }

    if (n % 10 == 0)
        Account::refresh();

    if (n % 5 == 3)
    {
        bool visible = false;
        for (auto* l : std::vector<Listener*> (listeners))
            if (std::find (listeners.begin(), listeners.end(), l) != listeners.end() && l->isWindowVisible())
            {
                visible = true;
                break;
            }
        // A window coming into view gets fresh data at once; one that disappears changes just the
        // pace.
        if (visible != windowVisible)
        {
            windowVisible = visible;
            if (visible)
            {
                kickLiveLine();
                requestSync (0);
                nextActivityPollAt = juce::jmin (nextActivityPollAt, now + 100);
            }
        }
    }

    if (n % 10 == 5)
        sendQueuedSignOuts();
    // Finished builds: their events and new versions into the windows.
    if (pluginStarted.load() || ! listeners.empty())
        takeFinishedBuilds();
    // Called on each tick, but it limits itself to one reading a second.
    checkAccount();
    changeDetection();

    juce::String minimum, message;
    // The note is taken before the token is looked at, so one that arrives while signed out is not
    // shown.
    if (Net::takeUpdateNeeded (minimum, message) && Account::readAuth().token.isNotEmpty())
        showUpdateNeeded (minimum, message);

    if (! syncInFlight && nextSyncAt.load() > 0 && now >= nextSyncAt.load())
        syncNow();

    takeConnectorLoads();
    pollActivity();
    // Compares stamps, so changes to the racks made outside this core are noticed too. The presets
    // follow two ticks later.
    if (n % 4 == 0)
        if (const auto s = RackStore::fileStamp(); s != racksStamp)
        {
            racksStamp = s;
            modelChanged();
        }
    if (n % 4 == 2)
        if (const auto s = PresetStore::folderStamp(); s != presetsStamp)
        {
            presetsStamp = s;
            modelChanged();
        }
    if (n % 10 == 0 && ! jobs.empty())
        runPublishJobs();
    // Screen checks, usage events and conversation uploads: their own passes come here.
    screenCheckPass (n);
    if (n % 5 == 3)
        uploadConversations();
    // On the first tick and then every 6000, which is ten minutes.
    if (pluginStarted.load() && n % 6000 == 1)
        UsageEvents::countDay();
    if (n % 20 == 0)
        sendEvents (false);
    lastUiTester = state.uiTester;
}

//==================================================================================================
// The page's model and look-ups

juce::var AppCore::model()
{
    start();
    // Runs before the version is read, so a change found just now is part of this view.
    changeDetection();
    const int version = modelCount.load();
    // The same object is handed out until the version moves on, so callers must not change it.
    if (modelBuiltFor == version && JsonValues::isObject (pageModel))
        return pageModel;

    auto view = state.pageView();
    auto* o = view.getDynamicObject();
    o->setProperty ("v", version);
    o->setProperty ("mode", state.mode);
    o->setProperty ("error", state.errorText);
    o->setProperty ("offline", noAnswerCount >= 2);
    o->setProperty ("syncedAt", state.syncedAt);
    o->setProperty ("app", appVersion());
    if (state.mode == "update")
        o->setProperty ("update", OutsideJson::objectOf ({ { "message", state.updateMessage }, { "min_app", state.minAppVersion } }));
    o->setProperty ("myJobs", jobsForPage());
    o->setProperty ("racksV", (juce::int64) RackStore::fileStamp());
    o->setProperty ("racksSync", racksState);
    o->setProperty ("presetsV", (juce::int64) PresetStore::folderStamp());
    o->setProperty ("presetsSync", presetsState);
    o->setProperty ("local", sessionsInfo());
    pageModel = view;
    // The version from the start of the build is stored. If something changed during it,
    // modelCount is already higher and the next call builds again.
    modelBuiltFor = version;
    return pageModel;
}

juce::var AppCore::sessionsInfo()
{
    juce::Array<juce::var> sessions;
    for (const auto& entry : Sessions::listForPage())
    {
        // A deep copy, so the fields added below do not end up in the listing's own entries.
        auto copy = entry.clone();
        if (auto* e = copy.getDynamicObject())
        {
            const bool runningNow = false;  // no server AI build runs in this version
            e->setProperty ("running", runningNow);
            e->setProperty ("interrupted", (bool) entry["building"] && ! runningNow);
            // A session that names no plug-in takes it from the account's working copy with its
            // draft number. Without a number the look-up is for 0, which finds none.
            if (entry["plugin"].toString().isEmpty())
                if (const auto wc = state.workingCopyByNumber (intFromVar (entry["serverDraft"], 0)); JsonValues::isObject (wc))
                    e->setProperty ("plugin", idFromVar (wc["plugin"]));
            sessions.add (copy);
        }
    }
    return OutsideJson::objectOf ({ { "sessions", sessions },
                                    { "running", runningBuildCount() },
                                    { "max", 2 },
                                    { "sync", juce::var (new juce::DynamicObject()) },
                                    { "remote", juce::Array<juce::var>() } });
}

bool AppCore::publishingBusy() const
{
    // Counts both the service's jobs and this program's own open ones; it keeps syncs frequent and
    // retries going.
    return state.hasActiveJob() || std::any_of (jobs.begin(), jobs.end(), [this] (const auto& j) { return jobIsOpen (*j.second); });
}

bool AppCore::isOwnPlugin (const juce::String& publicId) const
{
    // An id the account does not list gives void, which counts as not its own.
    const auto entry = state.plugin (publicId);
    return JsonValues::isObject (entry) && entry["origin"].toString() == "mine";
}

juce::String AppCore::pluginOrigin (const juce::String& publicId) const
{
    const auto entry = state.plugin (publicId);
    // Empty for an unknown plug-in or an origin that is not text or a number.
    return JsonValues::isObject (entry) ? textOf (entry["origin"]).substring (0, 20) : juce::String();
}
