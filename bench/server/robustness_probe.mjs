// Replays hostile and unlucky cases against a real kesta-server and prints
// what happened: who can reach it, how long one request stalls the others,
// how many idle connections lock clients out, how fast a client that never
// reads grows the server, and how files fare under kill -9. Asserts nothing.
//   node bench/server/robustness_probe.mjs [probe ...]
// Probes: exposure wipe deep wide idle sendq symlink types head kills (all by default).
// KESTA_BIN_DIR picks the binaries (build/bin by default).
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { BIN_DIR, freePortRange, makeInstall, sleep, waitFor } from '../../tests/integration/server_harness.mjs';

const log = (...a) => console.log(...a);
const otherAddress = () => Object.values(os.networkInterfaces()).flat()
    .find((i) => i.family === 'IPv4' && !i.internal)?.address;

// The server in dir, optionally under a lower open-file limit, with extra args.
function start(dir, { args = [], nofile, env = {} } = {}) {
    const exe = path.join(BIN_DIR, 'kesta-server');
    const cmd = nofile ? 'sh' : exe;
    const argv = nofile ? ['-c', `ulimit -n ${nofile}; exec "$0" "$@"`, exe, ...args] : args;
    const proc = spawn(cmd, argv, { cwd: dir, env: { ...process.env, DISPLAY: '', ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    proc.stdout.on('data', (d) => (output += d));
    proc.stderr.on('data', (d) => (output += d));
    const exited = new Promise((r) => proc.once('exit', (code, signal) => r({ code, signal })));
    let done = false;
    exited.then(() => (done = true));
    return { proc, exited, get running() { return !done; }, output: () => output };
}

async function startReady(dir, options = {}) {
    const port = await freePortRange(1);
    const s = start(dir, { ...options, args: ['--port', String(port), ...(options.args ?? [])] });
    s.port = port;
    s.url = `http://127.0.0.1:${port}`;
    await waitFor(async () => {
        if (!s.running) throw new Error(`server exited in ${dir}: ${JSON.stringify(await s.exited)} ${s.output()}`);
        try { return (await fetch(`${s.url}/api/get_version`, { signal: AbortSignal.timeout(1000) })).ok; } catch { return false; }
    }, { timeout: 20000, what: 'server' });
    return s;
}

async function stop(s) {
    if (!s.running) return s.exited;
    s.proc.kill('SIGKILL');
    return s.exited;
}

// Raw HTTP/1.1 exchange: status code (0 when the connection failed or timed out).
function raw(host, port, text, timeout = 5000) {
    return new Promise((resolve) => {
        const c = net.connect({ host, port });
        let got = '';
        const end = (v) => { c.destroy(); resolve(v); };
        c.setTimeout(timeout, () => end({ status: 0, body: got }));
        c.on('error', () => end({ status: 0, body: got }));
        c.on('connect', () => c.write(text));
        c.on('data', (d) => (got += d));
        c.on('close', () => end({ status: Number(/^HTTP\/1\.1 (\d+)/.exec(got)?.[1] ?? 0), body: got }));
    });
}

function request(method, route, { host = '127.0.0.1', port, hostHeader, headers = {}, body, timeout = 5000 } = {}) {
    const lines = [`${method} ${route} HTTP/1.1`, `Host: ${hostHeader ?? `${host}:${port}`}`, 'Connection: close'];
    for (const [k, v] of Object.entries(headers)) lines.push(`${k}: ${v}`);
    const data = body === undefined ? '' : typeof body === 'string' ? body : JSON.stringify(body);
    if (body !== undefined) lines.push('Content-Type: application/json', `Content-Length: ${Buffer.byteLength(data)}`);
    return raw(host, port, `${lines.join('\r\n')}\r\n\r\n${data}`, timeout);
}

// Largest /api/get_version latency seen while `work` runs (ms), from a fresh connection each time.
async function slowestDuring(url, work) {
    let slowest = 0;
    let busy = true;
    const watcher = (async () => {
        while (busy) {
            const t0 = performance.now();
            await request('GET', '/api/get_version', { port: new URL(url).port, timeout: 300000 });
            slowest = Math.max(slowest, performance.now() - t0);
            await sleep(20);
        }
    })();
    const t0 = performance.now();
    const result = await work();
    const took = performance.now() - t0;
    busy = false;
    await watcher;
    return { slowest, took, result };
}

function rssMb(pid) {
    const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) / 1024 : 0;
}

function cpuTicks(pid) {
    const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return Number(f[11]) + Number(f[12]);
}

const probes = {
    async exposure() {
        const dir = makeInstall();
        const s = await startReady(dir);
        const listening = spawnSync('ss', ['-ltnH', `sport = :${s.port}`], { encoding: 'utf8' }).stdout.trim()
            .split('\n').map((l) => l.split(/\s+/)[3]).join(' ');
        log(`listening on: ${listening}`);
        {
            const r = await request('GET', '/get_config', { port: s.port, hostHeader: 'rebind.example:80' });
            log(`GET /get_config with Host rebind.example: ${r.status}`);
            const o = await request('POST', '/save_offline_data', { port: s.port, headers: { Origin: 'http://127.0.0.1:1' }, body: { A: {}, B: {}, C: {}, D: {} } });
            log(`POST /save_offline_data with Origin http://127.0.0.1:1 (another local port): ${o.status}`);
        }
        const other = otherAddress();
        if (other) {
            const cfg = await request('GET', '/get_config', { host: other, port: s.port });
            log(`GET /get_config from ${other} without token: ${cfg.status || 'no connection'}`);
            const down = await request('POST', '/shutdown', { host: other, port: s.port });
            await sleep(1500);
            log(`POST /shutdown from ${other} without token: ${down.status || 'no connection'}; server ${s.running ? 'still running' : 'ended'}`);
        } else log('no non-loopback address here: the other-host case is not probed');
        await stop(s);
        if (other) {
            // Opened to the network on purpose: the token is the guard.
            let open;
            try { open = await startReady(dir, { args: ['--listen', '0.0.0.0'] }); } catch { log('--listen is not known to this server'); }
            if (open) {
                const down = await request('POST', '/shutdown', { host: other, port: open.port });
                await sleep(1500);
                log(`with --listen 0.0.0.0, POST /shutdown from ${other} without token: ${down.status}; server ${open.running ? 'still running' : 'ended'}`);
                await stop(open);
            }
        }
        fs.rmSync(dir, { recursive: true, force: true });
    },

    async wipe() {
        const dir = makeInstall();
        const s = await startReady(dir);
        const cache = path.join(dir, 'project/config/test_results_cache.json');
        const seeded = JSON.stringify({ cached_results: { 101: { test_count: 1, test_results: [{}] } }, last_updated: null });
        let lost = 0;
        const payloads = ['{}', '\ufeff{}', '{"protocol":5}', '{"data_rate":null}', '{"protocol":"IEEE"}', '{"protocol":"IEEE","data_rate":"5Gbps"}'];
        for (const body of payloads) {
            fs.writeFileSync(cache, seeded);
            fs.writeFileSync(path.join(dir, 'project/waveform/PAIR_A_TM_2_MASTER.bin'), 'capture');
            const r = await fetch(`${s.url}/save_config`, { method: 'POST', body, headers: { 'Content-Type': 'application/json' } });
            const answer = await r.text();
            const kept = fs.existsSync(path.join(dir, 'project/waveform/PAIR_A_TM_2_MASTER.bin'));
            if (!kept) lost++;
            log(`/save_config ${JSON.stringify(body)}: ${r.status} ${answer.slice(0, 80)}; capture ${kept ? 'kept' : 'DELETED'}`);
            // Back to a sound configuration for the next payload.
            const good = JSON.parse(fs.readFileSync(path.join(dir, 'Resources/config.json'), 'utf8'));
            await fetch(`${s.url}/save_config`, { method: 'POST', body: JSON.stringify(good), headers: { 'Content-Type': 'application/json' } });
        }
        log(`payloads that deleted the project: ${lost} of ${payloads.length}`);
        await stop(s);
        fs.rmSync(dir, { recursive: true, force: true });
    },

    async deep() {
        const dir = makeInstall();
        let s = await startReady(dir);
        const good = JSON.parse(fs.readFileSync(path.join(dir, 'Resources/config.json'), 'utf8'));
        for (const levels of [100000]) {
            const body = JSON.stringify({ ...good, x: 0 }).replace('"x":0', `"x":${'['.repeat(levels)}${']'.repeat(levels)}`);
            const r = await request('POST', '/save_config', { port: s.port, body, timeout: 60000 });
            await sleep(500);
            log(`/save_config nested ${levels} levels (${(body.length / 1024).toFixed(0)} KB): ${r.status || 'no answer'}; server ${s.running ? 'alive' : `ended (${JSON.stringify(await s.exited)})`}`);
            if (!s.running) s = await startReady(dir);
        }
        const levels = 10000;
        const body = JSON.stringify({ ...good, x: 0 }).replace('"x":0', `"x":${'['.repeat(levels)}${']'.repeat(levels)}`);
        const t0 = performance.now();
        const r = await request('POST', '/save_config', { port: s.port, body, timeout: 120000 });
        log(`  answered after ${((performance.now() - t0) / 1000).toFixed(1)} s`);
        const size = fs.statSync(path.join(dir, 'project/config/config.json')).size;
        log(`/save_config nested ${levels} levels (${(body.length / 1024).toFixed(0)} KB): ${r.status}; config.json ${(size / 1e6).toFixed(1)} MB`);
        await stop(s);
        fs.rmSync(dir, { recursive: true, force: true });
    },

    async wide() {
        const dir = makeInstall();
        const s = await startReady(dir);
        for (const keys of (process.env.WIDE_KEYS ?? '5000,50000,100000,400000').split(',').map(Number)) {
            const parts = [];
            for (let i = 0; i < keys; i++) parts.push(`"k${i}":0`);
            const body = `{"A":{},"B":{},"C":{},"D":{},${parts.join(',')}}`;
            const { slowest, took, result } = await slowestDuring(s.url, () =>
                request('POST', '/save_offline_data', { port: s.port, body, timeout: 400000 }).then((x) => x.status));
            log(`/save_offline_data with ${keys} keys (${(body.length / 1e6).toFixed(1)} MB): ${result} after ${(took / 1000).toFixed(1)} s; other clients waited up to ${(slowest / 1000).toFixed(1)} s`);
        }
        // One Socket.IO message of about 0.8 MB over long-polling.
        const hs = await (await fetch(`${s.url}/socket.io/?EIO=4&transport=polling`)).text();
        const sid = JSON.parse(hs.slice(1)).sid;
        const post = (body) => fetch(`${s.url}/socket.io/?EIO=4&transport=polling&sid=${sid}`, { method: 'POST', body });
        await post('40');
        const parts = [];
        for (let i = 0; i < 60000; i++) parts.push(`"k${i}":0`);
        const message = `42["request_ui_status",{${parts.join(',')}}]`;
        const { slowest, result } = await slowestDuring(s.url, () => post(message).then((x) => x.status));
        log(`Socket.IO message of ${(message.length / 1e6).toFixed(2)} MB with 60000 keys: ${result}; other clients waited up to ${(slowest / 1000).toFixed(1)} s`);
        await stop(s);
        fs.rmSync(dir, { recursive: true, force: true });
    },

    async idle() {
        for (const [count, nofile] of [[1015, 1024], [2000, 1024], [2000, undefined]]) {
            const dir = makeInstall();
            const s = await startReady(dir, { nofile });
            const sockets = [];
            for (let i = 0; i < count; i++) {
                const c = net.connect({ host: '127.0.0.1', port: s.port });
                c.on('error', () => { });
                sockets.push(c);
            }
            await Promise.all(sockets.map((c) => new Promise((r) => { c.once('connect', r); c.once('error', r); c.once('close', r); })));
            const ticks0 = cpuTicks(s.proc.pid);
            const t0 = performance.now();
            let ok = false;
            while (performance.now() - t0 < 90000 && !ok) {
                ok = (await request('GET', '/api/get_version', { port: s.port, timeout: 2000 })).status === 200;
            }
            const waited = performance.now() - t0;
            const cpu = (cpuTicks(s.proc.pid) - ticks0) / 100 / (waited / 1000);
            const open = sockets.filter((c) => !c.destroyed).length;
            log(`${count} idle connections${nofile ? ` (open-file limit ${nofile})` : ''}: another client ${ok ? `answered after ${(waited / 1000).toFixed(2)} s` : 'locked out for 90 s'}; server CPU ${(cpu * 100).toFixed(0)} %; ${open} of them still open`);
            for (const c of sockets) c.destroy();
            await stop(s);
            fs.rmSync(dir, { recursive: true, force: true });
        }
    },

    async sendq() {
        const dir = makeInstall();
        const s = await startReady(dir);
        // A WebSocket client that asks for large echoes and never reads.
        const c = net.connect({ host: '127.0.0.1', port: s.port });
        await new Promise((r) => c.once('connect', r));
        c.write(`GET /socket.io/?EIO=4&transport=websocket HTTP/1.1\r\nHost: 127.0.0.1:${s.port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n`);
        await new Promise((r) => c.once('data', r));
        c.pause();
        const frame = (text) => {
            const payload = Buffer.from(text);
            const mask = Buffer.from([1, 2, 3, 4]);
            const head = payload.length < 126 ? Buffer.from([0x81, 0x80 | payload.length])
                : payload.length < 65536 ? Buffer.from([0x81, 0xfe, payload.length >> 8, payload.length & 255])
                    : Buffer.concat([Buffer.from([0x81, 0xff, 0, 0, 0, 0]), (() => { const b = Buffer.alloc(4); b.writeUInt32BE(payload.length); return b; })()]);
            for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i & 3];
            return Buffer.concat([head, mask, payload]);
        };
        const ping = frame('2' + 'x'.repeat(900000));
        const rss0 = rssMb(s.proc.pid);
        const t0 = performance.now();
        let sent = 0;
        let closed = false;
        c.on('close', () => (closed = true));
        c.on('error', () => (closed = true));
        while (performance.now() - t0 < 5000 && s.running && !closed) {
            if (c.writableLength < 4e6) { c.write(ping); sent++; }
            await sleep(5);
        }
        const seconds = (performance.now() - t0) / 1000;
        const rss1 = s.running ? rssMb(s.proc.pid) : 0;
        log(`client that never reads, ${sent} echo requests of 0.9 MB in ${seconds.toFixed(1)} s: server RSS ${rss0.toFixed(0)} -> ${rss1.toFixed(0)} MB (${((rss1 - rss0) / seconds).toFixed(0)} MB/s); ${closed ? 'the server dropped the client' : 'still connected'}`);
        c.destroy();
        await stop(s);
        fs.rmSync(dir, { recursive: true, force: true });
    },

    async symlink() {
        const dir = makeInstall();
        const s = await startReady(dir);
        let served = 0;
        const links = [['project/report/data/a.png', '/etc/passwd'], ['project/waveform/b.bin', '/etc/hostname'],
            ['project/report/data/c.txt', '/etc/os-release'], ['project/waveform/d.csv', '/etc/passwd']];
        for (const [rel, target] of links) {
            fs.symlinkSync(target, path.join(dir, rel));
            const r = await fetch(`${s.url}/data/${path.basename(rel)}`);
            const body = await r.text();
            if (r.status === 200 && body === fs.readFileSync(target, 'utf8')) served++;
        }
        log(`symlinks in project/ pointing outside served through /data/: ${served} of ${links.length}`);
        // An exported project whose report data holds a link out of it.
        const bin = path.join(dir, 'fake-bin');
        fs.mkdirSync(bin);
        const src = path.join(dir, 'crafted', 'project');
        fs.cpSync(path.join(dir, 'project'), src, { recursive: true, verbatimSymlinks: true });
        fs.symlinkSync('/etc/passwd', path.join(src, 'report/data/leak.png'));
        fs.writeFileSync(path.join(bin, 'zenity'), `#!/bin/sh\necho ${path.join(src, '10GBASE-T.project')}\n`, { mode: 0o755 });
        await stop(s);
        const s2 = await startReady(dir, { env: { DISPLAY: ':probe', PATH: `${bin}:${process.env.PATH}` } });
        const answer = await (await fetch(`${s2.url}/api/import_project`, { method: 'POST', body: '{}' })).json();
        const copied = path.join(dir, 'project/report/data/leak.png');
        let what = 'absent';
        try {
            const st = fs.lstatSync(copied);
            what = st.isSymbolicLink() ? 'a link' : fs.readFileSync(copied, 'utf8') === fs.readFileSync('/etc/passwd', 'utf8') ? 'a copy of /etc/passwd' : 'a file';
        } catch { }
        log(`import of a project with a link in report/data: ${answer.status}; project/report/data/leak.png is ${what}`);
        await stop(s2);
        fs.rmSync(dir, { recursive: true, force: true });
    },

    async types() {
        const dir = makeInstall();
        const s = await startReady(dir);
        const cases = [
            ['/browse_file', { target_input: 5 }], ['/browse_file', { is_dual_tone: 'yes' }],
            ['/browse_save_file', { format: [] }], ['/browse_save_file', { allow_both_formats: 'no' }],
            ['/delete_test_items', { test_item_ids: 'x' }], ['/delete_test_trials', { test_item_id: 1, trial_indices: 0 }],
            ['/delete_test_trials', { test_item_id: {}, trial_indices: ['a'] }],
            ['/start_offline_analysis_with_choice', { choice: 3 }], ['/api/save_report', { format: 1, path: 'x' }],
            ['/api/save_report', { path: 7 }], ['/api/open_scope', { scope_ip: 4 }], ['/api/connect_scope', { scope_ip: 4 }],
            ['/save_report_settings', { comment: {} }], ['/save_offline_data', { A: 'x' }], ['/save_items', [1, 2]],
            ['/save_config', { language: 3 }],
        ];
        const tally = {};
        for (const [route, body] of cases) {
            const r = await fetch(`${s.url}${route}`, { method: 'POST', body: JSON.stringify(body), headers: { 'Content-Type': 'application/json' } });
            const text = await r.text();
            tally[r.status] = (tally[r.status] ?? 0) + 1;
            log(`  ${route} ${JSON.stringify(body)}: ${r.status} ${text.slice(0, 90)}`);
        }
        log(`wrong-type bodies by answer status: ${JSON.stringify(tally)}`);
        await stop(s);
        fs.rmSync(dir, { recursive: true, force: true });
    },

    async head() {
        const dir = makeInstall();
        const s = await startReady(dir);
        const routes = ['/', '/api/get_version', '/get_config', '/get_items', '/Resources/ui_texts.json', '/get_test_results'];
        const got = [];
        for (const r of routes) got.push((await request('HEAD', r, { port: s.port })).status);
        log(`HEAD on ${routes.length} GET routes: ${got.join(' ')}`);
        await stop(s);
        fs.rmSync(dir, { recursive: true, force: true });
    },

    // kill -9 at a random moment during each kind of write, then a restart:
    // is every file old or new, and are temporary files gone?
    async kills() {
        const rounds = Number(process.env.KILL_ROUNDS ?? 30);
        const only = process.env.KILL_KINDS?.split(',');
        for (const [kind, spec] of Object.entries(killKinds)) {
            if (only && !only.includes(kind)) continue;
            const dir = makeInstall();
            const bin = path.join(dir, 'fake-bin');
            fs.mkdirSync(bin);
            fs.writeFileSync(path.join(bin, 'zenity'), `#!/bin/sh\ncat ${path.join(dir, 'answer.txt')}\n`, { mode: 0o755 });
            const env = { DISPLAY: ':probe', PATH: `${bin}:${process.env.PATH}` };
            let s = await startReady(dir, { env });
            await spec.prepare?.(dir, s.url, -1);
            let t0 = performance.now();
            await spec.act(dir, s.url, -1);
            const duration = performance.now() - t0;
            await stop(s);
            let broken = 0;
            let tempsSeen = 0;
            let tempsLeft = 0;
            for (let i = 0; i < rounds; i++) {
                s = await startReady(dir, { env });
                const before = await spec.prepare?.(dir, s.url, i);
                const pending = spec.act(dir, s.url, i).catch(() => { });
                await sleep(Math.random() * duration * 1.2);
                s.proc.kill('SIGKILL');
                await s.exited;
                await pending;
                tempsSeen += temporaries(dir).length;
                s = await startReady(dir, { env });
                const bad = spec.verify(dir, before, i);
                tempsLeft += temporaries(dir).length;
                if (bad.length) { broken++; log(`  ${kind} round ${i}: ${bad.join(', ')}`); }
                await stop(s);
            }
            log(`kill -9 during ${kind} (takes ${duration.toFixed(0)} ms): ${broken} of ${rounds} rounds lost or damaged something; temporary files left by the kills ${tempsSeen}, still there after the restart ${tempsLeft}`);
            if (!process.env.KEEP) fs.rmSync(dir, { recursive: true, force: true });
        }
    },
};

const configFile = (dir) => path.join(dir, 'project/config/config.json');
const readJsonOr = (file) => { try { return JSON.parse(fs.readFileSync(file, 'utf8')); } catch { return undefined; } };
const goodConfig = (dir) => JSON.parse(fs.readFileSync(path.join(dir, 'Resources/config.json'), 'utf8'));
const postBody = (url, route, body) => fetch(`${url}${route}`, { method: 'POST', body: JSON.stringify(body), headers: { 'Content-Type': 'application/json' } });
const SEEDED = { cached_results: { 101: { name: 'Transmitter Timing Jitter (Master)', status: 'PASS', test_count: 1, test_results: [{ status: 'PASS', actual_value: '1.5 ps', test_item: 'Jitter' }] } }, last_updated: null };

function temporaries(dir) {
    const out = [];
    const walk = (d) => {
        for (const e of fs.readdirSync(d, { withFileTypes: true })) {
            const p = path.join(d, e.name);
            if (/\.tmp|\.part|project\.staging-|project\.old-|kesta-tmp/.test(e.name)) out.push(p);
            else if (e.isDirectory() && e.name !== 'Resources') walk(p);
        }
    };
    walk(dir);
    return out;
}

// What a configuration holds of the round that wrote it, and the files that must parse.
function projectProblems(dir, allowed) {
    const bad = [];
    for (const f of ['config.json', 'items.json', 'offline.json', 'report_settings.json', 'test_results_cache.json'])
        if (readJsonOr(path.join(dir, 'project/config', f)) === undefined) bad.push(`${f} unreadable`);
    const config = readJsonOr(configFile(dir));
    if (config && !allowed.includes(config.scope_ip)) bad.push(`config.json neither old nor new (scope_ip ${JSON.stringify(config.scope_ip)})`);
    return bad;
}

const killKinds = {
    'config saves': {
        prepare: (dir) => readJsonOr(configFile(dir))?.scope_ip,
        act: (dir, url, i) => postBody(url, '/save_config', { ...goodConfig(dir), scope_ip: `10.0.${i + 1}.1` }),
        verify: (dir, before, i) => projectProblems(dir, [before, `10.0.${i + 1}.1`]),
    },
    'protocol-change resets': {
        prepare: async (dir, url, i) => {
            const old = { ...goodConfig(dir), scope_ip: `10.1.${i + 1}.1`, ...(i % 2 ? { protocol: 'NBase-T', data_rate: '5Gbps' } : {}) };
            await postBody(url, '/save_config', old);
            return old.scope_ip;
        },
        act: (dir, url, i) => postBody(url, '/save_config', { ...goodConfig(dir), scope_ip: `10.2.${i + 1}.1`, ...(i % 2 ? {} : { protocol: 'NBase-T', data_rate: '5Gbps' }) }),
        verify: (dir, before, i) => projectProblems(dir, [before, `10.2.${i + 1}.1`]),
    },
    'project resets': {
        prepare: async (dir, url, i) => {
            await postBody(url, '/save_config', { ...goodConfig(dir), language: 'en', scope_ip: `10.3.${i + 1}.1` });
            return `10.3.${i + 1}.1`;
        },
        act: (dir, url) => postBody(url, '/api/reset_project', {}),
        verify: (dir, before) => {
            const bad = projectProblems(dir, [before, '']);
            if (readJsonOr(configFile(dir))?.language !== 'en') bad.push('language lost');
            return bad;
        },
    },
    'imports': {
        prepare: async (dir, url, i) => {
            const src = path.join(dir, 'exported', 'project');
            if (!fs.existsSync(src)) {
                fs.cpSync(path.join(dir, 'project'), src, { recursive: true });
                fs.writeFileSync(path.join(src, 'config/config.json'), JSON.stringify({ ...goodConfig(dir), scope_ip: 'imported' }, null, 4));
                fs.writeFileSync(path.join(src, 'config/test_results_cache.json'), JSON.stringify(SEEDED, null, 4));
                for (let k = 0; k < 40; k++) fs.writeFileSync(path.join(src, 'waveform', `PAIR_A_TM_2_MASTER_${k}.bin`), Buffer.alloc(200000));
                fs.writeFileSync(path.join(dir, 'answer.txt'), path.join(src, '10GBASE-T.project'));
            }
            await postBody(url, '/save_config', { ...goodConfig(dir), scope_ip: `10.4.${i + 1}.1` });
            return `10.4.${i + 1}.1`;
        },
        act: (dir, url) => postBody(url, '/api/import_project', {}),
        verify: (dir, before) => projectProblems(dir, [before, 'imported']),
    },
    'report exports': {
        prepare: (dir, url, i) => {
            fs.writeFileSync(path.join(dir, 'project/config/test_results_cache.json'), JSON.stringify(SEEDED, null, 4));
            fs.mkdirSync(path.join(dir, 'out'), { recursive: true });
            fs.writeFileSync(path.join(dir, 'out/r.html'), 'OLD REPORT');
        },
        act: (dir, url) => postBody(url, '/api/save_report', { format: 'html', path: path.join(dir, 'out/r.html'), selected_data: { 101: { selected_trials: [] } } }),
        verify: (dir) => {
            const text = fs.existsSync(path.join(dir, 'out/r.html')) ? fs.readFileSync(path.join(dir, 'out/r.html'), 'utf8') : '';
            return text === 'OLD REPORT' || text.trimEnd().endsWith('</html>') ? [] : [`report copy ${text.length} bytes`];
        },
    },
};

const chosen = process.argv.slice(2).length ? process.argv.slice(2) : Object.keys(probes);
for (const name of chosen) {
    log(`== ${name}`);
    try { await probes[name](); } catch (e) { log(`  probe failed: ${e.stack}`); }
}
process.exit(0);
