// The test run's edge cases against the simulated lab: repeats, the
// automatic droop save, a grouped step, return loss and its calibrations,
// stop during a capture, a save during a save; and the checks before a
// start: cached results, skip, override, pair and channel duplicates, an
// unreachable oscilloscope.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startLab, startStationOnLab, operate, lineClient, setUpSent as setUpSentOn } from './lab_harness.mjs';
import { treeWith, texts as textsOf, waitFor, fillText } from './server_harness.mjs';

describe('the test run on the simulated lab', () => {
    let lab;
    let st;
    let baseConfig;
    let en;

    before(async () => {
        lab = await startLab();
        st = await startStationOnLab(lab);
        baseConfig = await st.get('/get_config');
        const t = textsOf(st.dir);
        en = (key, params = {}) => fillText(t.messages[key].en, params);
    });
    after(async () => {
        await st?.stop();
        await lab?.stop();
    });

    // Items and settings of the next test; the results of earlier ones go.
    async function prepare(items, config = {}) {
        const ids = (await st.get('/get_test_results')).map((r) => r.test_id);
        if (ids.length) await st.post('/delete_test_items', { test_item_ids: ids });
        const saved = await st.post('/save_config', { ...baseConfig, repeat_count: 1, ...config });
        assert.equal(saved.status, 'success');
        await st.post('/save_items', treeWith(st.dir, items));
    }

    const scopeCommands = async () => (await lab.state()).instruments.scope.commands;

    async function start() {
        const answer = await st.post('/start_test_with_overlap_check');
        assert.equal(answer.status, 'success', JSON.stringify(answer));
        // The start's own pushes are in before anything the test does next.
        await st.flush();
        return answer;
    }
    // The page state answers at once; the step's set-up is out once it no longer shows.
    const setUpSent = () => setUpSentOn(st);

    test('repeat 3: the same index twice, the set-up sent again before trials 2 and 3, one count at the end', async () => {
        await prepare([601, 701], { repeat_count: 3 });
        await start();
        const from = st.events.length;
        const trials = [];
        const saves = await operate(st, lab, { async beforeSave(snapshot) { trials.push(snapshot.ui.current_step.trial); } });
        assert.equal(saves, 3);
        assert.deepEqual(trials, [1, 2, 3]);
        const completed = st.of('current_test_completed', from);
        assert.deepEqual(completed.map((c) => c.current_pattern), [0, 0]);
        assert.equal(st.of('test_completed', from).length, 1);
        const lastHandOver = st.events.findLastIndex((e) => e.name === 'current_test_completed');
        const counted = st.events.findIndex((e, i) => i >= from && e.name === 'test_stats_updated');
        assert.ok(counted > lastHandOver, 'nothing counted before the third trial');
        assert.equal(st.of('test_stats_updated', from).at(-1).test_stats.completed_items_count, 2);
        const results = await st.get('/get_test_results');
        assert.deepEqual(results.map((r) => r.test_count), [3, 3]);
    });

    test('the set-up of a repeated step goes to the oscilloscope again between its trials', async () => {
        await prepare([601], { repeat_count: 2 });
        await start();
        await setUpSent();
        // Someone turns the trigger's slope at the scope: the next set-up sets it back.
        const slope = async () => (await lab.state()).instruments.scope.settings['TRIGGER:EDGE:SLOPE'];
        const scope = await lineClient(lab.scope);
        scope.send(':TRIGger:EDGE:SLOPe NEGative');
        assert.equal(await scope.ask('*OPC?'), '1');
        scope.close();
        assert.equal(await slope(), 'NEGative');
        const from = st.events.length;
        await st.post('/save_waveform');
        await st.next((e) => e.name === 'current_test_completed', { from });
        await setUpSent();
        assert.equal(await slope(), 'POSitive', 'the second trial set the scope up again');
        await operate(st, lab);
        const finished = await scopeCommands();
        await st.get('/load_run_data');
        assert.equal(await scopeCommands(), finished, 'nothing is sent once the test is finished');
    });

    test('positive droop of pair B: its negative step is saved 1 s later without the operator', async () => {
        await prepare([402, 502, 602]);
        await start();
        const from = st.events.length;
        await operate(st, lab);
        const names = st.names(from);
        const positiveEnd = names.indexOf('progress processing_complete');
        const negativeStart = names.indexOf('progress start_processing', positiveEnd);
        assert.ok(positiveEnd > 0 && negativeStart > positiveEnd, names.join(', '));
        const gap = st.events[from + negativeStart].at - st.events[from + positiveEnd].at;
        assert.ok(gap >= 950, `automatic save after ${gap} ms`);
        const firstHandOver = names.indexOf('current_test_completed');
        assert.ok(firstHandOver > negativeStart, 'no operator hand-over between the two droop saves');
        const results = new Map((await st.get('/get_test_results')).map((r) => [r.test_id, r]));
        assert.equal(results.get('402')?.test_count, 1);
        assert.equal(results.get('502')?.test_count, 1);
    });

    test('a grouped step of pairs A and B with two items each counts four items', async () => {
        await prepare([101, 301, 102, 302], { pair1_1_select: 'A', pair2_1_select: 'B' });
        const answer = await start();
        assert.deepEqual(answer.ui.current_step.code_patterns, ['PAIR_A_TM_2_MASTER', 'PAIR_B_TM_2_MASTER']);
        const from = st.events.length;
        assert.equal(await operate(st, lab), 1);
        assert.deepEqual(st.of('test_stats_updated', from).at(-1).test_stats,
            { selected_items_total: 4, completed_items_count: 4, pass_count: 4, fail_count: 0, total_count: 4 });
        assert.deepEqual((await st.get('/get_test_results')).map((r) => r.status), ['PASS', 'PASS', 'PASS', 'PASS']);
    });

    test('return loss: a save before calibration asks for the calibrations and captures nothing; after them it captures', async () => {
        await prepare([1801]);
        await start();
        const vnaBefore = (await lab.state()).instruments.vna.commands;
        const from = st.events.length;
        const asked = Date.now();
        const answer = await st.post('/save_waveform');
        assert.equal(answer.status, 'success');
        const dialog = await st.next((e) => e.name === 'show_calibration_dialogs', { from, timeout: 5000 });
        assert.ok(dialog.at - asked >= 450, `${dialog.at - asked} ms`);
        assert.equal(dialog.payload.pattern_name, 'PAIR_A_TM_5_RL');
        await st.flush();
        assert.deepEqual(st.names(from).filter((n) => n !== 'ui_status_update'), ['show_calibration_dialogs'], 'no save started');
        assert.equal((await lab.state()).instruments.vna.commands, vnaBefore);

        for (const step of ['open', 'short', 'load']) {
            const done = await st.post(`/api/${step}_calibration`);
            assert.equal(done.status, 'success', JSON.stringify(done));
            assert.equal(done.message, textsOf(st.dir).messages[`${step}_calibration_success`].en);
        }
        assert.equal((await lab.state()).instruments.vna.calibrated, true);
        assert.equal(await operate(st, lab), 1);
        const result = (await st.get('/get_test_results'))[0];
        assert.equal(result.test_id, '1801');
        assert.equal(result.status, 'PASS', result.actual_value);
    });

    test('stop during a capture: report written, idle, progress 0 stopped, nothing of the save after it', async () => {
        await prepare([101, 301, 601]);
        await start();
        await operate(st, lab, { async beforeSave(snapshot) { if (snapshot.ui.current_pattern === 'PAIR_A_TM_5') throw new Error('stop here'); } })
            .catch((e) => assert.equal(e.message, 'stop here'));
        fs.rmSync(st.file('project/report/Report.html'), { force: true });
        const from = st.events.length;
        await st.post('/save_waveform');
        await st.next((e) => e.name === 'save_progress_update' && e.payload.message === 'getting_waveform_data', { from });
        const stopped = await st.post('/stop_test');
        assert.equal(stopped.status, 'success');
        assert.equal(stopped.ui.ui_locked, false);
        assert.equal(stopped.ui.current_step, undefined);
        const stop = await st.next((e) => e.name === 'save_progress_update' && e.payload.message === 'stopped', { from });
        assert.equal(stop.payload.percentage, 0);
        const stopAt = st.events.indexOf(stop);
        await new Promise((r) => setTimeout(r, 500));
        const after = st.names(stopAt + 1).filter((n) => n !== 'test_items_ready');
        assert.deepEqual(after, [], `pushed after the stop: ${after}`);
        assert.ok(fs.existsSync(st.file('project/report/Report.html')));
        const results = new Map((await st.get('/get_test_results')).map((r) => [r.test_id, r]));
        assert.equal(results.get('601'), undefined, 'the cancelled save stored nothing');
        assert.equal(results.get('101')?.test_count, 1);
    });

    test('a save while a save runs answers save_in_progress and starts nothing', async () => {
        await prepare([601, 101]);
        await start();
        const from = st.events.length;
        const answers = await Promise.all([st.post('/save_waveform'), st.post('/save_waveform')]);
        assert.deepEqual(answers.map((a) => a.status).sort(), ['error', 'success']);
        assert.equal(answers.find((a) => a.status === 'error').message, en('save_in_progress'));
        await st.next((e) => e.name === 'save_progress_update' && e.payload.percentage === 100, { from });
        assert.equal(st.of('current_test_completed', from).length, 1);
        const snapshot = await st.get('/load_run_data');
        assert.equal(snapshot.ui.current_pattern, 'PAIR_A_TM_5', 'one step on, not two');
        await st.post('/stop_test');
    });

    test('overlap: only the cached item is listed with its counts; skip, override and cancel', async () => {
        await prepare([401, 601]);
        await start();
        await operate(st, lab);
        // A second test of 401 and 601 with 601's results removed.
        await st.post('/delete_test_items', { test_item_ids: ['601'] });
        const overlap = await st.post('/start_test_with_overlap_check');
        assert.equal(overlap.status, 'overlap_detected');
        assert.equal(overlap.message, en('overlap_detected'));
        assert.deepEqual(overlap.overlapping_items, [{ id: 401, name: 'Maximum Output Droop Positive', cached_test_count: 1, cached_failure_count: 0, cached_status: 'PASS' }]);

        const cancelled = await st.post('/start_test_with_choice', { choice: 'cancel', overlapping_item_ids: [401] });
        assert.equal(cancelled.status, 'cancelled');
        assert.equal((await st.get('/load_run_data')).ui.ui_locked, false);

        // Skip: 401's pattern is left out of this test; the selection stays.
        const skipped = await st.post('/start_test_with_choice', { choice: 'skip', overlapping_item_ids: [401] });
        assert.equal(skipped.status, 'success', JSON.stringify(skipped));
        assert.equal(skipped.ui.current_pattern, 'PAIR_A_TM_5');
        assert.equal(skipped.ui.test_stats.selected_items_total, 1);
        const tree = await st.get('/get_items');
        const leaf401 = JSON.stringify(tree).includes('"Id":401');
        assert.ok(leaf401);
        const find = (nodes) => nodes.flatMap((n) => (n.Id === 401 && n.IsLeaf ? [n] : find(n.children ?? [])));
        assert.equal(find(tree)[0].IsChecked, true);
        await st.post('/stop_test');

        // Override: 401's trials and pictures are gone before the first step.
        const pictures = Object.values((await st.get('/get_test_results')).find((r) => r.test_id === '401').test_results[0].result_images ?? {});
        const overridden = await st.post('/start_test_with_choice', { choice: 'override', overlapping_item_ids: [401] });
        assert.equal(overridden.status, 'success');
        assert.equal((await st.get('/get_test_results')).find((r) => r.test_id === '401'), undefined);
        for (const p of pictures) assert.equal(fs.existsSync(p.startsWith('/') ? p : st.file(p)), false, p);
        await st.post('/stop_test');
    });

    test('duplicate pairs and channels, and an unreachable oscilloscope, refuse the start', async () => {
        await prepare([601]);
        const cases = [
            [{ pair1_1_select: 'A/B/C/D', pair1_2_select: 'B', pair2_1_select: 'B' }, en('pair_selection_duplicate', { pairs: 'B' })],
            // A stored selection is not erased by an empty one: other pairs replace B.
            [{ pair1_2_select: 'C', pair2_1_select: 'D', pair1_d_plus: 'CH1', pair1_d_minus: 'CH3', pair2_d_plus: 'CH1', pair2_d_minus: 'CH4' },
                en('pair_channel_duplicate', { channels: 'CH1' })],
        ];
        for (const [config, message] of cases) {
            await st.post('/save_config', { ...baseConfig, ...config });
            assert.deepEqual(await st.post('/start_test_with_overlap_check'), { status: 'error', message });
            assert.equal((await st.get('/load_run_data')).ui.ui_locked, false);
        }
        const name = textsOf(st.dir).messages.Oscilloscope.en;
        await st.post('/save_config', { ...baseConfig, scope_ip: '127.0.0.3' });
        assert.deepEqual(await st.post('/start_test_with_overlap_check'),
            { status: 'error', message: en('cannot_connect_device', { device_type: name }) });
        const snapshot = await st.get('/load_run_data');
        assert.equal(snapshot.ui.ui_locked, false);
        assert.equal(snapshot.ui.current_step, undefined);
        await st.post('/save_config', baseConfig);
    });
});
