// orvek-wasm-compile: compiles one plug-in module for the loading process (see Dsp/WasmCompiler.h).
//   orvek-wasm-compile <seconds> <memory bytes>   < module.wasm   > answer
// The module comes on standard input; the answer on standard output is one kind byte ('M' the
// serialized module, 'E' the compiler's error text), the payload, and the payload's length as 8 bytes
// little-endian. The loading process watches time and memory; the limits set here only make sure
// that nothing outlives it when it goes away.
#include "Dsp/WasmCompiler.h"
#include "Dsp/WasmRuntime.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
bool writeAll (const uint8_t* bytes, size_t size)
{
    while (size > 0)
    {
        const auto n = ::write (1, bytes, size);
        if (n <= 0)
            return false;
        bytes += n;
        size -= size_t (n);
    }
    return true;
}

int answer (uint8_t kind, const uint8_t* payload, size_t size)
{
    uint8_t length[8];
    for (int i = 0; i < 8; ++i)
        length[i] = uint8_t (uint64_t (size) >> (8 * i));
    return writeAll (&kind, 1) && writeAll (payload, size) && writeAll (length, 8) ? 0 : 1;
}

void limitItself (unsigned seconds, unsigned long long memoryBytes)
{
    ::prctl (PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1)
        std::_Exit (1);  // the loader is gone already
    ::alarm (seconds + 1);
    const rlim_t threads = rlim_t (std::max (1u, std::thread::hardware_concurrency()));
    const rlimit cpu { rlim_t (seconds + 1) * threads, rlim_t (seconds + 2) * threads };
    ::setrlimit (RLIMIT_CPU, &cpu);
    // Address space is more than resident memory (thread stacks, the allocator's reservations): a wide
    // margin over the resident limit the loader enforces, so only a runaway is stopped here.
    const rlimit space { rlim_t (memoryBytes) * 4 + (rlim_t (1) << 30), rlim_t (memoryBytes) * 4 + (rlim_t (1) << 30) };
    ::setrlimit (RLIMIT_AS, &space);
}
}

int main (int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf (stderr, "usage: %s <seconds> <memory bytes> < module.wasm\n", argv[0]);
        return 2;
    }
    limitItself (unsigned (std::strtoul (argv[1], nullptr, 10)), std::strtoull (argv[2], nullptr, 10));

    std::vector<uint8_t> module;
    uint8_t buffer[65536];
    for (;;)
    {
        const auto n = ::read (0, buffer, sizeof buffer);
        if (n < 0)
            return 1;
        if (n == 0)
            break;
        module.insert (module.end(), buffer, buffer + n);
        if (module.size() > WasmCompiler::maxModuleBytes)
            return 1;
    }

    auto engine = WasmRuntime::makeEngine();
    if (engine == nullptr)
        return 1;
    wasmtime_module_t* compiled = nullptr;
    if (auto* failure = wasmtime_module_new (engine.get(), module.data(), module.size(), &compiled))
    {
        wasm_byte_vec_t text {};
        wasmtime_error_message (failure, &text);
        const int code = answer (WasmCompiler::refusedModule, reinterpret_cast<const uint8_t*> (text.data), text.size);
        wasm_byte_vec_delete (&text);
        wasmtime_error_delete (failure);
        return code;
    }
    WasmRuntime::Module owned (compiled);
    wasm_byte_vec_t serialized {};
    if (auto* failure = wasmtime_module_serialize (owned.get(), &serialized))
    {
        wasmtime_error_delete (failure);
        return 1;
    }
    const int code = answer (WasmCompiler::compiledModule, reinterpret_cast<const uint8_t*> (serialized.data), serialized.size);
    wasm_byte_vec_delete (&serialized);
    return code;
}
