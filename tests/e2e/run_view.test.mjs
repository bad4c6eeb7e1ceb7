// The test-run view: the idle snapshot the server builds, and the states of a
// running test delivered as the server pushes them (snapshots, progress,
// counters, the disturber dialog) through the page's own socket handlers.
// The run on the real routes, calibrations included, is run_lab's.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStation } from './page_harness.mjs';
import { fillText } from '../integration/server_harness.mjs';

let st;
let texts;
const zh = (node) => node.zh;

before(async () => {
    st = await startStation();
    texts = st.texts();
    await st.open();
    await st.openView('run');
});
after(async () => st?.stop());

// Delivers an event to the handlers the page registered on its socket.
const push = (event, payload) => st.page.evaluate(async ([e, p]) => {
    const { state } = await import('/Resources/js/core.js');
    for (const handler of state.socket.listeners(e)) handler(p);
}, [event, payload]);

const buttons = (ids, state) => ids.map((id) => ({ id, text: zh(texts[state].buttons.find((b) => b.id === id).text) }));
const stats = (over = {}) => ({ selected_items_total: 2, completed_items_count: 0, pass_count: 0, fail_count: 0, total_count: 0, ...over });

function testingSnapshot() {
    const r = texts.run_test;
    return {
        status: 'success',
        ui: {
            steps: '1. 第一步\n2. 第二步',
            alerts: [
                { type: 'fixture_area', message: zh(r.fixture_area_tc1_prompt), icon: 'info', priority: 'medium' },
                { type: 'pair_switch', message: zh(r.pair_switch_first_prompt).replace('{pair}', 'A'), icon: 'swap', priority: 'high' },
                { type: 'test_mode_switch', message: zh(r.test_mode_switch_first_prompt).replace('{mode}', '2'), icon: 'settings', priority: 'high' },
            ],
            connection_highlights: { section: '1', pair: 'A' },
            images: {
                connection: { src: '/Resources/images/tc1_pair_A.png', caption: zh(texts.connection_caption), visible: true },
                waveform: { src: '/Resources/images/waveform_tm2_master.png', caption: 'A 线对，测试模式 2', visible: true },
            },
            buttons: buttons(['save', 'trigger', 'open_calibration', 'short_calibration', 'load_calibration', 'stop'], 'testing'),
            progress: { test_progress: '测试进度：0/2', waveform_progress: '波形比对进度: --' },
            test_stats: stats(),
            ui_locked: true,
            current_pattern: 'PAIR_A_TM_2_MASTER',
        },
    };
}

test('the idle snapshot from the server: instructions, pictures that load and the buttons of the state', async () => {
    const snap = await (await fetch(`${st.server.url}/load_run_data`)).json();
    assert.equal(snap.status, 'success');
    const ui = snap.ui;
    assert.deepEqual(await st.page.$$eval('#run-buttons button', (bs) => bs.map((b) => [b.dataset.action, b.textContent, b.disabled])),
        ui.buttons.map((b) => [b.id, b.text, false]));
    // The instructions keep their line breaks.
    const steps = await st.page.innerText('#run-steps');
    assert.equal(steps.split('\n').length, ui.steps.split('\n').length);
    assert.equal(await st.page.$$eval('.alert', (xs) => xs.length), 0, 'no alerts before a test');
    if (ui.images.connection.visible) {
        await st.page.waitForFunction(() => [...document.querySelectorAll('.run img')].every((i) => i.complete && i.naturalWidth > 0));
        assert.deepEqual(await st.page.$$eval('.run figcaption', (fs) => fs.map((f) => f.textContent)),
            [ui.images.connection.caption, ui.images.waveform.caption].filter(Boolean));
    }
    assert.equal(await st.page.isVisible('#save-progress'), false, 'no save bar before a test');
    assert.deepEqual(st.faults(), []);
});

