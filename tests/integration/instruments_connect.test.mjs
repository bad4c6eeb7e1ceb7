// The four connect routes of the settings page against kesta-sim on loopback.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import net from 'node:net';
import {
    makeInstall, startServer, freePortRange, postJson, texts, listen, residentMb,
} from './server_harness.mjs';
import { startSim as spawnSim } from './lab_harness.mjs';

const sims = [];
const servers = [];
let portmapperPort;

// Starts kesta-sim and answers its ready line's endpoints.
function startSim(args) {
    const sim = spawnSim(['--portmapper-port', String(portmapperPort), ...args]);
    sims.push(sim.proc);
    return sim.ready;
}

// A server whose resources configuration holds `resources` (scope_port and friends).
async function serverWith(resources) {
    const dir = makeInstall();
    const file = path.join(dir, 'Resources', 'config.json');
    const config = JSON.parse(fs.readFileSync(file, 'utf8'));
    delete config.scope_port;
    Object.assign(config, { vxi11_portmapper_port: portmapperPort, server_port: await freePortRange(1) }, resources);
    fs.writeFileSync(file, JSON.stringify(config, null, 4));
    const server = startServer(dir);
    servers.push(server);
    await server.ready();
    return server;
}

function expectedMessage(server, key, params) {
    let text = texts(server.dir).messages[key].zh;
    for (const [name, value] of Object.entries(params)) text = text.replaceAll(`{${name}}`, value);
    return text;
}

