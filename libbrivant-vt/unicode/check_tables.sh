#!/usr/bin/env bash
# Fails when the committed tables.cpp differs from what the pinned Unicode data generate.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bash "$here/regenerate.sh" "$work/tables.cpp"
if ! diff -u "$here/tables.cpp" "$work/tables.cpp" >"$work/diff"; then
  head -n 40 "$work/diff" >&2
  echo "tables.cpp is out of date: run libbrivant-vt/unicode/regenerate.sh" \
    "libbrivant-vt/unicode/tables.cpp" >&2
  exit 1
fi
echo "tables.cpp matches the Unicode data"
