// Results through the real server: saved captures written by the
// measurement code's own writers, offline analysis with every overlap
// choice, the result summary list, deletions, the report files and the
// export of a selection. The server's PATH is a folder of our own, so the
// suite decides which PDF converters exist and can hold one to keep an
// analysis running.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { io } from 'socket.io-client';
import { BIN_DIR, freePortRange, makeInstall, postJson, startServer, texts, treeWith, waitFor } from './server_harness.mjs';

let server;
let dir;
let bin;
let captures;
let msg;

const PICKED = [101, 301, 601, 701, 801, 1801];
const DROOP = 401;

const hold = () => path.join(dir, 'hold-converter');
const zenityAnswer = () => path.join(dir, 'zenity-answer.txt');
const reportDir = () => path.join(dir, 'project', 'report');
const cacheFile = () => path.join(dir, 'project', 'config', 'test_results_cache.json');

function tool(name, args) {
    const r = spawnSync(path.join(BIN_DIR, name), args, { encoding: 'utf8', timeout: 60000 });
    assert.equal(r.status, 0, `${name} ${args.join(' ')}: ${r.stderr}`);
}

const which = (name) => spawnSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).stdout.trim();

function linkTool(name) {
    const found = which(name);
    if (found) fs.symlinkSync(found, path.join(bin, name));
}

function setConverters(on) {
    for (const name of ['wkhtmltopdf', 'chromium']) fs.rmSync(path.join(bin, name), { force: true });
    if (!on) return;
    // wkhtmltopdf waits while the hold file exists (bounded), then runs the real one.
    fs.writeFileSync(path.join(bin, 'wkhtmltopdf'), `#!/bin/sh
i=0
while [ -e ${JSON.stringify(hold())} ] && [ $i -lt 200 ]; do /bin/sleep 0.05; i=$((i+1)); done
exec ${which('wkhtmltopdf')} "$@"
`, { mode: 0o755 });
    linkTool('chromium');
}

async function post(route, body = {}) {
    const r = await postJson(`${server.url}${route}`, body);
    assert.equal(r.status, 200, route);
    return r.json();
}

async function results() {
    return (await fetch(`${server.url}/get_test_results`)).json();
}

async function counts() {
    const out = {};
    for (const r of await results()) out[r.test_id] = r.test_count;
    return out;
}

function allCounts(n, ids = PICKED) {
    return Object.fromEntries(ids.map((id) => [String(id), n]));
}

async function useCaptures(clock) {
    const answer = await post('/save_offline_data', {
        A: {
            transmitter_timing_jitter_transmit_clock_frequency: clock,
            power_tests_psd_power_level_test: captures.psd,
            two_tone_frequency_pair_1: captures.twoTone,
            mdi_return_loss: captures.s2p,
        },
        B: {}, C: {}, D: {},
    });
    assert.equal(answer.status, 'success');
}

function pngOfPdf(pdf, stem) {
    const r = spawnSync('pdftoppm', ['-png', '-r', '30', '-f', '1', '-l', '1', '-singlefile', pdf, stem],
        { encoding: 'utf8', timeout: 30000 });
    assert.equal(r.status, 0, r.stderr);
    return fs.statSync(`${stem}.png`).size;
}

function pdfText(pdf) {
    return spawnSync('pdftotext', ['-layout', pdf, '-'], { encoding: 'utf8', timeout: 30000 }).stdout;
}

before(async () => {
    dir = makeInstall();
    bin = path.join(dir, 'fake-bin');
    fs.mkdirSync(bin);
    for (const name of ['node', 'ss', 'netstat']) linkTool(name);
    // The stand-in dialog answers the prepared path (shell built-ins only: PATH is ours).
    fs.writeFileSync(path.join(bin, 'zenity'), `#!/bin/sh
IFS= read -r line < ${JSON.stringify(zenityAnswer())}
[ -n "$line" ] || exit 1
printf '%s\\n' "$line"
`, { mode: 0o755 });
    setConverters(true);
    captures = path.join(dir, 'captures');
    fs.mkdirSync(captures);
    captures = {
        clock: path.join(captures, 'PAIR_A_TM_2_MASTER_diff.bin'),
        clock2: path.join(captures, 'PAIR_A_TM_2_MASTER_second.bin'),
        psd: path.join(captures, 'PAIR_A_TM_5_diff.bin'),
        twoTone: path.join(captures, 'PAIR_A_TM_4_P1_diff.bin'),
        s2p: path.join(captures, 'PAIR_A_TM_5_RL.s2p'),
    };
    tool('make_synthetic_capture', [captures.clock, '200000']);
    tool('make_synthetic_capture', [captures.clock2, '300000']);
    tool('make_frequency_capture', ['psd', captures.psd, '1000000']);
    tool('make_frequency_capture', ['two_tone', captures.twoTone, '1000000']);
    tool('make_frequency_capture', ['s2p', captures.s2p]);
    msg = (key) => texts(dir).messages[key].zh;
    server = startServer(dir, {
        args: ['--port', String(await freePortRange(1))],
        env: { DISPLAY: ':kesta-test', PATH: bin },
    });
    await server.ready();
    await useCaptures(captures.clock);
});

