#include "Dsp/WasmRuntime.h"

#include <cctype>
#include <vector>

namespace WasmRuntime
{
namespace
{
std::string takeVec (wasm_byte_vec_t& vec)
{
    std::string text (vec.data != nullptr ? vec.data : "", vec.size);
    wasm_byte_vec_delete (&vec);
    return text;
}

char letter (const wasm_valtype_t* type)
{
    switch (wasm_valtype_kind (type))
    {
        case WASM_I32: return 'i';
        case WASM_I64: return 'l';
        case WASM_F32: return 'f';
        case WASM_F64: return 'd';
        default:       return '?';
    }
}

void appendLetters (std::string& out, const wasm_valtype_vec_t* types)
{
    for (size_t i = 0; i < types->size; ++i)
        out += letter (types->data[i]);
}
}

Engine makeEngine()
{
    auto* config = wasm_config_new();
    if (config == nullptr)
        return {};
    wasmtime_config_cranelift_opt_level_set (config, WASMTIME_OPT_LEVEL_SPEED);
    wasmtime_config_signals_based_traps_set (config, false);
    wasmtime_config_macos_use_mach_ports_set (config, false);
    wasmtime_config_epoch_interruption_set (config, true);
    wasmtime_config_max_wasm_stack_set (config, maxWasmStack);
    // Nothing else is set. With signal-based traps off every memory access is checked against the
    // memory's current size, so the reservation, guard and may-move settings and the Spectre flag give
    // the same machine code; Cranelift already compiles for this CPU's features. Most of what a tight
    // loop costs over native code is the epoch check at its head (its slow-path call makes Cranelift
    // keep the loop's values on the stack), and epochs are the one way to stop a module. The benchmark
    // BM_WasmBiquadEngineSetting measures each of these against this engine.
    return Engine (wasm_engine_new_with_config (config));  // takes the config
}

std::string engineConfiguration()
{
    return "wasmtime " WASMTIME_VERSION "; cranelift speed; signals-based traps off; epoch interruption; wasm stack "
         + std::to_string (maxWasmStack);
}

Store makeLimitedStore (wasm_engine_t* engine)
{
    Store store (wasmtime_store_new (engine, nullptr, nullptr));
    if (store != nullptr)
        wasmtime_store_limiter (store.get(), maxMemoryBytes, maxTableElements, maxInstances, maxTables, maxMemories);
    return store;
}

std::string message (wasmtime_error_t* error, wasm_trap_t* trap)
{
    Error ownedError (error);
    Trap ownedTrap (trap);
    std::string text;
    wasm_byte_vec_t vec {};
    if (error != nullptr)
    {
        wasmtime_error_message (error, &vec);
        text = takeVec (vec);
    }
    else if (trap != nullptr)
    {
        wasm_trap_message (trap, &vec);
        text = takeVec (vec);
        // The C API's trap message carries a terminating zero.
        while (! text.empty() && text.back() == '\0')
            text.pop_back();
    }
    return cause (text);
}

namespace
{
// A module's own names (imports, exports) quoted in a message are cut, and so is the whole text.
constexpr size_t maxQuotedName = 64, maxCauseText = 1024;

size_t utf8Cut (const std::string& text, size_t at)
{
    while (at > 0 && at < text.size() && (static_cast<unsigned char> (text[at]) & 0xc0) == 0x80)
        --at;
    return at;
}

std::string cutNames (const std::string& text)
{
    std::string out;
    for (size_t at = 0; at < text.size();)
    {
        const auto open = text.find ('`', at);
        const auto close = open == std::string::npos ? std::string::npos : text.find ('`', open + 1);
        if (close == std::string::npos)
            return out + text.substr (at);
        out += text.substr (at, open + 1 - at);
        const auto name = text.substr (open + 1, close - open - 1);
        out += name.size() <= maxQuotedName ? name : name.substr (0, utf8Cut (name, maxQuotedName)) + "...";
        out += '`';
        at = close + 1;
    }
    if (out.size() > maxCauseText)
        out = out.substr (0, utf8Cut (out, maxCauseText)) + "...";
    return out;
}
}

static std::string causeOf (const std::string& text);

std::string cause (const std::string& text)
{
    return cutNames (causeOf (text));
}

static std::string causeOf (const std::string& text)
{
    std::vector<std::string> lines;
    for (size_t start = 0; start <= text.size();)
    {
        auto end = text.find ('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back (text.substr (start, end - start));
        start = end + 1;
    }

    std::string out;
    auto add = [&] (std::string part) {
        const auto first = part.find_first_not_of (" \t");
        part = first == std::string::npos ? std::string() : part.substr (first);
        while (! part.empty() && (part.back() == ' ' || part.back() == '\r'))
            part.pop_back();
        if (part.rfind ("wasm trap: ", 0) == 0)
            part = part.substr (11);
        if (part.empty())
            return;
        out += (out.empty() ? "" : ": ") + part;
    };

    const std::string& head = lines.front();
    if (head.size() < 10 || head.compare (head.size() - 10, 10, "backtrace:") != 0)
        add (head);
    bool causes = false;
    for (size_t i = 1; i < lines.size(); ++i)
    {
        if (lines[i] == "Caused by:")
        {
            causes = true;
            continue;
        }
        if (! causes)
            continue;
        if (lines[i].find_first_not_of (" \t\r") == std::string::npos)
            break;  // the list of causes ends (a stack backtrace may follow)
        // Several causes are numbered ("    0: ...").
        auto line = lines[i];
        const auto first = line.find_first_not_of (' ');
        if (first != std::string::npos)
        {
            size_t digits = first;
            while (digits < line.size() && std::isdigit (static_cast<unsigned char> (line[digits])))
                ++digits;
            if (digits > first && line.compare (digits, 2, ": ") == 0)
                line = line.substr (digits + 2);
        }
        add (line);
    }
    return out;
}

std::string errorText (const char* prefix, wasmtime_error_t* error, wasm_trap_t* trap)
{
    if (error == nullptr && trap == nullptr)
        return {};
    return std::string (prefix) + ": " + message (error, trap);
}

bool isInterrupt (const wasm_trap_t* trap)
{
    wasmtime_trap_code_t code = 0;
    return trap != nullptr && wasmtime_trap_code (trap, &code) && code == WASMTIME_TRAP_CODE_INTERRUPT;
}

std::string signature (wasmtime_context_t* context, const wasmtime_func_t& func)
{
    FuncType type (wasmtime_func_type (context, &func));
    if (type == nullptr)
        return {};
    std::string out;
    appendLetters (out, wasm_functype_params (type.get()));
    out += "->";
    appendLetters (out, wasm_functype_results (type.get()));
    return out;
}
}
