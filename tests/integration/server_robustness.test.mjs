// Hostile and unlucky cases replayed against the real server: malformed
// bodies on every route that reads one, other hosts without the station
// token, Host and Origin rules, idle connections, a client that never reads,
// links out of the project, and kill -9 in the middle of every kind of
// project write.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { Worker } from 'node:worker_threads';
import { io } from 'socket.io-client';
import { alive, answeringDialogs, freePortRange, makeInstall, postJson, residentMb, sleep, startServer, waitFor } from './server_harness.mjs';

const cfg = (dir, name) => path.join(dir, 'project', 'config', name);
const readJson = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));
const otherAddress = () => Object.values(os.networkInterfaces()).flat()
    .find((i) => i.family === 'IPv4' && !i.internal)?.address;

// The last session left one result and a capture.
const SEEDED = {
    cached_results: {
        101: {
            name: 'Transmitter Timing Jitter (Master)', status: 'PASS', test_count: 1,
            test_results: [{ status: 'PASS', actual_value: '1.5 ps', test_item: 'Jitter' }],
        },
    },
    last_updated: null,
};

function seed(dir) {
    fs.mkdirSync(path.join(dir, 'project', 'config'), { recursive: true });
    fs.mkdirSync(path.join(dir, 'project', 'waveform'), { recursive: true });
    fs.writeFileSync(cfg(dir, 'test_results_cache.json'), JSON.stringify(SEEDED, null, 4));
    fs.writeFileSync(path.join(dir, 'project', 'waveform', 'PAIR_A_TM_2_MASTER.bin'), 'capture');
}


async function serve(dir, { args = [], env = {} } = {}) {
    const s = startServer(dir, { args: ['--port', String(await freePortRange(1)), ...args], env });
    await s.ready();
    return s;
}

// One HTTP/1.1 exchange on a fresh connection with the headers given as is.
function exchange({ host = '127.0.0.1', port, method = 'GET', target = '/api/get_version', headers = {}, body, timeout = 5000 }) {
    return new Promise((resolve, reject) => {
        const c = net.connect({ host, port });
        let got = Buffer.alloc(0);
        c.setTimeout(timeout, () => c.destroy(new Error('timed out')));
        c.on('error', reject);
        c.on('connect', () => {
            const lines = [`${method} ${target} HTTP/1.1`, 'Connection: close'];
            if (!('Host' in headers)) lines.push(`Host: 127.0.0.1:${port}`);
            for (const [k, v] of Object.entries(headers)) if (v !== undefined) lines.push(`${k}: ${v}`);
            const data = body === undefined ? Buffer.alloc(0) : Buffer.from(body);
            if (body !== undefined) lines.push('Content-Type: application/json', `Content-Length: ${data.length}`);
            c.write(Buffer.concat([Buffer.from(`${lines.join('\r\n')}\r\n\r\n`), data]));
        });
        c.on('data', (d) => (got = Buffer.concat([got, d])));
        c.on('end', () => {
            const text = got.toString('utf8');
            const split = text.indexOf('\r\n\r\n');
            const head = text.slice(0, split);
            resolve({
                status: Number(/^HTTP\/1\.1 (\d+)/.exec(head)?.[1] ?? 0),
                headers: head,
                body: text.slice(split + 4),
            });
        });
    });
}

// /api/get_version asked again and again from a thread of its own, each time
// on a new connection, while `work` runs. Answers the times in ms (Infinity
// for a request the station did not answer).
async function versionTimesDuring(port, work) {
    const worker = new Worker(`
        const { parentPort, workerData } = require('node:worker_threads');
        const net = require('node:net');
        let busy = true;
        const times = [];
        parentPort.on('message', () => (busy = false));
        const once = () => new Promise((resolve) => {
            const t0 = performance.now();
            const c = net.connect({ host: '127.0.0.1', port: workerData });
            let got = '';
            c.on('connect', () => c.write('GET /api/get_version HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nConnection: close\\r\\n\\r\\n'));
            c.on('data', (d) => (got += d));
            c.on('error', () => resolve(Infinity));
            c.on('close', () => resolve(got.startsWith('HTTP/1.1 200') ? performance.now() - t0 : Infinity));
        });
        (async () => {
            while (busy || times.length < 3) {
                times.push(await once());
                await new Promise((r) => setTimeout(r, 5));
            }
            parentPort.postMessage(times.sort((a, b) => a - b));
        })();
    `, { eval: true, workerData: port });
    const done = new Promise((resolve) => worker.once('message', resolve));
    try {
        await work();
    } finally {
        worker.postMessage('stop');
    }
    const times = await done;
    await worker.terminate();
    return times;
}

// Another client is still served while the bad requests come in: every one of
// its requests is answered. How fast is printed, not judged (a busy machine
// is slow); the server benchmarks measure it.
function assertAnsweredQuickly(times) {
    const unanswered = times.filter((t) => !Number.isFinite(t)).length;
    assert.equal(unanswered, 0, `${unanswered} of ${times.length} requests of another client went unanswered`);
    const p95 = times[Math.floor(0.95 * (times.length - 1))];
    console.log(`another client: ${times.length} answers, 95th percentile ${p95.toFixed(1)} ms, slowest ${times[times.length - 1].toFixed(1)} ms`);
}

