// Builds an agent's dsp.cpp as the examples are built: clang-14 for wasm32 with no standard library
// and no system headers, then wasm-ld-14. Only the maths header may be included; the source and the
// header sit alone in a fresh folder that is removed afterwards.
#include "LocalService/DspCompile.h"
#include "LocalService/Replies.h"
#include "Platform/BoundedProcess.h"

#include "Embedded/exampleDspHeader.h"

#include <juce_core/juce_core.h>
#include <cctype>

namespace LocalService
{
namespace
{
// Both caps are applied by firstLines, and blank lines are dropped before counting, so a build
// reports at most eight lines that say something.
constexpr size_t maxLines = 8;
constexpr size_t maxLineLength = 300;
const char* const mathsHeader = "example_dsp.h";

// Gives the text refusedInclude searches, never the text that is compiled. "#inc", a backslash, a
// newline and "lude" come out as "#include", and "%:include" does too.
std::string squeezed (std::string source)
{
    // Line splices and the other spellings of '#' are undone before the directives are looked at.
    std::string out;
    out.reserve (source.size());
    for (size_t i = 0; i < source.size(); ++i)
    {
        if (source[i] == '\\')
        {
            // Blanks between the backslash and the newline still make a splice, because clang
            // joins such lines as well; '\r' covers CRLF sources. Without a newline the backslash
            // is copied like any other character.
            size_t j = i + 1;
            while (j < source.size() && (source[j] == ' ' || source[j] == '\t' || source[j] == '\r'))
                ++j;
            if (j < source.size() && source[j] == '\n')
            {
                // i is left on the newline, and the loop's own increment steps past it.
                i = j;
                continue;
            }
        }
        if (source.compare (i, 2, "%:") == 0)
            out += '#', ++i;
        else if (source.compare (i, 3, "?\?=") == 0)
            out += '#', i += 2;
        else
            out += source[i];
    }
    return out;
}

// Moves past blanks and block comments but stops at a newline, since that ends a directive.
size_t skipBlank (const std::string& s, size_t i)
{
    // refusedInclude may pass an index beyond the end, and compare throws when its position
    // exceeds the size.
    i = std::min (i, s.size());
    for (;;)
    {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\f' || s[i] == '\v'))
            ++i;
        if (s.compare (i, 2, "/*") != 0)
            return i;
        const auto end = s.find ("*/", i + 2);
        // An unclosed comment runs to the end of the text.
        i = end == std::string::npos ? s.size() : end + 2;
    }
}

/** Runs the tool with its error output joined to its output. */
Platform::ProcessOutcome runTool (const std::string& tool, const std::vector<std::string>& arguments, const DspLimits& limits)
{
    // After "-c" and the script, sh takes the next word as $0 and the rest as "$@", so the tool
    // and its arguments arrive whole, with no quoting of paths. exec replaces the shell, so the
    // exit code or signal is the tool's own.
    std::vector<std::string> words { "-c", "exec \"$0\" \"$@\" 2>&1", tool };
    words.insert (words.end(), arguments.begin(), arguments.end());
    Platform::ProcessLimits bounds;
    bounds.time = limits.time;
    bounds.residentBytes = limits.residentBytes;
    bounds.outputBytes = 1 << 20;
    return Platform::runBounded ("/bin/sh", words, nullptr, 0, bounds);
}

std::vector<std::string> firstLines (const std::vector<uint8_t>& output, const std::string& folder)
{
    std::vector<std::string> lines;
    juce::StringArray all;
    all.addLines (juce::String::fromUTF8 ((const char*) output.data(), (int) output.size()));
    for (auto line : all)
    {
        // Leaves "dsp.cpp:3:5: error" in place of the full path of the temporary folder.
        line = line.replace (juce::String (folder) + "/", "").trimEnd();
        if (line.isEmpty())
            continue;
        lines.push_back (line.substring (0, (int) maxLineLength).toStdString());
        if (lines.size() == maxLines)
            break;
    }
    return lines;
}

std::string whyStopped (const Platform::ProcessOutcome& outcome, const char* step)
{
    using E = Platform::ProcessEnd;
    // The exited case is reached too, when a tool ran to its end but failed without a word; it
    // gets the plain "failed".
    switch (outcome.end)
    {
        case E::tooSlow: return std::string ("the ") + step + " took too long and was stopped";
        case E::tooBig: return std::string ("the ") + step + " needed too much memory and was stopped";
        case E::tooMuchOutput: return std::string ("the ") + step + " wrote too much and was stopped";
        case E::notStarted: return std::string ("the ") + step + " could not start";
        case E::signalled: return std::string ("the ") + step + " crashed";
        case E::exited: break;
    }
    return std::string ("the ") + step + " failed";
}
}

// Looks at each '#' in the squeezed text, wherever it stands, so one inside a comment or string is
// judged like a directive. An include through a macro is refused, as its text is not the quoted
// header name.
std::string refusedInclude (const std::string& source)
{
    const auto s = squeezed (source);
    for (size_t at = s.find ('#'); at != std::string::npos; at = s.find ('#', at + 1))
    {
        auto i = skipBlank (s, at + 1);
        size_t end = i;
        while (end < s.size() && (std::isalnum ((unsigned char) s[end]) || s[end] == '_'))
            ++end;
        const auto word = s.substr (i, end - i);
        // Other directives pass, and so does "##", whose word is empty.
        if (word != "include" && word != "include_next" && word != "import" && word != "embed")
            continue;
        i = skipBlank (s, end);
        const auto allowed = std::string ("\"") + mathsHeader + "\"";
        const auto after = skipBlank (s, i + allowed.size());
        // The rest of the line must be blank or a // comment, so #include "example_dsp.h" // maths
        // passes. The length is checked before the comparison, and include_next is refused even
        // with the allowed name.
        if (word == "include" && i + allowed.size() <= s.size() && s.compare (i, allowed.size(), allowed) == 0 && (after >= s.size() || s[after] == '\n' || s.compare (after, 2, "//") == 0))
            continue;
        // Without a newline find gives npos, a huge count that min brings down to 80.
        auto shown = s.substr (at, std::min<size_t> (s.find ('\n', at) - at, 80));
        return "only \"" + std::string (mathsHeader) + "\" may be included, not: " + shown;
    }
    return {};
}

// Refuses, writes, compiles and links in that order, each step running only if the one before
// succeeded. The two early returns leave ms at 0.
DspBuild compileDsp (const std::string& source, const DspLimits& limits)
{
    DspBuild build;
    const auto started = juce::Time::getMillisecondCounterHiRes();
    if (const auto why = refusedInclude (source); ! why.empty())
    {
        build.messages.push_back (why);
        return build;
    }

    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("orvek-dsp-" + juce::String (randomId (12)));
    if (! folder.createDirectory() || ! folder.setExecutePermission (true))
    {
        build.messages.push_back ("the build folder could not be made");
        return build;
    }
    const auto place = folder.getFullPathName().toStdString();
    const auto dsp = folder.getChildFile ("dsp.cpp"), object = folder.getChildFile ("dsp.o"), module = folder.getChildFile ("dsp.wasm");
    const bool written = dsp.replaceWithData (source.data(), source.size())
                         && folder.getChildFile (mathsHeader).replaceWithData (exampleDspHeader_data, exampleDspHeader_size);
    if (! written)
        build.messages.push_back ("the source could not be written");
    else
    {
        // Of the two optimisation flags the later, -Os, takes effect. -nostdinc removes the system
        // folders from the search, so -I has to name the build folder. The error limit and the
        // missing carets keep the output short enough for firstLines.
        const std::vector<std::string> compile { "--target=wasm32", "-O2", "-nostdlib", "-nostdinc", "-ffreestanding", "-fno-builtin",
                                                 "-fvisibility=default", "-mbulk-memory", "-mnontrapping-fptoint", "-msign-ext",
                                                 "-mmutable-globals", "-Os", "-fno-exceptions", "-fno-rtti", "-std=c++17",
                                                 "-fno-color-diagnostics", "-fno-caret-diagnostics", "-ferror-limit=4",
                                                 "-I" + place, "-c", dsp.getFullPathName().toStdString(), "-o", object.getFullPathName().toStdString() };
        const auto compiled = runTool (ORVEK_WASM_CLANG, compile, limits);
        if (compiled.end != Platform::ProcessEnd::exited || compiled.exitCode != 0)
        {
            // A compile that exits with errors shows just its own lines. One that was stopped, or
            // said nothing, gets the reason in front, so there can be nine messages.
            build.messages = firstLines (compiled.output, place);
            if (compiled.end != Platform::ProcessEnd::exited || build.messages.empty())
                build.messages.insert (build.messages.begin(), whyStopped (compiled, "compile"));
        }
        else
        {
            // wasm-ld expects a _start function unless told --no-entry, and --export-dynamic
            // exports the symbols that the compile left visible.
            const auto linked = runTool (ORVEK_WASM_LD, { "--no-entry", "--export-dynamic", "--strip-all", object.getFullPathName().toStdString(),
                                                          "-o", module.getFullPathName().toStdString() }, limits);
            juce::MemoryBlock bytes;
            // The magic number and version of a wasm file take 8 bytes, so a file of that size
            // holds no sections and counts as a failed link.
            if (linked.end == Platform::ProcessEnd::exited && linked.exitCode == 0 && module.loadFileAsData (bytes) && bytes.getSize() > 8)
            {
                build.ok = true;
                build.module.assign ((const char*) bytes.getData(), bytes.getSize());
            }
            else
            {
                build.messages = firstLines (linked.output, place);
                if (linked.end != Platform::ProcessEnd::exited || build.messages.empty())
                    build.messages.insert (build.messages.begin(), whyStopped (linked, "link"));
            }
        }
    }
    // Reached on success and failure alike once the folder exists; the time reported includes this
    // removal.
    folder.deleteRecursively();
    build.ms = juce::Time::getMillisecondCounterHiRes() - started;
    return build;
}
}
