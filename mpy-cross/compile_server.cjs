// The compile server: keeps the WebAssembly mpy-cross warm for the length of the bundler's run,
// so that Node.js starts once per run instead of once per source.
//   node compile_server.cjs SOCKET_PATH [WORKERS]   (the key in KPA_MPY_CROSS_KEY, standard input a
//                                                    pipe)
//
// The bundler starts it with standard input a pipe it never writes: the server ends when that
// pipe ends, so it never outlives the bundler. It listens on SOCKET_PATH, in a folder that only
// its user can enter (on Windows a named pipe \\.\pipe\NAME), and says "ready" on standard
// output once it listens. It compiles up to WORKERS sources at once (default 1), each in a worker
// thread of its own that shares the one compiled WebAssembly module; where Node.js has no worker
// threads (before 12), one at a time.
//
// One request per connection, all numbers unsigned 32-bit big-endian unless said otherwise:
//   request: "KPQ1" | key length | key | name length | name | source length | source
//   taken:   "KPT1"     (sent when a compiler takes the request up; the client times the compile
//                        from here, not from its connect, so waiting in the queue costs it nothing)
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
const { compileModule, loadCompiler } = require('./compiler.cjs');

const requestMagic = Buffer.from('KPQ1');
const takenMagic = Buffer.from('KPT1');
const answerMagic = Buffer.from('KPA1');
const workerLimit = 256;
const limits = { key: 1024, name: 64 * 1024, source: 64 * 1024 * 1024 };
const idleMilliseconds = 30000;

// Standard error is the bundler's own, whatever it is: one that cannot be written to (Wine hands a
// Unix pipe on as one) must not keep the server from starting or from saying why it ends.
function sayOnStandardError(text) {
    try {
        process.stderr.write(text);
    } catch (error) {
        // Nowhere to say it.
    }
}

function fail(message) {
    sayOnStandardError(`mpy-cross server: ${message}\n`);
    process.exit(2);
}

// Windows: a named pipe of this machine, which lives in no folder (the bundler gives it a DACL
// for its user alone once it listens).
const onWindows = process.platform === 'win32';
const localPipe = /^\\\\\.\\pipe\\[A-Za-z0-9_-]+$/;

