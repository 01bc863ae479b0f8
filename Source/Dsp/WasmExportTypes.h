#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

/**
    The types of a module's function exports, read straight from its binary (type, import, function
    and export sections), without asking the runtime: wasmtime's C API ends the process when asked for
    a type it cannot express (v128, typed references), and a plug-in module may use any type.

    Type strings are those of `WasmRuntime::signature`: params, "->", results, one letter a value
    ("i" i32, "l" i64, "f" f32, "d" f64, "?" anything else, v128 and references included).

    A plain value: any thread, no runtime involved.
*/
class WasmExportTypes
{
public:
    /** Reads the sections of a module. Empty when the bytes are not a module this reader understands
        (call it on bytes the runtime has compiled, so that only unusual type forms can fail it). */
    [[nodiscard]] static std::optional<WasmExportTypes> read (const uint8_t* bytes, size_t size);

    /** The type string of the function exported as name; empty when no function has that name. */
    std::string signature (const std::string& name) const;

private:
    std::map<std::string, std::string> functions;
};
