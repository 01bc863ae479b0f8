// Re-export every C symbol of the wasmtime C API from one static library.
pub use wasmtime_c_api::*;