function projectSnapshot(dir) {
    const out = {};
    for (const name of fs.readdirSync(path.join(dir, 'project', 'config')))
        out[name] = fs.readFileSync(cfg(dir, name), 'utf8');
    return out;
}

// A Socket.IO client once the station has sent it its first status.
async function statusClient(url, options = {}) {
    const client = io(url, { reconnection: false, ...options });
    await new Promise((resolve, reject) => { client.once('ui_status_update', resolve); client.once('connect_error', reject); });
    return client;
}

// `client` is still connected and answered; then closed.
async function assertStillServed(client) {
    const asked = new Promise((resolve) => client.once('ui_status_update', resolve));
    client.emit('request_ui_status');
    await asked;
    assert.ok(client.connected);
    client.close();
}

const nested = (levels) => `${'['.repeat(levels)}${']'.repeat(levels)}`;
const wideObject = (keys) => `{${Array.from({ length: keys }, (_, i) => `"k${i}":0`).join(',')}}`;

test('malformed bodies on every route that reads one are refused; nothing changes; the server keeps answering', async () => {
    const dir = makeInstall();
    seed(dir);
    const server = await serve(dir, { env: answeringDialogs(dir) });
    try {
        const config = readJson(path.join(dir, 'Resources', 'config.json'));
        const deep = nested(10000); // 20 KB
        // Per route: wrong types, each answered 400 naming the field.
        const wrongTypes = {
            '/save_config': [[{ ...config, protocol: 5 }, 'protocol'], [{ ...config, data_rate: null }, 'data_rate'],
                [{ ...config, protocol: 'IEEE', data_rate: '5Gbps' }, 'data_rate'], [{ ...config, repeat_count: [] }, 'repeat_count'],
                [{ ...config, save_csv_files: 'yes' }, 'save_csv_files'], [{ ...config, language: 3 }, 'language']],
            '/save_offline_data': [[{ A: 'x' }, 'A'], [{ A: { jitter: 5 } }, 'A.jitter']],
            '/save_items': [[[1, 2], '[0]'], [[{ Id: 1, IsChecked: 'yes' }], '[0].IsChecked'],
                [[{ Id: {}, children: [] }], '[0].Id'], [[{ children: [{ Algorithms: [1] }] }], '[0].children[0].Algorithms']],
            '/save_report_settings': [[{ comment: {} }, 'comment'], [{ path: 1 }, 'path']],
            '/browse_file': [[{ target_input: 5 }, 'target_input'], [{ is_dual_tone: 'yes' }, 'is_dual_tone']],
            '/browse_save_file': [[{ format: [] }, 'format'], [{ allow_both_formats: 'no' }, 'allow_both_formats']],
            '/delete_test_items': [[{ test_item_ids: 'x' }, 'test_item_ids'], [{ test_item_ids: [{}] }, 'test_item_ids']],
            '/delete_test_trials': [[{ test_item_id: 101, trial_indices: 0 }, 'trial_indices'],
                [{ test_item_id: {}, trial_indices: [0] }, 'test_item_id'], [{ test_item_id: 101, trial_indices: ['0'] }, 'trial_indices']],
            '/start_offline_analysis_with_choice': [[{ choice: 3 }, 'choice'], [{ choice: 'skip', overlapping_item_ids: 1 }, 'overlapping_item_ids']],
            '/start_test_with_choice': [[{ choice: 3 }, 'choice'], [{ choice: 'skip', overlapping_item_ids: 1 }, 'overlapping_item_ids'],
                [{ choice: 'override', overlapping_item_ids: [{}] }, 'overlapping_item_ids']],
            '/api/save_report': [[{ format: 1, path: 'x' }, 'format'], [{ path: 7 }, 'path'], [{ path: 'x', selected_data: [] }, 'selected_data']],
            '/api/export_project': [[{ path: 7 }, 'path'], [{ path: { folder: 'x' } }, 'path']],
            '/api/import_project': [[{ path: [] }, 'path'], [{ path: false }, 'path']],
            '/api/open_scope': [[{ scope_ip: 4 }, 'scope_ip']],
            '/api/connect_scope': [[{ scope_ip: 4 }, 'scope_ip']],
            '/api/connect_vna': [[{ vna_ip: true }, 'vna_ip']],
            '/api/connect_rsa': [[{ rsa_ip: [] }, 'rsa_ip']],
            '/api/connect_awg': [[{ awg_ip: {} }, 'awg_ip']],
        };
        const before = projectSnapshot(dir);
        const failures = [];
        const expect = async (route, body, status, field) => {
            const r = await postJson(`${server.url}${route}`, body);
            const answer = await r.json().catch(() => ({}));
            if (r.status !== status || answer.status !== 'error' || (field && answer.field !== field))
                failures.push(`${route} ${String(typeof body === 'string' ? body : JSON.stringify(body)).slice(0, 60)}: ${r.status} ${JSON.stringify(answer).slice(0, 120)}`);
        };
        const times = await versionTimesDuring(server.port, async () => {
            for (const [route, cases] of Object.entries(wrongTypes)) {
                const isArray = route === '/save_items';
                await expect(route, isArray ? `[{"children":${deep}}]` : `{"x":${deep}}`, 400);
                await expect(route, isArray ? `[${wideObject(1001)}]` : wideObject(1001), 400);
                await expect(route, isArray ? '[1' : '{"x":', 400, 'body');
                await expect(route, `{"x":"${'a'.repeat(isArray ? 2.1 * 1024 * 1024 : 300 * 1024)}"}`, 413);
                for (const [body, field] of cases) await expect(route, body, 400, field);
            }
            // A configuration without a sound pair never reaches the reset.
            for (const body of ['{}', '\ufeff{}', '{"protocol":"IEEE"}', '[]', ''])
                await expect('/save_config', body, 400, body.startsWith('[') || !body ? 'body' : undefined);
        });
        assert.deepEqual(failures, []);
        assert.ok(server.running);
        assertAnsweredQuickly(times);
        assertAnsweredQuickly(await versionTimesDuring(server.port, () => sleep(200)));
        assert.deepEqual(projectSnapshot(dir), before);
        assert.ok(fs.existsSync(path.join(dir, 'project', 'waveform', 'PAIR_A_TM_2_MASTER.bin')));
        // And after, sound requests still work.
        const saved = await postJson(`${server.url}/save_config`, { ...config, scope_ip: '10.0.0.9' });
        assert.equal(saved.status, 200);
        assert.equal(readJson(cfg(dir, 'config.json')).scope_ip, '10.0.0.9');
    } finally {
        await server.stop();
    }
});

