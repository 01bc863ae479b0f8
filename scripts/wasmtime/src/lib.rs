// Re-export every C symbol of the wasmtime C API from one static library.
pub use wasmtime_c_api::*;

// Cranelift allocates heavily while compiling; mimalloc is faster at that than the system allocator.
#[cfg(feature = "fast-alloc")]
#[global_allocator]
static GLOBAL: mimalloc::MiMalloc = mimalloc::MiMalloc;
