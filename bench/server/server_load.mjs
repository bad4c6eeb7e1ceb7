// Loads a real kesta-server on loopback with many concurrent keep-alive HTTP
// requests and many Socket.IO clients; prints throughput and latency
// percentiles. Asserts nothing.
//   node bench/server/server_load.mjs [--connections 64] [--requests 20000] [--clients 200]
import http from 'node:http';
import { performance } from 'node:perf_hooks';
import { io } from 'socket.io-client';
import { freePortRange, makeInstall, startServer } from '../../tests/integration/server_harness.mjs';

const arg = (name, fallback) => {
    const i = process.argv.indexOf(`--${name}`);
    return i > 0 ? Number(process.argv[i + 1]) : fallback;
};
const CONNECTIONS = arg('connections', 64);
const REQUESTS = arg('requests', 20000);
const CLIENTS = arg('clients', 200);
const ROUNDS = arg('rounds', 20);

function percentiles(samples) {
    const s = [...samples].sort((a, b) => a - b);
    const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
    const f = (v) => v.toFixed(3);
    return `p50 ${f(at(0.5))} ms  p90 ${f(at(0.9))} ms  p99 ${f(at(0.99))} ms  max ${f(s[s.length - 1])} ms`;
}

async function httpLoad(port, path, total, connections) {
    const agent = new http.Agent({ keepAlive: true, maxSockets: connections });
    const latencies = [];
    let next = 0;
    let bytes = 0;
    const one = () => new Promise((resolve, reject) => {
        const start = performance.now();
        http.get({ host: '127.0.0.1', port, path, agent }, (res) => {
            res.on('data', (d) => (bytes += d.length));
            res.on('end', () => {
                latencies.push(performance.now() - start);
                resolve(res.statusCode);
            });
        }).on('error', reject);
    });
    const worker = async () => {
        while (next < total) {
            next++;
            const status = await one();
            if (status !== 200) throw new Error(`status ${status}`);
        }
    };
    const start = performance.now();
    await Promise.all(Array.from({ length: connections }, worker));
    const seconds = (performance.now() - start) / 1000;
    agent.destroy();
    console.log(`GET ${path}: ${total} requests over ${connections} keep-alive connections in ` +
        `${seconds.toFixed(2)} s = ${(total / seconds).toFixed(0)} req/s, ` +
        `${(bytes / seconds / 1e6).toFixed(1)} MB/s`);
    console.log(`  latency ${percentiles(latencies)}`);
}

async function socketLoad(url, count, rounds) {
    const clients = [];
    const connectTimes = [];
    const start = performance.now();
    await Promise.all(Array.from({ length: count }, (_, i) => new Promise((resolve, reject) => {
        const t0 = performance.now();
        const transports = i % 2 ? ['websocket'] : ['polling'];
        const c = io(url, { transports, upgrade: false, reconnection: false, forceNew: true, timeout: 20000 });
        clients.push(c);
        c.once('ui_status_update', () => {
            connectTimes.push(performance.now() - t0);
            resolve();
        });
        c.once('connect_error', reject);
    })));
    console.log(`Socket.IO: ${count} clients (half polling, half WebSocket) connected in ` +
        `${((performance.now() - start) / 1000).toFixed(2)} s; connect to first snapshot ${percentiles(connectTimes)}`);
    for (const [name, pick] of [['polling', 0], ['websocket', 1]]) {
        const rtts = [];
        const group = clients.filter((_, i) => i % 2 === pick);
        const t0 = performance.now();
        await Promise.all(group.map(async (c) => {
            for (let r = 0; r < rounds; r++) {
                const s = performance.now();
                await new Promise((resolve) => {
                    c.once('ui_status_update', resolve);
                    c.emit('request_ui_status');
                });
                rtts.push(performance.now() - s);
            }
        }));
        const seconds = (performance.now() - t0) / 1000;
        console.log(`  request_ui_status round trips over ${name}: ${rtts.length} in ${seconds.toFixed(2)} s = ` +
            `${(rtts.length / seconds).toFixed(0)}/s; ${percentiles(rtts)}`);
    }
    for (const c of clients) c.close();
}

const dir = makeInstall();
const server = startServer(dir, { args: ['--port', String(await freePortRange(1))] });
try {
    await server.ready();
    await httpLoad(server.port, '/api/get_version', 2000, CONNECTIONS); // warm-up
    await httpLoad(server.port, '/api/get_version', REQUESTS, CONNECTIONS);
    await httpLoad(server.port, '/api/get_dialog_title', REQUESTS, CONNECTIONS);
    await httpLoad(server.port, '/socket.io/socket.io.js', Math.max(1, REQUESTS / 10), CONNECTIONS);
    await socketLoad(server.url, CLIENTS, ROUNDS);
} finally {
    await server.stop();
}
