// The simulated lab (kesta-sim with its four instruments and control port)
// and a station server wired to it, with a Socket.IO client that records
// every push and an operator who sets the device under test and saves.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';
import { io } from 'socket.io-client';
import { vxi11Write } from './vxi11_client.mjs';
import { BIN_DIR, makeInstall, startServer, freePortRange, treeWith, waitFor } from './server_harness.mjs';

// kesta-sim started as `proc` (output piped): `ready` resolves with the
// endpoints its ready line names, `exited` with its exit code and standard
// error once it has ended and its output is closed.
export function simReady(proc) {
    let errors = '';
    proc.stderr?.on('data', (d) => (errors += d));
    const exited = new Promise((resolve) => proc.once('close', (code) => resolve({ code, errors })));
    const ready = new Promise((resolve, reject) => {
        readline.createInterface({ input: proc.stdout }).once('line', (line) => {
            const m = /^kesta-sim ready (.*)$/.exec(line);
            if (m) resolve(JSON.parse(m[1]));
            else reject(new Error(`unexpected line from kesta-sim: ${line}`));
        });
        exited.then(({ code }) => reject(new Error(`kesta-sim exited ${code}: ${errors}`)));
    });
    return { proc, ready, exited };
}

// kesta-sim with `args`, and those of KESTA_SIM_ARGS (blank-separated): a
// suite runs again on a lab started, say, with --leftover.
export function startSim(args) {
    const extra = (process.env.KESTA_SIM_ARGS ?? '').split(' ').filter(Boolean);
    return simReady(spawn(path.join(BIN_DIR, 'kesta-sim'), [...args, ...extra], { stdio: ['ignore', 'pipe', 'pipe'] }));
}

// One line-protocol client of "host:port": send() sends a line, next() answers
// the next reply line, ask() both.
export async function lineClient(endpoint) {
    const [host, port] = endpoint.split(':');
    const socket = net.connect(Number(port), host);
    await new Promise((resolve, reject) => socket.once('connect', resolve).once('error', reject));
    const lines = [];
    const waiting = [];
    readline.createInterface({ input: socket }).on('line', (l) => (waiting.length ? waiting.shift()(l) : lines.push(l)));
    const next = (ms = 10000, what = 'a line') => {
        if (lines.length) return Promise.resolve(lines.shift());
        return new Promise((resolve, reject) => {
            const timer = setTimeout(() => reject(new Error(`no reply to ${what}`)), ms);
            waiting.push((l) => { clearTimeout(timer); resolve(l); });
        });
    };
    return {
        send: (text) => socket.write(`${text}\n`),
        next,
        ask(text, ms) {
            socket.write(`${text}\n`);
            return next(ms, text);
        },
        close: () => socket.end(),
    };
}

// A lab as the settings below read it, from kesta-sim's ready line and
// the portmapper port it was given.
export function labOf(ready, portmapper) {
    return { ready, portmapper, scope: ready.scope, hosts: { vna: ready.vna?.host, rsa: ready.rsa?.host, awg: ready.awg?.host } };
}

