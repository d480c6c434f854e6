#!/usr/bin/env bash
# Builds the ten bundles and runs each through the project's own VST3 host: one line per plug-in.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"

bash "$root/scripts/build.sh" "$build"
bundles=()
while IFS= read -r -d '' bundle; do bundles+=("$bundle"); done < <(find "$build/vst3" -maxdepth 1 -name '*.vst3' -print0 | sort -z)
"$build/tests/host/quenlow-host" smoke "${bundles[@]}"
