#!/bin/sh
# Stands in for the desktop shell: records how it was started in
# $KESTA_STAND_IN_DIR/started, then runs until the file "quit" appears there
# (it exits with the number written in it) or SIGTERM comes.
dir=${KESTA_STAND_IN_DIR:?}
{
    printf 'pid=%s\n' "$$"
    printf 'cwd=%s\n' "$(pwd)"
    printf 'port=%s\n' "${SERVER_PORT-}"
    for arg in "$@"; do printf 'arg=%s\n' "$arg"; done
} > "$dir/started.part" && mv "$dir/started.part" "$dir/started"
trap 'echo TERM > "$dir/terminated"; exit 0' TERM
while [ ! -e "$dir/quit" ]; do sleep 0.05; done
code=$(cat "$dir/quit")
exit "${code:-0}"
