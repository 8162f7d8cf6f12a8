#!/usr/bin/env bash
# Installs the library into a temporary prefix and builds and runs a small C program against the
# installed library twice: once through pkg-config and once through CMake's find_package.
# Usage: scripts/check-install.sh [BUILD_DIR]
#   BUILD_DIR: a configured and built tree to install; without it the library is built alone
#   as a user would build it (a plain Release build, no presets) in a temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."
cc=${CC:-cc}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

build=${1:-}
if [ -z "$build" ]; then
  build="$work/build"
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBRIVANT_LIBRARY_ONLY=ON \
    -DBRIVANT_TESTS=OFF -DBRIVANT_BENCH=OFF >"$work/configure.log"
  cmake --build "$build" -j "$(nproc)" >"$work/build.log"
fi
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log"
libdir=$(find "$work/prefix" -name 'libbrivant-vt.so' -printf '%h\n' | head -n 1)

mkdir -p "$work/consumer"
cat >"$work/consumer/hello.c" <<'C'
#include <brivant/vt.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  BrivantTerminal *t = NULL;
  if (brivant_terminal_new(NULL, &t, 20, 4) != BRIVANT_SUCCESS) return 1;
  const char *text = "hello \x1b[1mworld";
  brivant_terminal_vt_write(t, (const uint8_t *)text, strlen(text));
  uint16_t x = 0;
  if (brivant_terminal_get(t, BRIVANT_TERMINAL_DATA_CURSOR_X, &x) != BRIVANT_SUCCESS) return 2;
  brivant_terminal_free(t);
  if (x != 11) return 3;
  printf("brivant-vt %s: ok\n", BRIVANT_VT_VERSION_STRING);
  return 0;
}
C
cat >"$work/consumer/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.25)
project(consumer C)
find_package(brivant-vt REQUIRED)
add_executable(hello hello.c)
target_link_libraries(hello PRIVATE brivant-vt::brivant-vt)
CM

echo "== through pkg-config"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
"$cc" -std=c11 -Wall -Werror "$work/consumer/hello.c" -o "$work/hello-pc" \
  $(pkg-config --cflags --libs brivant-vt)
LD_LIBRARY_PATH="$libdir" "$work/hello-pc"

echo "== through find_package"
cmake -S "$work/consumer" -B "$work/consumer-build" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_C_COMPILER="$cc" >"$work/consumer.log"
cmake --build "$work/consumer-build" >>"$work/consumer.log"
"$work/consumer-build/hello"

echo "== installed files"
(cd "$work/prefix" && find . -type f -o -type l | sort)
