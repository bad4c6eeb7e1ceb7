#!/usr/bin/env bash
# Builds when needed and starts the station's server on port 7000.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)"
if [ -x build/bin/kesta-server ]; then
    echo "Station: http://127.0.0.1:7000/ (this machine only; --listen opens it to the network)"
    exec build/bin/kesta-server --port 7000
fi
echo "Built; the server entry is not part of this build yet."
