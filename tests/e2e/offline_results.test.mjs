// From captures on disk to results and an exported report, all through the
// page: offline paths typed and browsed, the overlap question on the second
// run, the result list with its trials and images, deletions, the export.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { BIN_DIR } from '../integration/server_harness.mjs';
import { selectOnlyItems, startStation } from './page_harness.mjs';

// Master timing (jitter + clock frequency) and PSD + power level of pair A.
const CHECKED = new Set([101, 301, 601, 701]);
const MASTER_KEY = 'transmitter_timing_jitter_transmit_clock_frequency';
const PSD_KEY = 'power_tests_psd_power_level_test';

let st;
let caps;
let msg;

before(async () => {
    st = await startStation({
        dialogs: true,
        prepare: (dir) => {
            selectOnlyItems(dir, CHECKED);
            caps = path.join(dir, 'captures');
            fs.mkdirSync(caps);
            // Small records keep the analysis quick on two cores.
            execFileSync(path.join(BIN_DIR, 'make_synthetic_capture'), [path.join(caps, 'master A.bin'), '400000']);
            execFileSync(path.join(BIN_DIR, 'make_frequency_capture'), ['psd', path.join(caps, 'psd_A.bin'), '1000000']);
        },
    });
    msg = (key) => st.texts().messages[key].zh;
    await st.open();
});
after(async () => st?.stop());


test('an offline analysis runs from typed and browsed paths to results', async () => {
    await st.openView('offline');
    const master = path.join(caps, 'master A.bin');
    const psd = path.join(caps, 'psd_A.bin');
    await st.page.fill(`#offline-A-${MASTER_KEY}`, master);
    st.answerDialogs(psd);
    await st.page.click(`[data-browse="offline-A-${PSD_KEY}"]`);
    await st.page.waitForFunction(([id, p]) => document.getElementById(id).value === p, [`offline-A-${PSD_KEY}`, psd]);
    assert.ok(st.dialogCalls()[0].includes('--file-filter=二进制文件 | *.bin'), JSON.stringify(st.dialogCalls()));
    // The end of a long path, the file name, is what the narrow field shows.
    assert.ok(await st.page.evaluate((id) => { const i = document.getElementById(id); return i.scrollLeft > 0 && i.title === i.value; },
        `offline-A-${PSD_KEY}`));

    await st.clearNotice();
    await st.page.click('#offline-save');
    await st.noticeIs('ok');
    assert.deepEqual(st.readProjectJson('offline.json').A, { [MASTER_KEY]: master, [PSD_KEY]: psd });

    await st.page.click('#offline-start');
    await st.offlineOutcome(msg('offline_analysis_complete'), { timeout: 60000 });
    const lines = await st.page.$$eval('#offline-items li', (xs) => xs.map((x) => x.textContent));
    assert.equal(lines.length, CHECKED.size, lines.join('\n'));
    for (const line of lines) assert.match(line, /: (PASS|FAIL) /);
    // The Chinese page names the items as the Chinese item tree does.
    assert.ok(lines.some((l) => /发射时钟频率: PASS .*ppm/.test(l)), lines.join('\n'));
    assert.ok(fs.existsSync(path.join(st.dir, 'project', 'report', 'Report.html')));
    assert.deepEqual((await st.results()).map((r) => r.test_count), [1, 1, 1, 1]);
    assert.deepEqual(st.faults(), []);
});

