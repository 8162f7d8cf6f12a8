#!/usr/bin/env bash
# Installs what is missing, builds everything with the sanitizers on (the dev preset), runs the
# whole test suite, a smoke run of the benchmarks, and each fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
cmake --preset dev
cmake --build --preset dev -j "$jobs"
ctest --preset dev -j "$jobs"

cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs"
bash scripts/run-fuzz.sh build/fuzz "${BRIVANT_FUZZ_SECONDS:-20}"

echo "All tests passed."
