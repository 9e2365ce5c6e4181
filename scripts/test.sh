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

echo "== build (RelWithDebInfo)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
echo "== clang-format and clang-tidy on the changed lines"
./scripts/check_changed.py build
echo "== tests"
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== build (address,undefined)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPVS_WITH_QT=OFF \
  -DPVS_WITH_BENCH=OFF -DPVS_SANITIZE=address,undefined >/dev/null
cmake --build build-asan -j"$jobs"
echo "== tests (address,undefined)"
norand ctest --test-dir build-asan -L unit --output-on-failure -j"$jobs"

echo "== build (thread)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPVS_WITH_QT=OFF \
  -DPVS_WITH_BENCH=OFF -DPVS_SANITIZE=thread >/dev/null
cmake --build build-tsan -j"$jobs"
echo "== tests (thread)"
norand ctest --test-dir build-tsan -L threads --output-on-failure -j"$jobs" --no-tests=ignore
echo "== all tests passed"