test('one Socket.IO message too deep or too wide is refused and only its sender dropped', async () => {
    const dir = makeInstall();
    const server = await serve(dir);
    try {
        const good = await statusClient(server.url, { transports: ['websocket'] });
        for (const payload of [nested(100), wideObject(2000)]) {
            const open = await (await fetch(`${server.url}/socket.io/?EIO=4&transport=polling`)).text();
            const sid = JSON.parse(open.slice(1)).sid;
            const url = `${server.url}/socket.io/?EIO=4&transport=polling&sid=${sid}`;
            await fetch(url, { method: 'POST', body: '40' });
            const times = await versionTimesDuring(server.port, async () => {
                const r = await fetch(url, { method: 'POST', body: `42["request_ui_status",${payload}]` });
                assert.equal(r.status, 400);
                assert.match((await r.json()).message, /nested deeper|more than 1000 members/);
            });
            assertAnsweredQuickly(times);
            assert.equal((await fetch(url)).status, 400); // that session is gone
        }
        await assertStillServed(good);
    } finally {
        await server.stop();
    }
});

test('loopback by default; another host needs the station token; Host and Origin must name the station', async () => {
    const dir = makeInstall();
    const env = answeringDialogs(dir);
    let server = await serve(dir, { env });
    const other = otherAddress();
    try {
        const listening = spawnSync('ss', ['-ltnH', `sport = :${server.port}`], { encoding: 'utf8' });
        if (listening.status === 0)
            assert.deepEqual(listening.stdout.trim().split('\n').map((l) => l.trim().split(/\s+/)[3]), [`127.0.0.1:${server.port}`]);
        if (other)
            await assert.rejects(exchange({ host: other, port: server.port, method: 'POST', target: '/shutdown' }), /ECONNREFUSED/);
        // DNS rebinding: a page of another site that resolves to this machine.
        const cases = [
            [{ Host: 'rebind.example' }, 403], [{ Host: `localhost.evil.example:${server.port}` }, 403],
            [{ Host: `localhost:${server.port}` }, 200], [{ Host: `[::1]:${server.port}` }, 200], [{ Host: undefined }, 200],
            [{ Origin: `http://127.0.0.1:${server.port + 1}` }, 403], [{ Origin: 'http://evil.example' }, 403],
            [{ Origin: `http://localhost:${server.port}` }, 200], [{ Origin: 'null' }, 403],
        ];
        for (const [headers, status] of cases)
            for (const [method, target] of [['GET', '/get_config'], ['POST', '/browse_file']])
                assert.equal((await exchange({ port: server.port, method, target, headers, body: method === 'POST' ? '{}' : undefined })).status,
                    status, `${method} ${JSON.stringify(headers)}`);
        assert.equal((await exchange({ port: server.port, target: '/socket.io/?EIO=4&transport=polling', headers: { Origin: 'http://evil.example' } })).status, 403);
    } finally {
        await server.stop();
    }
    if (!other) return; // this machine has no other address to come from
    server = await serve(dir, { args: ['--listen', '0.0.0.0'], env });
    try {
        const token = fs.readFileSync(cfg(dir, 'station_token.txt'), 'utf8').trim();
        assert.match(token, /^[0-9a-f]{64}$/);
        assert.equal((fs.statSync(cfg(dir, 'station_token.txt')).mode & 0o777), 0o600);
        await waitFor(() => server.output().includes(`?token=${token}`), { what: 'the announced address' });
        const from = (options) => exchange({ host: other, port: server.port, headers: { Host: `${other}:${server.port}`, ...options.headers }, ...options });
        for (const [method, target] of [['POST', '/shutdown'], ['POST', '/save_config'], ['GET', '/get_config'], ['POST', '/api/reset_project']])
            assert.equal((await from({ method, target, body: method === 'POST' ? '{}' : undefined })).status, 401, target);
        assert.equal((await from({ target: '/get_config', headers: { 'X-Kesta-Token': 'f'.repeat(64) } })).status, 401);
        assert.equal((await from({ target: '/get_config', headers: { 'X-Kesta-Token': token } })).status, 200);
        assert.equal((await from({ target: '/get_config', headers: { Authorization: `Bearer ${token}` } })).status, 200);
        // The address the station shows: a redirect takes the token out of the
        // address bar into a cookie named for this station's port.
        const cookie = `kesta_token_${server.port}`;
        const page = await from({ target: `/?token=${token}` });
        assert.equal(page.status, 303);
        assert.match(page.headers, /\r\nLocation: \/\r\n/);
        assert.match(page.headers, new RegExp(`Set-Cookie: ${cookie}=${token}; Path=/; HttpOnly; SameSite=Strict`));
        const kept = await from({ target: `/get_config?a=1&token=${token}` });
        assert.match(kept.headers, /\r\nLocation: \/get_config\?a=1\r\n/);
        assert.equal((await from({ target: '/get_config', headers: { Cookie: `${cookie}=${token}` } })).status, 200);
        // Another station's cookie on this host is no token here; of two of
        // this name, the one that matches counts.
        assert.equal((await from({ target: '/get_config', headers: { Cookie: `kesta_token=${token}` } })).status, 401);
        assert.equal((await from({ target: '/get_config', headers: { Cookie: `${cookie}=stale; ${cookie}=${token}` } })).status, 200);
        // Socket.IO from the other host: refused without the token, served with it.
        const refused = io(`http://${other}:${server.port}`, { transports: ['websocket'], reconnection: false });
        await new Promise((resolve) => refused.once('connect_error', resolve));
        refused.close();
        (await statusClient(`http://${other}:${server.port}`, { extraHeaders: { 'X-Kesta-Token': token } })).close();
        assert.ok(server.running);
        // Loopback stays as it was, and the token never leaves in an export.
        assert.equal((await exchange({ port: server.port, target: '/get_config' })).status, 200);
        fs.writeFileSync(path.join(dir, 'answer.txt'), path.join(dir, 'exported'));
        assert.equal((await (await postJson(`${server.url}/api/export_project`, {})).json()).status, 'success');
        assert.ok(fs.existsSync(path.join(dir, 'exported', 'project', 'config', 'config.json')));
        assert.ok(!fs.existsSync(path.join(dir, 'exported', 'project', 'config', 'station_token.txt')));
    } finally {
        await server.stop();
    }
});

