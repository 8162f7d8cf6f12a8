#!/usr/bin/env bash
# Installs what is missing, checks the includes against the layer order, builds everything with
# the sanitizers on (the dev preset) and runs the whole test suite with a smoke run of the
# benchmarks; builds the release preset; builds the library alone the way a user does (a plain Release build), runs its
# tests and checks that it installs and is found by pkg-config and CMake; then runs each fuzz
# target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
python3 scripts/check-layers.py

jobs=$(nproc)
cmake --preset dev
cmake --build --preset dev -j "$jobs"
ctest --preset dev -j "$jobs"

# The optimised build the run command uses, warnings as errors.
cmake --preset release
cmake --build --preset release -j "$jobs"

plain=build/plain
cmake -B "$plain" -DCMAKE_BUILD_TYPE=Release -DBRIVANT_LIBRARY_ONLY=ON -DBRIVANT_BENCH=OFF
cmake --build "$plain" -j "$jobs"
(cd "$plain" && ctest -j "$jobs" -LE network --output-on-failure)
bash scripts/check-install.sh "$plain"

cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs"
bash scripts/run-fuzz.sh build/fuzz "${BRIVANT_FUZZ_SECONDS:-20}"

echo "All tests passed."
