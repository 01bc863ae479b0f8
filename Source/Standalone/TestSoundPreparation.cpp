/*
 * Turns sound ids into ready players and hands them to the audio thread. soundChosen and
 * prepareAll fill the queue, prepareNext takes its head and starts a worker job, and prepared
 * takes the result back on the message thread, publishes it and calls prepareNext again, so the
 * queue drains one job after another. The preparing flag keeps a second job from starting
 * meanwhile. What a job loaded is merged into the caches afterwards, so a stem shared by several
 * sounds need not be loaded again at the same rate.
 */
#include "Standalone/TestSoundPreparation.h"

#include "Dsp/AudioDecode.h"
#include <juce_events/juce_events.h>

TestSoundPreparation::TestSoundPreparation (const SoundLibrary& lib, Host& h)
    : library (lib), host (h)
{
}

TestSoundPreparation::~TestSoundPreparation()
{
    soundPointer.store (nullptr);
    sidechainPointer.store (nullptr);
}

// The rates are compared exactly, which works because a Ready's rate is a copy of the deviceRate
// its job started with, not a computed value.
TestSoundPreparation::Ready* TestSoundPreparation::findReady (const juce::String& id) const
{
    for (const auto& ready : preparedList)
        if (ready->name == id && ready->rate == deviceRate)
            return ready.get();
    return nullptr;
}

// When "kick" is itself the chosen sound, the two paths still get separate players, main and side,
// each with its own read position. A sound that is not ready publishes null.
void TestSoundPreparation::publishPlayers()
{
    auto* sound = host.sourceIsSound() ? findReady (host.chosenSound()) : nullptr;
    auto* kick = findReady ("kick");
    soundPointer.exchange (sound != nullptr ? sound->main.get() : nullptr);
    sidechainPointer.exchange (kick != nullptr ? kick->side.get() : nullptr);
}

void TestSoundPreparation::clearPlayers()
{
    soundPointer.exchange (nullptr);
    sidechainPointer.exchange (nullptr);
}

void TestSoundPreparation::queueFirst (const juce::String& id)
{
    queue.removeString (id);
    queue.insert (0, id);
}

void TestSoundPreparation::queueLast (const juce::String& id)
{
    queue.removeString (id);
    queue.add (id);
}

void TestSoundPreparation::soundChosen (const juce::String& id)
{
    // publishPlayers asks the host for the chosen id and does not use the parameter, so the host
    // must have stored the choice already. Publishing before preparing withdraws the former sound
    // while the new one loads.
    publishPlayers();
    if (library.find (id) != nullptr && findReady (id) == nullptr)
    {
        queueFirst (id);
        prepareNext();
    }
    queueKick();
}

void TestSoundPreparation::queueKick()
{
    if (library.find ("kick") != nullptr && findReady ("kick") == nullptr)
    {
        queueLast ("kick");
        prepareNext();
    }
}

void TestSoundPreparation::prepareNext()
{
    // The negated comparison refuses a NaN rate as well as zero.
    if (preparing || ! (deviceRate > 0.0))
        return;
    while (! queue.isEmpty() && findReady (queue[0]) != nullptr)
        queue.remove (0);
    if (queue.isEmpty())
        return;
    const auto id = queue[0];
    queue.remove (0);

    // Cached stems were loaded at cacheRate and do not fit another rate, so they go before the job
    // copies the caches.
    if (cacheRate != deviceRate)
    {
        stemCache.clear();
        partCache.clear();
        cacheRate = deviceRate;
    }

    preparing = true;
    ++jobsInFlight;
    // Only a new try of the chosen sound clears its error: preparing "kick" after it must not hide it.
    if (id == host.chosenSound())
        host.setSoundError ({});
    host.stateChanged();

    // The token is tested on the message thread, to which the preparation belongs, so self cannot
    // vanish between the test and the call. The worker part does not touch self.
    std::weak_ptr<bool> token = alive;
    auto job = [token, self = this, lib = library, id, rate = deviceRate, stems = stemCache, parts = partCache]() mutable {
        auto result = std::make_shared<JobResult> (prepareJob (lib, id, rate, std::move (stems), std::move (parts)));
        juce::MessageManager::callAsync ([token, self, result]() mutable {
            if (token.expired())
                return;
            self->prepared (std::move (*result));
        });
    };
    // When no worker takes the job, the flags go back and id returns to the head, where the next
    // call of prepareNext finds it.
    if (! AudioDecode::runOnWorker (std::move (job)))
    {
        --jobsInFlight;
        preparing = false;
        queue.insert (0, id);
    }
}