test('2,000 idle connections never lock out a client that has something to ask', async () => {
    const dir = makeInstall();
    const server = await serve(dir);
    const idle = [];
    try {
        for (let i = 0; i < 2000; i++) {
            const c = net.connect({ host: '127.0.0.1', port: server.port });
            c.on('error', () => { });
            // Half say nothing, half start a request and never finish it.
            if (i % 2) c.once('connect', () => c.write('GET /api/get_version HTTP/1.1\r\nHost: 127.0.0.1\r\n'));
            idle.push(c);
        }
        await Promise.all(idle.map((c) => new Promise((r) => { c.once('connect', r); c.once('close', r); })));
        for (let i = 0; i < 20; i++) {
            const answer = await exchange({ port: server.port });
            assert.equal(answer.status, 200);
        }
        assert.ok(server.running);
        await waitFor(() => idle.filter((c) => !c.destroyed && c.readyState === 'open').length <= 512 + 20,
            { what: 'the bound on open connections' });
    } finally {
        for (const c of idle) c.destroy();
        await server.stop();
    }
});

test('a Socket.IO client that never reads is dropped at its bound; the others keep their connection', async () => {
    const dir = makeInstall();
    const server = await serve(dir);
    try {
        const other = await statusClient(server.url);
        // A raw WebSocket client: asks for large echoes (Engine.IO pings) and never reads.
        const c = net.connect({ host: '127.0.0.1', port: server.port });
        await new Promise((r) => c.once('connect', r));
        c.write(`GET /socket.io/?EIO=4&transport=websocket HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\nUpgrade: websocket\r\n` +
            'Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n');
        await new Promise((r) => c.once('data', r));
        c.pause();
        let dropped = false;
        c.on('close', () => (dropped = true));
        c.on('error', () => (dropped = true));
        const payload = Buffer.from('2' + 'x'.repeat(512 * 1024));
        const head = Buffer.from([0x81, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]); // FIN text, masked, 64-bit length, zero mask
        head.writeUInt32BE(payload.length, 6);
        const frame = Buffer.concat([head, payload]);
        const rss = () => residentMb(server.proc.pid);
        const start = rss();
        const deadline = Date.now() + 20000;
        while (!dropped && Date.now() < deadline) {
            if (c.writableLength < 2e6) c.write(frame);
            await sleep(2);
        }
        assert.ok(dropped, 'the client that never reads is still connected');
        assert.ok(rss() - start < 64, `the server grew by ${(rss() - start).toFixed(0)} MB`);
        await assertStillServed(other);
        c.destroy();
    } finally {
        await server.stop();
    }
});

