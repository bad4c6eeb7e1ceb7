// The page tells the operator when the server goes away and when it is back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from '../integration/server_harness.mjs';
import { startStation } from './page_harness.mjs';

let st;
before(async () => {
    st = await startStation();
    await st.open();
});
after(async () => st?.stop());

test('a lost connection is announced, and so is its return', async () => {
    const texts = st.texts().page;
    const port = st.server.port;
    assert.equal(await st.page.isVisible('#connection-notice'), false);
    await st.server.stop();
    await st.page.waitForSelector('#connection-notice:not([hidden])');
    assert.equal(await st.page.textContent('#connection-notice'), texts.connection_lost.zh);
    assert.equal(await st.page.getAttribute('#connection-notice', 'role'), 'alert');

    st.server = startServer(st.dir, { args: ['--port', String(port)] });
    await st.server.ready();
    await st.page.waitForFunction((t) => document.getElementById('connection-notice').textContent === t, texts.connection_back.zh, { timeout: 20000 });
    assert.equal(await st.page.getAttribute('#connection-notice', 'class'), 'back');
    await st.page.waitForSelector('#connection-notice', { state: 'hidden', timeout: 10000 });
});

test('after a shutdown the page says that the station has stopped, and stops reconnecting', async () => {
    const texts = st.texts().page;
    await st.openView('project');
    await st.page.click('#shutdown');
    await st.page.click('#dialog-buttons [data-choice=yes]');
    await st.server.exited;
    await st.page.waitForFunction((t) => document.getElementById('connection-notice').textContent === t, texts.station_stopped.zh);
    // It does not try again: a station started later is a new one.
    assert.equal(await st.page.evaluate(async () => (await import('/Resources/js/core.js')).state.socket.io.reconnection()), false);
    assert.equal(await st.page.isVisible('#connection-notice'), true);
    await st.shot('stopped-zh');
});
