// The compile server: keeps the WebAssembly mpy-cross warm for the length of the bundler's compile
// stage, so that Node.js starts once per run instead of once per source.
//   node compile_server.cjs SOCKET_PATH      (the key in KPA_MPY_CROSS_KEY, standard input a pipe)
//
// The bundler starts it with standard input a pipe it never writes: the server ends when that
// pipe ends, so it never outlives the bundler. It listens on SOCKET_PATH, in a folder that only
// its user can enter, and says "ready" on standard output once it listens.
//
// One request per connection, all numbers unsigned 32-bit big-endian unless said otherwise:
//   request: "KPQ1" | key length | key | name length | name | source length | source
//   answer:  "KPA1" | status (signed) | output length | output | diagnostics length | diagnostics
//            | 1 byte: 1 when compiled bytes follow | compiled length | compiled bytes
// The name is the source's base name (UTF-8), embedded in the bytecode; output and diagnostics
// are the compiler's lines, each ending in "\n". A request whose key is not the server's gets no
// answer: the connection is closed. The server reads and writes no file for a request.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const net = require('net');
const path = require('path');
const { loadCompiler } = require('./compiler.cjs');

const requestMagic = Buffer.from('KPQ1');
const answerMagic = Buffer.from('KPA1');
const limits = { key: 1024, name: 64 * 1024, source: 64 * 1024 * 1024 };
const idleMilliseconds = 30000;

function fail(message) {
    process.stderr.write(`mpy-cross server: ${message}\n`);
    process.exit(2);
}

// The folder is the peer check: connecting needs search rights on it, which only its owner has.
function checkPrivateFolder(folder) {
    if (typeof process.getuid !== 'function') {
        return;
    }
    const info = fs.lstatSync(folder);
    if (!info.isDirectory() || info.uid !== process.getuid() || (info.mode & 0o077) !== 0) {
        fail(`${folder} is not a folder that only this user can enter`);
    }
}

// Bytes as they arrive, handed out in the sizes the framing asks for.
class Incoming {
    constructor() {
        this.chunks = [];
        this.size = 0;
    }
    push(chunk) {
        this.chunks.push(chunk);
        this.size += chunk.length;
    }
    take(count) {
        if (this.size < count) {
            return null;
        }
        const all = this.chunks.length === 1 ? this.chunks[0] : Buffer.concat(this.chunks, this.size);
        this.chunks = [all.subarray(count)];
        this.size -= count;
        return all.subarray(0, count);
    }
}

// Reads one request field by field; none until it is complete, and throws when it breaks a limit.
function requestReader() {
    const incoming = new Incoming();
    const fields = [];
    const order = ['key', 'name', 'source'];
    let length = null;
    let started = false;
    return (chunk) => {
        incoming.push(chunk);
        if (!started) {
            const magic = incoming.take(requestMagic.length);
            if (magic === null) return null;
            if (!magic.equals(requestMagic)) throw new Error('not a request');
            started = true;
        }
        while (fields.length < order.length) {
            if (length === null) {
                const header = incoming.take(4);
                if (header === null) return null;
                length = header.readUInt32BE(0);
                if (length > limits[order[fields.length]]) throw new Error('request too large');
            }
            const field = incoming.take(length);
            if (field === null) return null;
            fields.push(Buffer.from(field));
            length = null;
        }
        return { key: fields[0], name: fields[1].toString('utf8'), source: fields[2] };
    };
}

function lengthPrefixed(bytes) {
    const header = Buffer.alloc(4);
    header.writeUInt32BE(bytes.length, 0);
    return [header, bytes];
}

function answer({ status, out, err, mpy }) {
    const head = Buffer.alloc(4);
    head.writeInt32BE(status | 0, 0);
    const lines = (list) => Buffer.from(list.map((line) => `${line}\n`).join(''), 'utf8');
    const compiled = mpy ? Buffer.from(mpy.buffer, mpy.byteOffset, mpy.byteLength) : Buffer.alloc(0);
    return Buffer.concat([
        answerMagic,
        head,
        ...lengthPrefixed(lines(out)),
        ...lengthPrefixed(lines(err)),
        Buffer.from([mpy ? 1 : 0]),
        ...lengthPrefixed(compiled),
    ]);
}

function main() {
    const args = process.argv.slice(2);
    if (args.length !== 1) {
        fail('usage: compile_server.cjs SOCKET_PATH');
    }
    const socketPath = args[0];
    const key = Buffer.from(process.env.KPA_MPY_CROSS_KEY || '', 'utf8');
    if (key.length < 32) {
        fail('no key in KPA_MPY_CROSS_KEY');
    }
    checkPrivateFolder(path.dirname(socketPath));
    let compile;
    try {
        compile = loadCompiler();
    } catch (error) {
        fail(error.message);
    }

    const server = net.createServer((connection) => {
        const read = requestReader();
        connection.setTimeout(idleMilliseconds, () => connection.destroy());
        connection.on('error', () => connection.destroy());
        connection.on('data', (chunk) => {
            let request;
            try {
                request = read(chunk);
            } catch (error) {
                connection.destroy();
                return;
            }
            if (request === null) {
                return;
            }
            connection.removeAllListeners('data');
            if (request.key.length !== key.length || !crypto.timingSafeEqual(request.key, key)) {
                connection.destroy();
                return;
            }
            try {
                connection.end(answer(compile(request.source, request.name)));
            } catch (error) {
                // The client compiles by itself, and meets the same failure there.
                connection.destroy();
            }
            // While the tool starts the next compiler program.
            setImmediate(compile.prepare);
        });
    });

    let ending = false;
    const end = () => {
        if (ending) return;
        ending = true;
        server.close();
        // The folder too, so that nothing is left when the bundler could not remove it itself.
        for (const remove of [() => fs.unlinkSync(socketPath), () => fs.rmdirSync(path.dirname(socketPath))]) {
            try {
                remove();
            } catch (error) {
                // Already gone, or not empty: the bundler removes it.
            }
        }
        process.exit(0);
    };
    // Standard input is the lifeline: it ends when the bundler closes it or dies.
    process.stdin.on('end', end);
    process.stdin.on('close', end);
    process.stdin.on('error', end);
    process.stdin.resume();

    server.on('error', (error) => fail(`cannot listen on ${socketPath}: ${error.message}`));
    server.listen(socketPath, () => {
        if (typeof process.getuid === 'function') {
            fs.chmodSync(socketPath, 0o600);
        }
        compile.prepare();
        process.stdout.write('ready\n');
    });
}

main();
