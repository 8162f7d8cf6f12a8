#!/usr/bin/env bash
# Runs every fuzz target in BUILD_DIR/fuzz for SECONDS seconds each (in parallel, one per core),
# each starting from its committed seed corpus (fuzz/corpus/<target>/) where there is one. New
# inputs go to a scratch folder, so the committed seeds stay as they are.
set -euo pipefail
seeds_root="$(cd "$(dirname "$0")/.." && pwd)/fuzz/corpus"
build=${1:-build/fuzz}
seconds=${2:-20}
shopt -s nullglob
targets=("$build"/fuzz/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in $build/fuzz" >&2
  exit 1
fi
status=0
pids=()
for t in "${targets[@]}"; do
  [ -x "$t" ] || continue
  name=$(basename "$t")
  corpus=$(mktemp -d)
  dirs=("$corpus")
  [ -d "$seeds_root/$name" ] && dirs+=("$seeds_root/$name")
  ( "$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      "${dirs[@]}" > "$build/$name.log" 2>&1; rc=$?; rm -rf "$corpus"; exit $rc ) &
  pids+=("$!:$name")
done
for entry in "${pids[@]}"; do
  pid=${entry%%:*}
  name=${entry#*:}
  if wait "$pid"; then
    echo "fuzz $name: ok ($(grep -o 'stat::number_of_executed_units: [0-9]*' "$build/$name.log" | awk '{print $2}') runs)"
  else
    echo "fuzz $name: FAILED" >&2
    tail -n 60 "$build/$name.log" >&2
    status=1
  fi
done
exit $status
