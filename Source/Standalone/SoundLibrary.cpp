/*
 * Reads two JSON lists from a folder, keeps the entries that pass strict checks, and turns one
 * listed sound into a two-channel loop at the device's rate. The constructor fills the sounds and
 * then the patterns; the const methods afterwards only look things up in them. A load goes from id
 * to entry, compares the file's bytes with the stored digest, decodes, spreads the result over two
 * channels and resamples it as a loop. Errors travel as text, with an empty string for success.
 * Once decoding has begun, each way out passes through the same wipe of the decoded samples.
 */
#include "Standalone/SoundLibrary.h"

#include "Foundation/Crypto.h"
#include "Foundation/OutsideJson.h"
#include <cmath>

namespace
{
    // 64 MiB, that is 64 x 1024 x 1024.
    constexpr juce::int64 maxSoundFileBytes = 67108864;
    constexpr int maxPatternNotes = 4096;

    bool onlyCharsOf (const juce::String& text, const char* allowed)
    {
        return text.containsOnly (allowed);
    }

    // Applies to sound ids and pattern names alike. Capitals are refused, so "Kick" fails where
    // "kick" passes.
    bool isValidId (const juce::String& id)
    {
        return id.length() >= 1 && id.length() <= 32 && onlyCharsOf (id, "abcdefghijklmnopqrstuvwxyz0123456789-");
    }

    // The allowed characters include no slash, backslash or colon and the first one may not be a
    // dot, so the name stays a plain child of the folder: "kick-1.wav" passes, ".wav" and
    // "a/b.wav" do not.
    bool isValidSoundFileName (const juce::String& file)
    {
        return file.length() >= 1 && file.length() <= 64
            && onlyCharsOf (file, "abcdefghijklmnopqrstuvwxyz0123456789-.")
            && ! file.startsWithChar ('.')
            && (file.endsWith (".flac") || file.endsWith (".wav"));
    }

    bool isLowerHexDigest (const juce::String& text)
    {
        return text.length() == 64 && onlyCharsOf (text, "0123456789abcdef");
    }

    // A missing file gives a void var, which the callers' isObject test turns away like any other
    // unusable content.
    juce::var readJson (const juce::File& file)
    {
        if (! file.existsAsFile())
            return {};
        return OutsideJson::parse (file.loadFileAsString());
    }

    // The size test comes first so that an oversized file is never loaded. After a false answer
    // `bytes` may still hold data, which the caller must not use.
    bool readWhole (const juce::File& file, juce::MemoryBlock& bytes)
    {
        if (! file.existsAsFile() || file.getSize() > maxSoundFileBytes)
            return false;
        juce::FileInputStream in (file);
        if (! in.openedOk())
            return false;
        // Read one byte past the limit, so a file that grew since its size was taken is refused too.
        in.readIntoMemoryBlock (bytes, maxSoundFileBytes + 1);
        return bytes.getSize() <= (size_t) maxSoundFileBytes;
    }
}

juce::File SoundLibrary::soundsFolder()
{
    const auto folder = juce::File::getSpecialLocation (juce::File::currentApplicationFile)
                            .getParentDirectory().getChildFile ("sounds");
    return folder.isDirectory() ? folder : juce::File();
}

SoundLibrary::SoundLibrary (const juce::File& soundFolder)
    : folder (soundFolder)
{
    // A default File means there is no folder: both lists stay empty, and bpm and beats keep their
    // defaults.
    if (folder == juce::File())
        return;
    readSounds (folder.getChildFile ("sounds.json"));
    readPatterns (folder.getChildFile ("patterns.json"));
}

void SoundLibrary::readSounds (const juce::File& file)
{
    const auto root = readJson (file);
    const auto* list = root.getProperty ("sounds", {}).getArray();
    if (! root.isObject() || list == nullptr)
        return;
    for (const auto& element : *list)
    {
        if (! element.isObject())
            continue;
        Sound sound { element.getProperty ("id", {}).toString(), element.getProperty ("file", {}).toString(),
                      element.getProperty ("sha256", {}).toString() };
        // The find test drops a repeated id, so the first entry in the file wins.
        if (! isValidId (sound.id) || ! isValidSoundFileName (sound.file) || ! isLowerHexDigest (sound.sha256)
            || find (sound.id) != nullptr)
            continue;
        sounds.push_back (std::move (sound));
    }
}

void SoundLibrary::readPatterns (const juce::File& file)
{
    const auto root = readJson (file);
    if (! root.isObject())
        return;
    bpm = juce::jlimit (40.0, 300.0, (double) root.getProperty ("bpm", 120.0));
    // NaN fails both comparisons inside jlimit and comes out unchanged, so it has to be caught
    // after the clamp.
    if (std::isnan (bpm))
        bpm = 120.0;
    // Must be set before the patterns are walked, because every note is checked against it.
    beats = juce::jlimit (1, 256, (int) root.getProperty ("beats", 32));

    // The local var keeps a reference to the object while its properties are walked.
    auto patternsVar = root.getProperty ("patterns", {});
    auto* object = patternsVar.getDynamicObject();
    if (object == nullptr)
        return;
    for (const auto& entry : object->getProperties())
    {
        const auto name = entry.name.toString();
        const auto* list = entry.value.getArray();
        // A list that is too long drops the whole pattern; it is not cut short.
        if (! isValidId (name) || list == nullptr || list->size() > maxPatternNotes)
            continue;
        Pattern pattern { name, {} };
        for (const auto& element : *list)
        {
            // The defaults for absent fields lie outside the accepted ranges, so a note lacking
            // any of the four is refused below.
            const Note note { (double) element.getProperty ("t", -1.0), (double) element.getProperty ("d", 0.0),
                              (int32_t) (int) element.getProperty ("n", -1), (int32_t) (int) element.getProperty ("v", 0) };
            // NaN fails these comparisons too. Start and length are tested separately: with 32
            // beats, a note at 31.5 of length 4 is kept although it ends past the loop, while one
            // at 32 is not.
            if (note.t >= 0 && note.t < beats && note.d > 0 && note.d <= beats && note.n >= 0 && note.n <= 127
                && note.v >= 1 && note.v <= 127)
                pattern.notes.push_back (note);
        }
        if (! pattern.notes.empty())
            patterns.push_back (std::move (pattern));
    }
}

