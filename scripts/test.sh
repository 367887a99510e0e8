#!/usr/bin/env bash
# Installs what the project needs, builds it twice and runs every test:
#  1. GCC release build with warnings as errors: the whole test suite;
#  2. clang build with AddressSanitizer + UndefinedBehaviorSanitizer: the fuzz
#     targets for a bounded time, then the whole test suite again.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
fuzz_seconds=${VISTREL_FUZZ_SECONDS:-60}

bash scripts/install-deps.sh

echo "== release build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVISTREL_WERROR=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600

echo "== sanitizer build (ASan + UBSan) with fuzz targets"
CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVISTREL_WERROR=ON -DVISTREL_SANITIZE=ON -DVISTREL_FUZZ=ON -DVISTREL_BENCH=OFF
cmake --build build-asan -j"$jobs"
bash scripts/fuzz.sh build-asan "$fuzz_seconds"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 900
