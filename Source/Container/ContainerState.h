#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

/** The container state as a host or the standalone program keeps it: the reading side that needs no
    container. Everything here takes outside text (a host's project) and applies the format's limits;
    nothing is interpreted beyond them. Pure functions, any thread. */

/** Deepest element nesting a state may have; the format itself nests four deep. */
constexpr int maxStateDepth = 32;

/** Whether XML text from a host may go to JUCE's parser: its elements nest at most maxDepth deep
    (the parser recurses once per level), no closing tag comes without an open element, no
    processing instruction but a leading declaration is there (the parser can loop for ever on one
    inside an unclosed element) and no DOCTYPE or other declaration (its entities can expand without
    end). A linear scan; comments, CDATA and quoted attribute values are skipped. */
bool isStateXmlSafe (const juce::String& text, int maxDepth);

/** A parsed state: its root and, as written, the root's attributes that the reader does not know.
    Those never reach JUCE's parser, which interns every attribute name in one sorted process-wide
    pool: 100,000 unknown names would cost seconds on each load and slow every name made after. */
struct StateXml
{
    std::unique_ptr<juce::XmlElement> root;   // null when the state is refused
    juce::String unknownAttributes;           // name="value" items joined by single spaces, or empty
};

/** The XML of JUCE's binary wrapping (a 4-byte magic number, the text's length, the text), parsed
    only when isStateXmlSafe passes (with maxStateDepth); no root otherwise. A NUL and each byte that
    is not well-formed UTF-8 are read as U+FFFD. The attributes of a "STATE" root other than the
    ones the reader takes (the references, "ui", "winW" and "winH") are kept aside as text. */
StateXml parseStateXml (const void* data, int size);

/** Writes root as JUCE's copyXmlToBinary does, with attributes (as parseStateXml keeps them) written
    first into the root's opening tag. */
void copyStateToBinary (const juce::XmlElement& root, const juce::String& attributes, juce::MemoryBlock& destination);

/** How one slot's plug-in is found again: a reference by sha, the package bytes themselves, or nothing. */
struct LoadRequest
{
    bool byReference = false;                 // "packageRef" was "1"
    bool embedded = false;                    // "package" was present
    juce::String sha, name, version, id, plugin;
    juce::MemoryBlock bytes;                  // the decoded "package" (embedded)
    juce::int32 draft = 0;                    // "packageDraft", 0..1073741824
    juce::String account;                     // "acct", only a valid account id
    juce::int32 slotVersion = 1;              // "slotV", 1..1000
    std::shared_ptr<juce::XmlElement> refs;   // "REF": the reference attributes as they were, or null

    bool isEmpty() const noexcept { return ! byReference && ! embedded; }
    /** The sha the rack's "s1" is checked against: the reference's sha, the SHA-256 of embedded bytes, else empty. */
    juce::String checkSha() const;
};

/** Reads and removes the reference attributes of one element (the root for slot 0, a rack "SLOT" else). */
LoadRequest loadRequestFromRefs (juce::XmlElement& element);

/** The reference attribute names, in the order they are kept. */
extern const std::array<const char*, 10> stateRefAttributes;

/** One picked file of a "CAPS" slot, checked. */
struct SavedFile
{
    juce::String slotId, key, name;
    double seconds = 0.0;
    int channels = 0;
    double sampleRate = 0.0;
};

/** One "CAPS" "SLOT" child, checked: the owner key, at most 8 files, storage members and engine bytes. */
struct SavedCaps
{
    juce::String ownerKey;
    std::vector<SavedFile> files;
    juce::var storage;                        // an object of the members kept
    juce::MemoryBlock engine;
};

/** Reads one "CAPS" "SLOT" element with the format's limits (see the .cpp). */
SavedCaps readSavedCaps (const juce::XmlElement& slotElement);

/** One valid entry of the "presets" member of "ui". */
struct SavedPreset
{
    juce::String kind, id, name, plugin, mid;
    bool dirty = false;
};

/** The whole state, read from its root with the limits applied. The root keeps only what the
    parameter tree reads (plain "PARAM" values, each id once): the rack, the capability part, the
    references, "ui", "winW" and "winH" are taken out of it (winW/winH only as a pair), and every
    other attribute and child goes to kept. */
struct StateDocument
{
    std::unique_ptr<juce::XmlElement> rack, caps;      // the first usable "RACK" and the first "CAPS" of "v" 1
    std::unique_ptr<juce::XmlElement> kept;            // a "STATE" with what this container cannot use, to write back
    juce::String keptAttributes;                       // and the root attributes kept as text (StateXml)
    std::array<LoadRequest, 4> requests;               // one per restored slot
    int count = 1;                                     // restored slots, 1..4
    int selected = 0;
    juce::String rackName, savedRackId;                // as read (empty for one slot)
    std::array<bool, 4> bypass {};
    bool hasWindowSize = false;
    int windowWidth = 0, windowHeight = 0;
    bool hasUi = false;                                // the state carried "ui" (the container is no longer fresh)
    std::optional<juce::String> uiState;               // the page state to keep, when it passed the limits
    juce::var presets;                                 // the "presets" array taken out of "ui", else void
    std::array<std::optional<SavedPreset>, 4> presetEntries;

    /** Null when the root is not a container state ("STATE"); the root is then left untouched. */
    static std::unique_ptr<StateDocument> read (juce::XmlElement& root, const juce::String& unknownAttributes = {});
};

/** The state to write: root with kept's attributes and, after root's own children, kept's children.
    Linear in the size of both. */
std::unique_ptr<juce::XmlElement> withKeptState (std::unique_ptr<juce::XmlElement> root, const juce::XmlElement& kept);

/** The "saved" rack id as the reader keeps it: cut to 40 characters, only a-z, 0-9 and "-". */
juce::String cleanSavedRackId (const juce::String& text);

/** A preset entry when it is valid: ("init","init"), ("factory", "f:"... of at most 64), ("user", a
    user preset id); the name cleaned to 60 (empty: "init", or the id's part after ":"). */
std::optional<SavedPreset> readSavedPreset (const juce::var& element);