test('the second run asks about the cached items; append adds a trial to each', async () => {
    const routes = [];
    const record = (r) => { if (r.method() === 'POST') routes.push(new URL(r.url()).pathname); };
    st.page.on('request', record);
    await st.page.click('#offline-start');
    await st.page.waitForSelector('dialog[open] #overlap-list');
    const listed = await st.page.$$eval('#overlap-list li', (xs) => xs.map((x) => x.textContent));
    assert.equal(listed.length, CHECKED.size);
    assert.ok(listed.every((l) => l.startsWith('线对 A · ') && l.includes('已有 1 次结果')), listed.join('\n'));
    assert.deepEqual(await st.page.$$eval('#dialog-buttons button', (bs) => bs.map((b) => b.dataset.choice)),
        ['append', 'override', 'skip', 'cancel']);
    // Enter takes the focused answer, the one that loses nothing.
    await st.page.keyboard.press('Enter');
    await st.offlineOutcome(msg('offline_analysis_complete'), { timeout: 60000 });
    assert.deepEqual((await st.results()).map((r) => r.test_count), [2, 2, 2, 2]);
    // The page starts over the socket; only the answer to the question is a route.
    st.page.off('request', record);
    assert.deepEqual(routes, ['/save_offline_data', '/start_offline_analysis_with_choice']);

    // Cancel analyses nothing and says so.
    await st.page.click('#offline-start');
    await st.page.waitForSelector('dialog[open] #overlap-list');
    await st.page.keyboard.press('Escape');
    await st.offlineOutcome(msg('user_cancelled_test'));
    assert.equal(await st.page.textContent('#offline-outcome'), msg('user_cancelled_test'), 'the message alone, nothing else');
    assert.deepEqual((await st.results()).map((r) => r.test_count), [2, 2, 2, 2]);
});

test('results show verdict, worst value, margin, limits, trials, pass rate, statistics and loaded images', async () => {
    await st.openView('results');
    await st.page.waitForSelector('tr.result');
    const server = await st.results();
    const rows = await st.page.$$eval('tr.result', (trs) => trs.map((tr) => [tr.dataset.item, ...[...tr.cells].slice(1, 9).map((c) => c.textContent)]));
    assert.deepEqual(rows, server.map((r) => [r.test_id, st.resultName(r.test_name, 'zh'), r.status, r.actual_value, r.margin, r.pass_limits,
        String(r.test_count), r.pass_rate, r.average_margin]));
    const jitter = server.find((r) => r.test_id === '101');
    assert.equal(jitter.status, 'PASS');
    assert.match(jitter.actual_value, /^\d+\.\d+ ps$/);
    assert.equal(jitter.pass_rate, '100.0%');

    // By keyboard: Enter opens the trials and the focus stays on the toggle.
    await st.page.focus('[data-details="101"]');
    await st.page.keyboard.press('Enter');
    await st.page.waitForSelector('#result-detail-101 table.trials');
    assert.equal(await st.page.getAttribute('[data-details="101"]', 'aria-expanded'), 'true');
    assert.equal(await st.page.evaluate(() => document.activeElement.dataset.details), '101');
    const stats = await st.page.$$eval('#result-detail-101 .stats > div', (ds) => ds.map((d) => [d.querySelector('dt').textContent, d.querySelector('dd').textContent]));
    assert.equal(stats.length, 9);
    assert.deepEqual(stats[0], ['平均值', `${jitter.avg_actual_value} ps`], 'the mean carries the unit of the value');
    assert.deepEqual(stats[5], ['平均裕量', jitter.average_margin]);
    const trialRows = await st.page.$$eval('#result-detail-101 table.trials tbody tr', (trs) => trs.map((tr) => [...tr.cells].slice(1, 6).map((c) => c.textContent)));
    assert.equal(trialRows.length, 2);
    for (const [i, [n, time, status, value]] of trialRows.entries()) {
        assert.equal(n, String(i + 1));
        assert.match(time, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
        assert.equal(status, jitter.test_results[i].status);
        assert.equal(value, jitter.test_results[i].actual_value_formatted);
    }
    // Every chart of both trials is fetched and decoded.
    await st.page.waitForFunction(() => [...document.querySelectorAll('#result-detail-101 img')].every((i) => i.complete));
    const images = await st.page.$$eval('#result-detail-101 img', (is) => is.map((i) => i.naturalWidth));
    assert.equal(images.length, 2);
    assert.ok(images.every((w) => w > 100), String(images));
    assert.deepEqual(st.faults(), []);
});

test('the open result list follows new results the server reports', async () => {
    await st.openView('results');
    await st.page.waitForSelector('tr.result[data-item="301"]');
    const trialsOf301 = () => st.page.$eval('tr.result[data-item="301"]', (tr) => tr.cells[6].textContent);
    assert.equal(await trialsOf301(), '2');
    // What the operator ticked and where the focus is survive the refresh.
    await st.page.check('[data-select-item="601"]');
    await st.page.check('[data-trial="101:1"]');
    // Another analysis, started outside this page, appends a third trial.
    const r = await fetch(`${st.server.url}/start_offline_analysis_with_choice`, {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ choice: 'append', overlapping_item_ids: [...CHECKED].map(String) }),
    });
    assert.equal((await r.json()).status, 'success');
    await st.page.waitForFunction(() => document.querySelector('tr.result[data-item="301"]')?.cells[6].textContent === '3');
    // The open trials stay open across the refresh.
    assert.equal(await st.page.isVisible('#result-detail-101'), true);
    assert.equal(await st.page.$$eval('#result-detail-101 table.trials tbody tr', (trs) => trs.length), 3);
    assert.equal(await st.page.isChecked('[data-select-item="601"]'), true);
    assert.equal(await st.page.isChecked('[data-trial="101:1"]'), true);
    assert.equal(await st.page.evaluate(() => document.activeElement.dataset.trial), '101:1');
    assert.equal(await st.page.isDisabled('#delete-items'), false);
    await st.page.uncheck('[data-select-item="601"]');
    await st.page.uncheck('[data-trial="101:1"]');
});

