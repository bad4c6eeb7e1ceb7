// Staged facility loading: the server child prepares the analyses'
// facilities behind its start; the standalone server does not, and its
// analyses load them on first use. Seen through the servers' own log.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { BIN_DIR, freePortRange, makeInstall, postJson, startServer, treeWith, waitFor } from './server_harness.mjs';

const JITTER_ITEM = 101; // PAIR_A_TM_2_MASTER, TX_TIMING_JITTER_MASTER

function logText(dir) {
    const logs = path.join(dir, 'logs');
    if (!fs.existsSync(logs)) return '';
    return fs.readdirSync(logs).sort().map((f) => fs.readFileSync(path.join(logs, f), 'utf8')).join('');
}

// Analyses a small jitter capture offline; answers the analysis record.
async function analyseJitter(server) {
    const capture = path.join(server.dir, 'PAIR_A_TM_2_MASTER_diff.bin');
    const made = spawnSync(path.join(BIN_DIR, 'make_synthetic_capture'), [capture, '200000'], { timeout: 60000 });
    assert.equal(made.status, 0);
    const post = async (route, body = {}) => (await postJson(`${server.url}${route}`, body)).json();
    assert.equal((await post('/save_offline_data', {
        A: { transmitter_timing_jitter_transmit_clock_frequency: capture }, B: {}, C: {}, D: {},
    })).status, 'success');
    assert.equal((await post('/save_items', treeWith(server.dir, [JITTER_ITEM]))).status, 'success');
    return post('/start_offline_analysis_with_choice', { choice: 'append' });
}

const STEPS = ['tabular', 'signal', 'plotting'];

describe('staged loading', { concurrency: true }, () => {
    test('the server child prepares tabular, signal and plotting in order behind its start', async () => {
        const dir = makeInstall({ serverPort: await freePortRange(1) });
        const server = startServer(dir, { binary: 'kesta-station', env: { KESTA_SERVER_CHILD: '1' } });
        try {
            await server.ready();
            const log = await waitFor(() => {
                const text = logText(dir);
                return text.includes('后台准备结束') && text;
            }, { timeout: 30000, what: 'the end of the background preparation' });
            const at = STEPS.map((name) => log.indexOf(`后台准备完成: ${name} `));
            assert.ok(at.every((i) => i >= 0), log);
            assert.deepEqual([...at].sort((a, b) => a - b), at, 'in order');
            // The foreground stage ended before the preparation did.
            assert.ok(log.indexOf('子进程前台加载完成') < at[2], log);

            const done = await analyseJitter(server);
            assert.equal(done.status, 'success', JSON.stringify(done));
            assert.match(logText(dir), /\[DEBUG\] 信号处理与绘图已在后台准备好/);
        } finally {
            await server.stop();
            fs.rmSync(dir, { recursive: true, force: true });
        }
    });

    test('the standalone server prepares nothing and its analyses still run', async () => {
        const dir = makeInstall();
        const server = startServer(dir, { args: ['--port', String(await freePortRange(1))] });
        try {
            await server.ready();
            const done = await analyseJitter(server);
            assert.equal(done.status, 'success', JSON.stringify(done));
            const item = Object.values(done.results.PAIR_A_TM_2_MASTER ?? {})[0];
            assert.equal(item?.status, 'success', JSON.stringify(done.results));
            const log = logText(dir);
            assert.match(log, /主进程前台加载完成/);
            assert.doesNotMatch(log, /后台准备完成/);
            assert.match(log, /\[DEBUG\] 信号处理或绘图尚未在后台准备好/);
            // The jitter charts were drawn all the same.
            const images = fs.readdirSync(path.join(dir, 'project', 'report', 'data'));
            assert.ok(images.some((f) => f.endsWith('.png')), images.join(' '));
        } finally {
            await server.stop();
            fs.rmSync(dir, { recursive: true, force: true });
        }
    });
});