test('a pushed testing snapshot shows alerts with icons, highlights, pictures and usable buttons', async () => {
    const snap = testingSnapshot();
    await push('ui_data_updated', snap);
    await st.page.waitForSelector('.alert');
    const alerts = await st.page.$$eval('.alert', (xs) => xs.map((x) => [x.dataset.type, x.className, x.querySelector('.icon').dataset.icon,
        x.querySelector('.icon').textContent, x.textContent.includes(x.querySelector('.icon').nextSibling?.textContent ?? '?')]));
    assert.deepEqual(alerts, [
        ['fixture_area', 'alert medium', 'info', 'ℹ', true],
        ['pair_switch', 'alert high', 'swap', '⇄', true],
        ['test_mode_switch', 'alert high', 'settings', '⚙', true],
    ]);
    for (const a of snap.ui.alerts) assert.ok((await st.page.textContent('#view-run')).includes(a.message), a.message);
    assert.match(await st.page.textContent('.highlight'), /1.*A/);
    assert.equal(await st.page.textContent('#test-progress'), '测试进度：0/2');
    // Locked while testing, yet every button of the running test works.
    assert.deepEqual(await st.page.$$eval('#run-buttons button', (bs) => bs.map((b) => [b.dataset.action, b.disabled])),
        snap.ui.buttons.map((b) => [b.id, false]));
    await st.page.waitForFunction(() => [...document.querySelectorAll('.run img')].every((i) => i.complete && i.naturalWidth > 0));
    assert.equal(await st.page.isVisible('#save-progress'), true);
    assert.deepEqual(st.faults(), []);
});

test('save progress only moves forward and shows translated messages', async () => {
    const bar = () => st.page.evaluate(() => [document.getElementById('save-progress').value, document.getElementById('save-progress-text').textContent]);
    await push('save_progress_update', { percentage: 0, message: 'start_processing' });
    await push('save_progress_update', { percentage: 45, message: 'getting_waveform_data' });
    await st.page.waitForFunction(() => document.getElementById('save-progress').value === 45);
    assert.deepEqual(await bar(), [45, `45% ${texts.page.progress.getting_waveform_data.zh}`]);
    // A late, lower target does not pull the bar back; its text is a run_test key.
    await push('save_progress_update', { percentage: 25, message: 'reading_DP_data' });
    assert.deepEqual(await bar(), [45, `45% ${texts.run_test.reading_DP_data.zh}`]);
    await push('save_progress_update', { percentage: 100, message: 'processing_complete' });
    await st.page.waitForFunction(() => document.getElementById('save-progress').value === 100);
    // A failed capture starts over at 0 and names the pattern.
    await push('save_progress_update', { percentage: 0, message: 'error_send_scpi_save_PAIR_A_TM_5' });
    const [value, text] = await bar();
    assert.equal(value, 0);
    assert.ok(text.endsWith('PAIR_A_TM_5') && text.includes(texts.page.progress.error_send_scpi_save_.zh), text);
    await push('save_progress_update', { percentage: 0, message: 'some_new_key' });
    assert.equal((await bar())[1], '0% some_new_key', 'an unknown key is shown as it came');
});

test('the busy line names the save\'s activity, its part and the time the step and the test still take', async () => {
    const line = () => st.page.textContent('#run-busy');
    const zhText = (key, vars = {}) => fillText(texts.page[key].zh, vars);
    const saving = testingSnapshot();
    saving.ui.busy = { phase: 'saving', pattern: 'PAIR_A_TM_2_MASTER' };
    await push('ui_data_updated', saving);
    await st.page.waitForSelector('#run-busy');
    assert.equal(await line(), zhText('busy_saving'));
    await push('save_progress_update', {
        percentage: 30, message: 'adjusting_vertical_settings',
        busy: { phase: 'saving', activity: 'scaling', part: 2, parts: 2, percent: 30, time_left_s: 3.2, test_time_left_s: 41.5 },
    });
    await st.page.waitForFunction((label) => document.getElementById('run-busy').textContent.includes(label), zhText('activity_scaling'));
    const shown = await line();
    assert.ok(shown.includes(`${zhText('activity_scaling')} ${zhText('activity_scaling_part', { part: 2, parts: 2 })}`), shown);
    // Whole seconds, counting down from what was told.
    const seconds = (key) => {
        const [before, after] = texts.page[key].zh.split('{s}');
        const rest = shown.slice(shown.indexOf(before) + before.length);
        return shown.includes(before) ? Number(rest.slice(0, rest.indexOf(after))) : NaN;
    };
    assert.ok(seconds('busy_time_left') <= 4, shown);
    assert.ok(seconds('test_time_left') <= 42 && seconds('test_time_left') > seconds('busy_time_left'), shown);
    // The negative droop step the station saves itself.
    await push('save_progress_update', { percentage: 35, message: 'start_processing', busy: { phase: 'auto_save' } });
    await st.page.waitForFunction((label) => document.getElementById('run-busy').textContent === label, zhText('busy_auto_save'));
    await push('save_progress_update', { percentage: 100, message: 'processing_complete' });
    await push('ui_data_updated', testingSnapshot());
    await st.page.waitForSelector('#run-busy', { state: 'detached' });
});

