// A minimal VXI-11 writer for tests: what an operator does at a generator's
// front panel, here over the network. ONC RPC over TCP (RFC 5531, record
// marking) to the portmapper and the instrument's core channel: create_link,
// device_write, destroy_link. Writes only; no replies are read.
import net from 'node:net';

const PORTMAPPER = { prog: 100000, vers: 2, getport: 3 };
const CORE = { prog: 0x0607af, vers: 1, create_link: 10, device_write: 11, destroy_link: 23 };
const END = 8; // device_write flag: the message ends here

let xid = 1;

function u32(n) {
    const b = Buffer.alloc(4);
    b.writeUInt32BE(n >>> 0);
    return b;
}
function opaque(buf) {
    const pad = Buffer.alloc((4 - (buf.length % 4)) % 4);
    return Buffer.concat([u32(buf.length), buf, pad]);
}

// One RPC call on `socket`; answers the reply's result bytes.
function call(socket, prog, vers, proc, args) {
    const id = xid++;
    const body = Buffer.concat([u32(id), u32(0), u32(2), u32(prog), u32(vers), u32(proc),
        u32(0), u32(0), u32(0), u32(0), args]);
    socket.write(Buffer.concat([u32(0x80000000 | body.length), body]));
    return new Promise((resolve, reject) => {
        let data = Buffer.alloc(0);
        const onData = (chunk) => {
            data = Buffer.concat([data, chunk]);
            if (data.length < 4) return;
            const length = data.readUInt32BE(0) & 0x7fffffff;
            if (data.length < 4 + length) return;
            socket.off('data', onData);
            const reply = data.subarray(4, 4 + length);
            // xid, REPLY, MSG_ACCEPTED, verifier (flavour, empty body), SUCCESS
            if (reply.readUInt32BE(4) !== 1 || reply.readUInt32BE(8) !== 0 || reply.readUInt32BE(20) !== 0) {
                reject(new Error(`RPC call ${proc} refused`));
                return;
            }
            resolve(reply.subarray(24));
        };
        socket.on('data', onData);
        socket.once('error', reject);
    });
}

function connect(host, port) {
    return new Promise((resolve, reject) => {
        const s = net.connect(port, host, () => resolve(s));
        s.once('error', reject);
    });
}

// Sends `commands` to the VXI-11 instrument at `host` whose portmapper
// listens on `portmapperPort`, each as one message.
export async function vxi11Write(host, portmapperPort, commands) {
    const pm = await connect(host, portmapperPort);
    const port = (await call(pm, PORTMAPPER.prog, PORTMAPPER.vers, PORTMAPPER.getport,
        Buffer.concat([u32(CORE.prog), u32(CORE.vers), u32(6), u32(0)]))).readUInt32BE(0);
    pm.end();
    const core = await connect(host, port);
    try {
        const link = await call(core, CORE.prog, CORE.vers, CORE.create_link,
            Buffer.concat([u32(1), u32(0), u32(0), opaque(Buffer.from('inst0'))]));
        if (link.readUInt32BE(0) !== 0) throw new Error(`create_link error ${link.readUInt32BE(0)}`);
        const lid = link.readUInt32BE(4);
        for (const command of commands) {
            const written = await call(core, CORE.prog, CORE.vers, CORE.device_write,
                Buffer.concat([u32(lid), u32(2000), u32(0), u32(END), opaque(Buffer.from(`${command}\n`))]));
            if (written.readUInt32BE(0) !== 0) throw new Error(`device_write error ${written.readUInt32BE(0)}: ${command}`);
        }
        await call(core, CORE.prog, CORE.vers, CORE.destroy_link, u32(lid));
    } finally {
        core.end();
    }
}
