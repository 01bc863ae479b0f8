// Tell the build script where the C API crate installed its headers.
fn main() {
    if let Ok(dir) = std::env::var("DEP_WASMTIME_C_API_INCLUDE") {
        let out = std::env::var("OUT_DIR").unwrap();
        std::fs::write(std::path::Path::new(&out).join("include-dir.txt"), dir).unwrap();
    }
}
