// Port choice, the port file and the end of the standalone server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { io } from 'socket.io-client';
import {
    freePortRange, listen, makeInstall, portFile, postJson, startServer, waitFor, texts,
} from './server_harness.mjs';

test('--port 0 uses server_port and the port file holds exactly the port', async () => {
    const base = await freePortRange(1);
    const dir = makeInstall({ serverPort: base });
    const server = startServer(dir, { args: ['--port', '0'] });
    try {
        assert.equal(await server.ready(), base);
        assert.equal(fs.readFileSync(portFile(dir), 'utf8'), String(base));
    } finally {
        await server.stop();
    }
    // The standalone entry removes its port file when it ends.
    assert.equal(fs.existsSync(portFile(dir)), false);
});

test('a taken port moves to the next free one', async () => {
    const base = await freePortRange(3);
    const blocker = await listen(base, '0.0.0.0');
    const dir = makeInstall();
    const server = startServer(dir, { args: ['--port', String(base)] });
    try {
        assert.equal(await server.ready(), base + 1);
    } finally {
        await server.stop();
        blocker.close();
    }
});

test('a port shown listening but refusing connections on 127.0.0.1 is used', async () => {
    const base = await freePortRange(2);
    // Listed by the system as listening, yet nothing answers on 127.0.0.1.
    const v6only = await listen(base, '::1', { ipv6Only: true });
    const dir = makeInstall();
    const server = startServer(dir, { args: ['--port', String(base)] });
    try {
        assert.equal(await server.ready(), base);
    } finally {
        await server.stop();
        v6only.close();
    }
});

test('ten taken ports: exit status 1 and no port file', async () => {
    const base = await freePortRange(10);
    const blockers = [];
    for (let p = base; p < base + 10; p++) blockers.push(await listen(p, '0.0.0.0'));
    const dir = makeInstall();
    const server = startServer(dir, { args: ['--port', String(base)] });
    try {
        let timer;
        const { code } = await Promise.race([
            server.exited,
            new Promise((_, reject) => (timer = setTimeout(() => reject(new Error('no exit')), 20000))),
        ]);
        clearTimeout(timer);
        assert.equal(code, 1);
        assert.equal(fs.existsSync(portFile(dir)), false);
    } finally {
        await server.stop();
        for (const b of blockers) b.close();
    }
});

test('a bad --port value is a usage error', async () => {
    const dir = makeInstall();
    const server = startServer(dir, { args: ['--port', 'seven'] });
    const { code } = await server.exited;
    assert.equal(code, 2);
    assert.match(server.output(), /invalid int value/);
});

test('/shutdown pushes app_shutdown to every page and the process exits 0', async () => {
    const base = await freePortRange(1);
    const dir = makeInstall();
    const server = startServer(dir, { args: ['--port', String(base)] });
    await server.ready();
    const clients = [
        io(server.url, { transports: ['polling'], upgrade: false, reconnection: false }),
        io(server.url, { transports: ['websocket'], reconnection: false }),
    ];
    try {
        await Promise.all(clients.map((c) => new Promise((r) => c.once('ui_status_update', r))));
        const notices = clients.map((c) => new Promise((r) => c.once('app_shutdown', r)));
        const answer = await postJson(`${server.url}/shutdown`, {});
        assert.equal(answer.status, 200);
        const body = await answer.json();
        assert.equal(body.status, 'success');
        assert.equal(body.message, texts(dir).messages.server_shutting_down.zh);
        for (const notice of await Promise.all(notices))
            assert.deepEqual(notice, { message: '应用程序正在关闭...' });
        const { code } = await server.exited;
        assert.equal(code, 0);
        assert.equal(fs.existsSync(portFile(dir)), false);
    } finally {
        for (const c of clients) c.close();
        await server.stop();
    }
});

test('the server child of the launcher remembers --lang and refuses an unknown one', async () => {
    const base = await freePortRange(1);
    const dir = makeInstall({ serverPort: base });
    const env = { KESTA_SERVER_CHILD: '1' };
    const server = startServer(dir, { binary: 'kesta-station', args: ['--lang', 'en'], env });
    try {
        assert.equal(await server.ready(), base);
        const config = JSON.parse(fs.readFileSync(path.join(dir, 'project', 'config', 'config.json'), 'utf8'));
        assert.equal(config.language, 'en');
    } finally {
        await server.stop();
    }
    const bad = startServer(dir, { binary: 'kesta-station', args: ['--lang', 'fr'], env });
    assert.equal((await bad.exited).code, 2);
});