TestSoundPreparation::JobResult TestSoundPreparation::prepareJob (const SoundLibrary& lib, const juce::String& id,
                                                                  double rate, Tempo::StemMap stems, Tempo::PartCache parts)
{
    JobResult result;
    result.id = id;
    result.rate = rate;
    result.holder = std::make_shared<std::unique_ptr<Ready>>();

    Tempo::ConstStemMap collected;
    for (const auto& name : Tempo::stemsFor (id.toStdString()))
    {
        const juce::String soundId (name);
        if (lib.find (soundId) == nullptr)
            continue;
        if (const auto it = stems.find (name); it != stems.end())
        {
            collected[name] = it->second;
            continue;
        }
        juce::AudioBuffer<float> buffer;
        const auto error = lib.loadSound (soundId, rate, buffer);
        if (error.isNotEmpty())
        {
            // A failed load of the sound itself stops the build below; a failure of another stem
            // just leaves that stem out.
            if (soundId == id)
                result.error = error;
            continue;
        }
        auto stem = std::make_shared<Tempo::Stem>();
        stem->left.assign (buffer.getReadPointer (0), buffer.getReadPointer (0) + buffer.getNumSamples());
        stem->right.assign (buffer.getReadPointer (1), buffer.getReadPointer (1) + buffer.getNumSamples());
        stems[name] = stem;
        collected[name] = stem;
    }

    if (result.error.isEmpty())
    {
        if (auto material = Tempo::build (id.toStdString(), collected, rate, parts))
        {
            auto ready = std::make_unique<Ready>();
            ready->name = id;
            ready->rate = rate;
            ready->material = material;
            ready->main = std::make_unique<Tempo::MaterialPlayer> (material);
            ready->side = std::make_unique<Tempo::MaterialPlayer> (material);
            *result.holder = std::move (ready);
        }
    }
    result.stems = std::move (stems);
    result.parts = std::move (parts);
    return result;
}

void TestSoundPreparation::prepared (JobResult result)
{
    --jobsInFlight;
    preparing = false;

    if (result.rate == cacheRate)
    {
        for (auto& [key, stem] : result.stems)
            stemCache.emplace (key, stem);
        for (auto& [key, stem] : result.parts)
            partCache.emplace (key, stem);
    }

    if (result.error.isEmpty() && result.holder != nullptr && *result.holder != nullptr)
    {
        // A job begun at 44100 that ends after the device went to 48000 fails this test, and its
        // players are freed with the result.
        if (result.rate == deviceRate && findReady (result.id) == nullptr)
        {
            preparedList.push_back (std::move (*result.holder));
            publishPlayers();
        }
        // Otherwise dropped here: it was never published.
    }
    else if (host.sourceIsSound() && host.chosenSound() == result.id)
    {
        host.setSoundError (result.error.isNotEmpty() ? result.error : juce::String ("the sound could not be made ready"));
    }

    host.stateChanged();
    prepareNext();
}

void TestSoundPreparation::prepareAll()
{
    // The device restarted at this rate with fresh crossfade players and both pointers null, so the
    // audio thread holds no player of another rate: free those Readies (they were never found again).
    preparedList.erase (std::remove_if (preparedList.begin(), preparedList.end(),
                                        [this] (const std::unique_ptr<Ready>& ready) { return ready->rate != deviceRate; }),
                        preparedList.end());

    const auto chosen = host.chosenSound();
    if (library.find (chosen) != nullptr && findReady (chosen) == nullptr)
    {
        queueFirst (chosen);
        prepareNext();
    }
    queueKick();
    // With the ids a, kick, b, an empty queue and b chosen, b's job starts at once and the queue
    // becomes kick, a, b. The second b is dropped by prepareNext if the first try made it ready,
    // and is otherwise a second try.
    for (const auto& id : library.soundIds())
    {
        if (findReady (id) == nullptr && ! queue.contains (id))
        {
            queueLast (id);
            prepareNext();
        }
    }
    host.stateChanged();
}
