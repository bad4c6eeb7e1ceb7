#!/usr/bin/env bash
# Starts a whole station: installs and builds what is missing, then
#   scripts/run.sh            the demo: the simulated lab and a station in its
#                             own installation, build/demo/, wired to it
#   scripts/run.sh --bench    the station alone in the repository's
#                             installation, for real instruments
# The station opens in its desktop window when the shell is installed
# (npm install in electron/), else the address to open is printed.
# Ctrl-C ends everything it started.
# Options: --lang zh|en; --no-build uses the binaries already built in
# $KESTA_BUILD_DIR (default build/) and installs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

build=yes
args=()
while [ $# -gt 0 ]; do
    case "$1" in
        --no-build) build=no ;;
        --bench) args+=("$1") ;;
        --lang) [ $# -ge 2 ] || { echo "run.sh: --lang needs zh or en" >&2; exit 2; }
                args+=("$1" "$2"); shift ;;
        -h|--help) sed -n '2,11p' "$0" | cut -c3-; exit 0 ;;
        *) echo "run.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    esac
    shift
done
build_dir=${KESTA_BUILD_DIR:-build}

if [ "$build" = yes ]; then
    bash scripts/setup.sh
    cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build_dir" -j "$(nproc)" \
        --target kesta-server kesta-station kesta-sim kesta_resource_pictures
fi
# The helper takes this shell's process, so a signal sent to the script
# reaches what ends the processes it started.
exec node scripts/station_runner.mjs --root "$PWD" --bin-dir "$build_dir/bin" ${args[@]+"${args[@]}"}
