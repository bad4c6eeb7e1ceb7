// Starts the real kesta-server in a temporary installation directory on
// loopback and gives the suites small, bounded helpers around it.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';

export const SOURCE_DIR = process.env.KESTA_SOURCE_DIR ?? path.resolve(import.meta.dirname, '../..');
// Absolute, since the servers run in their own installation directories.
export const BIN_DIR = path.resolve(process.env.KESTA_BIN_DIR ?? path.join(SOURCE_DIR, 'build', 'bin'));

const MINIMAL_TEXTS = {
    messages: {
        no_file_selected: { zh: '未选择文件', en: 'No file selected' },
        server_shutting_down: { zh: '服务器正在关闭', en: 'Server is shutting down' },
        config_saved: { zh: '配置已保存', en: 'Configuration saved' },
        offline_data_saved: { zh: '离线数据已保存', en: 'Offline data saved' },
        test_items_saved: { zh: '测试项目已保存', en: 'Test items saved' },
        cannot_load_test_items: { zh: '无法加载测试项目', en: 'Cannot load test items' },
    },
    dialog_title: { info: { zh: '提示', en: 'Info' }, error: { zh: '错误', en: 'Error' } },
    dialog_buttons: {
        confirm: { zh: '确定', en: 'Confirm' }, cancel: { zh: '取消', en: 'Cancel' },
        ok: { zh: '确定', en: 'OK' }, yes: { zh: '是', en: 'Yes' }, no: { zh: '否', en: 'No' },
    },
};

const MINIMAL_PAGE =
    '<!doctype html><script type="application/json" id="station-data">{"config": {{ config|tojson }}, "os_mode": {{ kesta_os_mode }}}</script>';

// Installations are removed when the suite passes and kept to look at when
// it fails.
const installs = [];
process.once('exit', (code) => {
    if (code !== 0) return;
    for (const dir of installs) {
        try {
            fs.rmSync(dir, { recursive: true, force: true });
        } catch {}
    }
});

// A fresh installation directory: the repository's Resources when it has
// them, else a minimal set with the texts the server answers with.
export function makeInstall({ serverPort } = {}) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesta-server-'));
    installs.push(dir);
    const resources = path.join(dir, 'Resources');
    const repoResources = path.join(SOURCE_DIR, 'Resources');
    if (fs.existsSync(path.join(repoResources, 'ui_texts.json'))) {
        fs.cpSync(repoResources, resources, { recursive: true });
        if (!fs.existsSync(path.join(resources, 'index.html')))
            fs.writeFileSync(path.join(resources, 'index.html'), MINIMAL_PAGE);
    } else {
        fs.mkdirSync(resources, { recursive: true });
        fs.writeFileSync(path.join(resources, 'ui_texts.json'), JSON.stringify(MINIMAL_TEXTS, null, 4));
        fs.writeFileSync(path.join(resources, 'config.json'), JSON.stringify({ language: 'zh' }, null, 4));
        fs.writeFileSync(path.join(resources, 'index.html'), MINIMAL_PAGE);
        for (const name of ['items.json']) fs.writeFileSync(path.join(resources, name), '[]');
        fs.writeFileSync(path.join(resources, 'offline.json'), JSON.stringify({ A: {}, B: {}, C: {}, D: {} }));
        for (const name of ['report_settings.json', 'run.json', 'test_results_cache.json', 'device.json'])
            fs.writeFileSync(path.join(resources, name), '{}');
        fs.mkdirSync(path.join(resources, 'images'));
        fs.writeFileSync(path.join(resources, 'images', 'logo.png'), 'PNG');
    }
    if (serverPort !== undefined) setServerPort(dir, serverPort);
    return dir;
}

export function setServerPort(dir, port) {
    const file = path.join(dir, 'Resources', 'config.json');
    const config = fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : {};
    config.server_port = port;
    fs.writeFileSync(file, JSON.stringify(config, null, 4));
}

// The installation's item tree with the given leaves checked and nothing else.
export function treeWith(dir, ids) {
    const tree = JSON.parse(fs.readFileSync(path.join(dir, 'Resources', 'items.json'), 'utf8'));
    const walk = (nodes) => {
        for (const n of nodes) {
            const kids = n.children ?? [];
            walk(kids);
            n.IsChecked = n.IsLeaf ? ids.includes(n.Id) : kids.some((k) => k.IsChecked);
        }
    };
    walk(tree);
    return tree;
}

export function texts(dir) {
    return JSON.parse(fs.readFileSync(path.join(dir, 'Resources', 'ui_texts.json'), 'utf8'));
}

// A text of ui_texts.json with its {name} placeholders filled.
export function fillText(text, vars = {}) {
    return Object.entries(vars).reduce((s, [k, v]) => s.replaceAll(`{${k}}`, v), text);
}

export function portFile(dir) {
    return path.join(dir, 'project', 'config', 'ethernet_test_port.txt');
}

export async function sleep(ms) {
    await new Promise((r) => setTimeout(r, ms));
}

// Polls until fn() is truthy or the time is up; answers the last value.
export async function waitFor(fn, { timeout = 10000, interval = 25, what = 'condition' } = {}) {
    const end = Date.now() + timeout;
    for (;;) {
        const value = await fn();
        if (value) return value;
        if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
        await sleep(interval);
    }
}

function canListen(port) {
    return new Promise((resolve) => {
        const s = net.createServer();
        s.once('error', () => resolve(false));
        s.listen({ port, host: '0.0.0.0', exclusive: true }, () => s.close(() => resolve(true)));
    });
}

