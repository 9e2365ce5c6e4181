#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build (all labels),
# the core under AddressSanitizer + UndefinedBehaviorSanitizer, and the threaded
# tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

jobs=$(nproc)
# Newer kernels randomise mmap more than the sanitizers of gcc 12 accept.
norand() { if setarch "$(uname -m)" -R true 2>/dev/null; then setarch "$(uname -m)" -R "$@"; else "$@"; fi; }

# The three builds are the presets of CMakePresets.json; warnings fail each of them.
echo "== build (RelWithDebInfo)"
cmake --preset default -DPVS_WERROR=ON >/dev/null
cmake --build --preset default -j"$jobs"
echo "== clang-format and clang-tidy on the changed lines"
./scripts/check_changed.py build
echo "== tests"
ctest --preset default -j"$jobs"

echo "== build (address,undefined)"
cmake --preset asan -DPVS_WERROR=ON >/dev/null
cmake --build --preset asan -j"$jobs"
echo "== tests (address,undefined)"
norand ctest --preset asan -j"$jobs"

echo "== build (thread)"
cmake --preset tsan -DPVS_WERROR=ON >/dev/null
cmake --build --preset tsan -j"$jobs"
echo "== tests (thread)"
norand ctest --preset tsan -j"$jobs"
echo "== all tests passed"