test('links in project/ and in an imported project lead nowhere outside', async () => {
    const dir = makeInstall();
    const env = answeringDialogs(dir);
    const server = await serve(dir, { env });
    try {
        const outside = path.join(dir, 'outside.txt');
        fs.writeFileSync(outside, 'outside the installation');
        const links = ['project/report/data/a.png', 'project/waveform/b.bin', 'Resources/images/c.png', 'Resources/Help/d.html'];
        for (const rel of links) fs.symlinkSync(outside, path.join(dir, rel));
        for (const route of ['/data/a.png', '/data/b.bin', '/Resources/images/c.png', '/Resources/Help/d.html'])
            assert.equal((await fetch(`${server.url}${route}`)).status, 404, route);
        // A link inside its own folder is served.
        fs.writeFileSync(path.join(dir, 'project/report/data/real.png'), 'PNG');
        fs.symlinkSync('real.png', path.join(dir, 'project/report/data/alias.png'));
        assert.equal(await (await fetch(`${server.url}/data/alias.png`)).text(), 'PNG');

        const crafted = path.join(dir, 'crafted', 'project');
        fs.mkdirSync(crafted, { recursive: true });
        fs.cpSync(path.join(dir, 'project', 'config'), path.join(crafted, 'config'), { recursive: true, verbatimSymlinks: true });
        fs.writeFileSync(path.join(crafted, '10GBASE-T.project'), JSON.stringify({ version: '00.01.01' }));
        fs.mkdirSync(path.join(crafted, 'report', 'data'), { recursive: true });
        fs.symlinkSync(outside, path.join(crafted, 'report', 'data', 'leak.png'));
        fs.symlinkSync(path.dirname(outside), path.join(crafted, 'report', 'data', 'folder'));
        spawnSync('mkfifo', [path.join(crafted, 'report', 'pipe.html')]);
        fs.writeFileSync(path.join(dir, 'answer.txt'), path.join(crafted, '10GBASE-T.project'));
        const answer = await (await postJson(`${server.url}/api/import_project`, {})).json();
        assert.equal(answer.status, 'success', JSON.stringify(answer));
        for (const rel of ['report/data/leak.png', 'report/data/folder', 'report/pipe.html'])
            assert.ok(!fs.existsSync(path.join(dir, 'project', rel)), rel);
    } finally {
        await server.stop();
    }
});

// One request written as is on a fresh connection; the answer split.
function rawExchange(port, text) {
    return new Promise((resolve, reject) => {
        const c = net.connect({ host: '127.0.0.1', port });
        let got = '';
        c.setTimeout(5000, () => c.destroy(new Error('timed out')));
        c.on('error', reject);
        c.on('connect', () => c.write(text));
        c.on('data', (d) => (got += d));
        c.on('end', () => {
            const split = got.indexOf('\r\n\r\n');
            resolve({ status: Number(/^HTTP\/1\.1 (\d+)/.exec(got)?.[1] ?? 0), headers: got.slice(0, split), body: got.slice(split + 4) });
        });
    });
}

test('HTTP edges: two Host fields, absolute-form targets, framing and script rules, control characters in a path', async () => {
    const dir = makeInstall();
    seed(dir);
    const server = await serve(dir);
    try {
        const port = server.port;
        const request = (line, headers) => rawExchange(port, `${line} HTTP/1.1\r\n${headers.map((h) => `${h}\r\n`).join('')}Connection: close\r\n\r\n`);
        const cases = [
            ['GET /api/get_version', [`Host: 127.0.0.1:${port}`, 'Host: rebind.example'], 400],
            ['GET /api/get_version', [`Host: 127.0.0.1:${port}`, `Host: 127.0.0.1:${port}`], 400],
            // The target names the host; a Host field beside it does not count.
            [`GET http://127.0.0.1:${port}/api/get_version`, ['Host: rebind.example'], 200],
            [`GET http://localhost:${port}/get_config?x=1`, [], 200],
            ['GET http://rebind.example/api/get_version', [`Host: 127.0.0.1:${port}`], 403],
        ];
        for (const [line, headers, status] of cases)
            assert.equal((await request(line, headers)).status, status, `${line} ${headers}`);

        // No page of another site may frame the station, on any answer; the
        // page runs only the station's own scripts.
        for (const target of ['/', '/api/get_version', '/nothing-here']) {
            const answer = await exchange({ port, target });
            assert.match(answer.headers, /\r\nX-Frame-Options: DENY/i, target);
            const csp = /\r\nContent-Security-Policy: ([^\r]*)/i.exec(answer.headers)?.[1] ?? '';
            assert.match(csp, /frame-ancestors 'none'/, target);
            assert.match(csp, /script-src 'self'(;|$)/, target);
        }
        const page = (await exchange({ port, target: '/' })).body;
        for (const tag of page.match(/<script[^>]*>/g))
            assert.match(tag, /\ssrc=|type="application\/json"/, `an inline script: ${tag}`);
        const data = JSON.parse(/<script type="application\/json" id="station-data">(.*?)<\/script>/s.exec(page)[1]);
        assert.equal(data.config.language, readJson(cfg(dir, 'config.json')).language);
        assert.equal(data.os_mode, false);

        // A NUL or another control character in a path is refused before any
        // other rule, and nothing is written under any name.
        const selected = { 101: { selected_trials: [] } };
        for (const bad of [`${dir}/nul\u0000.html`, `${dir}/line\nfeed.html`, `${dir}/nul\u0000`]) {
            const r = await postJson(`${server.url}/api/save_report`, { format: 'html', path: bad, selected_data: selected });
            assert.equal(r.status, 400, JSON.stringify(bad));
            assert.equal((await r.json()).field, 'path');
        }
        // So is a typed project folder with one, for an export and an import.
        for (const route of ['/api/export_project', '/api/import_project']) {
            for (const bad of [`${dir}/nul\u0000`, `${dir}/line\nfeed`]) {
                const r = await postJson(`${server.url}${route}`, { path: bad });
                assert.equal(r.status, 400, `${route} ${JSON.stringify(bad)}`);
                assert.equal((await r.json()).field, 'path');
            }
        }
        assert.deepEqual(fs.readdirSync(dir).filter((n) => /^(nul|line)/.test(n)), []);
        const r = await postJson(`${server.url}/save_report_settings`, { format: 'html', path: `${dir}/a\u0007` });
        assert.equal(r.status, 400);
        // The answer names the file written: the path with its extension.
        const saved = await (await postJson(`${server.url}/api/save_report`, { format: 'html', path: `${dir}/out/r`, selected_data: selected })).json();
        assert.equal(saved.status, 'success', JSON.stringify(saved));
        assert.ok(saved.message.includes(`${dir}/out/r.html`), saved.message);
        assert.ok(fs.existsSync(`${dir}/out/r.html`));
    } finally {
        await server.stop();
    }
});

