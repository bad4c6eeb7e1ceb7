#!/usr/bin/env bash
# Builds when needed and starts the station's server. It tries port 7000
# first and moves on to the next free one, so the address printed is the one
# the server wrote to its port file.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)"
if [ ! -x build/bin/kesta-server ]; then
    echo "Built; the server entry is not part of this build yet."
    exit 0
fi

port_file=project/config/ethernet_test_port.txt
rm -f "$port_file"
build/bin/kesta-server --port 7000 &
server=$!
trap 'kill -TERM "$server" 2>/dev/null || true' INT TERM
# The server writes the file once it listens; give it up to 30 s.
for _ in $(seq 300); do
    if [ -s "$port_file" ]; then
        echo "Station: http://127.0.0.1:$(tr -dc '0-9' <"$port_file")/ (this machine only; --listen opens it to the network)"
        break
    fi
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
done
[ -s "$port_file" ] || echo "The server did not report its port (see logs/)." >&2
status=0
wait "$server" || status=$?
# A signal ends the first wait early; the server is still shutting down.
if kill -0 "$server" 2>/dev/null; then wait "$server" || status=$?; fi
exit "$status"
