// The HTTP layer and the page, file and information routes of the real
// server in a fresh installation directory.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import net from 'node:net';
import path from 'node:path';
import {
    freePortRange, makeInstall, postJson, rawGet, startServer, texts,
} from './server_harness.mjs';

let server;
let dir;

before(async () => {
    dir = makeInstall();
    server = startServer(dir, { args: ['--port', String(await freePortRange(1))] });
    await server.ready();
});

after(async () => {
    if (!server.running) console.log("SERVER DIED", await server.exited, server.output());
    await server.stop();
});

test('a fresh installation gets the project directories, default files and marker', () => {
    for (const d of ['project', 'project/config', 'project/report', 'project/report/data', 'project/waveform'])
        assert.ok(fs.statSync(path.join(dir, d)).isDirectory(), d);
    for (const f of ['config.json', 'items.json', 'offline.json', 'report_settings.json', 'run.json', 'test_results_cache.json'])
        assert.ok(fs.existsSync(path.join(dir, 'project/config', f)), f);
    const marker = JSON.parse(fs.readFileSync(path.join(dir, 'project/10GBASE-T.project'), 'utf8'));
    assert.deepEqual(marker, { version: '00.01.01' });
});

test('the page template gets the configuration and the oscilloscope mode', async () => {
    const res = await fetch(`${server.url}/`);
    assert.equal(res.status, 200);
    assert.match(res.headers.get('content-type'), /text\/html/);
    const page = await res.text();
    assert.doesNotMatch(page, /\{\{\s*(config|kesta_os_mode)/);
    const data = /<script type="application\/json" id="station-data">(.*?)<\/script>/s.exec(page);
    if (data) assert.equal(JSON.parse(data[1]).os_mode, false);
});

test('JSON answers keep non-ASCII text as UTF-8', async () => {
    const res = await fetch(`${server.url}/api/get_dialog_title`);
    const raw = await res.text();
    assert.equal(JSON.parse(raw).status, 'success');
    assert.equal(JSON.parse(raw).titles.info, texts(dir).dialog_title.info.zh);
    assert.doesNotMatch(raw, /\\u[0-9a-f]{4}/i);
    assert.match(res.headers.get('content-type'), /application\/json/);
});

test('information routes', async () => {
    assert.deepEqual(await (await fetch(`${server.url}/api/get_version`)).json(),
        { status: 'success', version: '00.01.01' });
    const buttons = await (await fetch(`${server.url}/api/get_dialog_buttons`)).json();
    assert.equal(buttons.status, 'success');
    assert.deepEqual(Object.keys(buttons.buttons), ['confirm', 'cancel', 'ok', 'yes', 'no']);
});

test('check_startup_results follows the result cache file', async () => {
    const file = path.join(dir, 'project/config/test_results_cache.json');
    const cases = [
        ['{"cached_results": {"7": {"test_count": 1}}}', true],
        ['{"cached_results": {}}', false],
        ['{ broken', false],
    ];
    for (const [content, has] of cases) {
        fs.writeFileSync(file, content);
        assert.deepEqual(await (await fetch(`${server.url}/api/check_startup_results`)).json(),
            { status: 'success', has_results: has }, content);
    }
    fs.rmSync(file);
    assert.equal((await (await fetch(`${server.url}/api/check_startup_results`)).json()).has_results, false);
});

test('ui_texts.json is served with no-cache headers', async () => {
    const res = await fetch(`${server.url}/Resources/ui_texts.json`);
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('cache-control'), 'no-cache, no-store, must-revalidate');
    assert.equal(res.headers.get('pragma'), 'no-cache');
    assert.equal(res.headers.get('expires'), '0');
    assert.deepEqual(await res.json(), texts(dir));
});

test('/data/ looks in the report pictures, then the waveforms, then data/', async () => {
    const put = (rel, text) => {
        fs.mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
        fs.writeFileSync(path.join(dir, rel), text);
    };
    put('project/report/data/both.png', 'report');
    put('project/waveform/both.png', 'waveform');
    put('project/waveform/PAIR_A_TM_5.bin', 'capture');
    const get = async (name) => {
        const res = await fetch(`${server.url}/data/${name}`);
        return [res.status, res.status === 200 ? await res.text() : ''];
    };
    assert.deepEqual(await get('both.png'), [200, 'report']);
    assert.deepEqual(await get('PAIR_A_TM_5.bin'), [200, 'capture']);
    assert.deepEqual(await get('only_in_data.txt'), [404, '']);
    put('data/only_in_data.txt', 'data');
    assert.deepEqual(await get('only_in_data.txt'), [200, 'data']);
    assert.deepEqual(await get('missing.png'), [404, '']);
});

test('/report/ serves the report folder and the pictures the report links, nothing else of the project', async () => {
    const put = (rel, text) => {
        fs.mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
        fs.writeFileSync(path.join(dir, rel), text);
    };
    put('project/report/Report.html', '<img src="data/chart.png">');
    put('project/report/data/chart.png', 'chart');
    put('project/report/notes.txt', 'notes');
    const outside = fs.mkdtempSync(path.join(os.tmpdir(), 'kesta-outside-'));
    fs.writeFileSync(path.join(outside, 'secret.png'), 'secret');
    fs.symlinkSync(path.join(outside, 'secret.png'), path.join(dir, 'project/report/data/link.png'));
    const res = await fetch(`${server.url}/report/Report.html`);
    assert.equal(res.status, 200);
    assert.match(res.headers.get('content-type'), /text\/html/);
    assert.equal(await res.text(), '<img src="data/chart.png">');
    assert.equal(await (await fetch(`${server.url}/report/data/chart.png`)).text(), 'chart');
    assert.equal(await (await fetch(`${server.url}/report/notes.txt`)).text(), 'notes', 'a file of the report folder');
    for (const p of ['/report/data/link.png', '/report/data/..%2fnotes.txt', '/report/..%2fconfig%2fconfig.json',
        '/report/data/a/b.png', '/report/../config/config.json', '/report/data/']) {
        const r = await rawGet(server.port, p);
        assert.equal(r.status, 404, p);
        assert.doesNotMatch(r.body, /secret|notes|language/, p);
    }
    fs.rmSync(outside, { recursive: true, force: true });
});

test('names that leave their directory answer 404', async () => {
    fs.writeFileSync(path.join(dir, 'project/secret.txt'), 'secret');
    const paths = [
        '/data/../secret.txt',
        '/data/..%2fsecret.txt',
        '/data/%2e%2e%2fsecret.txt',
        '/data/%2E%2E/secret.txt',
        '/data/..%5csecret.txt',
        '/data/%2fetc%2fpasswd',
        '/data/%00secret.txt',
        '/data/%zz',
        '/Resources/images/..%2f..%2fproject%2fsecret.txt',
        '/Resources/Help/../ui_texts.json',
        '/Resources/EULA/%2e%2e',
        '/Resources/js/..%2f..%2fproject%2fsecret.txt',
        '/Resources/css/a/../../ui_texts.json',
    ];
    for (const p of paths) {
        const res = await rawGet(server.port, p);
        assert.equal(res.status, 404, p);
        assert.doesNotMatch(res.body, /secret/, p);
    }
});

test('static resource folders and the socket.io client script', async () => {
    // The pictures are build products, found beside the program.
    for (const picture of ['images/tc1_pair_A.png', 'HtmlTemplate/logo.png']) {
        const res = await fetch(`${server.url}/Resources/${picture}`);
        assert.equal(res.status, 200, picture);
        assert.equal(res.headers.get('content-type'), 'image/png');
    }
    assert.equal((await fetch(`${server.url}/Resources/images/nope.png`)).status, 404);
    fs.mkdirSync(path.join(dir, 'Resources/js/vendor'), { recursive: true });
    fs.writeFileSync(path.join(dir, 'Resources/js/vendor/x.js'), 'export const x = 1;');
    const js = await fetch(`${server.url}/Resources/js/vendor/x.js`);
    assert.equal(js.status, 200);
    assert.match(js.headers.get('content-type'), /javascript/);
    const sio = await fetch(`${server.url}/socket.io/socket.io.js`);
    assert.equal(sio.status, 200);
    assert.match(await sio.text(), /Socket\.IO v4/);
});

test('bodies that are not a JSON object answer 400 naming the body', async () => {
    for (const body of ['{not json', '[1, 2]', '"text"', '42']) {
        const res = await postJson(`${server.url}/browse_file`, body);
        assert.equal(res.status, 400, body);
        const answer = await res.json();
        assert.equal(answer.status, 'error');
        assert.equal(answer.field, 'body');
        assert.match(answer.message, /body/);
    }
});

test('a body above 16 MiB is refused with 413', async () => {
    const res = await postJson(`${server.url}/browse_file`, `{"x":"${'a'.repeat(17 * 1024 * 1024)}"}`);
    assert.equal(res.status, 413);
});

test('a cross-origin POST is refused, the own origin is served', async () => {
    const cases = [
        ['http://evil.example', 403],
        ['http://127.0.0.1.evil.example', 403],
        ['http://localhost.evil.example:80', 403],
        [`http://localhost:${server.port}`, 200],
        [`http://127.0.0.1:${server.port}`, 200],
    ];
    for (const [origin, status] of cases) {
        const res = await postJson(`${server.url}/browse_file`, {}, { Origin: origin });
        assert.equal(res.status, status, origin);
    }
});

// Not "no file selected", which reads as a cancel: the operator learns to type the path.
test('without a display the dialogs answer at once that none can be shown', async () => {
    const unavailable = { status: 'error', dialog_unavailable: true, message: texts(dir).messages.file_dialog_unavailable.zh };
    for (const body of [{}, { target_input: 'offline-mdi_return_loss', is_dual_tone: true }, '']) {
        const res = await postJson(`${server.url}/browse_file`, body);
        assert.equal(res.status, 200);
        assert.deepEqual(await res.json(), unavailable);
    }
    const save = await postJson(`${server.url}/browse_save_file`, { format: 'pdf' });
    assert.deepEqual(await save.json(), unavailable);
});

test('unknown paths answer 404, known paths with another method 405', async () => {
    assert.equal((await fetch(`${server.url}/no/such/route`)).status, 404);
    assert.equal((await fetch(`${server.url}/shutdown`)).status, 405);
});

test('keep-alive: several requests on one connection, a malformed one closes it', async () => {
    const socket = net.connect(server.port, '127.0.0.1');
    await new Promise((r) => socket.once('connect', r));
    let data = '';
    socket.on('data', (d) => (data += d));
    const request = 'GET /api/get_version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n';
    socket.write(request + request + request);
    const deadline = Date.now() + 5000;
    while ((data.match(/HTTP\/1\.1 200/g) ?? []).length < 3 && Date.now() < deadline)
        await new Promise((r) => setTimeout(r, 20));
    assert.equal((data.match(/HTTP\/1\.1 200/g) ?? []).length, 3);
    const closed = new Promise((r) => socket.once('close', r));
    socket.write('NOT A REQUEST\r\n\r\n');
    await closed;
    assert.match(data, /HTTP\/1\.1 400/);
});