test('the live channel opens only from the station\'s own page, and one address cannot take every session', async () => {
    const dir = makeInstall();
    const server = await serve(dir);
    try {
        const port = server.port;
        const handshake = (headers) => exchange({ port, target: '/socket.io/?EIO=4&transport=polling', headers });
        const own = `http://127.0.0.1:${port}`;
        const cases = [
            // What a browser sends for an <img> on another site, and for pages of another port.
            [{ 'Sec-Fetch-Site': 'cross-site', 'Sec-Fetch-Mode': 'no-cors', 'Sec-Fetch-Dest': 'image' }, 403],
            [{ 'Sec-Fetch-Site': 'same-site', 'Sec-Fetch-Mode': 'cors', Origin: `http://127.0.0.1:${port + 1}` }, 403],
            [{ 'Sec-Fetch-Site': 'same-site', 'Sec-Fetch-Mode': 'no-cors' }, 403],
            [{ 'Sec-Fetch-Site': 'none', 'Sec-Fetch-Mode': 'navigate' }, 403],
            // The station's own page, and a client without fetch metadata.
            [{ 'Sec-Fetch-Site': 'same-origin', 'Sec-Fetch-Mode': 'cors', 'Sec-Fetch-Dest': 'empty' }, 200],
            [{ 'Sec-Fetch-Site': 'same-origin', 'Sec-Fetch-Mode': 'cors', Origin: own }, 200],
            [{}, 200],
        ];
        for (const [headers, status] of cases)
            assert.equal((await handshake(headers)).status, status, JSON.stringify(headers));
        const upgrade = await exchange({
            port, target: '/socket.io/?EIO=4&transport=websocket',
            headers: { Upgrade: 'websocket', Connection: 'Upgrade', 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==',
                'Sec-WebSocket-Version': '13', Origin: own, 'Sec-Fetch-Site': 'cross-site', 'Sec-Fetch-Mode': 'websocket' },
        });
        assert.equal(upgrade.status, 403);

        // Sessions of one address end at its bound, far below the whole.
        let opened = 3; // the three admitted above
        let answer;
        while ((answer = await handshake({})).status === 200) opened++;
        assert.equal(answer.status, 503);
        assert.match(answer.body, /from this address/);
        assert.equal(opened, 100);
        assert.ok(server.running);
    } finally {
        await server.stop();
    }
});

test('HEAD answers as GET without the body', async () => {
    const dir = makeInstall();
    const server = await serve(dir);
    try {
        for (const target of ['/', '/api/get_version', '/get_config', '/Resources/ui_texts.json']) {
            const get = await exchange({ port: server.port, target });
            const head = await exchange({ port: server.port, method: 'HEAD', target });
            assert.equal(head.status, 200, target);
            assert.equal(head.body, '', target);
            assert.equal(/Content-Length: (\d+)/i.exec(head.headers)?.[1], String(Buffer.byteLength(get.body)), target);
        }
    } finally {
        await server.stop();
    }
});