// kesta-sim on a loopback block of its own: the oscilloscope on a raw
// socket, the network analyzer, spectrum analyzer and generator over VXI-11
// behind one portmapper port, and the control port.
export async function startLab(args = []) {
    const block = `127.${20 + Math.floor(Math.random() * 200)}.${Math.floor(Math.random() * 250)}`;
    const portmapper = await freePortRange(1);
    const launch = (scopePort, more) => startSim([
        '--scope', `${block}.1:${scopePort}`, '--vna', `${block}.2`, '--rsa', `${block}.3`, '--awg', `${block}.4`,
        '--portmapper-port', String(portmapper), '--control', `${block}.1:0`, '--seed', '7', ...more,
    ]);
    let sim = launch(0, args);
    const ready = await sim.ready;
    let control = await lineClient(ready.control);
    const lab = {
        ...labOf(ready, portmapper),
        async send(line) {
            const answer = await control.ask(line);
            if (answer !== 'OK') throw new Error(`kesta-sim ${line}: ${answer}`);
        },
        state: async () => JSON.parse(await control.ask('STATE?')),
        // The operator at the generator's front panel (SCPI over VXI-11).
        generator: (commands) => vxi11Write(`${block}.4`, portmapper, commands),
        // Every instrument stops answering at once (the process is stopped)
        // until thaw(): a lab that hangs in the middle of a save.
        freeze: () => sim.proc.kill('SIGSTOP'),
        thaw: () => sim.proc.kill('SIGCONT'),
        async stop() {
            control.close();
            if (sim.proc.exitCode === null) {
                sim.proc.kill('SIGCONT');
                sim.proc.kill('SIGTERM');
            }
            await sim.exited;
        },
        // The lab loses its power: every instrument's connections go at once.
        async kill() {
            control.close();
            if (sim.proc.exitCode === null) sim.proc.kill('SIGKILL');
            await sim.exited;
        },
        // The lab powered on again at the same addresses, fresh instruments
        // (`more` arguments for this start, say another identity).
        async restart(more = []) {
            await lab.kill();
            sim = launch(lab.scope.split(':')[1], [...args, ...more]);
            control = await lineClient((await sim.ready).control);
        },
    };
    return lab;
}

// The error queues of the instruments the station used, by kind, from a STATE?
// answer: an instrument never addressed keeps what a previous user left.
export function usedErrorQueues(state) {
    return Object.fromEntries(Object.entries(state.instruments)
        .filter(([, instrument]) => instrument.commands > 0)
        .map(([kind, instrument]) => [kind, instrument.errors]));
}

// The desktop's browser, which opens the report at the end of a test: a
// stand-in in `dir` that answers its version and records what it was asked
// to open. `env` puts it first on a server's PATH.
export function standInBrowser(dir) {
    const bin = path.join(dir, 'browser-bin');
    const log = path.join(dir, 'opened.txt');
    fs.mkdirSync(bin, { recursive: true });
    fs.writeFileSync(path.join(bin, 'firefox'), `#!/bin/sh
[ "$1" = "--version" ] && { echo "stand-in 1.0"; exit 0; }
echo "$@" >> "${log}"
`, { mode: 0o755 });
    return {
        env: { PATH: `${bin}:${process.env.PATH}` },
        opened: () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').trim().split('\n') : []),
    };
}

// The lab's instruments in a station's configurations: the resources
// settings (command pause 10 ms unless given) and the project's addresses.
export function labResources(lab, resources = {}) {
    return { scope_port: Number(lab.scope.split(':')[1]), vxi11_portmapper_port: lab.portmapper, scpi_command_pause_s: 0.01, ...resources };
}
export function labAddresses(lab) {
    return { scope_ip: lab.scope.split(':')[0], vna_ip: lab.hosts.vna, rsa_ip: lab.hosts.rsa, awg_ip: lab.hosts.awg };
}

// An installation for kesta-capture whose instruments are the lab's, with no
// pause between commands unless `resources` gives one. The project
// configuration holds `config` (in English); `editTexts` changes the test
// definitions; `items` writes the project's item tree: 'shipped' as it comes,
// 'unticked' the combination's tree with nothing selected (paths are
// recorded anyway).
export function captureInstall(lab, { config = {}, resources = {}, editTexts, items } = {}) {
    const dir = makeInstall();
    const res = path.join(dir, 'Resources');
    const readJson = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));
    if (editTexts) {
        const textsFile = path.join(res, 'ui_texts.json');
        fs.writeFileSync(textsFile, JSON.stringify(editTexts(readJson(textsFile))));
    }
    const resourcesFile = path.join(res, 'config.json');
    fs.writeFileSync(resourcesFile, JSON.stringify({
        ...readJson(resourcesFile), ...labResources(lab, { scpi_command_pause_s: 0, ...resources }),
    }));
    const project = path.join(dir, 'project', 'config');
    fs.mkdirSync(project, { recursive: true });
    fs.writeFileSync(path.join(project, 'config.json'), JSON.stringify({ language: 'en', ...labAddresses(lab), ...config }));
    if (items === 'shipped') fs.copyFileSync(path.join(res, 'items.json'), path.join(project, 'items.json'));
    if (items === 'unticked') {
        const combination = path.join(res, 'reportDictionary', String(config.protocol), String(config.data_rate), 'items.json');
        const tree = readJson(fs.existsSync(combination) ? combination : path.join(res, 'items.json'));
        const untick = (nodes) => nodes.forEach((n) => { n.IsChecked = false; untick(n.children ?? []); });
        untick(tree);
        fs.writeFileSync(path.join(project, 'items.json'), JSON.stringify(tree));
    }
    return dir;
}

