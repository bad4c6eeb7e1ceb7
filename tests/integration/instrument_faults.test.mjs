// Instruments that fail during a test, on the simulated lab: a network
// analyzer that hangs once and recovers, a calibration it never answers, a
// lab that loses its power and comes back, an oscilloscope that hangs during
// a save. Each fault is told with the instrument named, ends what it holds
// up, and the test goes on from the step it reached.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startLab, startStationOnLab, NOT_AN_END, setUpSent } from './lab_harness.mjs';
import { treeWith, texts as textsOf, fillText } from './server_harness.mjs';

describe('instrument faults during a test', () => {
    let lab;
    let st;
    let baseConfig;
    let en;
    let name;

    before(async () => {
        lab = await startLab();
        st = await startStationOnLab(lab);
        baseConfig = await st.get('/get_config');
        const t = textsOf(st.dir);
        en = (key, params = {}) => fillText(t.messages[key].en, params);
        name = (device) => t.messages[device].en;
    });
    after(async () => {
        await st?.stop();
        await lab?.stop();
    });

    const scopeAddress = () => `TCPIP::${lab.scope.split(':')[0]}::${lab.scope.split(':')[1]}::SOCKET`;
    const vnaAddress = () => `TCPIP::${lab.hosts.vna}::INSTR`;

    async function prepare(items) {
        await st.post('/stop_test');
        const ids = (await st.get('/get_test_results')).map((r) => r.test_id);
        if (ids.length) await st.post('/delete_test_items', { test_item_ids: ids });
        await st.post('/save_config', { ...baseConfig, repeat_count: 1 });
        await st.post('/save_items', treeWith(st.dir, items));
        const answer = await st.post('/start_test_with_overlap_check');
        assert.equal(answer.status, 'success', JSON.stringify(answer));
        await lab.send(`MODE ${answer.ui.current_step.code_patterns.join(',')}`);
        await setUpSent(st);
        return answer;
    }

    // One save (or retry) to its end: the step done, or the reason it stopped.
    async function save(route = '/save_waveform') {
        const from = st.events.length;
        const answer = await st.post(route);
        assert.equal(answer.status, 'success', JSON.stringify(answer));
        const end = await st.next((e) => ['current_test_completed', 'test_completed'].includes(e.name)
            || (e.name === 'save_progress_update' && e.payload.percentage === 0
                && !NOT_AN_END.includes(e.payload.message)),
        { from, timeout: 120000, what: 'the end of the save' });
        if (end.name !== 'save_progress_update') {
            await st.next((e) => e.name === 'save_progress_update' && e.payload.percentage === 100, { from });
            const snapshot = await st.get('/load_run_data');
            if (snapshot.ui?.current_step) await lab.send(`MODE ${snapshot.ui.current_step.code_patterns.join(',')}`);
            return { done: true };
        }
        return { done: false, message: end.payload.message };
    }

    async function calibrate() {
        for (const step of ['open', 'short', 'load']) {
            const done = await st.post(`/api/${step}_calibration`);
            assert.equal(done.status, 'success', JSON.stringify(done));
        }
    }

    test('a network analyzer that hangs once: the save names it, and the next save measures from its own replies', async () => {
        await prepare([1801]);
        await calibrate();
        await lab.send('STOP vna');
        const hung = await save();
        assert.equal(hung.done, false);
        for (const part of [name('VNA'), vnaAddress(), ':FORMat:DATA ASCii']) assert.ok(hung.message.includes(part), hung.message);
        await lab.send('CONTINUE vna');
        assert.deepEqual(await save(), { done: true });
        const [result] = await st.get('/get_test_results');
        assert.equal(result.test_id, '1801');
        assert.equal(result.status, 'PASS', result.actual_value);
        assert.equal(result.test_count, 1, 'the hung save stored no trial');
        // The one trial stored, in its capture folder.
        const dir = st.file('project/waveform');
        const touchstone = fs.readdirSync(dir, { recursive: true }).find((f) => /PAIR_A_TM_5_RL[^/]*\.s2p$/.test(f));
        const points = fs.readFileSync(path.join(dir, touchstone), 'utf8').split(/\r?\n/).filter((l) => /^\s+\d/.test(l));
        assert.ok(points.length > 100, `${points.length} points`);
        assert.equal(hung.message, en('instrument_no_answer', { device_type: name('VNA'), address: vnaAddress(), command: ':FORMat:DATA ASCii' }));
    });

    test('a calibration the network analyzer does not answer is an error and stays undone', async () => {
        await prepare([1801]);
        await lab.send('STOP vna');
        const open = await st.post('/api/open_calibration');
        assert.equal(open.status, 'error');
        assert.ok(open.message.includes(en('instrument_no_answer', { device_type: name('VNA'), address: vnaAddress(), command: ':SENSe1:CORRection:COLLect:CKIT 1' })),
            open.message);
        await lab.send('CONTINUE vna');
        await st.post('/api/short_calibration');
        await st.post('/api/load_calibration');
        const vnaBefore = (await lab.state()).instruments.vna.commands;
        const from = st.events.length;
        await st.post('/save_waveform');
        await st.next((e) => e.name === 'show_calibration_dialogs', { from, timeout: 5000 });
        assert.equal((await lab.state()).instruments.vna.commands, vnaBefore, 'nothing captured uncalibrated');
    });

    test('a lab that restarts: the next save connects again, checks the identity anew and captures', async () => {
        await prepare([101, 601]);
        await lab.restart(['--idn', 'scope=KESTA,KDS9254,KSIM-SCOPE-0002,1.0.0']);
        await lab.send('MODE PAIR_A_TM_2_MASTER');
        assert.deepEqual(await save(), { done: true });
        assert.equal((await st.get('/api/get_device_info')).device_info.scope_serial, 'KSIM-SCOPE-0002');

        // Gone once the next step's set-up is out: the save says which
        // instrument, the test stays on its step.
        await setUpSent(st);
        await lab.kill();
        const lost = await save();
        assert.equal(lost.done, false);
        const [before, after] = en('cannot_connect_device_at', { device_type: name('Oscilloscope'), address: scopeAddress() }).split('{reason}');
        assert.ok(lost.message.startsWith(before) && lost.message.endsWith(after) && lost.message.length > before.length + after.length,
            lost.message);
        const snapshot = await st.get('/load_run_data');
        assert.equal(snapshot.ui.current_pattern, 'PAIR_A_TM_5');
        // Back: reconnect and retry takes the step, and the test ends with both results.
        await lab.restart();
        await lab.send('MODE PAIR_A_TM_5');
        const from = st.events.length;
        assert.deepEqual(await save('/retry_step'), { done: true });
        assert.equal(st.of('test_completed', from).length, 1);
        const results = new Map((await st.get('/get_test_results')).map((r) => [r.test_id, r]));
        assert.deepEqual([...results.keys()].sort(), ['101', '601']);
        for (const r of results.values()) assert.equal(r.status, 'PASS', `${r.test_id} ${r.actual_value}`);
    });

    test('an oscilloscope that hangs during a save: one unanswered query ends the save, naming it', async () => {
        await prepare([601]);
        await lab.send('STOP scope');
        const hung = await save();
        assert.equal(hung.done, false);
        assert.equal(hung.message, en('instrument_no_answer', { device_type: name('Oscilloscope'), address: scopeAddress(), command: ':CHANnel1:SCALe?' }));
        const state = await lab.state();
        assert.ok(state.instruments.scope.held <= 2, `the hung oscilloscope was sent ${state.instruments.scope.held} messages`);
        await lab.send('CONTINUE scope');
        assert.deepEqual(await save(), { done: true });
        assert.equal((await st.get('/get_test_results'))[0].status, 'PASS');
    });
});

// A return-loss step whose test definitions lack a calibration's commands:
// nothing calibrated is called calibrated.
test('a calibration without commands answers an error and stays undone', async () => {
    const lab = await startLab();
    const st = await startStationOnLab(lab, {
        items: [1801],
        prepare(dir) {
            const file = path.join(dir, 'Resources', 'ui_texts.json');
            const t = JSON.parse(fs.readFileSync(file, 'utf8'));
            delete t.TEMPLATE_TM_5_RL.scpi_load_calibration;
            fs.writeFileSync(file, JSON.stringify(t));
        },
    });
    try {
        assert.equal((await st.post('/start_test_with_overlap_check')).status, 'success');
        for (const step of ['open', 'short']) assert.equal((await st.post(`/api/${step}_calibration`)).status, 'success');
        const load = await st.post('/api/load_calibration');
        assert.equal(load.status, 'error', JSON.stringify(load));
        const from = st.events.length;
        await st.post('/save_waveform');
        await st.next((e) => e.name === 'show_calibration_dialogs', { from, timeout: 5000 });
    } finally {
        await st.stop();
        await lab.stop();
    }
});
