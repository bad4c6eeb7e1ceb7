// Project export, import and reset through the real server, with a stand-in
// zenity on PATH that records its argument vector and answers the path in
// an answer file (no answer file: the user cancelled).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { io } from 'socket.io-client';
import { freePortRange, makeInstall, postJson, startServer, texts } from './server_harness.mjs';

let server;
let dir;
let socket;
const record = () => path.join(dir, 'zenity-args.json');
const answerFile = () => path.join(dir, 'zenity-answer.txt');
const project = (...parts) => path.join(dir, 'project', ...parts);
const readJson = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));
const message = (key, lang) => texts(dir).messages[key][lang];

const SEEDED = {
    cached_results: {
        5: {
            name: 'Transmitter timing jitter',
            status: 'PASS',
            test_count: 1,
            trials: [{ status: 'PASS', actual_value: '1.5 ps', test_item: 'Jitter' }],
        },
    },
    last_updated: null,
};

before(async () => {
    dir = makeInstall();
    const bin = path.join(dir, 'fake-bin');
    fs.mkdirSync(bin);
    fs.writeFileSync(path.join(bin, 'zenity'), `#!/usr/bin/env node
const fs = require('fs');
fs.writeFileSync(${JSON.stringify(record())}, JSON.stringify(process.argv.slice(2)));
if (!fs.existsSync(${JSON.stringify(answerFile())})) process.exit(1);
process.stdout.write(fs.readFileSync(${JSON.stringify(answerFile())}, 'utf8') + '\\n');
`, { mode: 0o755 });
    // The last session left one result and a capture.
    fs.mkdirSync(project('config'), { recursive: true });
    fs.mkdirSync(project('waveform'), { recursive: true });
    fs.writeFileSync(project('config', 'test_results_cache.json'), JSON.stringify(SEEDED, null, 4));
    fs.writeFileSync(project('waveform', 'PAIR_A_TM_2_MASTER.bin'), 'capture');
    server = startServer(dir, {
        args: ['--port', String(await freePortRange(1))],
        env: { DISPLAY: ':kesta-test', PATH: `${bin}:${process.env.PATH}` },
    });
    await server.ready();
    socket = io(server.url, { reconnection: false, timeout: 5000 });
    await new Promise((resolve, reject) => {
        socket.once('connect', resolve);
        socket.once('connect_error', reject);
    });
});

after(async () => {
    socket?.close();
    if (!server.running) console.log('SERVER DIED', await server.exited, server.output());
    await server.stop();
});

function choose(answer) {
    for (const f of [record(), answerFile()]) fs.rmSync(f, { force: true });
    if (answer !== undefined) fs.writeFileSync(answerFile(), answer);
}

async function post(route) {
    const response = await postJson(`${server.url}${route}`, {});
    assert.equal(response.status, 200);
    return response.json();
}

async function results() {
    return (await fetch(`${server.url}/get_test_results`)).json();
}

async function config() {
    return (await fetch(`${server.url}/get_config`)).json();
}

function nextResultsPush(timeout = 10000) {
    return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('no test_results_updated')), timeout);
        socket.once('test_results_updated', (data) => {
            clearTimeout(timer);
            resolve(data);
        });
    });
}

async function saveConfig(changes) {
    const answer = await (await postJson(`${server.url}/save_config`, { ...(await config()), ...changes })).json();
    assert.equal(answer.status, 'success');
}

test('cancelled dialogs answer the no-selection messages', async () => {
    choose(undefined);
    assert.deepEqual(await post('/api/export_project'),
        { status: 'error', message: message('export_project_no_folder_selected', 'zh') });
    assert.deepEqual(readJson(record()), ['--file-selection', '--directory', '--title=选择导出目录']);
    assert.deepEqual(await post('/api/import_project'),
        { status: 'error', message: message('import_project_no_file_selected', 'zh') });
    assert.deepEqual(readJson(record()), ['--file-selection', '--title=选择工程文件',
        '--file-filter=工程文件 | *.project', '--file-filter=所有文件 | *.*']);
});

test('an export into the installation folder or into the project is refused', async () => {
    for (const chosen of [dir, project('report')]) {
        choose(chosen);
        const answer = await post('/api/export_project');
        assert.equal(answer.status, 'error');
        assert.ok(answer.message.includes(chosen), answer.message);
    }
    assert.ok(!fs.existsSync(project('report', 'project')));
    assert.equal(fs.readFileSync(project('waveform', 'PAIR_A_TM_2_MASTER.bin'), 'utf8'), 'capture');
});

