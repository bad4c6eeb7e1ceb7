// The Connect buttons of the settings view against our instrument simulator.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { freePortRange, listen } from '../integration/server_harness.mjs';
import { startSim } from '../integration/lab_harness.mjs';
import { startStation } from './page_harness.mjs';

let st;
let sim;
let simPort;

before(async () => {
    const portmapper = await freePortRange(1);
    sim = startSim(['--portmapper-port', String(portmapper), '--scope', '127.0.0.1:0',
        '--idn', 'scope=KESTA,NOPE-9,SN77,1.2.3']);
    simPort = Number((await sim.ready).scope.split(':')[1]);
    st = await startStation({ resources: { scope_port: simPort, vxi11_portmapper_port: portmapper } });
    await st.open();
});
after(async () => {
    sim?.proc.kill();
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

const resourcesPort = () => JSON.parse(fs.readFileSync(`${st.dir}/Resources/config.json`, 'utf8')).scope_port;

async function savePort(port) {
    await st.openView('settings');
    await st.page.fill('#scope-port', String(port));
    await st.page.evaluate(() => { const n = document.getElementById('notice'); n.className = ''; n.textContent = ''; });
    await st.page.click('#save-settings');
    // The settings are saved first, then the port: its answer is the last word.
    await st.page.waitForFunction((text) => document.getElementById('notice').textContent === text,
        st.texts().messages.station_settings_saved.zh);
}

async function probeScope() {
    await st.page.fill('#ip-scope', '127.0.0.1');
    await st.page.evaluate(() => { document.getElementById('probe-scope').textContent = ''; });
    await st.page.click('#connect-scope');
    await st.page.waitForFunction(() => { const t = document.getElementById('probe-scope').textContent; return t && !t.endsWith('…'); },
        null, { timeout: 30000 });
    return st.page.textContent('#probe-scope');
}

test('the port field edits the port the connect reads; a refused or silent port says why, not "model not supported"', async () => {
    const texts = st.texts();
    assert.equal(await st.page.inputValue('#scope-port'), String(simPort), 'the field shows the port the connect uses');
    // A port nobody listens on: refused.
    const closed = await listen(0);
    const refusedPort = closed.address().port;
    await new Promise((r) => closed.close(r));
    await savePort(refusedPort);
    assert.equal(resourcesPort(), refusedPort);
    let text = await probeScope();
    assert.ok(text.includes(texts.messages.probe_refused.zh), text);
    assert.ok(!text.includes(texts.page.not_supported.zh), text);
    assert.match(await st.page.getAttribute('#probe-scope', 'class'), /error/);

    // A port that takes the connection and never answers: no answer within the time-out.
    const silent = await listen(0);
    silent.removeAllListeners('connection');
    silent.unref(); // a failed check must not keep the suite alive
    const held = [];
    silent.on('connection', (c) => { c.unref(); held.push(c); });
    await savePort(silent.address().port);
    text = await probeScope();
    const [quiet, reason] = texts.messages.probe_no_answer.zh.split('{seconds}');
    assert.match(text, new RegExp(`${quiet}\\d+${reason}`), text);
    assert.ok(!text.includes(texts.page.not_supported.zh), text);
    for (const c of held) c.destroy();
    await new Promise((r) => silent.close(r));

    // Back to the simulator: the next connect uses it, no restart.
    await savePort(simPort);
    text = await probeScope();
    assert.ok(text.includes('SN77'), text);
    assert.ok(text.includes(texts.page.not_supported.zh), 'an instrument that answered is judged');
    assert.deepEqual(st.faults(), []);
});

test('a port outside 1..65535 is refused and not written', async () => {
    await st.openView('settings');
    await st.page.fill('#scope-port', '70000');
    await st.page.click('#save-settings');
    await st.noticeIs('error');
    assert.equal(resourcesPort(), simPort);
    await st.page.fill('#scope-port', String(simPort));
});