// The pointer leads into the `sounds` vector and holds only as long as that vector is unchanged.
const SoundLibrary::Sound* SoundLibrary::find (const juce::String& id) const
{
    for (const auto& sound : sounds)
        if (sound.id == id)
            return &sound;
    return nullptr;
}

juce::StringArray SoundLibrary::soundIds() const
{
    juce::StringArray ids;
    for (const auto& sound : sounds)
        ids.add (sound.id);
    return ids;
}

juce::StringArray SoundLibrary::patternNames() const
{
    juce::StringArray names;
    for (const auto& pattern : patterns)
        names.add (pattern.name);
    return names;
}

// The checks that need no file access come first. `out` is written only by the final resampling,
// so an error leaves it as it was.
juce::String SoundLibrary::loadSound (const juce::String& id, double rate, juce::AudioBuffer<float>& out) const
{
    const auto* sound = find (id);
    if (sound == nullptr)
        return "no such sound";
    // Written as a negated range so that NaN is refused as well.
    if (! (rate >= 8000.0 && rate <= 384000.0))
        return "no device rate";

    const auto file = folder.getChildFile (sound->file);
    juce::MemoryBlock bytes;
    if (folder == juce::File() || ! readWhole (file, bytes))
        return "the sound file is missing";
    if (Crypto::sha256Hex (bytes.getData(), bytes.getSize()) != sound->sha256)
        return "the sound file was changed";
    // Gives back up to 64 MiB before the decoder needs memory of its own.
    bytes.reset();

    DecodedAudio decoded;
    auto answer = [&decoded] (juce::String text) {
        wipeAndFreeSamples (decoded);
        return text;
    };
    if (auto error = AudioDecode::decodeFile (file, 60.0, decoded); error.isNotEmpty())
        return answer (error);
    // Guards the copy below, whose highest index is frames x channels - 1.
    if (decoded.frames < 1 || decoded.channels < 1 || decoded.sampleRate <= 0.0
        || decoded.samples.size() < (size_t) decoded.frames * (size_t) decoded.channels)
        return answer ("empty sound");

    juce::AudioBuffer<float> source (2, decoded.frames);
    for (int c = 0; c < 2; ++c)
    {
        // Mono feeds both sides: with one channel, c = 1 gives min (1, 0) = 0. Channels past the
        // second are ignored.
        const int from = std::min (c, decoded.channels - 1);
        auto* dest = source.getWritePointer (c);
        for (int j = 0; j < decoded.frames; ++j)
            dest[j] = decoded.samples[(size_t) j * (size_t) decoded.channels + (size_t) from];
    }
    resampleLooped (source, decoded.sampleRate, rate, out);
    return answer ({});
}

// For 44100 frames going from 44100 to 48000 Hz, e is 48000 and step 0.91875. The last output
// frame reads at 44099.08125, between source frame 44099 and, by the modulo, frame 0.
void resampleLooped (const juce::AudioBuffer<float>& source, double sourceRate, double targetRate,
                     juce::AudioBuffer<float>& out)
{
    const int c = source.getNumSamples();
    const auto e = std::max<long long> (1, std::llround ((double) c * targetRate / sourceRate));
    out.setSize (2, (int) e, false, false, false);
    // An empty source returns just below, leaving one silent frame.
    out.clear();
    if (c < 1)
        return;
    for (int ch = 0; ch < 2; ++ch)
    {
        const auto* in = source.getReadPointer (std::min (ch, source.getNumChannels() - 1));
        auto* dest = out.getWritePointer (ch);
        // Equal lengths copy the samples exactly, with no interpolation.
        if (e == c)
        {
            std::copy (in, in + c, dest);
            continue;
        }
        const double step = (double) c / (double) e;
        for (long long k = 0; k < e; ++k)
        {
            // Multiplying afresh for each frame keeps rounding errors from adding up along the
            // loop.
            const double p = step * (double) k;
            const auto i = (long long) p;
            const auto frac = (float) (p - (double) i);
            const float x0 = in[i % c];
            const float x1 = in[(i + 1) % c];
            dest[k] = x0 + (x1 - x0) * frac;
        }
    }
}

void wipeAndFreeSamples (DecodedAudio& audio)
{
    if (audio.wipe && ! audio.samples.empty())
    {
        // Writes through volatile may not be optimised away, as plain writes to memory about to be
        // freed could be.
        volatile auto* bytes = reinterpret_cast<volatile unsigned char*> (audio.samples.data());
        for (size_t i = 0; i < audio.samples.size() * sizeof (float); ++i)
            bytes[i] = 0;
    }
    // Swapping with an empty vector releases the storage, which clear() would not do.
    std::vector<float>().swap (audio.samples);
}