after(async () => {
    if (server && !server.running) console.log('SERVER DIED', await server.exited, server.output());
    await server?.stop();
    if (dir && !process.env.KESTA_KEEP_TMP) fs.rmSync(dir, { recursive: true, force: true });
});

test('droop refused by the first route, dropped by the second; the first analysis writes both reports', async () => {
    assert.equal((await post('/save_items', treeWith(dir, [...PICKED, DROOP]))).status, 'success');
    const refused = await post('/start_offline_analysis');
    assert.deepEqual(refused, { status: 'error', message: 'Maximum Output Droop Positive不支持离线分析。' });
    // The flag is back at idle: the same answer again, not "in progress".
    assert.deepEqual(await post('/start_offline_analysis'), refused);
    assert.deepEqual(await results(), []);

    const done = await post('/start_offline_analysis_with_choice', { choice: 'append' });
    assert.equal(done.status, 'success', JSON.stringify(done));
    assert.equal(done.message, msg('offline_analysis_complete'));
    assert.deepEqual(Object.keys(done.results),
        ['PAIR_A_TM_2_MASTER', 'PAIR_A_TM_5', 'PAIR_A_TM_4_P1', 'PAIR_A_TM_5_RL']);
    for (const outcomes of Object.values(done.results))
        for (const o of Object.values(outcomes)) assert.equal(o.status, 'success', JSON.stringify(o));
    assert.equal(done.report_path, 'project/report/Report.html');
    assert.deepEqual(done.result_images, {});
    assert.deepEqual(await counts(), allCounts(1));

    const html = fs.readFileSync(path.join(reportDir(), 'Report.html'), 'utf8');
    assert.match(html, /Pair A - Transmit Clock Frequency/);
    assert.doesNotMatch(html, /Maximum Output Droop/);
    const pdf = path.join(reportDir(), 'Report.pdf');
    assert.equal(fs.readFileSync(pdf).subarray(0, 5).toString(), '%PDF-');
    assert.ok(pngOfPdf(pdf, path.join(dir, 'report-page')) > 1000);
});