test('a damaged configuration is kept aside at start and a later save deletes no result', async () => {
    const dir = makeInstall();
    seed(dir);
    fs.copyFileSync(path.join(dir, 'Resources', 'items.json'), cfg(dir, 'items.json'));
    fs.writeFileSync(cfg(dir, 'config.json'), '{"language": "en", "protocol": "NBa');
    const server = await serve(dir);
    try {
        const aside = fs.readdirSync(cfg(dir, '')).filter((n) => n.startsWith('config.json.corrupt-'));
        assert.equal(aside.length, 1);
        assert.equal(fs.readFileSync(cfg(dir, aside[0]), 'utf8'), '{"language": "en", "protocol": "NBa');
        const config = await (await fetch(`${server.url}/get_config`)).json();
        // The five templates share one layout here, so the pair stays unknown.
        assert.equal(config.protocol, undefined);
        const answer = await (await postJson(`${server.url}/save_config`, { ...config, protocol: 'NBase-T', data_rate: '5Gbps' })).json();
        assert.equal(answer.status, 'success');
        assert.equal(answer.items_changed, false);
        assert.ok(fs.existsSync(path.join(dir, 'project', 'waveform', 'PAIR_A_TM_2_MASTER.bin')));
        assert.deepEqual(Object.keys(readJson(cfg(dir, 'test_results_cache.json')).cached_results), ['101']);
        // From a known pair on, a change is a change.
        const reset = await (await postJson(`${server.url}/save_config`, { ...config, protocol: 'IEEE', data_rate: '10Gbps' })).json();
        assert.equal(reset.items_changed, true);
        assert.ok(!fs.existsSync(path.join(dir, 'project', 'waveform', 'PAIR_A_TM_2_MASTER.bin')));
    } finally {
        await server.stop();
    }
});

// What a kill may leave: temporary files of a write, staging folders of a reload.
function temporaries(dir) {
    const found = [];
    const walk = (d) => {
        for (const e of fs.readdirSync(d, { withFileTypes: true })) {
            if (/\.kesta-tmp\d+_\d+$|^project\.staging-/.test(e.name)) found.push(path.join(d, e.name));
            else if (e.isDirectory() && e.name !== 'Resources') walk(path.join(d, e.name));
        }
    };
    walk(dir);
    return found;
}

test('kill -9 during config saves, resets, imports and report exports: every file old or new, nothing lost, no temporary file after the restart', async () => {
    const ROUNDS = 30;
    const dir = makeInstall();
    const env = answeringDialogs(dir);
    const good = readJson(path.join(dir, 'Resources', 'config.json'));
    const port = await freePortRange(1);
    const start = async () => {
        const s = startServer(dir, { args: ['--port', String(port)], env });
        await s.ready();
        return s;
    };
    const marker = () => readJson(cfg(dir, 'config.json')).scope_ip;
    const post = (url, route, body) => postJson(`${url}${route}`, body).then((r) => r.text());
    const exported = path.join(dir, 'exported', 'project');
    const reportCopy = path.join(dir, 'out', 'r.html');
    const kinds = {
        'config save': {
            act: (url, i) => post(url, '/save_config', { ...good, scope_ip: `10.0.${i}.1` }),
            allowed: (old, i) => [old, `10.0.${i}.1`],
        },
        'protocol-change reset': {
            act: (url, i) => post(url, '/save_config', { ...good, scope_ip: `10.1.${i}.1`, ...(i % 2 ? {} : { protocol: 'NBase-T', data_rate: '5Gbps' }) }),
            allowed: (old, i) => [old, `10.1.${i}.1`],
        },
        'project reset': {
            // A reset keeps the interface language chosen before it.
            before: (url, i) => post(url, '/save_config', { ...good, language: 'en', scope_ip: `10.2.${i}.1` }),
            act: (url) => post(url, '/api/reset_project', {}),
            allowed: (old) => [old, ''],
            check: () => (readJson(cfg(dir, 'config.json')).language === 'en' ? [] : ['the language was lost']),
        },
        'import': {
            before: (url, i) => {
                fs.writeFileSync(path.join(dir, 'answer.txt'), path.join(exported, '10GBASE-T.project'));
                return post(url, '/save_config', { ...good, scope_ip: `10.3.${i}.1` });
            },
            act: (url) => post(url, '/api/import_project', {}),
            allowed: (old) => [old, 'imported'],
        },
        'report export': {
            act: (url) => post(url, '/api/save_report', { format: 'html', path: reportCopy, selected_data: { 101: { selected_trials: [] } } }),
            allowed: (old) => [old],
            before: async () => {
                fs.writeFileSync(cfg(dir, 'test_results_cache.json'), JSON.stringify(SEEDED, null, 4));
                fs.mkdirSync(path.dirname(reportCopy), { recursive: true });
                fs.writeFileSync(reportCopy, 'OLD REPORT');
            },
            check: () => {
                const text = fs.readFileSync(reportCopy, 'utf8');
                return text === 'OLD REPORT' || text.trimEnd().endsWith('</html>') ? [] : [`the report copy holds ${text.length} bytes`];
            },
        },
    };
    let server = await start();
    // The project an import brings: small, with a few captures to copy.
    fs.cpSync(path.join(dir, 'project'), exported, { recursive: true });
    fs.writeFileSync(path.join(exported, 'config', 'config.json'), JSON.stringify({ ...good, scope_ip: 'imported' }, null, 4));
    for (let k = 0; k < 20; k++) fs.writeFileSync(path.join(exported, 'waveform', `PAIR_A_TM_2_MASTER_${k}.bin`), Buffer.alloc(100000));
    const problems = [];
    try {
        for (const [kind, spec] of Object.entries(kinds)) {
            await spec.before?.(server.url, 0);
            let t0 = performance.now();
            await spec.act(server.url, 0);
            const duration = Math.max(performance.now() - t0, 5);
            for (let i = 1; i <= ROUNDS; i++) {
                await spec.before?.(server.url, i);
                const old = marker();
                const pending = spec.act(server.url, i).catch(() => { });
                await sleep(Math.random() * duration * 1.2);
                server.proc.kill('SIGKILL');
                await server.exited;
                await pending;
                server = await start();
                const bad = [];
                for (const f of ['config.json', 'items.json', 'offline.json', 'report_settings.json', 'test_results_cache.json']) {
                    try { readJson(cfg(dir, f)); } catch { bad.push(`${f} unreadable`); }
                }
                if (!bad.length && !spec.allowed(old, i).includes(marker())) bad.push(`config.json neither old nor new: ${marker()}`);
                bad.push(...(spec.check?.() ?? []), ...temporaries(dir).map((t) => `left behind: ${path.relative(dir, t)}`));
                if (bad.length) problems.push(`${kind} round ${i}: ${bad.join('; ')}`);
            }
        }
    } finally {
        await server.stop();
    }
    assert.deepEqual(problems, []);
});