test('export, change the project, import the export: results and configuration come back', async () => {
    const usb = path.join(dir, 'usb');
    fs.mkdirSync(usb);
    choose(usb);
    assert.deepEqual(await post('/api/export_project'),
        { status: 'success', message: message('export_project_success', 'zh') });
    assert.equal(fs.readFileSync(path.join(usb, 'project/waveform/PAIR_A_TM_2_MASTER.bin'), 'utf8'), 'capture');
    assert.equal(readJson(path.join(usb, 'project/10GBASE-T.project')).version, '00.01.01');

    // A second export replaces the first, whatever it held.
    fs.writeFileSync(path.join(usb, 'project', 'stale.txt'), 'old');
    assert.equal((await post('/api/export_project')).status, 'success');
    assert.ok(!fs.existsSync(path.join(usb, 'project', 'stale.txt')));

    // The session goes on: another language, another setting, the result deleted.
    await saveConfig({ language: 'en', operator_note: 'after the export' });
    const deleted = await (await postJson(`${server.url}/delete_test_items`, { test_item_ids: ['5'] })).json();
    assert.equal(deleted.status, 'success', JSON.stringify(deleted));
    assert.deepEqual(await results(), []);

    choose(path.join(usb, 'project', '10GBASE-T.project'));
    const pushed = nextResultsPush();
    assert.deepEqual(await post('/api/import_project'),
        { status: 'success', message: message('import_project_success', 'en') });
    const update = await pushed;
    assert.deepEqual(update.test_results.map((r) => r.test_id), ['5']);
    assert.deepEqual((await results()).map((r) => r.test_id), ['5']);
    const now = await config();
    assert.equal(now.language, 'en');
    assert.equal(now.operator_note, undefined);
    assert.equal(readJson(project('config', 'config.json')).language, 'en');
    assert.equal(fs.readFileSync(project('waveform', 'PAIR_A_TM_2_MASTER.bin'), 'utf8'), 'capture');
    // The server still listens where its port file says.
    assert.equal(fs.readFileSync(project('config', 'ethernet_test_port.txt'), 'utf8'), String(server.port));
    assert.deepEqual(fs.readdirSync(dir).filter((n) => n.startsWith('project.')), []);
});

test('a marker of another version is refused and the project stays', async () => {
    const other = path.join(dir, 'other');
    fs.mkdirSync(path.join(other, 'config'), { recursive: true });
    fs.writeFileSync(path.join(other, '10GBASE-T.project'), JSON.stringify({ version: '00.01.00' }));
    choose(path.join(other, '10GBASE-T.project'));
    const answer = await post('/api/import_project');
    assert.equal(answer.status, 'error');
    assert.equal(answer.message, message('import_project_version_mismatch', 'en')
        .replace('{project_version}', '00.01.00').replace('{program_version}', '00.01.01'));
    assert.deepEqual((await results()).map((r) => r.test_id), ['5']);
});

test('a flat folder of the older layout is imported file by file', async () => {
    const flat = path.join(dir, 'flat');
    fs.mkdirSync(flat);
    for (const name of ['config.json', 'items.json', 'offline.json', 'report_settings.json'])
        fs.writeFileSync(path.join(flat, name), name === 'items.json' ? '[]' : JSON.stringify({ language: 'zh', from: 'flat' }));
    fs.writeFileSync(path.join(flat, 'test_results_cache.json'), JSON.stringify({ cached_results: {} }));
    fs.writeFileSync(path.join(flat, 'old.project'), JSON.stringify({ version: '00.01.01' }));
    fs.writeFileSync(path.join(flat, 'PAIR_A_TM_2_MASTER_diff.bin'), 'diff');
    fs.writeFileSync(path.join(flat, 'Report.pdf'), '%PDF');
    fs.writeFileSync(path.join(flat, 'jitter.png'), 'PNG');
    fs.writeFileSync(path.join(flat, 'sweep.csv'), '1,2');
    choose(path.join(flat, 'old.project'));
    const pushed = nextResultsPush();
    assert.deepEqual(await post('/api/import_project'),
        { status: 'success', message: message('import_project_success', 'en') });
    assert.deepEqual((await pushed).test_results, []);
    assert.equal(fs.readFileSync(project('waveform', 'PAIR_A_TM_2_MASTER_diff.bin'), 'utf8'), 'diff');
    assert.ok(fs.existsSync(project('report', 'Report.pdf')));
    assert.ok(fs.existsSync(project('report', 'data', 'jitter.png')));
    assert.ok(fs.existsSync(project('config', 'sweep.csv')));
    assert.ok(fs.existsSync(project('old.project')));
    assert.equal(readJson(project('10GBASE-T.project')).version, '00.01.01');
    // Files the folder lacked come from the defaults.
    for (const name of ['run.json', 'device.json'])
        assert.ok(fs.existsSync(project('config', name)), name);
    assert.equal((await config()).from, 'flat');
    assert.equal((await config()).language, 'en');
});

test('reset rebuilds the defaults, empties the results and keeps the language', async () => {
    fs.writeFileSync(project('config', 'test_results_cache.json'), JSON.stringify(SEEDED));
    choose(project('10GBASE-T.project'));
    assert.equal((await post('/api/import_project')).status, 'success');
    assert.deepEqual((await results()).map((r) => r.test_id), ['5']);

    const pushed = nextResultsPush();
    assert.deepEqual(await post('/api/reset_project'),
        { status: 'success', message: message('reset_project_success', 'en') });
    assert.deepEqual((await pushed).test_results, []);
    assert.deepEqual(await results(), []);
    assert.equal((await config()).language, 'en');
    assert.equal((await config()).from, undefined);
    assert.ok(!fs.existsSync(project('waveform', 'PAIR_A_TM_2_MASTER_diff.bin')));
    for (const sub of ['config', 'report', 'report/data', 'waveform'])
        assert.ok(fs.statSync(project(sub)).isDirectory(), sub);
    assert.equal(readJson(project('10GBASE-T.project')).version, '00.01.01');
});
