// Starts the station for scripts/run.sh and ends everything it started.
//
// Demo (the default): the simulated lab (kesta-sim) on loopback addresses of
// its own and a station in the demo installation build/demo/, whose
// configuration points at the simulated instruments. Bench (--bench): the
// station alone in the repository's installation, for real instruments.
// The station is the desktop launcher when it can open a window (the
// desktop shell, else chromium on a display), else the server, whose address
// is printed. Ctrl-C, SIGTERM, a closed terminal or a
// closed window end every process started here, by its id, and the port
// file goes with them.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';

const USAGE = 'usage: station_runner.mjs --root DIR --bin-dir DIR [--bench] [--lang zh|en]';

// The simulated instruments' addresses: the oscilloscope on a raw socket at
// .1, the network analyzer, spectrum analyzer and generator over VXI-11 at
// .2, .3 and .4, which share one portmapper port.
const LAB_BLOCK = '127.77.0';
const LAB_HOSTS = { scope: `${LAB_BLOCK}.1`, vna: `${LAB_BLOCK}.2`, rsa: `${LAB_BLOCK}.3`, awg: `${LAB_BLOCK}.4` };
// Simulated instruments need no settling time after a command (seconds).
const DEMO_COMMAND_PAUSE_S = 0.01;
const PORT_FILE = path.join('project', 'config', 'ethernet_test_port.txt');
// The launcher's own status when everything but the window worked.
const SHELL_MISSING = 3;
const STATION_START_MS = 60000;
// The launcher's clean-up waits up to 12 s for its shell and its server.
const END_WAIT_MS = 15000;

function parseArgs(argv) {
    const options = { bench: false, lang: undefined, root: undefined, binDir: undefined };
    for (let i = 0; i < argv.length; i++) {
        const value = () => {
            if (i + 1 >= argv.length) fail(`${argv[i]} needs a value\n${USAGE}`, 2);
            return argv[++i];
        };
        switch (argv[i]) {
        case '--bench': options.bench = true; break;
        case '--lang': options.lang = value(); break;
        case '--root': options.root = path.resolve(value()); break;
        case '--bin-dir': options.binDir = path.resolve(value()); break;
        default: fail(`unknown option ${argv[i]}\n${USAGE}`, 2);
        }
    }
    if (!options.root || !options.binDir) fail(USAGE, 2);
    if (options.lang !== undefined && !['zh', 'en'].includes(options.lang)) fail('--lang takes zh or en', 2);
    return options;
}

function fail(message, status = 1) {
    console.error(`run: ${message}`);
    process.exit(status);
}

// --- processes -----------------------------------------------------------

// What this process started: the station, and in the demo the lab.
const running = { station: undefined, lab: undefined };
let stopping = false;
let portFileOwned;

// With setpriv a child also gets SIGTERM should this process die without
// its clean-up (kill -9); the launcher does the same for its own children.
const SETPRIV = ['/usr/bin/setpriv', '/bin/setpriv'].find((p) => fs.existsSync(p));

// Starts a program; stdout is piped when asked, else it and stderr go to
// the terminal.
function start(name, program, args, { cwd, pipeStdout = false } = {}) {
    // A stop came while this was being prepared: start nothing more.
    if (stopping) throw new Error('stopping');
    const [command, argv] = SETPRIV ? [SETPRIV, ['--pdeathsig', 'TERM', '--', program, ...args]] : [program, args];
    const proc = spawn(command, argv, { cwd, stdio: ['ignore', pipeStdout ? 'pipe' : 'inherit', 'inherit'] });
    const child = { name, proc, done: false, status: undefined };
    child.exited = new Promise((resolve) => {
        const ended = (status) => {
            child.done = true;
            child.status = status;
            resolve(status);
        };
        proc.once('exit', (code, signal) => ended(code ?? 128 + (signalNumber(signal) ?? 1)));
        proc.once('error', (e) => {
            console.error(`run: ${name} could not start: ${e.message}`);
            ended(1);
        });
    });
    return child;
}

function signalNumber(name) {
    return name ? { SIGHUP: 1, SIGINT: 2, SIGKILL: 9, SIGTERM: 15 }[name] : undefined;
}

// SIGTERM, a wait, then SIGKILL: the process itself, never a name.
async function end(child) {
    if (!child || child.done) return;
    try { child.proc.kill('SIGTERM'); } catch { /* already gone */ }
    if (await within(child.exited, END_WAIT_MS)) return;
    console.error(`run: ${child.name} (pid ${child.proc.pid}) did not end; killing it`);
    try { child.proc.kill('SIGKILL'); } catch { /* already gone */ }
    await within(child.exited, 5000);
}

async function within(promise, ms) {
    let timer;
    const late = new Promise((resolve) => (timer = setTimeout(() => resolve(false), ms)));
    try {
        return await Promise.race([promise.then(() => true), late]);
    } finally {
        clearTimeout(timer);
    }
}