// Parallel suites must not share a port: each port handed out is reserved
// across processes by a directory until this process exits. Ports come from
// below the kernel's ephemeral range, so no client connection takes one
// between the check and the server's bind.
const RESERVED = path.join(os.tmpdir(), 'kesta-test-ports');
const STALE_MS = 60 * 60 * 1000;
const held = [];
process.once('exit', () => {
    for (const dir of held) fs.rmSync(dir, { recursive: true, force: true });
});

function reserve(port) {
    const dir = path.join(RESERVED, String(port));
    fs.mkdirSync(RESERVED, { recursive: true });
    for (let tries = 0; tries < 2; tries++) {
        try {
            fs.mkdirSync(dir);
            held.push(dir);
            return true;
        } catch {
            // A reservation left by a killed run is free again after a while.
            const age = Date.now() - (fs.statSync(dir, { throwIfNoEntry: false })?.mtimeMs ?? 0);
            if (age < STALE_MS) return false;
            fs.rmSync(dir, { recursive: true, force: true });
        }
    }
    return false;
}

function ephemeralLow() {
    try {
        const low = Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]);
        if (low > 12000) return low;
    } catch {}
    return 32768;
}

// A base port whose next `count` ports are all free right now and reserved
// for this process.
export async function freePortRange(count = 1) {
    const low = 10000;
    const span = ephemeralLow() - low - count;
    for (let attempt = 0; attempt < 200; attempt++) {
        const base = low + Math.floor(Math.random() * span);
        let ok = true;
        for (let p = base; p < base + count && ok; p++) ok = reserve(p) && (await canListen(p));
        if (ok) return base;
    }
    throw new Error('no free port range');
}

export function listen(port, host = '127.0.0.1', extra = {}) {
    return new Promise((resolve, reject) => {
        const s = net.createServer((c) => c.destroy());
        s.once('error', reject);
        s.listen({ port, host, ...extra }, () => resolve(s));
    });
}

// Spawns a server binary in dir; `ready` resolves with the port once the
// port file appears and the server answers. The binary is taken from binDir,
// and it finds the files the build made in binDir/../share/kesta.
export function startServer(dir, { args = [], env = {}, binary = 'kesta-server', binDir = BIN_DIR } = {}) {
    const proc = spawn(path.join(binDir, binary), args, {
        cwd: dir,
        env: { ...process.env, DISPLAY: '', ...env },
        stdio: ['ignore', 'pipe', 'pipe'],
    });
    let output = '';
    proc.stdout.on('data', (d) => (output += d));
    proc.stderr.on('data', (d) => (output += d));
    const exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
    let done = false;
    exited.then(() => (done = true));
    const server = {
        proc,
        exited,
        dir,
        output: () => output,
        get running() { return !done; },
        port: undefined,
        url: undefined,
        async ready(timeout = 15000) {
            const text = await waitFor(() => {
                if (done) throw new Error(`server exited early: ${output}`);
                return fs.existsSync(portFile(dir)) && fs.readFileSync(portFile(dir), 'utf8');
            }, { timeout, what: 'port file' });
            server.port = Number(text);
            server.url = `http://127.0.0.1:${server.port}`;
            await waitFor(async () => {
                try {
                    return (await fetch(`${server.url}/api/get_version`)).ok;
                } catch {
                    return false;
                }
            }, { timeout, what: 'first answer' });
            return server.port;
        },
        async stop() {
            if (done) return;
            proc.kill('SIGTERM');
            const timer = setTimeout(() => proc.kill('SIGKILL'), 5000);
            await exited;
            clearTimeout(timer);
        },
    };
    return server;
}

// A request with a raw path (fetch would normalise "../").
export function rawGet(port, rawPath, headers = {}) {
    return new Promise((resolve, reject) => {
        const req = http.get({ host: '127.0.0.1', port, path: rawPath, headers }, (res) => {
            let body = '';
            res.setEncoding('utf8');
            res.on('data', (d) => (body += d));
            res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
        });
        req.setTimeout(5000, () => req.destroy(new Error('timeout')));
        req.on('error', reject);
    });
}

export function postJson(url, body, headers = {}) {
    return fetch(url, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', ...headers },
        body: typeof body === 'string' ? body : JSON.stringify(body),
        signal: AbortSignal.timeout(10000),
    });
}

// Processes, read from /proc.
export function parentOf(pid) {
    try {
        const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
        return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    } catch {
        return undefined;
    }
}

// A zombie has ended too.
export function alive(pid) {
    try {
        const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
        return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
    } catch {
        return false;
    }
}

export function childrenOf(pid) {
    return fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n)).map(Number).filter((p) => parentOf(p) === pid);
}

// The stand-in window program the launcher suites start in place of
// electron or chromium, and a search path of the system's programs only.
export const STAND_IN_SHELL = path.join(SOURCE_DIR, 'tests', 'integration', 'stand_in_shell.cjs');
export const SYSTEM_PATH = '/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin';

// The stand-in as the program folder/name (electron or chromium).
export function installStandInShell(folder, name) {
    fs.mkdirSync(folder, { recursive: true });
    fs.copyFileSync(STAND_IN_SHELL, path.join(folder, name));
    fs.chmodSync(path.join(folder, name), 0o755);
}

// A zenity stand-in that answers the path in dir/answer.txt (none: the user
// cancelled); the answer puts it and a display on a server's environment.
export function answeringDialogs(dir) {
    const bin = path.join(dir, 'fake-bin');
    fs.mkdirSync(bin, { recursive: true });
    fs.writeFileSync(path.join(bin, 'zenity'),
        `#!/bin/sh\n[ -f ${path.join(dir, 'answer.txt')} ] || exit 1\ncat ${path.join(dir, 'answer.txt')}\n`, { mode: 0o755 });
    return { DISPLAY: ':kesta-test', PATH: `${bin}:${process.env.PATH}` };
}

// The resident memory of a process, in MB.
export function residentMb(pid) {
    return Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;
}
