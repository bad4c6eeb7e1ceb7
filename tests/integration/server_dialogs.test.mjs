// The file dialogs with a stand-in zenity on PATH that records its argument
// vector and answers after a pause, so the test also sees the loop serve
// other requests while a dialog is open.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { freePortRange, makeInstall, postJson, startServer, texts } from './server_harness.mjs';

let server;
let dir;
let bin;
const record = () => path.join(dir, 'zenity-args.json');
const answerFile = () => path.join(dir, 'zenity-answer.txt');
const releaseFile = () => path.join(dir, 'zenity-release');

before(async () => {
    dir = makeInstall();
    bin = path.join(dir, 'fake-bin');
    fs.mkdirSync(bin);
    // Records argv as JSON, waits until released (bounded), prints the answer
    // file; no answer file means the user cancelled (status 1).
    fs.writeFileSync(path.join(bin, 'zenity'), `#!/usr/bin/env node
const fs = require('fs');
fs.writeFileSync(${JSON.stringify(record())}, JSON.stringify({
    argv: process.argv.slice(2),
    env: { GSETTINGS_BACKEND: process.env.GSETTINGS_BACKEND, NO_AT_BRIDGE: process.env.NO_AT_BRIDGE },
}));
const end = Date.now() + 5000;
const wait = () => {
    if (!fs.existsSync(${JSON.stringify(releaseFile())}) && Date.now() < end) return setTimeout(wait, 10);
    if (!fs.existsSync(${JSON.stringify(answerFile())})) process.exit(1);
    process.stdout.write(fs.readFileSync(${JSON.stringify(answerFile())}, 'utf8') + '\\n');
};
wait();
`, { mode: 0o755 });
    const config = JSON.parse(fs.readFileSync(path.join(dir, 'Resources/config.json'), 'utf8'));
    config.linearity_test_method = 'spectrum_analyzer';
    fs.writeFileSync(path.join(dir, 'Resources/config.json'), JSON.stringify(config));
    server = startServer(dir, {
        args: ['--port', String(await freePortRange(1))],
        env: { DISPLAY: ':kesta-test', PATH: `${bin}:${process.env.PATH}` },
    });
    await server.ready();
});

after(async () => {
    if (!server.running) console.log("SERVER DIED", await server.exited, server.output());
    await server.stop();
});

function reset(answer) {
    for (const f of [record(), answerFile(), releaseFile()]) fs.rmSync(f, { force: true });
    if (answer !== undefined) fs.writeFileSync(answerFile(), answer);
}

test('the open dialog asks for the right type; the loop answers while it is open', async () => {
    const cases = [
        [{ target_input: 'offline-mdi_return_loss', is_dual_tone: true }, '--file-filter=S2P文件 | *.s2p'],
        [{ target_input: 'offline-linearity', is_dual_tone: true }, '--file-filter=CSV文件 | *.csv'],
        [{}, '--file-filter=二进制文件 | *.bin'],
    ];
    for (const [body, filter] of cases) {
        reset('/tmp/chosen file.s2p');
        const pending = postJson(`${server.url}/browse_file`, body);
        // The dialog is open (it has recorded its arguments) and waits for the user.
        for (const end = Date.now() + 5000; !fs.existsSync(record()) && Date.now() < end;)
            await new Promise((r) => setTimeout(r, 10));
        const version = await fetch(`${server.url}/api/get_version`);
        assert.equal((await version.json()).status, 'success');
        fs.writeFileSync(releaseFile(), '');
        assert.deepEqual(await (await pending).json(), { status: 'success', path: '/tmp/chosen file.s2p' });
        const { argv, env } = JSON.parse(fs.readFileSync(record(), 'utf8'));
        assert.deepEqual(argv, ['--file-selection', '--title=选择波形文件', filter, '--file-filter=所有文件 | *.*']);
        assert.deepEqual(env, { GSETTINGS_BACKEND: 'memory', NO_AT_BRIDGE: '1' });
    }
});

test('a cancelled dialog answers no file selected', async () => {
    reset(undefined);
    fs.writeFileSync(releaseFile(), '');
    for (const route of ['/browse_file', '/browse_save_file']) {
        const answer = await (await postJson(`${server.url}${route}`, {})).json();
        assert.deepEqual(answer, { status: 'error', message: texts(dir).messages.no_file_selected.zh });
    }
});

test('the save dialog proposes the file name and adds the default extension', async () => {
    reset('/tmp/out/my report');
    fs.writeFileSync(releaseFile(), '');
    const answer = await (await postJson(`${server.url}/browse_save_file`,
        { format: 'pdf', default_filename: 'Report_2025', allow_both_formats: false })).json();
    assert.deepEqual(answer, { status: 'success', path: '/tmp/out/my report.pdf' });
    const { argv } = JSON.parse(fs.readFileSync(record(), 'utf8'));
    assert.deepEqual(argv, ['--file-selection', '--save', '--title=保存报告', '--filename=Report_2025.pdf',
        '--file-filter=PDF文件 | *.pdf', '--file-filter=所有文件 | *.*']);
});
