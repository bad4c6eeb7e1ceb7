// Configuration, offline-data and item-tree routes, with the project reset
// on a change of protocol or data rate.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fillText as fill, freePortRange, makeInstall, portFile, postJson, startServer, texts } from './server_harness.mjs';

let server;
let dir;
const cfg = (name) => path.join(dir, 'project', 'config', name);
const readJson = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));
const get = async (route) => (await fetch(`${server.url}${route}`)).json();
const post = async (route, body) => {
    const res = await postJson(`${server.url}${route}`, body);
    return [res.status, await res.json()];
};

before(async () => {
    dir = makeInstall();
    server = startServer(dir, { args: ['--port', String(await freePortRange(1))] });
    await server.ready();
});

after(async () => {
    await server.stop();
});

test('a language change keeps the project and switches the messages', async () => {
    fs.writeFileSync(path.join(dir, 'project/waveform/PAIR_A_TM_5.bin'), 'capture');
    const config = await get('/get_config');
    assert.equal(config.language, 'zh');
    const [status, answer] = await post('/save_config', { ...config, language: 'en' });
    assert.equal(status, 200);
    assert.deepEqual(answer, { status: 'success', message: texts(dir).messages.config_saved.en, items_changed: false });
    assert.equal(readJson(cfg('config.json')).language, 'en');
    assert.ok(fs.existsSync(path.join(dir, 'project/waveform/PAIR_A_TM_5.bin')));
    const browse = await (await postJson(`${server.url}/browse_file`, {})).json();
    assert.equal(browse.message, texts(dir).messages.file_dialog_unavailable.en);
    await post('/save_config', { ...config, language: 'zh' });
});

test('a data-rate change resets the project and keeps only the report comment and the device under test', async () => {
    const config = await get('/get_config');
    fs.writeFileSync(path.join(dir, 'project/waveform/PAIR_A_TM_5.bin'), 'capture');
    fs.writeFileSync(path.join(dir, 'project/report/Report.html'), '<html></html>');
    fs.writeFileSync(cfg('report_settings.json'), JSON.stringify({ format: 'pdf', path: '/x', comment: '样品 7', dut_serial: 'SN-7', lab: '' }));
    const before = fs.readFileSync(portFile(dir), 'utf8');
    const [, answer] = await post('/save_config', { ...config, protocol: 'NBase-T', data_rate: '5Gbps' });
    assert.deepEqual(answer, { status: 'success', message: texts(dir).messages.config_saved.zh, items_changed: true });
    assert.deepEqual(fs.readdirSync(path.join(dir, 'project/waveform')), []);
    assert.equal(fs.existsSync(path.join(dir, 'project/report/Report.html')), false);
    // The cleared result cache is saved empty.
    const cache = fs.existsSync(cfg('test_results_cache.json')) ? readJson(cfg('test_results_cache.json')) : {};
    assert.deepEqual(cache.cached_results ?? {}, {});
    assert.deepEqual(readJson(cfg('report_settings.json')), { comment: '样品 7', dut_serial: 'SN-7', lab: '' });
    const template = path.join(dir, 'Resources/reportDictionary/NBase-T/5Gbps/items.json');
    if (fs.existsSync(template)) assert.deepEqual(await get('/get_items'), readJson(template));
    for (const f of ['offline.json', 'run.json', 'device.json']) assert.ok(fs.existsSync(cfg(f)), f);
    assert.deepEqual(readJson(path.join(dir, 'project/10GBASE-T.project')), { version: '00.01.01' });
    const saved = readJson(cfg('config.json'));
    assert.equal(saved.protocol, 'NBase-T');
    assert.equal(saved.data_rate, '5Gbps');
    // The shell still finds the server after the reset.
    assert.equal(fs.readFileSync(portFile(dir), 'utf8'), before);
    // Saving the same protocol and rate again is no reset.
    fs.writeFileSync(path.join(dir, 'project/waveform/kept.bin'), 'x');
    const [, again] = await post('/save_config', saved);
    assert.equal(again.items_changed, false);
    assert.ok(fs.existsSync(path.join(dir, 'project/waveform/kept.bin')));
});