test('pushed counters update the five statistics; the focused button keeps the focus', async () => {
    await st.page.focus('[data-action=save]');
    await push('test_stats_updated', { test_stats: stats({ completed_items_count: 1, pass_count: 1, total_count: 1 }) });
    assert.deepEqual(await st.page.$$eval('#run-stats div', (ds) => ds.map((d) => d.textContent.split(': ')[1])), ['2', '1', '1', '0', '1']);
    assert.equal(await st.page.evaluate(() => document.activeElement.dataset.action), 'save');
});

test('the disturber dialog shows the server\'s message and the amplitude to set', async () => {
    const m = zh(texts.messages.interference_amplitude_adjust_prompt).replace('{difference}', '1.25').replace('{ideal_voltage_mV}', '287.5');
    await push('show_interference_amplitude_dialog', {
        title: zh(texts.dialog_title.error), message: m, pattern_name: 'PAIR_A_TM_4_P1_NONLINEAR', ideal_voltage_mV: 287.5, difference: 1.25,
    });
    await st.page.waitForSelector('dialog[open]');
    const body = await st.page.textContent('#dialog-body');
    assert.ok(body.includes(m), body);
    assert.ok(body.includes('287.5 mV'), body);
    await st.page.click('#dialog-buttons [data-choice=ok]');
    assert.equal(await st.page.getAttribute('#notice', 'class'), 'error');
    assert.equal(await st.page.textContent('#notice'), m, 'the instruction stays readable after the dialog');
});

test('finished, then idle while an offline analysis locks the station', async () => {
    const finished = {
        status: 'success',
        ui: {
            steps: zh(texts.finished.steps), alerts: [],
            images: { connection: { visible: false }, waveform: { visible: false } },
            buttons: buttons(['start', 'results', 'report'], 'finished'),
            progress: { test_progress: '已完成：2/2', waveform_progress: '' },
            test_stats: stats({ completed_items_count: 2, pass_count: 1, fail_count: 1, total_count: 2 }),
            ui_locked: false,
        },
    };
    await push('ui_data_updated', finished);
    await st.page.waitForFunction(() => !document.querySelector('.alert'));
    assert.equal(await st.page.$$eval('.run img', (is) => is.length), 0);
    assert.equal(await st.page.textContent('#test-progress'), '已完成：2/2');
    assert.equal(await st.page.textContent('#run-steps'), finished.ui.steps);
    assert.equal(await st.page.isDisabled('[data-action=start]'), false);
    await push('ui_status_update', { ...finished, ui: { ...finished.ui, ui_locked: true } });
    assert.equal(await st.page.isDisabled('[data-action=start]'), true, 'no start while the station is busy');
    assert.equal(await st.page.isDisabled('[data-action=results]'), false);
    // The results button leads to the results view.
    await st.page.click('[data-action=results]');
    await st.viewReady('results');
    assert.equal(await st.page.getAttribute('#tab-results', 'aria-selected'), 'true');
    assert.deepEqual(st.faults(), []);
});

test('while the station is locked the controls that change the project wait', async () => {
    // The last snapshot pushed above holds the lock.
    assert.equal(await st.page.isVisible('#lock-notice'), true);
    assert.equal(await st.page.textContent('#lock-notice'), texts.page.locked.zh);
    const waiting = [['settings', '#save-settings'], ['items', '#save-items'], ['offline', '#offline-start'], ['offline', '#offline-save'],
        ['project', '#project-import'], ['project', '#project-reset']];
    for (const [view, control] of waiting) {
        await st.openView(view);
        assert.equal(await st.page.isDisabled(control), true, control);
    }
    assert.equal(await st.page.isDisabled('#project-export'), false, 'an export changes nothing here');
    const idle = { status: 'success', ui: { steps: '', images: { connection: { visible: false }, waveform: { visible: false } },
        buttons: buttons(['start', 'results', 'report'], 'idle'), progress: { test_progress: '', waveform_progress: '' }, test_stats: stats(), ui_locked: false } };
    await push('ui_status_update', idle);
    assert.equal(await st.page.isVisible('#lock-notice'), false);
    for (const control of ['#project-import', '#project-reset']) assert.equal(await st.page.isDisabled(control), false, control);
    await st.openView('settings');
    assert.equal(await st.page.isDisabled('#save-settings'), false);
});
