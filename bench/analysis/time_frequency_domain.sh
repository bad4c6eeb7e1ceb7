#!/usr/bin/env bash
# Whole-process timing and peak memory of kesta-analyze on an 8 M sample PSD
# capture, a 4 M sample two-tone capture (both methods of judging the same
# pattern) and a return loss network: wall seconds and peak resident set size.
set -euo pipefail
bin=${1:-build/bin}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin/make_frequency_capture" psd "$work/PAIR_A_TM_5_diff.bin" "${PSD_SAMPLES:-8000000}"
"$bin/make_frequency_capture" two_tone "$work/PAIR_A_TM_4_P1_diff.bin" "${TONE_SAMPLES:-4000000}"
"$bin/make_frequency_capture" s2p "$work/PAIR_A_TM_5_RL.s2p"
run() {
    local label=$1 file=$2
    shift 2
    local size
    size=$(stat -c %s "$file")
    /usr/bin/time -f "%e %M" -o "$work/time" "$bin/kesta-analyze" --file "$file" \
        --image-dir "$work/images" "$@" > "$work/out.json"
    read -r secs kb < "$work/time"
    printf '%-34s input %9d B  %6.3f s  peak %7d KB  (%.2fx input)\n' "$label" "$size" "$secs" \
        "$kb" "$(echo "$kb * 1024 / $size" | bc -l)"
}
run "PSD + power level (8 M)" "$work/PAIR_A_TM_5_diff.bin" --pattern PAIR_A_TM_5
run "two-tone DT1 (4 M)" "$work/PAIR_A_TM_4_P1_diff.bin" --pattern PAIR_A_TM_4_P1
run "return loss (1601 points)" "$work/PAIR_A_TM_5_RL.s2p" --pattern PAIR_A_TM_5_RL
