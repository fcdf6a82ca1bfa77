// Runs a snippet on a real MicroPython (the WebAssembly port) with files from the host on its
// import path, so tests can check that what the bundler produces imports and runs on MicroPython.
//
//   node run.mjs [--package DIR]... [--lib DIR]... (--code SNIPPET | --code-file FILE)
//
// --package DIR  puts DIR at /lib/<base name of DIR>, importable as a package
// --lib DIR      puts the contents of DIR straight into /lib (an unpacked archive, say)
// Prints what the snippet prints; on an exception prints the traceback to standard error and
// exits 1.
import fs from 'fs';
import path from 'path';
import { loadMicroPython } from '@micropython/micropython-webassembly-pyscript';

function usage(message) {
    process.stderr.write(`run.mjs: ${message}\n`);
    process.exit(2);
}

function parseArguments(argv) {
    const options = { trees: [], code: undefined };
    for (let i = 0; i < argv.length; i++) {
        const flag = argv[i];
        const value = argv[++i];
        if (value === undefined) usage(`${flag} needs a value`);
        if (flag === '--package') options.trees.push({ from: value, to: `/lib/${path.basename(path.resolve(value))}` });
        else if (flag === '--lib') options.trees.push({ from: value, to: '/lib' });
        else if (flag === '--code') options.code = value;
        else if (flag === '--code-file') options.code = fs.readFileSync(value, 'utf8');
        else usage(`unknown option ${flag}`);
    }
    if (options.code === undefined) usage('give --code or --code-file');
    return options;
}

function makeDirectory(FS, dir) {
    let current = '';
    for (const part of dir.split('/').filter(Boolean)) {
        current += `/${part}`;
        try {
            FS.mkdir(current);
        } catch (error) {
            if (!FS.analyzePath(current).exists) throw error;
        }
    }
}

function copyTree(FS, from, to) {
    makeDirectory(FS, to);
    for (const entry of fs.readdirSync(from, { withFileTypes: true })) {
        const source = path.join(from, entry.name);
        const target = `${to}/${entry.name}`;
        if (entry.isDirectory()) copyTree(FS, source, target);
        else if (entry.isFile()) FS.writeFile(target, fs.readFileSync(source));
    }
}

const options = parseArguments(process.argv.slice(2));
const mp = await loadMicroPython({
    heapsize: 8 * 1024 * 1024,
    stdout: (line) => process.stdout.write(`${line}\n`),
    stderr: (line) => process.stderr.write(`${line}\n`),
});
makeDirectory(mp.FS, '/lib');
for (const tree of options.trees) copyTree(mp.FS, tree.from, tree.to);
try {
    mp.runPython(options.code);
} catch (error) {
    if (error.name !== 'PythonError') throw error;
    process.stderr.write(error.message.endsWith('\n') ? error.message : `${error.message}\n`);
    process.exit(1);
}