test('a trial and an item are deleted after confirmation', async () => {
    const before = (await st.results()).find((r) => r.test_id === '101').test_results.map((t) => t.timestamp);
    assert.equal(await st.page.isDisabled('[data-delete-trials="101"]'), true, 'nothing chosen, nothing to delete');
    await st.page.check('[data-trial="101:0"]');
    await st.page.click('[data-delete-trials="101"]');
    await st.page.waitForSelector('dialog[open]');
    await st.page.click('#dialog-buttons [data-choice=yes]');
    await st.page.waitForFunction(() => document.querySelectorAll('#result-detail-101 table.trials tbody tr').length === 2);
    const left = (await st.results()).find((r) => r.test_id === '101');
    assert.deepEqual(left.test_results.map((t) => t.timestamp), before.slice(1), 'the first trial is the one gone');
    assert.equal(st.readProjectJson('test_results_cache.json').cached_results['101'].test_count, 2);

    // Declining the confirmation keeps the item.
    await st.page.check('[data-select-item="701"]');
    await st.page.click('#delete-items');
    await st.page.click('#dialog-buttons [data-choice=no]');
    assert.ok((await st.results()).some((r) => r.test_id === '701'));
    await st.page.click('#delete-items');
    await st.page.click('#dialog-buttons [data-choice=yes]');
    await st.page.waitForSelector('tr[data-item="701"]', { state: 'detached' });
    assert.deepEqual((await st.results()).map((r) => r.test_id), ['101', '301', '601']);
    assert.equal(st.readProjectJson('test_results_cache.json').cached_results['701'], undefined);
    assert.deepEqual(st.faults(), []);
});

test('re-test selected ticks exactly the chosen items and opens the test view', async () => {
    const leaves = (n) => (n.IsLeaf ? [n] : (n.children ?? []).flatMap(leaves));
    await st.openView('results');
    assert.equal(await st.page.isDisabled('#retest-selected'), true, 'nothing chosen yet');
    const ticked = () => st.page.$$eval('[data-select-item]:checked', (xs) => xs.map((x) => x.dataset.selectItem));
    const tickedAre = (n) => st.page.waitForFunction((k) => document.querySelectorAll('[data-select-item]:checked').length === k, n);
    const failed = (await st.results()).filter((r) => r.status !== 'PASS').map((r) => r.test_id);
    assert.ok(failed.length > 0 && failed.length < 3, JSON.stringify(failed));
    await st.page.click('#select-failed-results');
    await tickedAre(failed.length);
    assert.deepEqual(await ticked(), failed);
    await st.page.click('#select-all-results');
    await tickedAre(3);
    await st.page.click('#select-no-results');
    await tickedAre(0);
    await st.page.click('#select-failed-results');
    await tickedAre(failed.length);
    await st.page.click('#retest-selected');
    await st.page.waitForSelector('#tab-run[aria-selected=true]');
    assert.deepEqual(st.readItems().flatMap(leaves).filter((l) => l.IsChecked).map((l) => String(l.Id)).sort(), [...failed].sort());
    await st.viewReady('run');
    await st.shot('run-retest-zh');
});

