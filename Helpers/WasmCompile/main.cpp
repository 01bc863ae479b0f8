// orvek-wasm-compile: compiles plug-in modules for the loading process (see Dsp/WasmCompiler.h), one
// after another, for as long as that process keeps it.
//   orvek-wasm-compile <memory bytes>
// Each request on standard input is the module's length and the seconds it may take (8 bytes little-
// endian each), then the module. Each answer on standard output is one kind byte ('M' the serialized
// module, 'E' the compiler's error text), the payload's length (8 bytes little-endian) and the payload.
// The end of the input ends the helper. The loading process watches time and memory; the limits set
// here only make sure that nothing outlives it when it goes away.
#include "Dsp/WasmCompiler.h"
#include "Dsp/WasmRuntime.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace
{
/** Writes all of size bytes to standard output, or reads them from standard input; false on an error,
    the end of the input or a cut-off read. */
bool transferAll (uint8_t* bytes, size_t size, bool writing)
{
    while (size > 0)
    {
        const auto n = writing ? ::write (1, bytes, size) : ::read (0, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= size_t (n);
    }
    return true;
}

uint64_t little (const uint8_t* bytes)
{
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value |= uint64_t (bytes[i]) << (8 * i);
    return value;
}

bool answer (uint8_t kind, const uint8_t* payload, size_t size)
{
    uint8_t header[9] { kind };
    for (int i = 0; i < 8; ++i)
        header[1 + i] = uint8_t (uint64_t (size) >> (8 * i));
    return transferAll (header, sizeof header, true) && transferAll (const_cast<uint8_t*> (payload), size, true);
}

void limitAddressSpace (unsigned long long memoryBytes)
{
    // Address space is more than resident memory (thread stacks, the allocator's reservations): a wide
    // margin over the resident limit the loader enforces, so only a runaway is stopped here.
    const rlimit space { rlim_t (memoryBytes) * 4 + (rlim_t (1) << 30), rlim_t (memoryBytes) * 4 + (rlim_t (1) << 30) };
    ::setrlimit (RLIMIT_AS, &space);
}

/** One request; false when the helper should end. */
bool serve (wasm_engine_t* engine)
{
    uint8_t header[16];
    if (! transferAll (header, sizeof header, false))
        return false;
    const auto size = little (header);
    const auto seconds = little (header + 8);
    if (size > WasmCompiler::maxModuleBytes || seconds == 0 || seconds > 3600)
        return false;
    std::vector<uint8_t> module ((size_t) size);
    if (! transferAll (module.data(), module.size(), false))
        return false;

    ::alarm (unsigned (seconds) + 1);  // the loader stops it sooner; this only outlives a lost loader
    wasmtime_module_t* compiled = nullptr;
    bool ok = false;
    if (auto* failure = wasmtime_module_new (engine, module.data(), module.size(), &compiled))
    {
        wasm_byte_vec_t text {};
        wasmtime_error_message (failure, &text);
        ok = answer (WasmCompiler::refusedModule, reinterpret_cast<const uint8_t*> (text.data), text.size);
        wasm_byte_vec_delete (&text);
        wasmtime_error_delete (failure);
    }
    else
    {
        WasmRuntime::Module owned (compiled);
        wasm_byte_vec_t serialized {};
        if (auto* failure = wasmtime_module_serialize (owned.get(), &serialized))
        {
            wasmtime_error_delete (failure);
            return false;
        }
        ok = answer (WasmCompiler::compiledModule, reinterpret_cast<const uint8_t*> (serialized.data), serialized.size);
        wasm_byte_vec_delete (&serialized);
    }
    ::alarm (0);
    return ok;
}
}

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: %s <memory bytes>\n", argv[0]);
        return 2;
    }
    ::signal (SIGPIPE, SIG_DFL);
    limitAddressSpace (std::strtoull (argv[1], nullptr, 10));
    auto engine = WasmRuntime::makeEngine();
    if (engine == nullptr)
        return 1;
    while (serve (engine.get())) {}
    return 0;
}
