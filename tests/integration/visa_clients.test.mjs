// kesta-sim against VISA clients written by others: pyvisa with the
// pyvisa-py backend, liblxi and rpcinfo. They all find VXI-11 instruments
// through a portmapper on port 111, so the simulator runs in a network
// namespace of its own, where port 111 is free and nothing else listens.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { BIN_DIR, SOURCE_DIR } from './server_harness.mjs';
import { simReady } from './lab_harness.mjs';

const PYTHON = '/usr/bin/python3';
const PYVISA_CLIENT = path.join(SOURCE_DIR, 'tests', 'integration', 'clients', 'pyvisa_client.py');
const LXI_PROBE = path.join(BIN_DIR, 'lxi_probe');
const POINTS = 10_000_000; // a 20 MB block
const SOCKET_PORT = 5025;
const IDN = 'KESTA,KDS9254,KSIM-SCOPE-0001,1.0.0';

// The block kesta-sim's --scope-points pattern gives, as the clients hash it:
// the family's default byte order is most significant byte first.
function expectedBlockSha256() {
    const data = Buffer.alloc(POINTS * 2);
    for (let i = 0; i < POINTS; ++i) data.writeUInt16BE(Math.floor((i * 40503) / 8) % 65536, 2 * i);
    return crypto.createHash('sha256').update(data).digest('hex');
}

// How to make a private network namespace here, or why not.
function namespaceCommands() {
    const probe = (args) => spawnSync('unshare', [...args, 'true'], { stdio: 'ignore' }).status === 0;
    if (probe(['--net'])) return { unshare: ['--net'], nsenter: ['--net'] };
    if (probe(['--user', '--map-root-user', '--net'])) {
        return { unshare: ['--user', '--map-root-user', '--net'], nsenter: ['--user', '--net', '--preserve-credentials'] };
    }
    return null;
}

// The clients come from Debian packages that scripts/setup.sh installs.
function missingClient() {
    if (spawnSync(PYTHON, ['-c', 'import pyvisa, pyvisa_py'], { stdio: 'ignore' }).status !== 0) {
        return 'python3-pyvisa and python3-pyvisa-py are missing: run scripts/setup.sh';
    }
    if (!fs.existsSync(LXI_PROBE)) return 'lxi_probe was not built: liblxi-dev is missing, run scripts/setup.sh';
    if (spawnSync('rpcinfo', ['-h'], { stdio: 'ignore' }).error) return 'rpcinfo is missing: run scripts/setup.sh';
    return null;
}

const ns = namespaceCommands();
const skip = ns ? false : 'no private network namespace can be made here (unshare)';
let sim;
let ready;

before(async () => {
    if (skip) return;
    const missing = missingClient();
    if (missing) throw new Error(missing);
    sim = spawn('unshare', [...ns.unshare, '--', 'sh', '-c', 'ip link set lo up && exec "$@"', 'sh',
        path.join(BIN_DIR, 'kesta-sim'), '--scope', `127.0.0.1:${SOCKET_PORT}`, '--scope-vxi11', '127.0.0.1',
        '--portmapper-port', '111', '--scope-points', String(POINTS)], { stdio: ['ignore', 'pipe', 'pipe'] });
    ready = await simReady(sim).ready;
});

after(() => sim?.kill('SIGTERM'));

// Runs a client inside the simulator's namespace; answers its standard output.
function inNamespace(command, args) {
    const run = spawnSync('nsenter', [...ns.nsenter, `--target=${sim.pid}`, '--', command, ...args], {
        encoding: 'utf8', timeout: 90_000,
    });
    assert.equal(run.status, 0, `${command} ${args.join(' ')} failed:\n${run.stdout}\n${run.stderr}`);
    return run.stdout;
}

test('rpcinfo finds the VXI-11 core through the portmapper on TCP and UDP', { skip }, () => {
    const core = String(ready.scope_vxi11.core_port);
    const dump = inNamespace('rpcinfo', ['-p', '127.0.0.1']);
    for (const row of [['100000', '2', 'tcp', '111'], ['100000', '2', 'udp', '111'], ['395183', '1', 'tcp', core]]) {
        assert.match(dump, new RegExp(`^\\s*${row.join('\\s+')}\\b`, 'm'), dump);
    }
    // These go through rpcbind versions 4 and 3 first: PROG_MISMATCH sends them to version 2 over UDP.
    assert.match(inNamespace('rpcinfo', ['-t', '127.0.0.1', '395183', '1']), /version 1 ready and waiting/);
    assert.match(inNamespace('rpcinfo', ['-T', 'tcp', '127.0.0.1', '395183']), /version 1 ready and waiting/);
    assert.match(inNamespace('rpcinfo', ['-u', '127.0.0.1', '100000', '2']), /version 2 ready and waiting/);
});

test('pyvisa with pyvisa-py reads identity, a 20 MB block and the error queue, and clears, polls and locks', { skip }, () => {
    const sha = expectedBlockSha256();
    const lines = inNamespace(PYTHON, [PYVISA_CLIENT, 'TCPIP::127.0.0.1::INSTR', `TCPIP::127.0.0.1::${SOCKET_PORT}::SOCKET`])
        .trim().split('\n').map((l) => JSON.parse(l));
    assert.equal(lines.length, 2);
    for (const r of lines) {
        assert.equal(r.idn, IDN, r.resource);
        assert.equal(r.block_length, 2 * POINTS, r.resource);
        assert.equal(r.block_sha256, sha, r.resource);
        assert.match(r.error, /^0\b/, r.resource);
        assert.equal(r.opc, '1', r.resource);
    }
    const vxi = lines[0];
    assert.equal(vxi.stb_waiting & 0x10, 0x10, 'MAV while an answer waits');
    assert.equal(vxi.stb_cleared, 0, 'device_clear empties the output queue');
    assert.equal(vxi.locked_idn, IDN);
});

test('liblxi reads identity and a 20 MB block through the simulator\'s portmapper', { skip }, () => {
    const r = JSON.parse(inNamespace(LXI_PROBE, ['127.0.0.1', ':WAVeform:STReaming OFF;:WAV:DATA?']));
    assert.equal(r.idn, IDN);
    assert.equal(r.block_length, 2 * POINTS);
    assert.equal(r.block_sha256, expectedBlockSha256());
});