test('a viewer the station starts holds none of its descriptors and outlives it without keeping the port', async () => {
    const dir = makeInstall();
    // A stand-in browser that answers its version, notes its process and stays.
    const bin = path.join(dir, 'viewer-bin');
    const pidFile = path.join(dir, 'viewer.pid');
    fs.mkdirSync(bin);
    fs.writeFileSync(path.join(bin, 'firefox'),
        `#!/bin/sh\n[ "$1" = "--version" ] && { echo stand-in; exit 0; }\necho $$ > ${pidFile}\nexec sleep 300\n`, { mode: 0o755 });
    fs.mkdirSync(path.join(dir, 'project', 'report'), { recursive: true });
    fs.writeFileSync(path.join(dir, 'project', 'report', 'Report.html'), '<html></html>');
    const port = await freePortRange(1);
    let server = startServer(dir, { args: ['--port', String(port)], env: { PATH: `${bin}:${process.env.PATH}` } });
    await server.ready();
    let viewer;
    try {
        // A client connection and a live channel are open while the viewer starts.
        const client = await statusClient(server.url, { transports: ['websocket'] });
        assert.equal((await (await postJson(`${server.url}/api/view_report`, {})).json()).status, 'success');
        viewer = Number(await waitFor(() => fs.existsSync(pidFile) && fs.readFileSync(pidFile, 'utf8').trim(), { what: 'the viewer' }));
        await waitFor(() => fs.readlinkSync(`/proc/${viewer}/exe`).endsWith('sleep'), { what: 'the viewer running' });
        // Descriptors closed on exec can still be listed for an instant after
        // the new program shows; one inherited stays.
        const fds = () => fs.readdirSync(`/proc/${viewer}/fd`).map(Number).sort();
        await waitFor(() => fds().join() === '0,1,2', { timeout: 2000, what: 'the viewer with only 0, 1 and 2' }).catch(() => {});
        assert.deepEqual(fds(), [0, 1, 2]);
        // Every descriptor the station holds is closed on exec.
        const open = fs.readdirSync(`/proc/${server.proc.pid}/fd`).map(Number).filter((fd) => fd > 2);
        const inherited = open.filter((fd) => {
            try {
                return (parseInt(/flags:\s+(\d+)/.exec(fs.readFileSync(`/proc/${server.proc.pid}/fdinfo/${fd}`, 'utf8'))[1], 8) & 0o2000000) === 0;
            } catch { return false; } // closed meanwhile
        });
        assert.deepEqual(inherited, [], `descriptors without close-on-exec: ${inherited.map((fd) => fs.readlinkSync(`/proc/${server.proc.pid}/fd/${fd}`))}`);
        client.close();

        await server.stop();
        assert.ok(alive(viewer), 'the viewer outlives the server');
        await assert.rejects(new Promise((resolve, reject) => {
            const c = net.connect({ host: '127.0.0.1', port }, () => { c.destroy(); resolve(); });
            c.on('error', reject);
        }), /ECONNREFUSED/);
        // The restarted server gets its own port back, where open pages look for it.
        server = startServer(dir, { args: ['--port', String(port)] });
        assert.equal(await server.ready(), port);
    } finally {
        if (viewer && alive(viewer)) process.kill(viewer, 'SIGKILL');
        await server.stop();
    }
});

test('a wildcard --listen prints an address of this machine that other hosts reach', async () => {
    const own = Object.values(os.networkInterfaces()).flat().filter((i) => !i.internal)
        .map((i) => (i.family === 'IPv6' ? `[${i.address}]` : i.address));
    for (const wildcard of ['0.0.0.0', '::']) {
        const dir = makeInstall();
        const server = await serve(dir, { args: ['--listen', wildcard] });
        try {
            const url = await waitFor(() => /其他主机请使用: (http:\/\/\S+)/.exec(server.output())?.[1], { what: 'the announced address' });
            const host = new URL(url).host.replace(/:\d+$/, '');
            // Without another interface the station can only name itself.
            assert.ok(own.includes(host) || (!own.length && host === '127.0.0.1'), `${wildcard}: ${url} names ${host}, not one of ${own}`);
            assert.equal(Number(new URL(url).port), server.port);
        } finally {
            await server.stop();
        }
    }
});