// Ends the station, then the lab it talks to, removes the port file a
// killed station left behind, and exits.
async function shutdown(status) {
    if (stopping) return;
    stopping = true;
    await end(running.station);
    await end(running.lab?.child);
    if (portFileOwned) fs.rmSync(portFileOwned, { force: true });
    process.exit(status);
}

// A closed terminal fails every later write; the clean-up must still run.
for (const stream of [process.stdout, process.stderr]) stream.on('error', () => {});

for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    process.on(signal, () => {
        if (stopping) return;
        console.error(`\nrun: ${signal}: ending the station${running.lab ? ' and the simulated lab' : ''}`);
        shutdown(128 + signalNumber(signal));
    });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// --- files ---------------------------------------------------------------

function readJson(file) {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
}

// A half-written configuration would stop the station; rename is atomic.
function writeJson(file, value) {
    const temp = `${file}.run-${process.pid}`;
    fs.writeFileSync(temp, `${JSON.stringify(value, null, 4)}\n`);
    fs.renameSync(temp, file);
}

// The project's configuration as the server would first create it: a copy
// of the installation's defaults.
function projectConfigFile(install) {
    const file = path.join(install, 'project', 'config', 'config.json');
    if (!fs.existsSync(file)) {
        fs.mkdirSync(path.dirname(file), { recursive: true });
        fs.copyFileSync(path.join(install, 'Resources', 'config.json'), file);
    }
    return file;
}

function updateProjectConfig(install, changes) {
    const file = projectConfigFile(install);
    let config;
    try {
        config = readJson(file);
    } catch (e) {
        console.error(`run: ${file} cannot be read (${e.message}); left as it is`);
        return;
    }
    writeJson(file, { ...config, ...changes });
}

// A fresh copy of the repository's Resources each start: an edit there
// reaches the demo at its next start, and nothing the demo does can change
// the repository's files. (Links would not do: the server serves no file
// through a link that leaves its folder.)
function copyResources(root, install) {
    const target = path.join(install, 'Resources');
    const fresh = `${target}.new`;
    fs.rmSync(fresh, { recursive: true, force: true });
    fs.cpSync(path.join(root, 'Resources'), fresh, { recursive: true });
    fs.rmSync(target, { recursive: true, force: true });
    fs.renameSync(fresh, target);
}

// The demo installation: Resources copied, the desktop shell's folder
// linked (an npm install in the repository's electron/ serves both), and
// project/ its own, kept across runs.
function prepareDemoInstall(root) {
    const install = path.join(root, 'build', 'demo');
    fs.mkdirSync(install, { recursive: true });
    const shell = path.join(install, 'electron');
    if (!fs.existsSync(shell)) {
        fs.rmSync(shell, { force: true });  // a dangling link
        fs.symlinkSync(path.relative(install, path.join(root, 'electron')), shell);
    }
    return install;
}

// --- ports and readiness -------------------------------------------------

function canListen(port, host) {
    return new Promise((resolve) => {
        const s = net.createServer();
        s.once('error', () => resolve(false));
        s.listen({ port, host, exclusive: true }, () => s.close(() => resolve(true)));
    });
}

// A port free on every host, below Linux's ephemeral range (32768 up), so
// an outgoing connection does not take it before our listener does.
async function freePort(hosts) {
    for (let attempt = 0; attempt < 200; attempt++) {
        const port = 20000 + Math.floor(Math.random() * 12000);
        let free = true;
        for (const host of hosts) if (free) free = await canListen(port, host);
        if (free) return port;
    }
    throw new Error('no free port found');
}

function readPort(install) {
    try {
        const text = fs.readFileSync(path.join(install, PORT_FILE), 'utf8').trim();
        return /^\d+$/.test(text) ? Number(text) : undefined;
    } catch {
        return undefined;
    }
}

async function answers(port) {
    try {
        return (await fetch(`http://127.0.0.1:${port}/api/get_version`, { signal: AbortSignal.timeout(2000) })).ok;
    } catch {
        return false;
    }
}

// Waits for the station's port file and first answer; undefined when the
// station ended first.
async function stationPort(install, station) {
    const deadline = Date.now() + STATION_START_MS;
    while (Date.now() < deadline && !station.done) {
        const port = readPort(install);
        if (port && (await answers(port))) return port;
        await sleep(100);
    }
    if (!station.done) throw new Error(`the station did not answer within ${STATION_START_MS / 1000} s (see ${path.join(install, 'logs')})`);
    return undefined;
}

// --- the simulated lab ---------------------------------------------------

