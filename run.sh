#!/usr/bin/env bash
# Installs the dependencies, builds the release build and prepares the demo machine in
# ./var/machine: the configuration with its defaults, as the service writes them at its first
# start. The service itself is not there yet; this prints the machine's configuration instead.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps

cmake --preset release >/dev/null
cmake --build --preset release

export ORVA_MACHINE="$PWD/var/machine"
admin=build/release/bin/orva-admin

# Loading the configuration stores the write-back defaults, exactly as a service start does.
"$admin" config show
echo
export_file=$(mktemp)
trap 'rm -f "$export_file"' EXIT
"$admin" reg export 'HKLM\Software\TARROW\Orva' "$export_file" /y >/dev/null
cat "$export_file"
