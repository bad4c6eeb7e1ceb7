#!/usr/bin/env bash
# Batch analysis against one process per capture: 60 captures of every test
# type (4 to 8 M samples for the waveform ones), analysed by one
# kesta-analyze --manifest with images, the same without images, and 60
# single-file runs one after another and N at a time. Prints wall seconds,
# captures per second and peak resident memory of each.
set -euo pipefail
bin=$(cd "${1:-build/bin}" && pwd)
jobs=${JOBS:-$(nproc)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

"$bin/make_synthetic_capture" master4.bin 4000000
"$bin/make_synthetic_capture" master8.bin 8000000
"$bin/make_synthetic_capture" slave6.bin 6000000
"$bin/make_frequency_capture" psd psd8.bin 8000000
"$bin/make_frequency_capture" psd psd6.bin 6000000
"$bin/make_frequency_capture" two_tone tone4.bin 4000000
"$bin/make_frequency_capture" two_tone tone8.bin 8000000
"$bin/make_frequency_capture" s2p rl.s2p
echo 5.0E-01 > a10.txt
echo 4.6E-01 > a90.txt

# Six boards of ten captures: 60 entries.
entries=()
for b in $(seq 1 6); do
    entries+=("b$b-A|PAIR_A_TM_2_MASTER|master4.bin"
        "b$b-B|PAIR_B_TM_2_MASTER|master8.bin"
        "b$b-D|PAIR_D_TM_3_SLAVE|slave6.bin"
        "b$b-psd|PAIR_A_TM_5|psd8.bin"
        "b$b-psd6|PAIR_B_TM_5|psd6.bin"
        "b$b-dt1|PAIR_A_TM_4_P1|tone4.bin"
        "b$b-dt1n|PAIR_C_TM_4_P1_NONLINEAR|tone8.bin"
        "b$b-dt1b|PAIR_D_TM_4_P1|tone8.bin"
        "b$b-rl|PAIR_A_TM_5_RL|rl.s2p"
        "b$b-droop|PAIR_A_TM_6_POSITIVE|a10.txt;a90.txt;shot.png")
done
{
    echo "["
    sep=""
    for e in "${entries[@]}"; do
        IFS='|' read -r id pattern file <<< "$e"
        printf '%s  {"id": "%s", "pattern": "%s", "file": "%s"}' "$sep" "$id" "$pattern" "$file"
        sep=$',\n'
    done
    printf '\n]\n'
} > manifest.json
count=${#entries[@]}
samples=$(( 6 * (4 + 8 + 6 + 8 + 6 + 4 + 8 + 8) ))
echo "$count captures, ${samples} M samples in all; $jobs at a time; $(nproc) cores"

report() {
    local label=$1 secs=$2 kb=$3
    printf '%-34s %7.2f s  %6.2f captures/s  peak %8d KB\n' "$label" "$secs" \
        "$(echo "$count / $secs" | bc -l)" "$kb"
}

batch() {
    local label=$1
    shift
    rm -rf images
    /usr/bin/time -f "%e %M" -o time.txt "$bin/kesta-analyze" --manifest manifest.json -j "$jobs" \
        "$@" > out.jsonl
    read -r secs kb < time.txt
    [[ $(wc -l < out.jsonl) -eq $count ]] || { echo "batch gave $(wc -l < out.jsonl) lines" >&2; exit 1; }
    if grep -q '"error"\|"ERROR"' out.jsonl; then echo "batch reported errors" >&2; exit 1; fi
    report "$label" "$secs" "$kb"
}

batch "batch with images"
batch "batch without images" --no-images

# One process per capture, as a script does it without the manifest.
single() {
    local e=$1 id pattern file
    IFS='|' read -r id pattern file <<< "$e"
    /usr/bin/time -f "%M" -o "mem-$id.txt" "$bin/kesta-analyze" --pattern "$pattern" --file "$file" \
        --image-dir "single/$id" > /dev/null
}
export -f single
export bin
peak() { cat mem-*.txt | sort -n | tail -1; }

start=$(date +%s.%N)
for e in "${entries[@]}"; do single "$e"; done
end=$(date +%s.%N)
report "60 single processes, one at a time" "$(echo "$end - $start" | bc -l)" "$(peak)"
rm -f mem-*.txt
rm -rf single

start=$(date +%s.%N)
printf '%s\n' "${entries[@]}" | xargs -d '\n' -P "$jobs" -I{} bash -c 'single "$1"' _ {}
end=$(date +%s.%N)
report "60 single processes, $jobs at a time" "$(echo "$end - $start" | bc -l)" "$(peak)"
echo "(peak of the single processes: the largest one; $jobs at a time hold up to $jobs such)"