test('a second run asks about the overlap; each choice moves the cache as chosen', async () => {
    await post('/save_items', treeWith(dir, PICKED));
    const overlap = await post('/start_offline_analysis');
    assert.equal(overlap.status, 'overlap_detected');
    assert.equal(overlap.message, msg('overlap_detected'));
    assert.deepEqual(overlap.overlapping_items.map((o) => o.id), PICKED);
    const power = overlap.overlapping_items.find((o) => o.id === 701);
    assert.deepEqual(power, {
        id: 701, name: 'Power Level', cached_test_count: 1, cached_failure_count: 1, cached_status: 'FAIL',
    });
    assert.deepEqual(await counts(), allCounts(1), 'nothing analysed');

    // Append a second trial from another capture, so the statistics have two values.
    await useCaptures(captures.clock2);
    const appended = await post('/start_offline_analysis_with_choice', { choice: 'append', overlapping_item_ids: PICKED });
    assert.equal(appended.status, 'success', JSON.stringify(appended));
    assert.deepEqual(await counts(), allCounts(2));

    // Override keeps one trial and deletes the images of the replaced ones.
    const before = (await results()).find((r) => r.test_id === '101').test_results;
    const oldImages = before.flatMap((t) => Object.values(t.result_images));
    assert.equal(oldImages.length, 2);
    for (const p of oldImages) assert.ok(fs.existsSync(path.resolve(dir, p)), p);
    const overridden = await post('/start_offline_analysis_with_choice', { choice: 'override', overlapping_item_ids: PICKED });
    assert.equal(overridden.status, 'success');
    assert.deepEqual(await counts(), allCounts(1));
    for (const p of oldImages) assert.ok(!fs.existsSync(path.resolve(dir, p)), `${p} deleted`);

    // Items not listed are cached but get no choice: reported, not stored.
    const partial = await post('/start_offline_analysis_with_choice', { choice: 'append', overlapping_item_ids: [101] });
    assert.equal(partial.status, 'success');
    assert.equal(partial.results.PAIR_A_TM_2_MASTER['101'].status, 'success');
    const unlisted = partial.results.PAIR_A_TM_2_MASTER['301'];
    assert.equal(unlisted.status, 'overlap_detected');
    assert.equal(unlisted.overlapping_info.cached_test_count, 1);
    assert.deepEqual(await counts(), { ...allCounts(1), 101: 2 });

    // Skip: a deleted item is measured again, the listed ones stay as they are.
    const del = await post('/delete_test_items', { test_item_ids: [801] });
    assert.equal(del.status, 'success');
    const others = PICKED.filter((id) => id !== 801);
    const skipped = await post('/start_offline_analysis_with_choice', { choice: 'skip', overlapping_item_ids: others });
    assert.equal(skipped.status, 'success');
    assert.deepEqual(Object.keys(skipped.results), ['PAIR_A_TM_4_P1']);
    assert.deepEqual(await counts(), { ...allCounts(1), 101: 2 });

    const snapshot = fs.readFileSync(cacheFile(), 'utf8');
    const all = await post('/start_offline_analysis_with_choice', { choice: 'skip', overlapping_item_ids: PICKED });
    assert.deepEqual(all, { status: 'success', message: msg('all_items_skipped') });
    const cancelled = await post('/start_offline_analysis_with_choice', { choice: 'cancel', overlapping_item_ids: PICKED });
    assert.deepEqual(cancelled, { status: 'cancelled', message: msg('user_cancelled_test') });
    assert.equal(fs.readFileSync(cacheFile(), 'utf8'), snapshot, 'skip all and cancel change nothing');
});

const fixed = (x, n) => x.toFixed(n);
const num = (text) => Number.parseFloat(text);

test('summary records: verdict, worst trial, margin, limits and statistics agree with the trials', async () => {
    const list = await results();
    assert.deepEqual(list.map((r) => r.test_id), ['101', '301', '601', '701', '1801', '801']);
    const byId = Object.fromEntries(list.map((r) => [r.test_id, r]));

    // Two trials of the clock jitter: PASS against VALUE <= 5.5 ps.
    const jitter = byId['101'];
    assert.equal(jitter.test_name, 'Pair A - Transmitter Timing Jitter (Master)');
    assert.equal(jitter.status, 'PASS');
    assert.equal(jitter.pass_limits, 'VALUE <= 5.5 ps');
    assert.equal(jitter.pass_rate, '100.0%');
    const values = jitter.test_results.map((t) => num(t.actual_value));
    const margins = jitter.test_results.map((t) => num(t.margin));
    jitter.test_results.forEach((t, i) => {
        assert.match(t.actual_value, / ps$/);
        assert.equal(t.margin, `${fixed((5.5 - values[i]) / 5.5 * 100, 2)}%`);
    });
    const worst = margins.indexOf(Math.min(...margins));
    assert.equal(jitter.worst_margin, jitter.test_results[worst].margin);
    assert.equal(jitter.worst_actual_value, jitter.test_results[worst].actual_value);
    const mean = (values[0] + values[1]) / 2;
    const sd = Math.abs(values[0] - values[1]) / Math.SQRT2;
    assert.equal(jitter.avg_actual_value, fixed(mean, 3));
    assert.equal(jitter.stddev_actual_value, fixed(sd, 3));
    assert.equal(jitter.min_actual_value, fixed(Math.min(...values), 3));
    assert.equal(jitter.max_actual_value, fixed(Math.max(...values), 3));
    assert.equal(jitter.sum_actual_value, fixed(values[0] + values[1], 3));
    assert.equal(jitter.average_margin, `${fixed((margins[0] + margins[1]) / 2, 2)}%`);
    assert.equal(jitter.min_margin, `${fixed(Math.min(...margins), 2)}%`);

    // One trial of the power level: FAIL, outside its range, negative margin.
    const power = byId['701'];
    assert.equal(power.status, 'FAIL');
    assert.equal(power.test_count, 1);
    assert.equal(power.pass_rate, '0.0%');
    assert.equal(power.pass_limits, '3.2 <= VALUE <= 5.2 dBm');
    const level = num(power.worst_actual_value);
    assert.ok(level < 3.2, power.worst_actual_value);
    assert.equal(power.margin, `-${fixed(Math.abs((level - 3.2) / 2 * 100), 2)}%`);
    assert.equal(power.stddev_actual_value, '0.000');
    assert.equal(power.stddev_margin, '0.000%');

    const clock = byId['301'];
    assert.equal(clock.status, 'PASS');
    assert.equal(clock.pass_limits, '-50 <= VALUE <= 50 ppm');
    assert.match(clock.actual_value, /ppm/);
});