// The offline key a pattern's capture is recorded under.
export function offlineKey(pattern) {
    const type = pattern.slice(7);
    const tone = /^TM_4_P(\d)(_NONLINEAR)?$/.exec(type);
    if (tone) return `two_tone_frequency_pair_${tone[1]}${tone[2] ? '_nonlinear' : ''}`;
    return {
        TM_2_MASTER: 'transmitter_timing_jitter_transmit_clock_frequency',
        TM_3_SLAVE: 'transmitter_timing_jitter_slave',
        TM_6_POSITIVE: 'max_output_droop_positive',
        TM_6_NEGATIVE: 'max_output_droop_negative',
        TM_5: 'power_tests_psd_power_level_test',
        TM_5_RL: 'mdi_return_loss',
    }[type];
}

// One of our command-line tools run to its end in `cwd`; killed after `timeout` ms.
export function runTool(binary, args, cwd, timeout = 120000) {
    const proc = spawn(path.join(BIN_DIR, binary), args, { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    proc.stdout.on('data', (d) => (stdout += d));
    proc.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => proc.kill('SIGKILL'), timeout);
    return new Promise((resolve) => proc.once('close', (status) => {
        clearTimeout(timer);
        resolve({ status, stdout, stderr });
    }));
}

// kesta-capture in the installation `dir`: also its output lines and the
// summary its last line holds.
export async function runCapture(dir, args) {
    const r = await runTool('kesta-capture', args, dir);
    const lines = r.stdout.trim().split('\n');
    let summary;
    try { summary = JSON.parse(lines.at(-1)); } catch { summary = undefined; }
    return { ...r, lines, summary };
}

// A station server in a fresh installation whose instruments are the lab's.
// `items`: the Ids to select; `config`: more project settings; `resources`:
// resources-configuration settings (the command pause defaults to 10 ms);
// `prepare(dir)`: runs on the installation before the server starts.
export async function startStationOnLab(lab, { items = [], config = {}, resources = {}, prepare } = {}) {
    const dir = makeInstall({ serverPort: await freePortRange(1) });
    if (prepare) prepare(dir);
    const resourcesFile = path.join(dir, 'Resources', 'config.json');
    fs.writeFileSync(resourcesFile, JSON.stringify({
        ...JSON.parse(fs.readFileSync(resourcesFile, 'utf8')), ...labResources(lab, resources),
    }, null, 4));
    const browser = standInBrowser(dir);
    const server = startServer(dir, { env: browser.env });
    await server.ready();
    const post = async (route, body = {}) => {
        const r = await fetch(server.url + route, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
        const data = await r.json().catch(() => null);
        if (!r.ok) throw new Error(`${route}: HTTP ${r.status} ${JSON.stringify(data)}`);
        return data;
    };
    const get = async (route) => (await fetch(server.url + route)).json();
    const current = await get('/get_config');
    const saved = await post('/save_config', { ...current, language: 'en', ...labAddresses(lab), ...config });
    if (saved.status !== 'success') throw new Error(`save_config: ${JSON.stringify(saved)}`);
    await post('/save_items', treeWith(dir, items));

    const events = [];
    const socket = io(server.url, { transports: ['websocket'], forceNew: true });
    socket.onAny((name, payload) => events.push({ name, payload, at: Date.now() }));
    await new Promise((resolve, reject) => socket.once('connect', resolve).once('connect_error', reject));
    const station = {
        dir, server, socket, events, post, get,
        // The events named `name` since index `from`.
        of: (name, from = 0) => events.slice(from).filter((e) => e.name === name).map((e) => e.payload),
        names: (from = 0) => events.slice(from).map((e) => (e.name === 'save_progress_update' ? `progress ${e.payload.message}` : e.name)),
        // Waits for the next event that `match` accepts, from index `from`.
        async next(match, { from = events.length, timeout = 60000, what = 'event' } = {}) {
            let found;
            await waitFor(() => (found = events.slice(from).find((e) => match(e))), { timeout, what, interval: 10 });
            return found;
        },
        // Every push the server made before now has arrived: a snapshot
        // asked for on the same socket comes after them.
        async flush() {
            const from = events.length;
            socket.emit('request_ui_status');
            await station.next((e) => e.name === 'ui_status_update', { from, timeout: 10000, what: 'the snapshot asked for' });
        },
        file: (rel) => path.join(dir, rel),
        opened: browser.opened,
        async stop() {
            socket.close();
            await server.stop();
            fs.rmSync(dir, { recursive: true, force: true });
        },
    };
    return station;
}

// The operator: sets the device under test to every step the station shows
// (pushed snapshots included, so the automatic droop save finds its mode)
// and saves until the test ends. `beforeSave(snapshot)` may act first
// (calibrations); answers the number of saves.
export async function operate(station, lab, { beforeSave, saveTimeout = 120000 } = {}) {
    let mode = '';
    const follow = async (snapshot) => {
        const patterns = snapshot?.ui?.current_step?.code_patterns;
        if (!patterns || patterns.join(',') === mode) return;
        mode = patterns.join(',');
        await lab.send(`MODE ${mode}`);
    };
    const pending = [];
    const onSnapshot = (s) => pending.push(follow(s));
    station.socket.on('ui_data_updated', onSnapshot);
    let saves = 0;
    try {
        for (;;) {
            const snapshot = await station.get('/load_run_data');
            if (!snapshot.ui?.current_step) break;
            await follow(snapshot);
            if (beforeSave) await beforeSave(snapshot);
            const from = station.events.length;
            const answer = await station.post('/save_waveform');
            if (answer.status !== 'success') throw new Error(`save: ${JSON.stringify(answer)}`);
            saves++;
            const end = await station.next((e) => e.name === 'current_test_completed' || e.name === 'test_completed'
                || (e.name === 'save_progress_update' && e.payload.percentage === 0 && !['start_processing', 'WebSocket连接测试'].includes(e.payload.message)),
            { from, timeout: saveTimeout, what: `end of save ${saves}` });
            if (end.name === 'save_progress_update') throw new Error(`save ${saves} failed: ${end.payload.message}`);
            // The last trial's progress follows its end notice.
            await station.next((e) => e.name === 'save_progress_update' && e.payload.percentage === 100, { from, timeout: saveTimeout });
            await Promise.all(pending.splice(0));
            if (end.name === 'test_completed') break;
        }
    } finally {
        station.socket.off('ui_data_updated', onSnapshot);
    }
    return saves;
}

// Polls /api/get_version while `work` runs: the loop's answer times in ms.
export async function measureLoop(url, work, interval = 20) {
    const times = [];
    let running = true;
    const poller = (async () => {
        while (running) {
            const t0 = performance.now();
            await fetch(`${url}/api/get_version`).then((r) => r.json());
            times.push(performance.now() - t0);
            await new Promise((r) => setTimeout(r, interval));
        }
    })();
    try {
        return { result: await work(), times };
    } finally {
        running = false;
        await poller;
    }
}

export function percentile(values, p) {
    const sorted = [...values].sort((a, b) => a - b);
    return sorted.length ? sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)] : NaN;
}
