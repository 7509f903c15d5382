#!/usr/bin/env bash
# Installs the Debian packages that building and testing tolvane need.
# Idempotent: only missing packages are installed, and the package lists are
# refreshed only when something has to be installed. Everything it prints goes
# to standard error, kept short, so a caller's standard output stays its own.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev libssl-dev
  libarchive-dev libyaml-cpp-dev libre2-dev libdbus-1-dev zlib1g-dev
  libgtest-dev libgmock-dev
  libutf8proc-dev libicu-dev
  python3 python3-pytest openssl
  dbus dbus-x11 gnome-keyring libsecret-tools tmux
  python3-yaml
  binutils nodejs
  tinyproxy curl strace util-linux mount
  # chattr, for the store tests that make a file impossible to remove;
  # /usr/bin/time, for the peak memory of bench/install_files.sh.
  e2fsprogs time
  # nginx serves the downloads of the benchmarks (bench/lib.sh).
  nginx-light
  # g++'s AddressSanitizer and UndefinedBehaviorSanitizer runtimes, for the
  # TOLVANE_SANITIZE build that CI makes (build-essential brings them today).
  libasan8 libubsan1
)
# The libFuzzer runtime, for a fuzzing build only (cmake/Instrumentation.cmake).
if [[ " ${TOLVANE_CMAKE_ARGS:-} " == *"-DTOLVANE_FUZZ=ON"* ]]; then PACKAGES+=(libclang-rt-14-dev); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# npm: Debian's package, unless a Node.js build that brings its own is installed.
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "Installing: ${missing[*]}" >&2
  $SUDO apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

# CycloneDX's own validator for the bill-of-materials tests, at the versions
# of the lock file, into tests/e2e/node/node_modules.
node_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/e2e/node"
if [ ! -f "$node_dir/node_modules/.package-lock.json" ] ||
   ! cmp -s "$node_dir/package-lock.json" "$node_dir/node_modules/.tolvane-lock"; then
  (cd "$node_dir" && npm ci --silent --no-audit --no-fund >&2 && cp package-lock.json node_modules/.tolvane-lock)
fi