test('a second-pair selection left out keeps the stored one; an empty one clears it', async () => {
    const config = await get('/get_config');
    await post('/save_config', { ...config, pair1_2_select: 'B' });
    const { pair1_2_select, ...without } = await get('/get_config');
    await post('/save_config', without);
    assert.equal((await get('/get_config')).pair1_2_select, 'B');
    await post('/save_config', { ...config, pair1_2_select: '' });
    assert.equal(readJson(cfg('config.json')).pair1_2_select, '');
});

test('bodies that are not JSON objects are refused and write nothing', async () => {
    const config = fs.readFileSync(cfg('config.json'), 'utf8');
    const offline = fs.existsSync(cfg('offline.json')) ? fs.readFileSync(cfg('offline.json'), 'utf8') : null;
    for (const route of ['/save_config', '/save_offline_data']) {
        for (const body of ['[1]', '{broken', '"x"']) {
            const [status, answer] = await post(route, body);
            assert.equal(status, 400, `${route} ${body}`);
            assert.equal(answer.status, 'error');
            assert.equal(answer.field, 'body');
        }
    }
    assert.equal(fs.readFileSync(cfg('config.json'), 'utf8'), config);
    if (offline !== null) assert.equal(fs.readFileSync(cfg('offline.json'), 'utf8'), offline);
});

test('offline data round trip', async () => {
    const data = { A: { jitter: '/data/a.bin' }, B: {}, C: {}, D: { 测试: '路径' } };
    const [, answer] = await post('/save_offline_data', data);
    assert.deepEqual(answer, { status: 'success', message: texts(dir).messages.offline_data_saved.zh });
    assert.deepEqual(await get('/get_offline_data'), data);
});

test('item tree routes: save, backup, checked patterns', async () => {
    const leaf = (Id, CodePattern, IsChecked) =>
        ({ Id, TestItem: `Item ${Id}`, CodePattern, Algorithms: 'POWER_LEVEL', IsLeaf: true, IsChecked });
    const tree = [
        { Name: 'Group', IsLeaf: false, IsChecked: true, children: [
            leaf(1, 'PAIR_B_TM_5', true), leaf(2, 'PAIR_B_TM_5', true), leaf(3, 'PAIR_A_TM_5', false),
        ] },
        leaf('12', 'PAIR_C_TM_5_RL', true),
    ];
    const [, answer] = await post('/save_items', tree);
    assert.deepEqual(answer, { status: 'success', message: texts(dir).messages.test_items_saved.zh });
    assert.deepEqual(await get('/get_items'), tree);
    assert.ok(fs.existsSync(cfg('items.json.backup')));
    const checked = await get('/get_checked_patterns');
    assert.equal(checked.status, 'success');
    assert.deepEqual([...checked.checked_patterns].sort(), ['PAIR_B_TM_5', 'PAIR_C_TM_5_RL']);

    // A ticked group whose leaves are unticked selects nothing.
    await post('/save_items', [{ ...tree[0], children: [leaf(3, 'PAIR_A_TM_5', false)] }]);
    assert.deepEqual(await get('/get_checked_patterns'), { status: 'success', checked_patterns: [] });

    await post('/save_items', []);
    assert.deepEqual(await get('/get_checked_patterns'),
        { status: 'error', message: texts(dir).messages.cannot_load_test_items.zh });
    fs.writeFileSync(cfg('items.json'), '{ broken');
    assert.deepEqual(await get('/get_items'), []);

    const [status, refused] = await post('/save_items', { not: 'an array' });
    assert.equal(status, 400);
    assert.equal(refused.field, 'body');
});

test('a refused field is named in the language of the page', async () => {
    const config = await get('/get_config');
    const m = texts(dir).messages;
    for (const lang of ['en', 'zh']) {
        await post('/save_config', { ...config, language: lang });
        const [status, answer] = await post('/save_config', { ...config, language: lang, repeat_count: [] });
        assert.equal(status, 400);
        assert.deepEqual(answer, { status: 'error', field: 'repeat_count',
            message: fill(m.config_field_invalid[lang], { field: 'repeat_count', expected: m.field_kind_integer[lang] }) });
        const [, refused] = await post('/delete_test_items', { test_item_ids: 'x' });
        assert.equal(refused.message, fill(m.request_field_invalid[lang], { field: 'test_item_ids', expected: m.field_kind_ids[lang] }));
    }
});