// Elsewhere the folder is the peer check: connecting needs search rights on it, which only its
// owner has.
function checkEndpoint(socketPath) {
    if (onWindows) {
        if (!localPipe.test(socketPath)) {
            fail(`${socketPath} is not a named pipe of this machine`);
        }
        return;
    }
    if (typeof process.getuid !== 'function') {
        return;
    }
    const folder = path.dirname(socketPath);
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

function loadWorkerThreads() {
    try {
        return require('worker_threads');
    } catch (error) {
        return null;
    }
}

// A worker thread: compiles what the server hands it with an instance of the module it was given,
// and says when it is ready to.
function serveAsWorker(threads) {
    const compile = loadCompiler(threads.workerData.wasmModule, { reuse: true });
    threads.parentPort.on('message', ({ source, name }) => {
        threads.parentPort.postMessage({ result: compileOrNull(compile, source, name) });
        compile.prepare();
    });
    compile.prepare();
    threads.parentPort.postMessage({ ready: true });
}

// Null when the compiler fails in a way of its own: the client compiles by itself, and meets the
// same failure there.
function compileOrNull(compile, source, name) {
    try {
        return compile(Buffer.from(source.buffer, source.byteOffset, source.byteLength), name);
    } catch (error) {
        return null;
    }
}

// Compiles one request at a time on the server's own thread: Node.js without worker threads, or
// a single worker asked for.
function inlineCompiler() {
    const compile = loadCompiler(compileModule(), { reuse: true });
    compile.prepare();
    return (request, taken, done) => {
        taken();
        done(compileOrNull(compile, request.source, request.name));
        // While the tool starts the next compiler program.
        setImmediate(compile.prepare);
    };
}

// `size` worker threads sharing one compiled module; requests wait in order for a free one. A
// worker takes requests once it has said it is ready; until all have, the server's own thread
// compiles what finds none free, so that the first requests do not wait for threads to start. A
// worker that dies is replaced, within a budget, so that a compiler that keeps crashing ends the
// server instead of spinning.
function workerCompiler(threads, size) {
    const wasmModule = compileModule();
    const idle = [];
    const waiting = [];
    let ready = 0;
    let spawnsLeft = size * 4;
    // The server's own compiler, made when a request first finds no worker ready; null when it
    // cannot be loaded.
    let own;
    let ownTurn = false;
    const loadOwn = () => {
        if (own === undefined) {
            try {
                own = loadCompiler(wasmModule, { reuse: true });
            } catch (error) {
                own = null;
            }
        }
        return own;
    };

    const next = () => {
        for (;;) {
            const task = waiting.shift();
            // Its client has given up waiting.
            if (task === undefined || task.wanted()) return task;
        }
    };
    const compileHere = () => {
        ownTurn = false;
        if (idle.length > 0 || ready >= size) {
            dispatch();
            return;
        }
        const task = next();
        if (task === undefined) return;
        task.taken();
        task.done(compileOrNull(own, task.request.source, task.request.name));
        // One at a time, so that a worker that has got ready meanwhile is heard first.
        dispatch();
    };
    const dispatch = () => {
        while (idle.length > 0 && waiting.length > 0) {
            const task = next();
            if (task === undefined) return;
            const worker = idle.pop();
            worker.task = task;
            task.taken();
            worker.postMessage({ source: task.request.source, name: task.request.name });
        }
        if (waiting.length > 0 && ready < size && !ownTurn && loadOwn() !== null) {
            ownTurn = true;
            setImmediate(compileHere);
        }
    };
    const spawn = () => {
        if (spawnsLeft === 0) {
            fail('the compiler\'s worker threads keep failing');
        }
        spawnsLeft -= 1;
        // The worker's streams come here rather than straight to the server's own.
        const worker = new threads.Worker(__filename, {
            workerData: { wasmModule },
            stdout: true,
            stderr: true,
        });
        worker.stdout.resume();
        worker.stderr.on('data', (chunk) => sayOnStandardError(chunk));
        worker.task = null;
        worker.ready = false;
        worker.on('message', (message) => {
            if (message.ready) {
                worker.ready = true;
                ready += 1;
            }
            const task = worker.task;
            worker.task = null;
            idle.push(worker);
            if (task) task.done(message.result);
            dispatch();
        });
        const lost = () => {
            if (worker.lost) return;
            worker.lost = true;
            if (worker.ready) ready -= 1;
            const index = idle.indexOf(worker);
            if (index >= 0) idle.splice(index, 1);
            if (worker.task) worker.task.done(null);
            worker.task = null;
            spawn();
            dispatch();
        };
        worker.on('error', lost);
        worker.on('exit', lost);
    };
    for (let i = 0; i < size; ++i) {
        spawn();
    }
    return (request, taken, done, wanted) => {
        waiting.push({ request, taken, done, wanted });
        dispatch();
    };
}

function workerCount(text) {
    if (text === undefined) return 1;
    const count = Number(text);
    if (!Number.isInteger(count) || count < 1 || count > workerLimit) {
        fail(`the number of workers must be a whole number from 1 to ${workerLimit}, not ${text}`);
    }
    return count;
}

function main() {
    const threads = loadWorkerThreads();
    if (threads && !threads.isMainThread) {
        serveAsWorker(threads);
        return;
    }
    const args = process.argv.slice(2);
    if (args.length < 1 || args.length > 2) {
        fail('usage: compile_server.cjs SOCKET_PATH [WORKERS]');
    }
    const socketPath = args[0];
    const workers = workerCount(args[1]);
    const key = Buffer.from(process.env.KPA_MPY_CROSS_KEY || '', 'utf8');
    if (key.length < 32) {
        fail('no key in KPA_MPY_CROSS_KEY');
    }
    checkEndpoint(socketPath);
    let submit;
    try {
        submit = threads && workers > 1 ? workerCompiler(threads, workers) : inlineCompiler();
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
            // A queued request is not idle: only the client's own wait limits it.
            connection.setTimeout(0);
            submit(
                request,
                () => connection.write(takenMagic),
                (result) => {
                    if (result === null) {
                        // The client compiles by itself, and meets the same failure there.
                        connection.destroy();
                        return;
                    }
                    connection.end(answer(result));
                },
                () => !connection.destroyed);
        });
    });
    let ending = false;
    const end = () => {
        if (ending) return;
        ending = true;
        server.close();
        // The folder too, so that nothing is left when the bundler could not remove it itself.
        const removals = onWindows ? [] : [() => fs.unlinkSync(socketPath), () => fs.rmdirSync(path.dirname(socketPath))];
        for (const remove of removals) {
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
        if (!onWindows && typeof process.getuid === 'function') {
            fs.chmodSync(socketPath, 0o600);
        }
        process.stdout.write('ready\n');
    });
}

main();
