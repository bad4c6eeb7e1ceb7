// The settings view on a first use: every protocol and rate the station has
// an item tree for can be chosen and gives that tree, what the project holds
// is what the lists show, the repeat count takes the station's range, and a
// project without items shows no stale step in the test view.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { SOURCE_DIR } from '../integration/server_harness.mjs';
import { startStation } from './page_harness.mjs';

const COMBINATIONS = [['IEEE', '10Gbps'], ['NBase-T', '5Gbps'], ['NBase-T', '2.5Gbps'], ['MGBase-T', '5Gbps'], ['MGBase-T', '2.5Gbps']];
const leaves = (n) => (n.IsLeaf ? [n] : (n.children ?? []).flatMap(leaves));
const shippedCount = (protocol, rate) => JSON.parse(fs.readFileSync(
    path.join(SOURCE_DIR, 'Resources', 'reportDictionary', protocol, rate, 'items.json'), 'utf8')).flatMap(leaves).length;
// A combination whose shipped tree this installation lacks: choosing it leaves the project without items.
const TREELESS = ['MGBase-T', '5Gbps'];

let st;
before(async () => {
    st = await startStation();
    await st.open();
});
after(async () => st?.stop());

async function choose(protocol, rate) {
    await st.openView('settings');
    await st.page.selectOption('[name=protocol]', protocol);
    await st.page.selectOption('[name=data_rate]', rate);
    await st.clearNotice();
    await st.page.click('#save-settings');
    await st.page.waitForSelector('dialog[open]');
    await st.page.click('#dialog-buttons [data-choice=yes]');
    await st.noticeIs('ok');
}

test('the five combinations, each with its own item tree', async () => {
    assert.equal(shippedCount('IEEE', '10Gbps'), 69);
    // The lists offer exactly these, under the values the server stores.
    const offered = [];
    for (const protocol of await st.page.$$eval('[name=protocol] option', (os) => os.map((o) => o.value))) {
        await st.page.selectOption('[name=protocol]', protocol);
        for (const rate of await st.page.$$eval('[name=data_rate] option', (os) => os.map((o) => o.value))) offered.push([protocol, rate]);
    }
    assert.deepEqual(offered.sort(), [...COMBINATIONS].sort());

    for (const [protocol, rate] of [...COMBINATIONS.slice(1), COMBINATIONS[0]]) {
        await choose(protocol, rate);
        const saved = st.readConfig();
        assert.deepEqual([saved.protocol, saved.data_rate], [protocol, rate]);
        await st.openView('items');
        const total = shippedCount(protocol, rate);
        assert.equal(st.readItems().flatMap(leaves).length, total, `${protocol} ${rate}`);
        assert.match(await st.page.textContent('#items-count'), new RegExp(`\\b${total}\\b`), `${protocol} ${rate}`);
        await st.shot(`items-${protocol}-${rate}`);
    }
    assert.deepEqual(st.faults(), []);
});

test('a project saved as NBase-T elsewhere shows NBase-T, and saving other settings keeps it', async () => {
    const config = { ...st.readConfig(), protocol: 'NBase-T', data_rate: '2.5Gbps' };
    const r = await fetch(`${st.server.url}/save_config`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(config) });
    assert.equal((await r.json()).items_changed, true);
    await st.reload();
    assert.equal(await st.page.inputValue('[name=protocol]'), 'NBase-T');
    assert.equal(await st.page.inputValue('[name=data_rate]'), '2.5Gbps');
    await st.page.fill('[name=repeat_count]', '2');
    await st.clearNotice();
    await st.page.click('#save-settings');
    await st.noticeIs('ok');
    assert.equal(await st.page.isVisible('dialog[open]'), false, 'no reset is offered');
    assert.deepEqual([st.readConfig().protocol, st.readConfig().data_rate], ['NBase-T', '2.5Gbps']);
});

// A project file from elsewhere may hold a pair outside the five: the lists show it as
// it is, not the first entry, and the station refuses to save it and changes nothing.
test('a stored pair outside the five is shown as it is, and saving it changes nothing', async () => {
    const other = await startStation({
        prepare: (dir) => {
            const config = path.join(dir, 'project', 'config', 'config.json');
            fs.mkdirSync(path.dirname(config), { recursive: true });
            const defaults = JSON.parse(fs.readFileSync(path.join(dir, 'Resources', 'config.json'), 'utf8'));
            fs.writeFileSync(config, JSON.stringify({ ...defaults, protocol: 'IEEE', data_rate: '5Gbps' }, null, 4));
        },
    });
    try {
        await other.open();
        assert.equal(await other.page.inputValue('[name=protocol]'), 'IEEE');
        assert.equal(await other.page.inputValue('[name=data_rate]'), '5Gbps');
        const file = path.join(other.dir, 'project', 'config', 'config.json');
        const stored = fs.readFileSync(file, 'utf8');
        await other.clearNotice();
        await other.page.click('#save-settings');
        await other.noticeIs('error');
        assert.equal(fs.readFileSync(file, 'utf8'), stored);
    } finally {
        await other.stop();
    }
});

test('the repeat count takes 1 to 999, as a start does', async () => {
    await st.openView('settings');
    await st.page.fill('[name=repeat_count]', '999');
    assert.equal(await st.page.$eval('[name=repeat_count]', (i) => i.checkValidity()), true);
    await st.clearNotice();
    await st.page.click('#save-settings');
    await st.noticeIs('ok');
    assert.equal(st.readConfig().repeat_count, 999);
    for (const bad of ['1000', '0', '2.5']) {
        await st.page.fill('[name=repeat_count]', bad);
        await st.clearNotice();
        await st.page.click('#save-settings');
        await st.noticeIs('error');
        assert.match(await st.page.textContent('#notice'), /999/, bad);
        assert.equal(await st.page.evaluate(() => document.activeElement.name), 'repeat_count');
        assert.equal(st.readConfig().repeat_count, 999, `${bad} is not saved`);
    }
    await st.reload();
});

test('a project without items shows the no-items state, not the last first step', async () => {
    await choose('IEEE', '10Gbps');
    await st.openView('run');
    assert.ok(await st.page.$('.run .pattern'), 'a first step is shown while there are items');
    fs.rmSync(path.join(st.dir, 'Resources', 'reportDictionary', ...TREELESS, 'items.json'));
    await choose(...TREELESS);
    assert.equal(fs.existsSync(path.join(st.dir, 'project', 'config', 'items.json')), false, 'the installation lacks this tree');
    await st.openView('run');
    const noItems = st.texts().no_items;
    await st.page.waitForFunction((text) => document.getElementById('run-steps')?.textContent === text, noItems.steps.zh);
    assert.equal(await st.page.$('.run .pattern'), null);
    assert.deepEqual(await st.page.$$eval('#run-buttons button', (bs) => bs.map((b) => b.dataset.action)), noItems.buttons.map((b) => b.id));
    assert.equal(await st.page.$$eval('.run img', (is) => is.length), 0);
    await st.shot('run-no-items-zh');
    assert.deepEqual(st.faults(), []);
});
