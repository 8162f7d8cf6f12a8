#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs, skipping those already installed.
# Node.js and npm come with the machine image and are not installed here.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config python3
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev uuid-dev zlib1g-dev libfmt-dev
  liblz4-dev libvterm-dev libtsm-dev ncurses-term
  tmux  # the peer of the host benchmarks
  clang-19 libclang-rt-19-dev clang-tidy-19
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "All build dependencies are installed."
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
