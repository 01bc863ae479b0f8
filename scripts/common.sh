# Shared by the scripts: installs what is missing and knows where caches and build folders live.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cache="${ORVEK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/orvek-build}"
jobs="${ORVEK_JOBS:-$(nproc)}"

install_packages() {
    local wanted name missing=()
    local -A have=()
    wanted=$(grep -v '^#' "$root/scripts/packages.txt")
    # One dpkg-query for all of them (one a package takes seconds on a busy machine).
    # shellcheck disable=SC2086
    while read -r name; do have[$name]=1; done < <(dpkg-query -W -f='${Package}\t${Status}\n' $wanted 2>/dev/null \
        | awk -F'\t' '$2 ~ /install ok installed/ { print $1 }')
    for p in $wanted; do
        [ -n "${have[$p]:-}" ] || missing+=("$p")
    done
    # Debian's npm only where no npm came with the installed Node.js.
    command -v npm >/dev/null 2>&1 || missing+=(npm)
    if [ ${#missing[@]} -gt 0 ]; then
        echo "installing: ${missing[*]}"
        local sudo=""
        [ "$(id -u)" -eq 0 ] || sudo="sudo"
        $sudo apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi
    if ! command -v cargo >/dev/null 2>&1; then
        [ -x "$HOME/.cargo/bin/cargo" ] && export PATH="$HOME/.cargo/bin:$PATH"
    fi
    command -v cargo >/dev/null 2>&1 || { echo "cargo (Rust 1.95 or newer, from rustup) is needed to build wasmtime" >&2; exit 1; }
    install_node_packages
}

# The npm packages of the page's tests, exactly as package-lock.json pins them, installed again only
# when the lock changes.
install_node_packages() {
    [ -f "$root/package-lock.json" ] || return 0
    local stamp="$root/node_modules/.orvek-lock-digest" digest
    digest="$(sha256sum "$root/package-lock.json" | cut -c1-16)"
    [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$digest" ] && return 0
    (cd "$root" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$digest" >"$stamp"
}

# configure <build dir> <cmake args...>: a Ninja build folder outside the clone, remade when the
# clone it was made for has moved (a fresh clone still hits the compiler cache).
configure() {
    local dir="$1"; shift
    if [ -f "$dir/CMakeCache.txt" ] && ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$root" "$dir/CMakeCache.txt"; then
        rm -rf "$dir"
    fi
    local wasmtime
    wasmtime="$("$root/scripts/build-wasmtime")"
    cmake -S "$root" -B "$dir" -G Ninja -DWASMTIME_DIR="$wasmtime" "$@" >/dev/null
}

export CCACHE_BASEDIR="$root"
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