// kesta-sim, once its ready line came. A portmapper port taken meanwhile
// by someone else gives another try on another port, unless it was given.
async function startLab(binDir, { stationUrl, scopePort = 0, portmapper }) {
    for (let attempt = 1; ; attempt++) {
        const mapper = portmapper ?? (await freePort([LAB_HOSTS.vna, LAB_HOSTS.rsa, LAB_HOSTS.awg]));
        const args = ['--scope', `${LAB_HOSTS.scope}:${scopePort}`, '--vna', LAB_HOSTS.vna, '--rsa', LAB_HOSTS.rsa,
            '--awg', LAB_HOSTS.awg, '--portmapper-port', String(mapper),
            // The device follows the station's steps as an operator would set
            // it; the control port lets a user impair it by hand. KESTA_SIM_ARGS
            // adds options (--leftover: instruments as a previous user left them).
            '--follow', stationUrl, '--control', `${LAB_HOSTS.scope}:0`,
            ...(process.env.KESTA_SIM_ARGS ?? '').split(' ').filter(Boolean)];
        const child = start('the simulated lab', path.join(binDir, 'kesta-sim'), args, { pipeStdout: true });
        running.lab = { child };
        const ready = await new Promise((resolve) => {
            readline.createInterface({ input: child.proc.stdout }).once('line', (line) => {
                const m = /^kesta-sim ready (.*)$/.exec(line);
                resolve(m ? JSON.parse(m[1]) : undefined);
            });
            child.exited.then(() => resolve(undefined));
        });
        if (ready) {
            child.proc.stdout.resume();
            running.lab = {
                child, stationUrl, control: ready.control,
                portmapper: mapper, scopePort: Number(ready.scope.split(':').at(-1)),
            };
            child.exited.then((status) => {
                if (!stopping && running.lab?.child === child) console.error(`run: the simulated lab ended (status ${status}); the station keeps running without it`);
            });
            return running.lab;
        }
        await end(child);
        running.lab = undefined;
        if (attempt >= 5 || portmapper !== undefined) throw new Error('the simulated lab did not start');
    }
}

function describeLab({ scopePort, portmapper, control }) {
    return [
        'Simulated lab:',
        `  oscilloscope        ${LAB_HOSTS.scope}, port ${scopePort} (socket)`,
        `  network analyzer    ${LAB_HOSTS.vna}  (VXI-11)`,
        `  spectrum analyzer   ${LAB_HOSTS.rsa}  (VXI-11)`,
        `  function generator  ${LAB_HOSTS.awg}  (VXI-11), portmapper port ${portmapper}`,
        '  the device under test follows the station\'s steps',
        `  control port        ${control} (one command a line, e.g. IMPAIR A:jitter_ps=8)`,
    ].join('\n');
}

// The port of the demo's last run while it is free, so its address stays
// the same from run to run; else a free one.
async function demoStationPort(install) {
    let last;
    try {
        last = readJson(path.join(install, 'Resources', 'config.json')).server_port;
    } catch { /* a first run */ }
    if (Number.isInteger(last) && last > 1024 && last < 65536 && (await canListen(last, '0.0.0.0'))) return last;
    return freePort(['0.0.0.0']);
}

// Starts the lab and writes the demo installation's configuration with
// its addresses and ports; the station is to listen on stationPort.
async function prepareDemo(options, install, stationPort) {
    const lab = await startLab(options.binDir, { stationUrl: `http://127.0.0.1:${stationPort}` });
    copyResources(options.root, install);
    const addresses = { scope_ip: LAB_HOSTS.scope, vna_ip: LAB_HOSTS.vna, rsa_ip: LAB_HOSTS.rsa, awg_ip: LAB_HOSTS.awg };
    const resourcesFile = path.join(install, 'Resources', 'config.json');
    // The addresses go into the defaults too, so a project reset keeps them.
    writeJson(resourcesFile, {
        ...readJson(resourcesFile), ...addresses, server_port: stationPort, scope_port: lab.scopePort,
        vxi11_portmapper_port: lab.portmapper, scpi_command_pause_s: DEMO_COMMAND_PAUSE_S,
    });
    if (fs.existsSync(path.join(install, 'project', 'config', 'config.json'))) updateProjectConfig(install, addresses);
    console.log(describeLab(lab));
    console.log(`Demo installation: ${install} (its own project/, kept across runs)`);
}

// The server chose another port (the wanted one was taken meanwhile): the
// lab is started again on its own ports to follow the station there.
async function followStation(binDir, port) {
    const lab = running.lab;
    if (!lab || lab.stationUrl.endsWith(`:${port}`)) return;
    running.lab = undefined;
    await end(lab.child);
    await startLab(binDir, { stationUrl: `http://127.0.0.1:${port}`, scopePort: lab.scopePort, portmapper: lab.portmapper });
}

// --- the station ---------------------------------------------------------