test('start_analysis answers started to the asker, completed to every page; a second start is refused meanwhile', async () => {
    await post('/delete_test_items', { test_item_ids: PICKED });
    assert.deepEqual(await results(), []);
    await post('/save_items', treeWith(dir, [301, 701]));
    // WebSocket from the start: this suite is about the analysis, not the polling upgrade.
    const options = { reconnection: false, timeout: 5000, transports: ['websocket'] };
    const asker = io(server.url, options);
    const other = io(server.url, options);
    try {
        await Promise.all([asker, other].map((c) => new Promise((ok, fail) => {
            c.once('connect', ok);
            c.once('connect_error', fail);
        })));
        const seen = { asker: [], other: [] };
        asker.on('analysis_progress', (p) => seen.asker.push(p));
        other.on('analysis_progress', (p) => seen.other.push(p));
        fs.writeFileSync(hold(), '');
        asker.emit('start_analysis', {});
        await waitFor(() => seen.asker.length >= 1, { what: `started (${JSON.stringify(seen)}, ${dir})` });
        assert.deepEqual(seen.asker[0], { status: 'started', message: '开始分析...' });
        // The analysis waits in the held converter; the loop still answers.
        await waitFor(() => fs.existsSync(path.join(reportDir(), 'Report.html')) &&
            fs.readFileSync(path.join(reportDir(), 'Report.html'), 'utf8').includes('Power Level'),
        { what: 'report being converted' });
        assert.deepEqual(await post('/start_offline_analysis'), { status: 'error', message: msg('analysis_in_progress') });
        fs.rmSync(hold());
        await waitFor(() => seen.other.length >= 1 && seen.asker.length >= 2, { timeout: 30000, what: 'completed' });
        assert.deepEqual(seen.other.map((p) => p.status), ['completed']);
        const completed = seen.asker[1];
        assert.equal(completed.status, 'completed');
        assert.equal(completed.message, '分析完成');
        assert.equal(completed.result.status, 'success', JSON.stringify(completed.result));
        assert.deepEqual(await counts(), allCounts(1, [301, 701]));

        // Now everything is cached: the answer inside "completed" is the overlap question.
        asker.emit('start_analysis', {});
        await waitFor(() => seen.other.length >= 2, { what: 'second completed' });
        assert.equal(seen.other[1].result.status, 'overlap_detected');
    } finally {
        fs.rmSync(hold(), { force: true });
        asker.close();
        other.close();
    }
});

test('deleting trials and items rewrites the report', async () => {
    await post('/start_offline_analysis_with_choice', { choice: 'append', overlapping_item_ids: [301, 701] });
    assert.deepEqual(await counts(), allCounts(2, [301, 701]));
    const html = path.join(reportDir(), 'Report.html');
    fs.writeFileSync(html, 'stale');
    const trials = await post('/delete_test_trials', { test_item_id: 301, trial_indices: [0, 9] });
    assert.equal(trials.status, 'success', JSON.stringify(trials));
    assert.equal(trials.deleted_count, 2);
    assert.equal(trials.report_result.status, 'success');
    assert.deepEqual(await counts(), { 301: 1, 701: 2 });
    assert.match(fs.readFileSync(html, 'utf8'), /Pair A - Transmit Clock Frequency/);

    const missing = await post('/delete_test_trials', { test_item_id: 999, trial_indices: [0] });
    assert.equal(missing.status, 'error');

    const items = await post('/delete_test_items', { test_item_ids: [701, 12345] });
    assert.equal(items.status, 'success');
    assert.equal(items.deleted_count, 1);
    const text = fs.readFileSync(html, 'utf8');
    assert.doesNotMatch(text, /Pair A - Power Level/);
    assert.match(text, /Pair A - Transmit Clock Frequency/);
    assert.deepEqual(await counts(), { 301: 1 });
});