async function probe(server, type, address) {
    const body = address === undefined ? {} : { [`${type}_ip`]: address };
    // Longer than the harness's own limit: a silent socket oscilloscope takes two time-outs.
    const res = await fetch(`${server.url}/api/connect_${type}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
        signal: AbortSignal.timeout(30000),
    });
    assert.equal(res.status, 200);
    return res.json();
}

let good;     // scope over socket and VXI-11, VNA, RSA, AWG, all accepted
let odd;      // replies the probe must refuse
let crlf;     // a socket oscilloscope that only knows "\r\n"
let silent;   // instruments that accept connections and never answer
let main;     // a server whose scope_port points at the good socket oscilloscope

before(async () => {
    portmapperPort = await freePortRange(1);
    good = await startSim(['--scope', '127.0.0.1:0', '--scope-vxi11', '127.0.41.4',
        '--vna', '127.0.41.1', '--rsa', '127.0.41.2', '--awg', '127.0.41.3',
        '--idn', 'vna=kesta instruments,KNA5080,VNA-77,2.1.0']);
    odd = await startSim(['--vna', '127.0.42.1', '--rsa', '127.0.42.2', '--awg', '127.0.42.3',
        '--idn', 'vna=OTHER CORP,KNA5080,X1,1.0', '--idn', 'rsa=KESTA,KSA0001,X2,1.0', '--idn', 'awg=KESTA']);
    crlf = await startSim(['--scope', '127.0.0.1:0', '--crlf-only']);
    silent = await startSim(['--scope', '127.0.0.1:0', '--vna', '127.0.43.1', '--silent', 'scope', '--silent', 'vna']);
    main = await serverWith({ scope_port: Number(good.scope.split(':')[1]) });
});

after(async () => {
    for (const s of servers) await s.stop();
    for (const p of sims) p.kill('SIGTERM');
});

test('each connect route answers success with the identity fields', async () => {
    const cases = [
        ['scope', '127.0.0.1', { manufacturer: 'KESTA', model: 'KDS9254', serial: 'KSIM-SCOPE-0001', version: '1.0.0' }],
        ['vna', '127.0.41.1', { manufacturer: 'kesta instruments', model: 'KNA5080', serial: 'VNA-77', version: '2.1.0' }],
        ['rsa', '127.0.41.2', { manufacturer: 'KESTA', model: 'KSA6040', serial: 'KSIM-RSA-0001', version: '1.0.0' }],
        ['awg', '127.0.41.3', { manufacturer: 'KESTA', model: 'KFG3252', serial: 'KSIM-AWG-0001', version: '1.0.0' }],
    ];
    for (const [type, address, id] of cases) {
        const r = await probe(main, type, address);
        assert.deepEqual(r, {
            status: 'success',
            message: expectedMessage(main, `${type}_connect_success`, { device_type: type.toUpperCase(), ...id }),
            ...id,
            is_kesta: true,
            is_supported: true,
        }, type);
    }
    // The probe stores nothing.
    const device = path.join(main.dir, 'project', 'config', 'device.json');
    if (fs.existsSync(device)) {
        const stored = JSON.parse(fs.readFileSync(device, 'utf8'));
        assert.equal(stored.vna_model ?? '', '');
    }
});

test('refused identities answer their own messages', async () => {
    const supported = texts(main.dir).rsa.supported_models.join(', ');
    let r = await probe(main, 'vna', '127.0.42.1');
    assert.equal(r.status, 'error');
    assert.equal(r.is_kesta, false);
    assert.equal(r.is_supported, false);
    assert.equal(r.message, expectedMessage(main, 'vna_not_kesta', { device_type: 'VNA', manufacturer: 'OTHER CORP', model: 'KNA5080' }));

    r = await probe(main, 'rsa', '127.0.42.2');
    assert.equal(r.status, 'error');
    assert.equal(r.is_kesta, true);
    assert.equal(r.is_supported, false);
    assert.equal(r.message, expectedMessage(main, 'rsa_model_not_supported', { device_type: 'RSA', model: 'KSA0001', supported_models: supported }));

    r = await probe(main, 'awg', '127.0.42.3');
    assert.equal(r.status, 'error');
    assert.equal(r.message, expectedMessage(main, 'awg_idn_format_error', { device_type: 'AWG' }));
});

test('an empty or absent address answers ip_not_set', async () => {
    for (const address of [undefined, '', '   ']) {
        const r = await probe(main, 'vna', address);
        assert.deepEqual(r, {
            status: 'error', message: expectedMessage(main, 'vna_ip_not_set', {}),
            manufacturer: '', model: '', serial: '', version: '', is_kesta: false, is_supported: false,
        });
    }
    const res = await postJson(`${main.url}/api/connect_awg`, '');
    assert.equal((await res.json()).message, expectedMessage(main, 'awg_ip_not_set', {}));
});

// Fires quick requests while a probe runs; answers how many were answered
// before it ended (a loop the probe blocked answers none of them in time).
async function answeredDuring(promise) {
    let answered = 0;
    let finished = false;
    promise.finally(() => (finished = true)).catch(() => {});
    while (!finished) {
        const res = await fetch(`${main.url}/api/get_version`, { signal: AbortSignal.timeout(5000) });
        assert.equal(res.status, 200);
        if (!finished) answered++;
        await new Promise((r) => setTimeout(r, 100));
    }
    return answered;
}

test('closed ports and silent instruments answer connect_failed, and the station answers others meanwhile', async () => {
    const closedServer = await listen(0);
    const closedPort = closedServer.address().port;
    await new Promise((r) => closedServer.close(r));
    const closedScope = await serverWith({ scope_port: closedPort });
    const silentScope = await serverWith({ scope_port: Number(silent.scope.split(':')[1]) });

    const cases = [
        // [server, type, address, whether the probe waits out its time-out]
        [closedScope, 'scope', '127.0.0.1', false],
        [main, 'vna', '127.0.44.1', false],     // no portmapper there
        [main, 'vna', '127.0.43.1', true],      // link request never answered
        [silentScope, 'scope', '127.0.0.1', true],  // "\n" try, then the "\r\n" retry
    ];
    for (const [server, type, address, waits] of cases) {
        const pending = probe(server, type, address);
        const answered = await answeredDuring(pending);
        const r = await pending;
        assert.equal(r.status, 'error', `${type} ${address}`);
        assert.equal(r.is_kesta, false);
        assert.ok(r.message.startsWith(expectedMessage(server, `${type}_connect_failed`, { device_type: type.toUpperCase(), error: '' })),
            r.message);
        if (waits) assert.ok(answered > 0, `${type} ${address}: no other request was answered while the probe waited`);
    }
});

test('a socket oscilloscope that only answers "\\r\\n" is reached on the second try', async () => {
    const server = await serverWith({ scope_port: Number(crlf.scope.split(':')[1]) });
    const r = await probe(server, 'scope', '127.0.0.1');
    assert.equal(r.status, 'success', r.message);
    assert.equal(r.model, 'KDS9254');
});

test('scope_port 0, "" and absent reach the oscilloscope as an instrument resource', async () => {
    for (const resources of [{ scope_port: 0 }, { scope_port: '' }, {}]) {
        const server = await serverWith(resources);
        // 127.0.41.4 serves the oscilloscope over VXI-11 only.
        const r = await probe(server, 'scope', '127.0.41.4');
        assert.equal(r.status, 'success', `${JSON.stringify(resources)}: ${r.message}`);
        await server.stop();
    }
});

// A peer that answers every connection with the next reply of a list, then hangs up.
function garbagePeer(host, port, replies) {
    let i = 0;
    const server = net.createServer((socket) => {
        socket.once('data', () => {
            socket.end(replies[i++ % replies.length]);
        });
        socket.on('error', () => {});
    });
    return new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen({ port, host }, () => resolve(server));
    });
}

test('random and truncated replies answer connect_failed and leave the server serving', async () => {
    const replies = [Buffer.alloc(0), Buffer.from([0x80, 0, 0]), Buffer.from('#9999'),
        Buffer.from([0x80, 0, 0, 8, 1, 2, 3, 4, 0, 0, 0, 1]), Buffer.from('\n')];
    let seed = 12345;
    for (let k = 0; k < 10; k++) {
        const b = Buffer.alloc(1 + (k * 7) % 40);
        for (let j = 0; j < b.length; j++) b[j] = (seed = (seed * 1103515245 + 12345) & 0x7fffffff) & 0xff;
        replies.push(b);
    }
    const socketPeer = await garbagePeer('127.0.0.1', 0, replies);
    const portmapperPeer = await garbagePeer('127.0.45.1', portmapperPort, replies);
    const server = await serverWith({ scope_port: socketPeer.address().port });
    try {
        for (let k = 0; k < replies.length; k++) {
            for (const [type, address] of [['scope', '127.0.0.1'], ['vna', '127.0.45.1']]) {
                const r = await probe(server, type, address);
                assert.equal(r.status, 'error');
                assert.ok(server.running, 'the server must survive any reply');
            }
        }
        assert.equal((await fetch(`${server.url}/api/get_version`)).status, 200);
    } finally {
        socketPeer.close();
        portmapperPeer.close();
    }
});

test('a runaway identity reply without a line end is refused early, without growing the server', async () => {
    // 300 MB of one reply, as fast as the station takes it, on each connection.
    const MB = 1024 * 1024;
    const sent = [];
    const peer = net.createServer((c) => {
        c.on('error', () => {});
        const n = sent.push(0) - 1;
        c.once('data', () => {
            const chunk = Buffer.alloc(MB, 'A');
            const pump = () => {
                while (sent[n] < 300 * MB && !c.destroyed) {
                    sent[n] += MB;
                    if (!c.write(chunk)) return c.once('drain', pump);
                }
            };
            pump();
        });
    });
    await new Promise((resolve) => peer.listen(0, '127.0.0.1', resolve));
    const server = await serverWith({ scope_port: peer.address().port });
    const rss = () => residentMb(server.proc.pid);
    try {
        const before = rss();
        const r = await probe(server, 'scope', '127.0.0.1');
        assert.equal(r.status, 'error');
        assert.ok(sent.length > 0 && Math.max(...sent) < 64 * MB, `the station took ${sent.map((s) => s / MB)} MB`);
        assert.ok(rss() - before < 100, `the server grew by ${(rss() - before).toFixed(0)} MB`);
        assert.equal((await fetch(`${server.url}/api/get_version`)).status, 200);
    } finally {
        peer.close();
    }
});
