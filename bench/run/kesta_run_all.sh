#!/usr/bin/env bash
# A whole IEEE 10 Gbps test of every item through kesta-run on its own
# simulated lab (the lab's command pause): prints the wall time, the verdicts
# and the time per trial. Asserts nothing.
#   bench/run/kesta_run_all.sh [BIN_DIR] [REPEAT]
set -euo pipefail
bin=${1:-${KESTA_BIN_DIR:-build/bin}}
repeat=${2:-1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
start=$(date +%s.%N)
status=0
"$bin/kesta-run" --lab --all --protocol IEEE --data-rate 10Gbps --repeat "$repeat" \
    --format json --report "$work/report" --timeout 7200 > "$work/results.json" 2> "$work/progress" || status=$?
end=$(date +%s.%N)
trials=$(grep -c '^kesta-run: step ' "$work/progress" || true)
wall=$(echo "$end - $start" | bc -l)
echo "kesta-run --lab --all, IEEE 10Gbps, repeat $repeat: exit $status"
/usr/bin/python3 - "$work/results.json" "$wall" "$trials" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
wall, trials = float(sys.argv[2]), int(sys.argv[3])
s = r["summary"]
print(f"  items {s['items']}: {s['PASS']} PASS, {s['FAIL']} FAIL, {s['UNKNOWN']} UNKNOWN")
print(f"  wall time {wall:.1f} s ({wall / 60:.2f} min), of which the run itself {r['wall_time_s']:.1f} s")
if trials:
    print(f"  {trials} trials, {r['wall_time_s'] / trials:.1f} s a trial on average")
if r.get("reason"):
    print(f"  the run could not be done: {r['reason']}")
PY
grep -E '^kesta-run: step ' "$work/progress" | sed 's/^kesta-run: /  /'