test('with no converter on the path the simplified PDF is written and the analysis succeeds', async () => {
    setConverters(false);
    try {
        const pdf = path.join(reportDir(), 'Report.pdf');
        fs.rmSync(pdf);
        const done = await post('/start_offline_analysis_with_choice', { choice: 'override', overlapping_item_ids: [301, 701] });
        assert.equal(done.status, 'success', JSON.stringify(done));
        assert.ok(pngOfPdf(pdf, path.join(dir, 'simplified-page')) > 1000);
        const text = pdfText(pdf);
        assert.match(text, /simplified PDF version/);
        assert.match(text, /Summary of Results/);
    } finally {
        setConverters(true);
    }
});

test('export of a selection: the dialog path, with and without extension, images beside it', async () => {
    const list = await results();
    const selection = Object.fromEntries(list.map((r) => [r.test_id, { test_id: r.test_id, test_name: r.test_name, selected_trials: [] }]));
    const out = path.join(dir, 'export');

    fs.writeFileSync(zenityAnswer(), path.join(out, 'chosen'));
    const chosen = await post('/browse_save_file', { format: 'html', default_filename: 'Report' });
    assert.equal(chosen.status, 'success', JSON.stringify(chosen));
    assert.equal(chosen.path, path.join(out, 'chosen.html'));
    const html = await post('/api/save_report', { format: 'html', path: chosen.path, selected_data: selection });
    assert.equal(html.status, 'success', JSON.stringify(html));
    assert.equal(html.message, msg('html_save_success').replace('{target_path}', chosen.path));
    assert.match(fs.readFileSync(chosen.path, 'utf8'), /Pair A - Transmit Clock Frequency/);
    const images = fs.readdirSync(path.join(reportDir(), 'data')).filter((f) => f.endsWith('.png'));
    assert.ok(images.length > 0);
    assert.deepEqual(fs.readdirSync(path.join(out, 'data')).sort(), images.sort());

    const bare = await post('/api/save_report', { format: 'HTML', path: path.join(out, 'bare'), selected_data: selection });
    assert.equal(bare.status, 'success');
    assert.ok(fs.existsSync(path.join(out, 'bare.html')));
    const upper = await post('/api/save_report', { format: 'html', path: path.join(out, 'r.HTML'), selected_data: selection });
    assert.equal(upper.status, 'success');
    assert.ok(fs.existsSync(path.join(out, 'r.HTML.html')));

    const pdf = await post('/api/save_report', { format: 'pdf', path: path.join(out, 'paper'), selected_data: selection });
    assert.equal(pdf.status, 'success', JSON.stringify(pdf));
    assert.equal(fs.readFileSync(path.join(out, 'paper.pdf')).subarray(0, 5).toString(), '%PDF-');

    const none = await post('/api/save_report', { format: 'html', path: path.join(out, 'none'), selected_data: {} });
    assert.equal(none.status, 'error');
    assert.equal(none.message, texts(dir).report_export.no_test_results_selected.zh);
    assert.ok(!fs.existsSync(path.join(out, 'none.html')));
});

test('answers follow the configured language', async () => {
    const config = await (await fetch(`${server.url}/get_config`)).json();
    assert.equal((await post('/save_config', { ...config, language: 'en' })).status, 'success');
    try {
        const en = texts(dir).messages;
        assert.deepEqual(await post('/start_offline_analysis_with_choice', { choice: 'cancel' }),
            { status: 'cancelled', message: en.user_cancelled_test.en });
        const overlap = await post('/start_offline_analysis');
        assert.equal(overlap.message, en.overlap_detected.en);
        const none = await post('/api/save_report', { format: 'html', path: path.join(dir, 'x'), selected_data: {} });
        assert.equal(none.message, texts(dir).report_export.no_test_results_selected.en);
    } finally {
        await post('/save_config', { ...config, language: 'zh' });
    }
});
