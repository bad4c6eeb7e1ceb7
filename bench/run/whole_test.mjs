// A whole IEEE 10 Gbps test of every item (69) against the simulated lab with
// the shipped waits, the operator answering at once; once per wait mode.
// Prints the wall time; the operator's wait after each single-pair
// oscilloscope save (median, split by what the station did meanwhile) and
// after each droop pair; every fixed wait the station logged, by kind, and
// its waits for the instruments' completion; the loop's answer times; and the
// server's resident memory idle and after the test. Asserts nothing.
//   node bench/run/whole_test.mjs [--mode completion] [--mode fixed] [--repeat 1]
// fixed keeps the description's pauses and settles: about ten minutes.
import fs from 'node:fs';
import path from 'node:path';
import { startLab, startStationOnLab, operate, measureLoop, percentile } from '../../tests/integration/lab_harness.mjs';
import { residentMb } from '../../tests/integration/server_harness.mjs';

const modes = [];
let repeat = 1;
for (let i = 2; i < process.argv.length; i++) {
    if (process.argv[i] === '--mode') modes.push(process.argv[++i]);
    if (process.argv[i] === '--repeat') repeat = Number(process.argv[++i]);
}
if (!modes.length) modes.push('completion');

const SOURCE = process.env.KESTA_SOURCE_DIR ?? path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');

// The waits as the station ships them, over the harness's shortened ones.
function shippedWaits() {
    const shipped = JSON.parse(fs.readFileSync(path.join(SOURCE, 'Resources', 'config.json'), 'utf8'));
    return Object.fromEntries(Object.entries(shipped).filter(([k]) => /_s$/.test(k) && /pause|wait|settle/.test(k)));
}

function allItemIds(dir) {
    const ids = [];
    const walk = (nodes) => { for (const n of nodes) { if (n.IsLeaf) ids.push(n.Id); walk(n.children ?? []); } };
    walk(JSON.parse(fs.readFileSync(path.join(dir, 'Resources', 'items.json'), 'utf8')));
    return ids;
}

// The station's log: each fixed wait it told (kind and milliseconds), and
// its waits for the instruments' own word that their work is done.
function loggedWaits(dir) {
    const fixed = {};
    const completion = { 'script end (*OPC?)': 0, 'acquisition (:DIGitize;*OPC?)': 0, 'averages (*OPC?)': 0 };
    for (const f of fs.readdirSync(path.join(dir, 'logs'))) {
        for (const line of fs.readFileSync(path.join(dir, 'logs', f), 'utf8').split('\n')) {
            const m = /固定等待 (\w+) (\d+) ms/.exec(line);
            if (m) {
                fixed[m[1]] ??= { count: 0, s: 0 };
                fixed[m[1]].count++;
                fixed[m[1]].s += Number(m[2]) / 1000;
            }
            if (line.includes('等待仪器完成脚本的命令')) completion['script end (*OPC?)']++;
            if (line.includes('示波器采集')) completion['acquisition (:DIGitize;*OPC?)']++;
            if (line.includes('平均完成')) completion['averages (*OPC?)']++;
        }
    }
    return { fixed, completion };
}

// Each operator save, from its request to the hand-over back, with the time
// the station spent in each activity its progress named.
function saves(events) {
    const out = [];
    let current = null;
    let activity = 'request';
    let since = 0;
    const spend = (at) => { current.split[activity] = (current.split[activity] ?? 0) + (at - since); since = at; };
    for (const e of events) {
        if (e.name === 'save_progress_update' && e.payload.message === 'WebSocket连接测试') {
            current = { start: e.at, split: {}, automatic: false };
            activity = 'request';
            since = e.at;
            continue;
        }
        if (!current) continue;
        // The station's own save of the negative droop step begins with a pause.
        const busy = e.payload?.busy ?? e.payload?.ui?.busy;
        if (busy?.phase === 'auto_save') current.automatic = true;
        let next;
        if (e.name === 'save_progress_update' && busy) next = busy.activity ?? 'automatic save pause';
        // The advance: the step's results are in, the next step is shown.
        if (e.name === 'ui_data_updated') next = busy?.phase === 'auto_save' ? 'automatic save pause' : 'hand-over';
        if (next && next !== activity) { spend(e.at); activity = next; }
        if (e.name === 'current_test_completed' || e.name === 'test_completed') {
            spend(e.at);
            current.wait = e.at - current.start;
            out.push(current);
            current = null;
        }
    }
    return out;
}

