#!/usr/bin/env bash
# Runs clang-tidy-19 with the repository's .clang-tidy over the project's own sources, using the
# dev build's compile commands (configure the dev preset first). Pass file paths to limit it.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f build/dev/compile_commands.json ] || cmake --preset dev >/dev/null
if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files '*.cpp' | grep -v -E '^(fuzz|bench)/')
fi
printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 8 clang-tidy-19 -p build/dev --quiet
