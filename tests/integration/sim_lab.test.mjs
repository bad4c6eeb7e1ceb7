// kesta-sim as a process: its ready line, the control line protocol, the
// error queue as a client sees it, option errors, SIGTERM, and --follow
// against the real server on loopback.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { makeInstall, startServer, freePortRange, postJson, waitFor } from './server_harness.mjs';
import { startSim as spawnSim, lineClient } from './lab_harness.mjs';

const running = [];
after(async () => {
    for (const p of running) if (p.exitCode === null) p.kill('SIGKILL');
});

function startSim(args) {
    const sim = spawnSim(args);
    running.push(sim.proc);
    return sim;
}

test('ready line names every listener; the control protocol and STATE? answer one line each', async () => {
    const sim = startSim(['--scope', '127.0.0.1:0', '--control', '127.0.0.1:0', '--data-rate', '5Gbps',
        '--impair', 'B:ppm=40', '--impair', 'all:imd_dbc=-50', '--seed', '3']);
    const ready = await sim.ready;
    assert.match(ready.scope, /^127\.0\.0\.1:\d+$/);
    assert.match(ready.control, /^127\.0\.0\.1:\d+$/);
    const control = await lineClient(ready.control);
    assert.equal(await control.ask('MODE PAIR_A_TM_2_MASTER,PAIR_B_TM_2_MASTER'), 'OK');
    assert.match(await control.ask('MODE PAIR_Z_TM_5'), /^ERR /);
    // Each line gets its reply, a blank one and a bad argument too.
    assert.equal(await control.ask(''), 'ERR empty command');
    assert.match(await control.ask('RATE 10Gbps,FOO'), /^ERR RATE .*FOO/);
    assert.equal(await control.ask('FIXTURE A=CH2,CH4'), 'OK');
    assert.equal(await control.ask('IMPAIR A:droop_pct=14'), 'OK');
    const state = JSON.parse(await control.ask('STATE?'));
    assert.deepEqual(state.dut.patterns, ['PAIR_A_TM_2_MASTER', 'PAIR_B_TM_2_MASTER']);
    assert.equal(state.dut.eth_type, 4);
    assert.equal(state.dut.impairments.B.ppm, 40);
    assert.equal(state.dut.impairments.C.imd_dbc, -50);
    assert.equal(state.dut.impairments.A.droop_pct, 14);
    assert.deepEqual(state.fixture.A, { d_plus: 2, d_minus: 4 });
    for (const kind of ['scope', 'vna', 'rsa', 'awg']) {
        assert.equal(typeof state.instruments[kind].commands, 'number');
        assert.deepEqual(state.instruments[kind].errors, []);
    }
    assert.equal(typeof state.instruments.vna.calibrated, 'boolean');
    assert.equal(typeof state.instruments.awg.amplitude_v, 'number');
    assert.equal(state.instruments.scope.channels['1'].scale, 0.1);

    // An unknown query gets no reply (the next query's reply comes first) and
    // both unknown headers are in the queue.
    const scope = await lineClient(ready.scope);
    scope.send(':SYSTem:HEADer OFF');
    scope.send(':NOT:A:COMMand 1');
    scope.send(':NOT:A:QUERy?');
    assert.equal(await scope.ask('*IDN?'), 'KESTA,KDS9254,KSIM-SCOPE-0001,1.0.0');
    const errors = JSON.parse(await control.ask('STATE?')).instruments.scope.errors;
    assert.equal(errors.length, 2);
    assert.match(errors[0], /^-113,"Undefined header"/);
    assert.equal(await scope.ask(':SYSTem:ERRor? STRing'), '-113,"Undefined header"');
    assert.equal(await control.ask('RESET'), 'OK');
    assert.deepEqual(JSON.parse(await control.ask('STATE?')).instruments.scope.errors, []);
    scope.close();
    control.close();

    sim.proc.kill('SIGTERM');
    assert.equal((await sim.exited).code, 0);
});

test('bad options end with exit 2 and a reason', async () => {
    for (const [args, reason] of [
        [['--impair', 'B:volume=3'], /unknown impairment volume/],
        [['--impair', 'E:ppm=3'], /unknown pair E/],
        [['--data-rate', '40Gbps'], /bad --data-rate/],
        [['--control', 'nowhere'], /HOST:PORT/],
        [['--follow', 'ftp://x'], /--follow/],
    ]) {
        const sim = startSim(args);
        sim.ready.catch(() => {});
        const { code, errors } = await sim.exited;
        assert.equal(code, 2, args.join(' '));
        assert.match(errors, reason);
    }
});

test('--follow moves the device and the fixture as the station steps and is set up', async () => {
    const dir = makeInstall({ serverPort: await freePortRange(1) });
    const server = startServer(dir);
    try {
        await server.ready();
        const sim = startSim(['--control', '127.0.0.1:0', '--follow', server.url]);
        const control = await lineClient((await sim.ready).control);
        const state = async () => JSON.parse(await control.ask('STATE?'));
        // The idle page shows the first step of the default items.
        await waitFor(async () => (await state()).dut.patterns[0] === 'PAIR_A_TM_2_MASTER',
            { timeout: 10000, what: 'the first step' });
        assert.deepEqual((await state()).fixture.A, { d_plus: 1, d_minus: 3 });

        const config = await (await fetch(`${server.url}/get_config`)).json();
        const saved = await postJson(`${server.url}/save_config`,
            { ...config, pair1_d_plus: 'CH2', pair1_d_minus: 'CH4', data_rate: '2.5Gbps', protocol: 'NBase-T' });
        assert.equal(saved.status, 200);
        await waitFor(async () => (await state()).fixture.A?.d_plus === 2, { timeout: 10000, what: 'the new channels' });
        const after = await state();
        assert.deepEqual(after.fixture.A, { d_plus: 2, d_minus: 4 });
        assert.equal(after.dut.eth_type, 5);
        control.close();
        sim.proc.kill('SIGTERM');
        assert.equal((await sim.exited).code, 0);
    } finally {
        await server.stop();
    }
});
