#!/usr/bin/env bash
# Whole-process timing and peak memory of kesta-analyze on a 4 M sample
# master capture (16 MB): prints wall seconds and peak resident set size.
set -euo pipefail
bin=${1:-build/bin}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin/make_synthetic_capture" "$work/PAIR_A_TM_2_MASTER_diff.bin" "${SAMPLES:-4000000}"
size=$(stat -c %s "$work/PAIR_A_TM_2_MASTER_diff.bin")
echo "input file: $size bytes"
for alg in TX_CLOCK_FREQ TX_TIMING_JITTER_MASTER ""; do
    args=(--pattern PAIR_A_TM_2_MASTER --file "$work/PAIR_A_TM_2_MASTER_diff.bin" --image-dir "$work/images")
    [[ -n $alg ]] && args+=(--algorithm "$alg")
    /usr/bin/time -f "%e %M" -o "$work/time" "$bin/kesta-analyze" "${args[@]}" > /dev/null
    read -r secs kb < "$work/time"
    printf '%-26s %6.3f s  peak %7d KB  (%.2fx input)\n' "${alg:-whole pattern}" "$secs" "$kb" \
        "$(echo "$kb * 1024 / $size" | bc -l)"
done
