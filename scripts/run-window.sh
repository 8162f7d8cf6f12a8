#!/usr/bin/env bash
# Installs what is missing, builds the project (release preset) and opens a terminal window on a
# hosted session: a new one running your shell, or with --attach [ID] the last (or given) one.
# The window starts the session host on a private endpoint file when none answers.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh >/dev/null
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target vesk-window >/dev/null

exec build/release/VeskWindow/vesk-window "$@"
