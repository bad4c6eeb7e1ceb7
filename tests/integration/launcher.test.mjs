// The desktop launcher (kesta-station without the child marker) with a
// stand-in desktop shell, or a stand-in chromium, that records how it was
// started and exits when told.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
    BIN_DIR, SOURCE_DIR, SYSTEM_PATH, alive, childrenOf, freePortRange, installStandInShell, listen, makeInstall, portFile,
    setServerPort, waitFor,
} from './server_harness.mjs';

const STATION = path.resolve(BIN_DIR, 'kesta-station');

// An installation with the shell's application (its manifest and entry
// file) and, unless told otherwise, the stand-in shell where npm would put
// electron.
async function makeLauncherInstall({ entry = true, localShell = true } = {}) {
    const dir = makeInstall();
    setServerPort(dir, await freePortRange(1));
    fs.mkdirSync(path.join(dir, 'electron'));
    fs.copyFileSync(path.join(SOURCE_DIR, 'electron', 'package.json'), path.join(dir, 'electron', 'package.json'));
    if (entry) fs.copyFileSync(path.join(SOURCE_DIR, 'electron', 'main.js'), path.join(dir, 'electron', 'main.js'));
    if (localShell) installStandInShell(path.join(dir, 'electron', 'node_modules', '.bin'), 'electron');
    fs.mkdirSync(path.join(dir, 'stand-in'));
    return dir;
}

// A stand-in server program: a shell script run in place of the server child.
function serverScript(dir, body) {
    const file = path.join(dir, 'server-stand-in.sh');
    fs.writeFileSync(file, `#!/bin/sh\n${body}\n`, { mode: 0o755 });
    return file;
}

function startLauncher(dir, { args = [], env = {} } = {}) {
    const proc = spawn(STATION, args, {
        cwd: dir,
        env: { ...process.env, DISPLAY: '', KESTA_STAND_IN_DIR: path.join(dir, 'stand-in'), ...env },
        stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '', stderr = '';
    proc.stdout.on('data', (d) => (stdout += d));
    proc.stderr.on('data', (d) => (stderr += d));
    // 'close' comes after the output has been read, unlike 'exit'.
    const exited = new Promise((resolve) => proc.once('close', (code, signal) => resolve({ code, signal })));
    return { proc, exited, stdout: () => stdout, stderr: () => stderr };
}

async function within(promise, ms, what) {
    let timer;
    const limit = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms)));
    try {
        return await Promise.race([promise, limit]);
    } finally {
        clearTimeout(timer);
    }
}

// What the stand-in recorded: { pid, cwd, port, args, entry }.
async function shellStarted(dir, timeout = 30000) {
    const file = path.join(dir, 'stand-in', 'started');
    await waitFor(() => fs.existsSync(file), { timeout, what: 'the stand-in shell' });
    const record = { args: [] };
    for (const line of fs.readFileSync(file, 'utf8').split('\n').filter(Boolean)) {
        const [key, ...rest] = line.split('=');
        if (key === 'arg') record.args.push(rest.join('='));
        else record[key] = rest.join('=');
    }
    return record;
}

// The server child: the launcher's child that is not the stand-in shell.
async function serverChildOf(launcher, shellPid) {
    return waitFor(() => childrenOf(launcher.proc.pid).find((p) => p !== shellPid), { what: 'the server child' });
}

async function assertAllGone(dir, pids) {
    await waitFor(() => pids.every((p) => !alive(p)), { timeout: 10000, what: 'the processes to end' });
    assert.equal(fs.existsSync(portFile(dir)), false, 'port file removed');
}

function cleanUp(dir) {
    if (!process.env.KESTA_KEEP_TMP) fs.rmSync(dir, { recursive: true, force: true });
}

// `body(launcher)` with a launcher started in `dir`; afterwards, whatever
// happened, the launcher is killed and the installation removed.
async function withLauncher(dir, options, body) {
    const launcher = startLauncher(dir, options);
    try {
        return await body(launcher);
    } finally {
        launcher.proc.kill('SIGKILL');
        cleanUp(dir);
    }
}

// Until the launcher has ended: { code, signal }.
const launcherExit = (launcher, ms = 15000) => within(launcher.exited, ms, 'launcher exit');
// The stand-in shell exits with `status`, as a closed window makes it.
const closeShell = (dir, status) => fs.writeFileSync(path.join(dir, 'stand-in', 'quit'), status);