function onSearchPath(name) {
    return (process.env.PATH ?? '').split(':').filter(Boolean).some((dir) => {
        const file = path.join(dir, name);
        try {
            fs.accessSync(file, fs.constants.X_OK);
            return fs.statSync(file).isFile();
        } catch {
            return false;
        }
    });
}

// Whether the launcher can open a window, as it decides: the desktop shell
// (the installation's copy, then the search path), else chromium when there
// is a display.
function windowPossible(install) {
    if (fs.existsSync(path.join(install, 'electron', 'node_modules', '.bin', 'electron')) || onSearchPath('electron')) return true;
    const display = Boolean(process.env.DISPLAY || process.env.WAYLAND_DISPLAY);
    return display && (onSearchPath('chromium') || onSearchPath('chromium-browser'));
}

function startStation(binDir, install, { lang, windowed }) {
    if (windowed) {
        running.station = start('the station', path.join(binDir, 'kesta-station'), lang ? ['--lang', lang] : [], { cwd: install });
    } else {
        // The server has no --lang; it reads the language from the project.
        if (lang) updateProjectConfig(install, { language: lang });
        running.station = start('the station\'s server', path.join(binDir, 'kesta-server'), [], { cwd: install });
    }
    return running.station;
}

// What the station reads from its build besides the programs, in the
// build's resource folder beside bin/: one file of each kind stands for it.
const BUILT_FILES = [
    ['images/connection_default.png', 'the pictures', 'the wiring pictures show broken'],
    ['HtmlTemplate/logo.png', 'the report logo', 'the reports have no logo'],
    ['socket.io/socket.io.js', 'the page\'s live-channel client', 'the page has no live connection and polls'],
];

function missingBuiltFiles(binDir) {
    const dir = path.join(binDir, '..', 'share', 'kesta');
    return BUILT_FILES.filter(([file]) => !fs.existsSync(path.join(dir, file)));
}

// A configured build folder makes what it lacks of these in seconds, no
// compiling; otherwise the station starts without them and says so.
function checkBuiltFiles(binDir) {
    let missing = missingBuiltFiles(binDir);
    const buildDir = path.dirname(binDir);
    if (missing.length && fs.existsSync(path.join(buildDir, 'CMakeCache.txt'))) {
        console.log(`run: making ${missing.map(([, what]) => what).join(', ')} in ${buildDir}`);
        spawnSync('cmake', ['--build', buildDir, '--target', 'kesta_resource_pictures', 'kesta_page_client'], { stdio: 'inherit' });
        missing = missingBuiltFiles(binDir);
    }
    for (const [file, what, effect] of missing) {
        console.error(`run: ${what} missing (${path.join(binDir, '..', 'share', 'kesta', file)}): ${effect}; `
            + 'scripts/run.sh without --no-build makes it (scripts/setup.sh installs the npm packages)');
    }
}

async function main() {
    const options = parseArgs(process.argv.slice(2));
    for (const program of ['kesta-server', 'kesta-station', ...(options.bench ? [] : ['kesta-sim'])]) {
        const file = path.join(options.binDir, program);
        if (!fs.existsSync(file)) fail(`${file} is missing: build first (scripts/run.sh without --no-build)`);
    }
    checkBuiltFiles(options.binDir);
    const install = options.bench ? options.root : prepareDemoInstall(options.root);
    const portFile = path.join(install, PORT_FILE);

    // A second station in one installation would share its project.
    const runningPort = readPort(install);
    if (runningPort && (await answers(runningPort))) fail(`a station already runs in ${install}: http://localhost:${runningPort}/`);
    fs.rmSync(portFile, { force: true });
    portFileOwned = portFile;

    if (!options.bench) await prepareDemo(options, install, await demoStationPort(install));

    let windowed = windowPossible(install);
    let station = startStation(options.binDir, install, { lang: options.lang, windowed });
    for (;;) {
        const port = await stationPort(install, station);
        if (port !== undefined) {
            await followStation(options.binDir, port);
            console.log(`Station: http://localhost:${port}/ ${windowed ? '(its window opens)'
                : '(open it in a browser; with a display, chromium or the desktop shell (npm install in electron/) gives the station its own window)'}`);
            console.log(`Ctrl-C ends ${running.lab ? 'the station and the simulated lab' : 'the station'}.`);
        }
        const status = await station.exited;
        if (stopping) return;
        if (windowed && status === SHELL_MISSING) {
            console.log('run: no window can be opened; starting the server alone');
            windowed = false;
            station = startStation(options.binDir, install, { lang: options.lang, windowed });
            continue;
        }
        if (status !== 0) console.error(`run: the station ended with status ${status} (see ${path.join(install, 'logs')})`);
        await shutdown(status);
        return;
    }
}

main().catch((e) => {
    if (stopping) return;
    console.error(`run: ${e.message}`);
    shutdown(1);
});
