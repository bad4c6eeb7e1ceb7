// The Connect buttons of the settings view against our instrument simulator.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { BIN_DIR, freePortRange } from '../integration/server_harness.mjs';
import { startStation } from './page_harness.mjs';

let st;
let sim;

function startSim(args) {
    sim = spawn(path.join(BIN_DIR, 'kesta-sim'), args, { stdio: ['ignore', 'pipe', 'pipe'] });
    return new Promise((resolve, reject) => {
        readline.createInterface({ input: sim.stdout }).once('line', (line) => {
            const m = /^kesta-sim ready (.*)$/.exec(line);
            if (m) resolve(JSON.parse(m[1])); else reject(new Error(line));
        });
        sim.once('exit', (code) => reject(new Error(`kesta-sim exited ${code}`)));
    });
}

before(async () => {
    const portmapper = await freePortRange(1);
    const ready = await startSim(['--portmapper-port', String(portmapper), '--scope', '127.0.0.1:0',
        '--idn', 'scope=KESTA,NOPE-9,SN77,1.2.3']);
    st = await startStation({ resources: { scope_port: Number(ready.scope.split(':')[1]), vxi11_portmapper_port: portmapper } });
    await st.open();
});
after(async () => {
    sim?.kill();
    await st?.stop();
});

test('a probe shows the instrument identity and whether its model is supported', async () => {
    await st.page.fill('#ip-scope', '127.0.0.1');
    await st.page.click('#connect-scope');
    await st.page.waitForFunction(() => /SN77/.test(document.getElementById('probe-scope').textContent), null, { timeout: 20000 });
    const text = await st.page.textContent('#probe-scope');
    for (const part of ['KESTA', 'NOPE-9', 'SN77', '1.2.3']) assert.ok(text.includes(part), text);
    assert.match(await st.page.getAttribute('#probe-scope', 'class'), /error/);
    assert.deepEqual(st.faults(), []);
});

test('a probe without an address shows the server\'s own message', async () => {
    await st.page.fill('#ip-vna', '');
    await st.page.click('#connect-vna');
    await st.page.waitForFunction(() => !/…/.test(document.getElementById('probe-vna').textContent) && document.getElementById('probe-vna').textContent);
    const texts = JSON.parse(await (await fetch(`${st.server.url}/Resources/ui_texts.json`)).text());
    assert.ok((await st.page.textContent('#probe-vna')).includes(texts.messages.vna_ip_not_set.zh));
});
