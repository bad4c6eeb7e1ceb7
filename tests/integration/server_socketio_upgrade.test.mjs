// Packets a page sends while its transport upgrades from polling to
// WebSocket must not wait for the next heartbeat. The heartbeat here is long,
// so a held-back packet shows as a missing answer.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { io } from 'socket.io-client';
import { freePortRange, makeInstall, startServer } from './server_harness.mjs';

let server;

before(async () => {
    server = startServer(makeInstall(), {
        args: ['--port', String(await freePortRange(1))],
        env: { KESTA_PING_INTERVAL_MS: '20000', KESTA_PING_TIMEOUT_MS: '20000' },
    });
    await server.ready();
});

after(async () => {
    await server.stop();
});

function answered(socket, event, timeout) {
    return new Promise((resolve) => {
        const timer = setTimeout(() => resolve(false), timeout);
        socket.once(event, () => {
            clearTimeout(timer);
            resolve(true);
        });
    });
}

test('requests sent right after connecting are answered during the upgrade', async () => {
    let missed = 0;
    for (let round = 0; round < 20; round++) {
        const pages = [io(server.url, { reconnection: false }), io(server.url, { reconnection: false })];
        // Each page gets a snapshot on connecting; the request asks for another.
        await Promise.all(pages.map((p) => answered(p, 'ui_status_update', 5000)));
        const reply = answered(pages[0], 'ui_status_update', 5000);
        pages[0].emit('request_ui_status');
        if (!(await reply)) missed++;
        for (const p of pages) p.close();
    }
    assert.equal(missed, 0);
});
