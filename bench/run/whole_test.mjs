// A whole IEEE 10 Gbps test of every item (69) against the simulated lab,
// the operator answering at once; run once per command pause. Prints the
// wall time and its split into instrument transfer, fixed waits, analysis
// and report, and the loop's answer times meanwhile. Asserts nothing.
//   node bench/run/whole_test.mjs [--pause 0.01] [--pause 0.1] [--repeat 1]
import fs from 'node:fs';
import path from 'node:path';
import { startLab, startStationOnLab, operate, measureLoop, percentile } from '../../tests/integration/lab_harness.mjs';

const pauses = [];
let repeat = 1;
for (let i = 2; i < process.argv.length; i++) {
    if (process.argv[i] === '--pause') pauses.push(Number(process.argv[++i]));
    if (process.argv[i] === '--repeat') repeat = Number(process.argv[++i]);
}
if (!pauses.length) pauses.push(0.01, 0.1);

function allItemIds(dir) {
    const ids = [];
    const walk = (nodes) => { for (const n of nodes) { if (n.IsLeaf) ids.push(n.Id); walk(n.children ?? []); } };
    walk(JSON.parse(fs.readFileSync(path.join(dir, 'Resources', 'items.json'), 'utf8')));
    return ids;
}

// The fixed waits the station's log shows, with their times: the pause
// after every plain command, the scripts' DELAYs and the averaging polls.
function fixedWaits(dir, pause) {
    const waits = [];
    const counts = { commands: 0, delays: 0, polls: 0 };
    for (const f of fs.readdirSync(path.join(dir, 'logs'))) {
        for (const line of fs.readFileSync(path.join(dir, 'logs', f), 'utf8').split('\n')) {
            const m = /^(\d{4}-\d\d-\d\d) (\d\d:\d\d:\d\d),(\d{3})/.exec(line);
            if (!m) continue;
            const at = new Date(`${m[1]}T${m[2]}.${m[3]}`).getTime();
            if (line.includes('发送命令:')) { counts.commands++; waits.push({ at, s: pause }); }
            const d = /等待 ([0-9.]+) 秒/.exec(line);
            if (d) { counts.delays += Number(d[1]); waits.push({ at, s: Number(d[1]) }); }
            if (line.includes('网络分析仪平均完成')) { counts.polls++; waits.push({ at, s: 1.0 }); }
            if (line.includes('频谱仪平均完成')) { counts.polls++; waits.push({ at, s: 0.5 }); }
        }
    }
    return { waits, counts, within: (from, to) => waits.filter((w) => w.at >= from && w.at <= to).reduce((t, w) => t + w.s, 0) };
}

async function wholeTest(pause) {
    const lab = await startLab();
    const probe = await startStationOnLab(lab);
    const ids = allItemIds(probe.dir);
    await probe.stop();
    const st = await startStationOnLab(lab, { items: ids, config: { repeat_count: repeat }, resources: { scpi_command_pause_s: pause } });
    const t0 = performance.now();
    const start = await st.post('/start_test_with_overlap_check');
    if (start.status !== 'success') throw new Error(JSON.stringify(start));
    // Return loss: the operator runs the three calibrations before each save.
    const beforeSave = async (snapshot) => {
        if (!/_TM_5_RL$/.test(snapshot.ui.current_pattern ?? '')) return;
        for (const step of ['open', 'short', 'load']) await st.post(`/api/${step}_calibration`);
    };
    const { result: saves, times } = await measureLoop(st.server.url, () => operate(st, lab, { beforeSave, saveTimeout: 600000 }));
    const captured = performance.now();
    await new Promise((resolve) => {
        const poll = setInterval(() => { if (st.opened().length) { clearInterval(poll); resolve(); } }, 20);
    });
    const done = performance.now();

    // Capture windows (the save script: getting data to recording the paths)
    // and analysis windows (analysis to the end of the trial), by the pushes.
    const waits = fixedWaits(st.dir, pause);
    let analysis = 0;
    let capture = 0;
    let waitsInCapture = 0;
    let started;
    let grabbing;
    for (const e of st.events) {
        if (e.name !== 'save_progress_update') continue;
        if (e.payload.message === 'getting_waveform_data') grabbing = e.at;
        if (/^saving_waveform_(file_path|paths)$/.test(e.payload.message) && grabbing) {
            capture += e.at - grabbing;
            waitsInCapture += waits.within(grabbing, e.at);
            grabbing = undefined;
        }
        if (e.payload.message === 'performing_algorithm_analysis') started = e.at;
        if (e.payload.message === 'processing_complete' && started) { analysis += e.at - started; started = undefined; }
    }
    const total = (done - t0) / 1000;
    const report = (done - captured) / 1000;
    const allWaits = waits.waits.reduce((t, w) => t + w.s, 0);
    const stats = st.of('test_stats_updated').at(-1)?.test_stats ?? {};
    const results = await st.get('/get_test_results');
    const line = (label, s) => console.log(`  ${label.padEnd(46)} ${s.toFixed(1).padStart(7)} s  ${(s / 60).toFixed(2).padStart(6)} min`);
    console.log(`\nscpi_command_pause_s ${pause}: ${ids.length} items, ${saves} saves, repeat ${repeat}; `
        + `${stats.pass_count ?? 0} PASS, ${stats.fail_count ?? 0} FAIL, ${results.length} items with results`);
    line('whole test (start to report opened)', total);
    line('instrument transfer (captures less waits)', capture / 1000 - waitsInCapture);
    line('fixed waits (pauses, DELAY, polls; all)', allWaits);
    line('analysis', analysis / 1000);
    line('report (HTML and PDF)', report);
    line('other (start, set-up I/O, hand-overs)', total - (capture / 1000 - waitsInCapture) - allWaits - analysis / 1000 - report);
    console.log(`  ${waits.counts.commands} plain commands, ${waits.counts.delays.toFixed(1)} s of DELAY, ${waits.counts.polls} averaging polls; `
        + `${(capture / 1000).toFixed(1)} s in capture scripts, ${waitsInCapture.toFixed(1)} s of them waits`);
    console.log(`  loop: /api/get_version p50 ${percentile(times, 50).toFixed(1)} ms, p99 ${percentile(times, 99).toFixed(1)} ms, max ${Math.max(...times).toFixed(1)} ms`);
    await st.stop();
    await lab.stop();
}

for (const pause of pauses) await wholeTest(pause);
