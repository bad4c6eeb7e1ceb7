// `cmake --install` of the build: the folder it makes is a station's
// installation, whose server serves the page with its pictures, the logo and
// the live-channel client from what the build made.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { BIN_DIR, freePortRange, setServerPort, startServer } from './server_harness.mjs';

const prefix = fs.mkdtempSync(path.join(os.tmpdir(), 'kesta-install-'));
let server;
after(async () => {
    await server?.stop();
    fs.rmSync(prefix, { recursive: true, force: true });
});

test('an installation made by cmake --install runs a station with its pictures and live channel', async () => {
    execFileSync('cmake', ['--install', path.dirname(BIN_DIR), '--prefix', prefix], { stdio: 'ignore' });
    for (const part of ['bin/kesta-station', 'electron/package.json', 'electron/main.js', 'Resources/ui_texts.json'])
        assert.ok(fs.existsSync(path.join(prefix, part)), part);
    // Sources of the pictures stay behind; the pictures come from the build.
    assert.deepEqual(fs.readdirSync(path.join(prefix, 'Resources', 'images')), []);

    setServerPort(prefix, await freePortRange(1));
    server = startServer(prefix, { binDir: path.join(prefix, 'bin') });
    await server.ready();
    const page = await fetch(`${server.url}/`);
    assert.equal(page.status, 200);
    const html = await page.text();
    assert.match(html, /src="\/socket\.io\/socket\.io\.js"/);
    const client = await fetch(`${server.url}/socket.io/socket.io.js`);
    assert.equal(client.status, 200);
    assert.match(await client.text(), /Socket\.IO v4/);
    for (const picture of ['images/tc1_pair_A.png', 'images/waveform_default.png', 'HtmlTemplate/logo.png']) {
        const res = await fetch(`${server.url}/Resources/${picture}`);
        assert.equal(res.status, 200, picture);
        assert.equal(res.headers.get('content-type'), 'image/png', picture);
    }
});