test('a report is exported to the path the save dialog answers', async () => {
    const target = path.join(st.dir, 'exports', 'bench report.html');
    st.answerDialogs(target);
    await st.openView('reports');
    const items = await st.page.$$eval('[data-report-item]', (xs) => xs.map((x) => x.dataset.reportItem));
    assert.deepEqual(items, ['101', '301', '601']);
    await st.page.click('#report-browse');
    await st.page.waitForFunction((p) => document.getElementById('report-path').value === p, target);
    assert.ok(st.dialogCalls().at(-1).includes('--save'), JSON.stringify(st.dialogCalls().at(-1)));
    await st.page.uncheck('[data-report-item="601"]');
    await st.clearNotice();
    await st.page.click('#report-export');
    await st.noticeIs('ok');
    assert.ok(fs.existsSync(target), `${target} missing`);
    const html = fs.readFileSync(target, 'utf8');
    assert.match(html, /Transmit Clock Frequency/);
    assert.doesNotMatch(html, /Power Spectral Density/, 'an unticked item is not exported');
    assert.ok(fs.readdirSync(path.join(st.dir, 'exports', 'data')).some((f) => f.endsWith('.png')), 'the charts go beside the report');
    assert.deepEqual(st.faults(), []);
});

test('the export carries the device fields and the comment on screen, unsaved; the PDF numbers its pages', async () => {
    await st.openView('reports');
    // Each item shows its verdict; select none and all act on the list.
    const server = await st.results();
    assert.deepEqual(await st.page.$$eval('[data-verdict]', (xs) => xs.map((x) => x.dataset.verdict)), server.map((r) => r.status));
    await st.page.click('#report-select-none');
    assert.equal(await st.page.$$eval('[data-report-item]:checked', (xs) => xs.length), 0);
    await st.page.click('#report-select-all');
    assert.equal(await st.page.$$eval('[data-report-item]:checked', (xs) => xs.length), server.length);
    const fields = { dut_name: 'XG-1000 NIC', dut_serial: 'SN-0042', dut_revision: 'B2 / fw 1.4.7', operator: 'L. Chen', lab: '' };
    for (const [k, v] of Object.entries(fields)) await st.page.fill(`#report-${k}`, v);
    await st.page.fill('#report-comment', 'Bench 3, first article');
    await st.page.selectOption('#report-format', 'pdf');
    const target = path.join(st.dir, 'exports', 'first article.pdf');
    await st.page.fill('#report-path', target);
    await st.shot('reports-filled-zh');
    await st.clearNotice();
    await st.page.click('#report-export');
    await st.noticeIs('ok');
    const text = execFileSync('pdftotext', ['-layout', target, '-'], { encoding: 'utf8' });
    for (const v of ['XG-1000 NIC', 'SN-0042', 'B2 / fw 1.4.7', 'L. Chen', 'Bench 3, first article', 'Capture File']) assert.ok(text.includes(v), v);
    assert.ok(!text.includes('Lab / Fixture'), 'an empty field is left out');
    const pages = text.split('\f').filter((p) => p.trim());
    assert.ok(pages.length > 1);
    pages.forEach((p, k) => assert.match(p, new RegExp(`Page ${k + 1} of ${pages.length}`), `page ${k + 1}`));
    // What was on screen is kept.
    const settings = st.readProjectJson('report_settings.json');
    assert.equal(settings.comment, 'Bench 3, first article');
    assert.equal(settings.dut_serial, 'SN-0042');
    await st.reload();
    await st.openView('reports');
    assert.equal(await st.page.inputValue('#report-dut_name'), 'XG-1000 NIC');
    assert.deepEqual(st.faults(), []);
});
