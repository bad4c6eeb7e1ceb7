// The Socket.IO endpoint against the real npm socket.io-client@4, over both
// transports, plus raw Engine.IO requests for what a well-behaved client
// never sends.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { io } from 'socket.io-client';
import { freePortRange, makeInstall, sleep, startServer, waitFor } from './server_harness.mjs';

let server;
const clients = [];

before(async () => {
    const dir = makeInstall();
    const port = await freePortRange(1);
    // A short heartbeat so that time-outs show within the test's bounds; the
    // time-out leaves a busy machine room to answer a ping.
    server = startServer(dir, {
        args: ['--port', String(port)],
        env: { KESTA_PING_INTERVAL_MS: '300', KESTA_PING_TIMEOUT_MS: '1000' },
    });
    await server.ready();
});

after(async () => {
    if (!server.running) console.log("SERVER DIED", await server.exited, server.output());
    for (const c of clients) c.close();
    await server.stop();
});

function client(options) {
    const c = io(server.url, { reconnection: false, timeout: 5000, ...options });
    clients.push(c);
    return c;
}

function next(socket, event, timeout = 5000) {
    return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no ${event}`)), timeout);
        socket.once(event, (data) => {
            clearTimeout(timer);
            resolve(data);
        });
    });
}

const TRANSPORTS = [
    ['polling only', { transports: ['polling'], upgrade: false }],
    ['websocket only', { transports: ['websocket'] }],
    ['polling with upgrade', {}],
];

for (const [name, options] of TRANSPORTS) {
    test(`${name}: a snapshot on connect, on request_ui_status and after a reconnect`, async () => {
        const c = client({ ...options, autoConnect: false });
        const first = next(c, 'ui_status_update');
        c.connect();
        assert.equal(typeof (await first), 'object');
        const asked = next(c, 'ui_status_update');
        c.emit('request_ui_status');
        await asked;
        c.disconnect();
        const again = next(c, 'ui_status_update');
        c.connect();
        await again;
        if (name === 'polling with upgrade')
            await waitFor(() => c.io.engine.transport.name === 'websocket', { what: 'upgrade' });
        c.close();
    });
}

test('request_ui_status is answered to the asking page only', async () => {
    const a = client({ transports: ['polling'], upgrade: false });
    const b = client({ transports: ['websocket'] });
    await Promise.all([next(a, 'ui_status_update'), next(b, 'ui_status_update')]);
    let bGot = 0;
    b.on('ui_status_update', () => bGot++);
    const answer = next(a, 'ui_status_update');
    a.emit('request_ui_status');
    await answer;
    // b's own request afterwards arrives after a's would have: one round trip.
    const own = next(b, 'ui_status_update');
    b.emit('request_ui_status');
    await own;
    assert.equal(bGot, 1);
    a.close();
    b.close();
});

test('the heartbeat keeps a quiet client connected over many ping intervals', async () => {
    for (const options of [{ transports: ['polling'], upgrade: false }, { transports: ['websocket'] }]) {
        const c = client(options);
        await next(c, 'ui_status_update');
        let dropped = false;
        let pings = 0;
        c.on('disconnect', () => (dropped = true));
        c.io.on('ping', () => pings++);
        await waitFor(() => pings >= 5 || dropped, { timeout: 30000, what: 'five pings' });
        assert.equal(dropped, false);
        assert.equal(c.connected, true);
        c.close();
    }
});

async function handshake(headers = {}) {
    const res = await fetch(`${server.url}/socket.io/?EIO=4&transport=polling`, { headers });
    const text = await res.text();
    return { res, text, open: res.ok ? JSON.parse(text.slice(1)) : undefined };
}

function sessionUrl(sid) {
    return `${server.url}/socket.io/?EIO=4&transport=polling&sid=${sid}`;
}

// The next packets of a raw polling session other than the heartbeat, which
// may come between any two of them; pings are answered as a client would.
async function nextPackets(sid, count) {
    const got = [];
    while (got.length < count) {
        const body = await (await fetch(sessionUrl(sid))).text();
        for (const packet of body.split('\x1e')) {
            if (packet === '2') await fetch(sessionUrl(sid), { method: 'POST', body: '3' });
            else got.push(packet);
        }
    }
    return got;
}

test('raw polling: handshake, connect and a refused namespace', async () => {
    const { open } = await handshake();
    assert.deepEqual(open.upgrades, ['websocket']);
    assert.equal(open.pingInterval, 300);
    const res = await fetch(sessionUrl(open.sid), { method: 'POST', body: '40' });
    assert.equal(await res.text(), 'ok');
    // The snapshot follows the connect answer, in the same poll or a later one.
    const packets = await nextPackets(open.sid, 2);
    assert.match(packets[0], /^40\{"sid":"[\w-]+"\}$/);
    assert.match(packets[1], /^42\["ui_status_update",/);
    // An unknown namespace is refused, the default one stays connected.
    await fetch(sessionUrl(open.sid), { method: 'POST', body: '40/admin,' });
    assert.deepEqual(await nextPackets(open.sid, 1), ['44/admin,{"message":"Invalid namespace"}']);
});

test('raw polling: a client that never answers pings is dropped', async () => {
    const { open } = await handshake();
    await fetch(sessionUrl(open.sid), { method: 'POST', body: '40' });
    await waitFor(async () => {
        const res = await fetch(sessionUrl(open.sid));
        const body = await res.text();
        return res.status === 400 && JSON.parse(body).code === 1;
    }, { timeout: 5000, what: 'session dropped' });
});

test('raw polling: malformed, oversized and unknown requests', async () => {
    const cases = [
        // body, expected status; the session is gone afterwards
        ['x', 400],
        ['42not json', 400], // a sound Engine.IO packet the Socket.IO layer refuses: the client is dropped
        ['4' + '2["a","' + 'x'.repeat(1_100_000) + '"]', 413],
        ['40\x1e', 400],
    ];
    for (const [body, status] of cases) {
        const { open } = await handshake();
        const res = await fetch(sessionUrl(open.sid), { method: 'POST', body });
        assert.equal(res.status, status, JSON.stringify(body.slice(0, 20)));
        const poll = await fetch(sessionUrl(open.sid));
        assert.equal(poll.status, 400);
    }
    let res = await fetch(sessionUrl('nosuchsession'));
    assert.deepEqual(await res.json(), { code: 1, message: 'Session ID unknown' });
    res = await fetch(`${server.url}/socket.io/?EIO=3&transport=polling`);
    assert.equal(res.status, 400);
    res = await fetch(`${server.url}/socket.io/?EIO=4&transport=carrier-pigeon`);
    assert.equal(res.status, 400);
    // The server still serves a well-behaved client.
    const c = client({ transports: ['websocket'] });
    await next(c, 'ui_status_update');
    c.close();
});

test('raw polling: a second concurrent poll ends the session', async () => {
    // The first poll must still be waiting when the second arrives; a ping
    // that ends it first spoils the attempt, which is then made again.
    for (let attempt = 0; ; attempt++) {
        const { open } = await handshake();
        const first = fetch(sessionUrl(open.sid)).then((r) => r.text());
        await sleep(50);
        const second = await fetch(sessionUrl(open.sid));
        const firstBody = await first;
        if (second.status === 200 && firstBody === '2' && attempt < 5) continue;
        assert.equal(second.status, 400);
        assert.match(firstBody, /1/);
        break;
    }
});

test('a handshake from another site is refused, the own page is served', async () => {
    const cases = [
        ['http://evil.example', 403],
        ['null', 403],
        [`http://localhost:${server.port}`, 200],
        [`http://127.0.0.1:${server.port}`, 200],
    ];
    for (const [origin, status] of cases) {
        const { res } = await handshake({ Origin: origin });
        assert.equal(res.status, status, origin);
    }
    const c = client({ transports: ['websocket'], extraHeaders: { Origin: 'http://evil.example' } });
    await next(c, 'connect_error');
});
