// How long the operator waits for an instrument that does not answer, on the
// simulated lab: the start with a silent oscilloscope, until it answers that
// it cannot connect; a save whose oscilloscope or network analyzer hangs,
// from the first query it leaves unanswered to the end of the save; and the
// save after the instrument recovered. Prints the figures; asserts nothing.
//   node bench/run/silent_instruments.mjs [--repeat 3]
import { startLab, startStationOnLab } from '../../tests/integration/lab_harness.mjs';

let repeat = 1;
for (let i = 2; i < process.argv.length; i++) if (process.argv[i] === '--repeat') repeat = Number(process.argv[++i]);

const seconds = (ms) => (ms / 1000).toFixed(1);

// One save to its end; when the lab's `kind` is stopped, the time from the
// first message it held to the end of the save.
async function timedSave(st, lab, kind) {
    const from = st.events.length;
    const pressed = Date.now();
    await st.post('/save_waveform');
    let firstHeld;
    if (kind) {
        while (!firstHeld) {
            if ((await lab.state()).instruments[kind].held > 0) firstHeld = Date.now();
            else await new Promise((r) => setTimeout(r, 20));
        }
    }
    const end = await st.next((e) => ['current_test_completed', 'test_completed'].includes(e.name)
        || (e.name === 'save_progress_update' && e.payload.percentage === 0
            && !['start_processing', 'WebSocket连接测试'].includes(e.payload.message)),
    { from, timeout: 900000 });
    const failed = end.name === 'save_progress_update';
    return { total: end.at - pressed, fromHeld: firstHeld ? end.at - firstHeld : undefined, message: failed ? end.payload.message : undefined };
}

async function startProbe() {
    const lab = await startLab(['--silent', 'scope']);
    const st = await startStationOnLab(lab, { items: [601] });
    try {
        const t0 = Date.now();
        const answer = await st.post('/start_test_with_overlap_check');
        console.log(`start with a silent oscilloscope: ${seconds(Date.now() - t0)} s  (${answer.message})`);
    } finally {
        await st.stop();
        await lab.stop();
    }
}

async function hungSave(kind, item) {
    const lab = await startLab();
    const st = await startStationOnLab(lab, { items: [item] });
    try {
        const answer = await st.post('/start_test_with_overlap_check');
        await lab.send(`MODE ${answer.ui.current_step.code_patterns.join(',')}`);
        if (kind === 'vna') for (const c of ['open', 'short', 'load']) await st.post(`/api/${c}_calibration`);
        await lab.send(`STOP ${kind}`);
        const hung = await timedSave(st, lab, kind);
        const held = (await lab.state()).instruments[kind].held;
        await lab.send(`CONTINUE ${kind}`);
        const after = await timedSave(st, lab);
        console.log(`save with the ${kind} hung: ${seconds(hung.fromHeld)} s from the first unanswered message `
            + `(${seconds(hung.total)} s in all, ${held} messages sent to it), `
            + `next save ${after.message ? `failed: ${after.message}` : `done in ${seconds(after.total)} s`}`);
        console.log(`  ${hung.message}`);
    } finally {
        await st.stop();
        await lab.stop();
    }
}

for (let i = 0; i < repeat; i++) {
    await startProbe();
    await hungSave('scope', 601);
    await hungSave('vna', 1801);
}
