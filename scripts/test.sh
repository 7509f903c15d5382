#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: unit tests (CTest), the
# linkage check, and the end-to-end tests (pytest against the built binary).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
# CI builds with warnings as errors, and also compiles the Release
# configuration (what a packager builds) in a folder of its own.
if [ -n "${CI:-}" ]; then
  export TOLVANE_CMAKE_ARGS="${TOLVANE_CMAKE_ARGS:-} -DTOLVANE_WERROR=ON"
  cmake -S "$root" -B "$root/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVANE_WERROR=ON \
    -DTOLVANE_BUILD_TESTS=OFF >/dev/null
  cmake --build "$root/build-release" -j "$(nproc)"
fi
"$root/scripts/build.sh"
"$root/scripts/check-linkage.sh" "$root/build/bin/tolvane"
ctest --test-dir "$root/build" --output-on-failure -j "$(nproc)"
# CI also runs the unit tests and the fuzz corpus replay (both under CTest)
# with AddressSanitizer and UndefinedBehaviorSanitizer, in a folder of its
# own; any finding fails the test that made it. The end-to-end tests are
# not run under them: built and run so, they would add most of CI's time.
if [ -n "${CI:-}" ]; then
  cmake -S "$root" -B "$root/build-asan" -G Ninja -DTOLVANE_SANITIZE=ON >/dev/null
  cmake --build "$root/build-asan" -j "$(nproc)" --target ctest-programs
  ctest --test-dir "$root/build-asan" --output-on-failure -j "$(nproc)"
fi
# Debian's pytest, whatever python3 comes first on PATH.
set +e
TOLVANE_BUILD_DIR="$root/build" /usr/bin/python3 -m pytest -q -p no:cacheprovider "$root/tests/e2e"
rc=$?
set -e
# 5: no tests collected, which is not a failure of the product.
if [ $rc -ne 0 ] && [ $rc -ne 5 ]; then exit $rc; fi
