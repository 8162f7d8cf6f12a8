#!/usr/bin/env bash
# Fails when the shared library exports any symbol that is not a brivant_ function.
set -euo pipefail
lib=$1
# Every symbol carries the version node of exports.map; the node itself is an absolute symbol.
node=BRIVANT_VT_0
listing=$(nm -D --defined-only "$lib" | grep -v -E " A ${node}\$")
symbols=$(printf '%s\n' "$listing" | awk '{print $NF}' | sed 's/@.*//')
unversioned=$(printf '%s\n' "$listing" | awk '{print $NF}' | grep -v -E "@@?${node}\$" || true)
if [ -n "$unversioned" ]; then
  echo "symbols without the ${node} version:" >&2
  printf '%s\n' "$unversioned" >&2
  exit 1
fi
if [ -z "$symbols" ]; then
  echo "no exported symbols in $lib" >&2
  exit 1
fi
bad=$(printf '%s\n' "$symbols" | grep -v -E '^brivant_[a-z0-9_]+$' || true)
if [ -n "$bad" ]; then
  echo "symbols exported that are not brivant_ functions:" >&2
  printf '%s\n' "$bad" >&2
  exit 1
fi
types=$(printf '%s\n' "$listing" | awk '{print $2}' | sort -u | tr -d '\n')
if [ "$types" != "T" ]; then
  echo "exported symbols that are not functions (types: $types)" >&2
  exit 1
fi
# A here-string, not a pipe: grep -q stops at the first match, and with pipefail the writer's
# SIGPIPE would fail the check.
grep -q '^brivant_free$' <<<"$symbols" || { echo "brivant_free is not exported" >&2; exit 1; }
echo "$(printf '%s\n' "$symbols" | wc -l) exported symbols, all brivant_ functions"
