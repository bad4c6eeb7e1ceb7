// Project files that are not what they seem, and crafted projects to import,
// against the real server: a pipe, a link to /dev/zero or a sparse giant in
// place of each project file, a pipe as the marker to import, a project that
// brings the station's bookkeeping or a file too large to copy.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { answeringDialogs, freePortRange, makeInstall, postJson, residentMb, startServer } from './server_harness.mjs';

const cfg = (dir, name) => path.join(dir, 'project', 'config', name);

async function serve(dir, env = {}) {
    const s = startServer(dir, { args: ['--port', String(await freePortRange(1))], env });
    await s.ready();
    return s;
}

const KINDS = {
    pipe: (file) => assert.equal(spawnSync('mkfifo', [file]).status, 0),
    'link to /dev/zero': (file) => fs.symlinkSync('/dev/zero', file),
    // Reads as 2 GB, takes nothing on disk.
    'sparse giant': (file) => {
        fs.writeFileSync(file, '{}');
        fs.truncateSync(file, 2 * 1024 * 1024 * 1024);
    },
};
const FILES = ['config.json', 'station_token.txt', 'test_results_cache.json', 'items.json', 'offline.json',
    'report_settings.json'];
// The routes that read them, and the start itself.
const READERS = ['/get_config', '/get_items', '/get_checked_patterns', '/get_offline_data', '/get_report_settings',
    '/get_test_results', '/api/check_startup_results', '/load_run_data'];

test('a pipe, a link to /dev/zero or a sparse giant in place of a project file neither hangs nor fills the server; it is kept aside', async () => {
    const problems = [];
    for (const [kind, make] of Object.entries(KINDS)) {
        for (const name of FILES) {
            const dir = makeInstall();
            fs.mkdirSync(cfg(dir, ''), { recursive: true });
            make(cfg(dir, name));
            let server;
            try {
                server = await serve(dir);
                for (const route of READERS) {
                    const r = await fetch(`${server.url}${route}`, { signal: AbortSignal.timeout(10000) });
                    if (r.status !== 200) problems.push(`${kind} ${name}: ${route} answered ${r.status}`);
                }
                if (residentMb(server.proc.pid) > 400) problems.push(`${kind} ${name}: the server holds ${residentMb(server.proc.pid)} MB`);
                const aside = fs.readdirSync(cfg(dir, '')).filter((n) => n.startsWith(`${name}.corrupt-`));
                if (aside.length !== 1) problems.push(`${kind} ${name}: kept aside as ${JSON.stringify(aside)}`);
                const log = fs.readdirSync(path.join(dir, 'logs')).map((f) => fs.readFileSync(path.join(dir, 'logs', f), 'utf8')).join('');
                if (!log.includes(`拒绝读取工程文件: ${cfg(dir, name)}`)) problems.push(`${kind} ${name}: no log line`);
            } catch (e) {
                problems.push(`${kind} ${name}: ${e.message}`);
            } finally {
                await server?.stop();
                fs.rmSync(dir, { recursive: true, force: true });
            }
        }
    }
    assert.deepEqual(problems, []);
});

test('a project file replaced by a pipe while the station runs blocks no request', async () => {
    const dir = makeInstall();
    const server = await serve(dir);
    try {
        for (const name of ['items.json', 'offline.json', 'report_settings.json']) {
            fs.rmSync(cfg(dir, name));
            KINDS.pipe(cfg(dir, name));
        }
        for (const route of ['/get_items', '/get_offline_data', '/get_report_settings', '/api/get_version']) {
            const r = await fetch(`${server.url}${route}`, { signal: AbortSignal.timeout(10000) });
            assert.equal(r.status, 200, route);
        }
    } finally {
        await server.stop();
    }
});

test('crafted imports: a pipe as the marker, the station\'s bookkeeping, a file too large to copy', async () => {
    const dir = makeInstall();
    const env = answeringDialogs(dir);
    let server = await serve(dir, env);
    const importing = async (marker) => {
        fs.writeFileSync(path.join(dir, 'answer.txt'), marker);
        const r = await postJson(`${server.url}/api/import_project`, {});
        return r.json();
    };
    try {
        // The folder of a project exported from here, to be tampered with.
        const crafted = path.join(dir, 'crafted', 'project');
        fs.cpSync(path.join(dir, 'project'), crafted, { recursive: true });
        const marker = path.join(crafted, '10GBASE-T.project');

        // A pipe as the marker answers at once, as often as it is chosen.
        const pipe = path.join(dir, 'crafted', 'pipe.project');
        KINDS.pipe(pipe);
        for (let i = 0; i < 3; i++)
            assert.equal((await importing(pipe)).status, 'error');

        // Notes of writes outside the project come with it; a file of the
        // operator's lies beside the folder they name.
        const outside = path.join(dir, 'outside');
        fs.mkdirSync(outside);
        const kept = path.join(outside, 'notes.txt.kesta-tmp999999_1');
        fs.writeFileSync(kept, 'the operator\'s');
        fs.mkdirSync(path.join(crafted, '.outside_writes'));
        fs.writeFileSync(path.join(crafted, '.outside_writes', '999999_1'), path.join(outside, 'x'));
        fs.writeFileSync(path.join(crafted, '.outside_writes', '999999_2'),
            JSON.stringify({ installation: dir, pid: 999999, target: path.join(outside, 'notes.txt') }));
        assert.equal((await importing(marker)).status, 'success');
        assert.ok(!fs.existsSync(path.join(dir, 'project', '.outside_writes')));
        await server.stop();
        server = await serve(dir, env);
        assert.equal(fs.readFileSync(kept, 'utf8'), 'the operator\'s');

        // A sparse waveform of 1 GB is refused before anything is copied.
        const before = fs.readFileSync(cfg(dir, 'config.json'), 'utf8');
        const giant = path.join(crafted, 'waveform', 'PAIR_A_TM_2_MASTER.bin');
        fs.writeFileSync(giant, '');
        fs.truncateSync(giant, 1024 * 1024 * 1024);
        const refused = await importing(marker);
        assert.equal(refused.status, 'error');
        assert.ok(refused.message.includes(giant), refused.message);
        assert.equal(fs.readFileSync(cfg(dir, 'config.json'), 'utf8'), before);
        assert.ok(!fs.existsSync(path.join(dir, 'project', 'waveform', 'PAIR_A_TM_2_MASTER.bin')));
    } finally {
        await server.stop();
    }
});