describe('launcher', { concurrency: true }, () => {
    test('the shell loads its application from electron/, runs in the program directory with SERVER_PORT; closing it ends the server and removes the port file', async () => {
        const dir = await makeLauncherInstall();
        await withLauncher(dir, { args: ['--lang', 'en'] }, async (launcher) => {
            const shell = await shellStarted(dir);
            assert.equal(shell.cwd, dir);
            assert.deepEqual(shell.args, [path.join(dir, 'electron')]);
            assert.equal(shell.entry, path.join(dir, 'electron', 'main.js'), 'the entry its package.json names');
            const port = fs.readFileSync(portFile(dir), 'utf8');
            assert.equal(shell.port, port);
            assert.equal((await fetch(`http://localhost:${port}/`)).status, 200);

            const server = await serverChildOf(launcher, Number(shell.pid));
            // The child's command line is exactly --lang; the marker is in its environment.
            assert.deepEqual(fs.readFileSync(`/proc/${server}/cmdline`, 'utf8').split('\0').filter(Boolean),
                [fs.realpathSync(STATION), '--lang', 'en']);
            assert.ok(fs.readFileSync(`/proc/${server}/environ`, 'utf8').split('\0').includes('KESTA_SERVER_CHILD=1'));
            assert.equal(JSON.parse(fs.readFileSync(path.join(dir, 'project', 'config', 'config.json'), 'utf8')).language, 'en');

            closeShell(dir, '0');
            assert.deepEqual(await launcherExit(launcher), { code: 0, signal: null });
            await assertAllGone(dir, [server, Number(shell.pid)]);
            assert.match(launcher.stdout(), new RegExp(`http://localhost:${port}/`));
        });
    });

    test('without a copy in the installation, electron on the search path is started', async () => {
        const dir = await makeLauncherInstall({ localShell: false });
        const bin = path.join(dir, 'bin');
        installStandInShell(bin, 'electron');
        await withLauncher(dir, { env: { PATH: `${bin}:${SYSTEM_PATH}` } }, async (launcher) => {
            const shell = await shellStarted(dir);
            assert.deepEqual(shell.args, [path.join(dir, 'electron')]);
            assert.equal(shell.port, fs.readFileSync(portFile(dir), 'utf8'));
            // The shell's own exit status does not make the launch a failure.
            closeShell(dir, '5');
            assert.equal((await launcherExit(launcher)).code, 0);
            assert.equal(fs.existsSync(portFile(dir)), false);
        });
    });

    test('a server that dies at once gives its exit code, and the clean-up runs', async () => {
        const dir = await makeLauncherInstall();
        // It leaves a port file behind, as a server that crashed after writing it would.
        const program = serverScript(dir, 'mkdir -p project/config; printf 5999 > project/config/ethernet_test_port.txt; exit 3');
        await withLauncher(dir, { env: { KESTA_SERVER_PROGRAM: program } }, async (launcher) => {
            assert.equal((await launcherExit(launcher)).code, 1);
            assert.match(launcher.stderr(), /内部服务器进程启动失败 \(退出码 3\)/);
            assert.equal(fs.existsSync(portFile(dir)), false);
            assert.equal(fs.existsSync(path.join(dir, 'stand-in', 'started')), false);
        });
    });

    test('the real server child finding no free port ends normally, and the launcher says so', async () => {
        const dir = await makeLauncherInstall();
        const base = await freePortRange(10);
        setServerPort(dir, base);
        const blockers = [];
        for (let p = base; p < base + 10; p++) blockers.push(await listen(p, '0.0.0.0'));
        try {
            await withLauncher(dir, {}, async (launcher) => {
                assert.equal((await launcherExit(launcher)).code, 1);
                assert.match(launcher.stderr(), /内部服务器进程启动失败 \(退出码 0\)/);
                assert.equal(fs.existsSync(portFile(dir)), false);
            });
        } finally {
            for (const b of blockers) b.close();
        }
    });

    test('a server that writes its port file after 10 s is still found', async () => {
        const dir = await makeLauncherInstall();
        const program = serverScript(dir, `sleep 10; : > slept; exec ${JSON.stringify(STATION)} "$@"`);
        await withLauncher(dir, { env: { KESTA_SERVER_PROGRAM: program } }, async (launcher) => {
            const shell = await shellStarted(dir, 40000);
            assert.ok(fs.existsSync(path.join(dir, 'slept')), 'the shell came after the late server');
            assert.equal(shell.port, fs.readFileSync(portFile(dir), 'utf8'));
            const server = await serverChildOf(launcher, Number(shell.pid));
            closeShell(dir, '0');
            assert.equal((await launcherExit(launcher)).code, 0);
            await assertAllGone(dir, [server]);
        });
    });

    test('a port file still empty at the first poll is polled again', async () => {
        const dir = await makeLauncherInstall();
        // Empty from the start until well after the 2 s check and the first poll.
        const program = serverScript(dir,
            `mkdir -p project/config; : > project/config/ethernet_test_port.txt; sleep 3; exec ${JSON.stringify(STATION)} "$@"`);
        await withLauncher(dir, { env: { KESTA_SERVER_PROGRAM: program } }, async (launcher) => {
            const shell = await shellStarted(dir);
            assert.match(shell.port, /^\d+$/);
            assert.equal(shell.port, fs.readFileSync(portFile(dir), 'utf8'));
            closeShell(dir, '0');
            assert.equal((await launcherExit(launcher)).code, 0);
        });
    });

    // A stand-in chromium in a folder of the installation; answers the folder.
    const standInChromium = (dir) => {
        const bin = path.join(dir, 'chromium-bin');
        installStandInShell(bin, 'chromium');
        return bin;
    };
    const electronOnSystem = () => SYSTEM_PATH.split(':').some((d) => fs.existsSync(path.join(d, 'electron')));
    const shellMissing = (dir) => `Electron 未安装: 未找到 ${path.join(dir, 'electron', 'node_modules', '.bin', 'electron')}`;

    test('without a shell, the system chromium shows the page in an application window of its own profile; closing it ends the server', async (t) => {
        if (electronOnSystem()) return t.skip('electron is installed on this machine');
        const dir = await makeLauncherInstall({ localShell: false });
        const env = { PATH: `${standInChromium(dir)}:${SYSTEM_PATH}`, DISPLAY: ':kesta-test' };
        await withLauncher(dir, { env }, async (launcher) => {
            const window = await shellStarted(dir);
            const port = fs.readFileSync(portFile(dir), 'utf8');
            const profile = path.join(dir, 'project', '.window_profile');
            assert.equal(window.cwd, dir);
            assert.ok(window.args.includes(`--app=http://localhost:${port}/`), window.args.join(' '));
            assert.ok(window.args.includes(`--user-data-dir=${profile}`), window.args.join(' '));
            assert.ok(fs.statSync(profile).isDirectory());
            // Its line may follow the window's start.
            await waitFor(() => /chromium/.test(launcher.stdout()), { what: 'the launcher to say which window it opened' });
            const server = await serverChildOf(launcher, Number(window.pid));
            closeShell(dir, '0');
            assert.deepEqual(await launcherExit(launcher), { code: 0, signal: null });
            await assertAllGone(dir, [server, Number(window.pid)]);
        });
    });

    for (const { name, install, env, code, message } of [
        {
            name: 'a missing electron/main.js',
            install: { entry: false },
            env: () => ({}),
            code: 1,
            message: (dir) => [`Electron 主文件不存在: ${path.join(dir, 'electron', 'main.js')}`],
        },
        {
            name: 'no shell, and no display for chromium',
            install: { localShell: false },
            env: (dir) => ({ PATH: `${standInChromium(dir)}:${SYSTEM_PATH}`, DISPLAY: '' }),
            code: 3,
            message: (dir) => [shellMissing(dir), 'DISPLAY'],
        },
        {
            name: 'neither a shell nor chromium',
            install: { localShell: false },
            env: (dir) => {
                fs.mkdirSync(path.join(dir, 'empty-bin'));
                return { PATH: path.join(dir, 'empty-bin'), DISPLAY: ':kesta-test' };
            },
            code: 3,
            message: (dir) => [shellMissing(dir), 'chromium'],
        },
    ]) {
        test(`${name} gives its message and the server is ended`, async (t) => {
            if (code === 3 && electronOnSystem()) return t.skip('electron is installed on this machine');
            const dir = await makeLauncherInstall(install);
            await withLauncher(dir, { env: env(dir) }, async (launcher) => {
                // The server is up (and its child seen) before the shell is looked for.
                const server = await serverChildOf(launcher, -1);
                const { code: status } = await launcherExit(launcher, 20000);
                assert.equal(status, code, launcher.stderr());
                for (const part of message(dir)) assert.ok(launcher.stderr().includes(part), launcher.stderr());
                if (code === 3) assert.match(launcher.stderr(), /npm install/);
                await assertAllGone(dir, [server]);
                assert.equal(fs.existsSync(path.join(dir, 'stand-in', 'started')), false);
            });
        });
    }

    test('SIGTERM to the launcher ends the shell and the server; a killed launcher takes both with it', async () => {
        for (const signal of ['SIGTERM', 'SIGKILL']) {
            const dir = await makeLauncherInstall();
            await withLauncher(dir, {}, async (launcher) => {
                const shell = await shellStarted(dir);
                const server = await serverChildOf(launcher, Number(shell.pid));
                launcher.proc.kill(signal);
                const { code } = await launcherExit(launcher);
                if (signal === 'SIGTERM') {
                    assert.equal(code, 128 + 15);
                    assert.ok(fs.existsSync(path.join(dir, 'stand-in', 'terminated')));
                    await assertAllGone(dir, [server, Number(shell.pid)]);
                } else {
                    await waitFor(() => !alive(server) && !alive(Number(shell.pid)),
                        { timeout: 10000, what: 'the orphans to end' });
                }
            });
        }
    });
});