async function wholeTest(mode) {
    const lab = await startLab([], { linkTime: true });
    const probe = await startStationOnLab(lab);
    const ids = allItemIds(probe.dir);
    await probe.stop();
    const resources = { ...shippedWaits(), instrument_wait_mode: mode };
    const st = await startStationOnLab(lab, { items: ids, config: { repeat_count: repeat }, resources });
    await st.get('/load_run_data');
    const idleMb = residentMb(st.server.proc.pid);
    const t0 = performance.now();
    const start = await st.post('/start_test_with_overlap_check');
    if (start.status !== 'success') throw new Error(JSON.stringify(start));
    // The operator: the snapshot that starts each save names the step it saved.
    const shown = [];
    const beforeSave = async (snapshot) => {
        shown.push(snapshot.ui.current_step);
        if (!/_TM_5_RL$/.test(snapshot.ui.current_pattern ?? '')) return;
        for (const step of ['open', 'short', 'load']) await st.post(`/api/${step}_calibration`);
    };
    const { result: count, times } = await measureLoop(st.server.url, () => operate(st, lab, { beforeSave, saveTimeout: 600000 }));
    const captured = performance.now();
    await new Promise((resolve) => {
        const poll = setInterval(() => { if (st.opened().length) { clearInterval(poll); resolve(); } }, 20);
    });
    const done = performance.now();
    await new Promise((r) => setTimeout(r, 2000));
    const afterMb = residentMb(st.server.proc.pid);

    const all = saves(st.events);
    all.forEach((s, i) => { s.step = shown[i]; });
    // The bench's linearity method is the oscilloscope's: every step but return loss uses it.
    const scope = (s) => s.step && s.step.code_patterns.length === 1 && !/_TM_5_RL$/.test(s.step.code_patterns[0]);
    const singles = all.filter((s) => scope(s) && !s.automatic);
    const droops = all.filter((s) => s.automatic);
    const median = (xs) => percentile(xs, 50);
    const line = (label, s) => console.log(`  ${label.padEnd(50)} ${s.toFixed(2).padStart(8)} s`);

    const stats = st.of('test_stats_updated').at(-1)?.test_stats ?? {};
    console.log(`\ninstrument_wait_mode ${mode}: ${ids.length} items, ${count} saves, repeat ${repeat}; `
        + `${stats.pass_count ?? 0} PASS, ${stats.fail_count ?? 0} FAIL`);
    line('whole test (start to report opened)', (done - t0) / 1000);
    line('  of which the report (HTML and PDF)', (done - captured) / 1000);
    if (singles.length) {
        const waits = singles.map((s) => s.wait / 1000);
        line(`operator wait, single-pair oscilloscope save (median of ${singles.length})`, median(waits));
        const phases = [...new Set(singles.flatMap((s) => Object.keys(s.split)))];
        for (const p of phases) line(`  ${p} (median)`, median(singles.map((s) => (s.split[p] ?? 0) / 1000)));
        line('  slowest', Math.max(...waits));
    }
    if (droops.length) line(`operator wait, droop pair (median of ${droops.length})`, median(droops.map((s) => s.wait / 1000)));
    const logged = loggedWaits(st.dir);
    const fixedTotal = Object.values(logged.fixed).reduce((t, w) => t + w.s, 0);
    line('fixed waits, all', fixedTotal);
    for (const [kind, w] of Object.entries(logged.fixed)) line(`  ${kind} (${w.count})`, w.s);
    console.log(`  waits for the instruments' completion: ${Object.entries(logged.completion).map(([k, n]) => `${n} ${k}`).join(', ')}`);
    console.log(`  loop: /api/get_version p50 ${percentile(times, 50).toFixed(1)} ms, p99 ${percentile(times, 99).toFixed(1)} ms, max ${Math.max(...times).toFixed(1)} ms`);
    console.log(`  server resident memory: idle ${idleMb.toFixed(0)} MB, after the test ${afterMb.toFixed(0)} MB (${(afterMb - idleMb).toFixed(0)} MB more)`);
    await st.stop();
    await lab.stop();
}

for (const mode of modes) await wholeTest(mode);
