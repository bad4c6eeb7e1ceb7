// A page of another site in the operator's browser: it floods the live
// channel's handshake and frames the station. The station page keeps its live
// channel, the frame stays blank, and a refused channel is announced.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { freePortRange } from '../integration/server_harness.mjs';
import { startStation } from './page_harness.mjs';

let st;
let other;
let otherPort;

// What a hostile page does: 1,100 handshakes as images, the station in a frame.
const hostilePage = (station) => `<!doctype html><body>
<iframe id="framed" src="${station}/" width="800" height="600"></iframe>
<script>
window.settled = 0;
for (let i = 0; i < 1100; i++) {
    const img = new Image();
    img.onload = img.onerror = () => window.settled++;
    img.src = '${station}/socket.io/?EIO=4&transport=polling&n=' + i;
}
</script></body>`;

before(async () => {
    st = await startStation();
    otherPort = await freePortRange(1);
    other = http.createServer((req, res) => {
        res.writeHead(200, { 'Content-Type': 'text/html' });
        res.end(hostilePage(st.server.url));
    });
    await new Promise((resolve) => other.listen(otherPort, '127.0.0.1', resolve));
});
after(async () => {
    other?.close();
    await st?.stop();
});

// Resolves when the page receives a status push over its live channel.
function nextStatusPush(page) {
    return new Promise((resolve) => {
        page.on('websocket', (ws) => ws.on('framereceived', (f) => {
            if (String(f.payload).includes('"ui_status_update"')) resolve();
        }));
    });
}

test('a flood of handshakes from another site leaves the station page its live channel; the framed station stays blank', async () => {
    await st.open();
    // Another site ("localhost" is not the site of 127.0.0.1) in a second tab.
    const hostile = await st.browser.newPage();
    await hostile.goto(`http://localhost:${otherPort}/`);
    await hostile.waitForFunction(() => window.settled === 1100, null, { timeout: 60000 });

    const framed = hostile.frames().find((f) => f !== hostile.mainFrame());
    assert.ok(framed, 'the frame exists');
    assert.equal(await framed.$('#tab-settings'), null, 'the station renders inside another site');
    assert.notEqual(framed.url(), `${st.server.url}/`);

    // A page opened now still gets its live channel, and no banner.
    const pushed = nextStatusPush(st.page);
    await st.page.reload();
    await st.page.waitForSelector('#view-settings form');
    await pushed;
    assert.equal(await st.page.isVisible('#connection-notice'), false);
    await hostile.close();
});

test('a live channel refused at its handshake is announced', async () => {
    // Beside the open page, one client takes every other session its address
    // may hold; a page opened now is refused.
    let answer;
    do answer = await fetch(`${st.server.url}/socket.io/?EIO=4&transport=polling`);
    while (answer.status === 200);
    assert.equal(answer.status, 503);
    const refused = await st.browser.newPage();
    await refused.goto(`${st.server.url}/`);
    await refused.waitForSelector('#connection-notice:not([hidden])');
    assert.equal(await refused.textContent('#connection-notice'), st.texts().page.connection_lost.zh);
    await refused.close();
});
