#!/usr/bin/env bash
# Installs what is missing, builds the project (release preset) and starts the session host on a
# private endpoint file. Prints the endpoint file's path before the host takes over the terminal.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)"

host=build/release/VeskSessionHost/vesk-session-host

dir=${XDG_RUNTIME_DIR:-$HOME/.vesk}/vesk
mkdir -p "$dir"
chmod 700 "$dir"
endpoint="$dir/endpoint.json"
token=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
umask 077
printf '{"socket":"%s","token":"%s"}\n' "$dir/host.sock" "$token" > "$endpoint"
chmod 600 "$endpoint"
# The host never replaces what is at its socket path: a socket left by a host that was killed
# would make it fail with "Address already in use". The endpoint written above replaces any
# earlier host's token, so its socket is of no further use.
rm -f "$dir/host.sock"
echo "Endpoint file: $endpoint"
exec "$host" "$endpoint"
