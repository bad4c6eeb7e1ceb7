// Offline analysis of items whose file is missing or of the wrong kind: the
// page warns before the start, and the outcome and the result list say why
// each one is N/A or ERROR instead of a bare FAIL (or a number read from a
// text file).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { BIN_DIR } from '../integration/server_harness.mjs';
import { selectOnlyItems, startStation } from './page_harness.mjs';

// Jitter of pair A (no file), PSD and power level of pair A (a Touchstone
// file in the waveform field), return loss of pair A (a capture in the
// Touchstone field).
const CHECKED = new Set([101, 601, 701, 1801]);
let st;
let s2p;
let capture;

before(async () => {
    st = await startStation({
        prepare: (dir) => {
            selectOnlyItems(dir, CHECKED);
            s2p = path.join(dir, 'network.s2p');
            capture = path.join(dir, 'capture.bin');
            execFileSync(path.join(BIN_DIR, 'make_frequency_capture'), ['s2p', s2p]);
            execFileSync(path.join(BIN_DIR, 'make_synthetic_capture'), [capture, '20000']);
        },
    });
    await st.open();
});
after(async () => st?.stop());


test('the start warns of ticked items without a file; the outcome and the results say why', async () => {
    const msg = st.texts().messages;
    await st.openView('offline');
    await st.page.fill('#offline-A-power_tests_psd_power_level_test', s2p);
    await st.page.fill('#offline-A-mdi_return_loss', capture);

    // Going back fills nothing in and starts nothing.
    await st.page.click('#offline-start');
    await st.page.waitForSelector('dialog[open] #missing-files');
    const missing = await st.page.$$eval('#missing-files li', (xs) => xs.map((x) => x.textContent));
    assert.equal(missing.length, 1, missing.join('\n'));
    assert.match(missing[0], /线对 A · 发射机定时抖动（主模式）/);
    await st.page.keyboard.press('Enter');
    assert.deepEqual(await st.results(), []);

    await st.page.click('#offline-start');
    await st.page.waitForSelector('dialog[open] #missing-files');
    await st.page.click('#dialog-buttons [data-choice=start]');
    await st.offlineOutcome(msg.offline_analysis_complete.zh, { timeout: 60000 });
    const lines = await st.page.$$eval('#offline-items li', (xs) => xs.map((x) => x.textContent));
    assert.equal(lines.length, CHECKED.size, lines.join('\n'));
    const line = (name) => lines.find((l) => l.includes(st.resultName(`Pair A - ${name}`, 'zh'))) ?? '';
    assert.ok(line('Transmitter Timing Jitter (Master)').includes(`— ${msg.input_no_file.zh}`), lines.join('\n'));
    const notWaveform = msg.input_not_waveform.zh.replace('{path}', s2p);
    assert.ok(line('Transmitter Power Spectral Density').includes(notWaveform), lines.join('\n'));
    assert.ok(line('Power Level').includes(notWaveform), lines.join('\n'));
    // Never a level computed from the text of a Touchstone file.
    assert.doesNotMatch(lines.join('\n'), /\d\s*dBm/);
    assert.ok(line('MDI Return Loss Test').includes(msg.input_not_touchstone.zh.replace('{path}', capture)), lines.join('\n'));

    // The stored verdicts keep their meaning; the reason is an added field.
    const stored = Object.fromEntries((await st.results()).map((r) => [r.test_id, r]));
    assert.equal(stored['101'].status, 'FAIL');
    assert.match(stored['101'].test_results[0].actual_value, /^N\/A/);
    assert.equal(stored['101'].test_results[0].reason, msg.input_no_file.zh);
    assert.equal(stored['601'].status, 'FAIL');
    assert.match(stored['601'].test_results[0].actual_value, /^ERROR/);
    assert.equal(stored['601'].test_results[0].reason, notWaveform);

    await st.openView('results');
    await st.page.waitForSelector('tr.result');
    const reasons = await st.page.$$eval('tr.result', (trs) => trs.map((tr) => [tr.dataset.item, tr.querySelector('.reason')?.textContent ?? '']));
    assert.deepEqual(reasons.find(([id]) => id === '101'), ['101', msg.input_no_file.zh]);
    assert.deepEqual(reasons.find(([id]) => id === '1801'), ['1801', msg.input_not_touchstone.zh.replace('{path}', capture)]);
    await st.shot('results-reasons-zh');
    assert.deepEqual(st.faults(), []);
});

test('in the English page the reasons are English', async () => {
    const msg = st.texts().messages;
    await st.page.selectOption('#language', 'en');
    await st.page.waitForFunction(() => document.documentElement.lang === 'en');
    await st.openView('offline');
    await st.page.click('#offline-start');
    await st.page.waitForSelector('dialog[open]');
    if (await st.page.$('dialog[open] #missing-files')) await st.page.click('#dialog-buttons [data-choice=start]');
    await st.page.waitForSelector('dialog[open] #overlap-list');
    await st.page.click('#dialog-buttons [data-choice=override]');
    await st.offlineOutcome(msg.offline_analysis_complete.en, { timeout: 60000 });
    const text = await st.page.textContent('#offline-items');
    assert.ok(text.includes(msg.input_no_file.en), text);
    assert.ok(text.includes(msg.input_not_waveform.en.replace('{path}', s2p)), text);
    await st.shot('offline-reasons-en');
});

test('with every item ticked and cached, the dialogs keep their explanation and buttons in view', async () => {
    const post = (route, body) => fetch(st.server.url + route, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    const tree = await (await fetch(`${st.server.url}/get_items`)).json();
    const tickAll = (nodes) => { for (const n of nodes) { n.IsChecked = true; tickAll(n.children ?? []); } };
    tickAll(tree);
    await post('/save_items', tree);
    assert.equal((await (await post('/start_offline_analysis_with_choice', { choice: 'override', overlapping_item_ids: [] })).json()).status, 'success');
    await st.page.setViewportSize({ width: 1024, height: 600 });
    await st.openView('offline');
    const inView = () => st.page.evaluate(() => {
        const box = (sel) => document.querySelector(sel).getBoundingClientRect();
        const list = document.querySelector('#dialog-body > ul');
        const buttons = box('#dialog-buttons');
        const text = box('#dialog-body > p');
        return { buttons: buttons.bottom <= innerHeight && buttons.top >= 0, text: text.top >= 0 && text.bottom <= innerHeight,
            scrolls: list.scrollHeight > list.clientHeight, items: list.children.length };
    });
    await st.page.click('#offline-start');
    await st.page.waitForSelector('dialog[open] #missing-files');
    assert.deepEqual(await inView(), { buttons: true, text: true, scrolls: true, items: (await inView()).items });
    await st.shot('dialog-missing-files-en');
    await st.page.click('#dialog-buttons [data-choice=start]');
    await st.page.waitForSelector('dialog[open] #overlap-list');
    const overlap = await inView();
    assert.ok(overlap.items > 50, String(overlap.items));
    assert.deepEqual(overlap, { buttons: true, text: true, scrolls: true, items: overlap.items });
    await st.shot('dialog-overlap-en');
    await st.page.click('#dialog-buttons [data-choice=cancel]');
    await st.page.setViewportSize({ width: 1366, height: 768 });
});
