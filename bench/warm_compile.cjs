// The compiler's limit for the whole-run benchmark: one warm Node.js process compiling every
// source with the same compile code as the compile server, each .mpy written beside its source.
//   node warm_compile.cjs COMPILER_FOLDER SOURCE.py...
'use strict';

const fs = require('fs');
const path = require('path');

const [compilerFolder, ...sources] = process.argv.slice(2);
const { loadCompiler, compiledPath } = require(path.join(compilerFolder, 'compiler.cjs'));
const compile = loadCompiler();
for (const source of sources) {
    const { status, out, err, mpy } = compile(fs.readFileSync(source), path.basename(source));
    for (const line of out) process.stdout.write(`${line}\n`);
    for (const line of err) process.stderr.write(`${line}\n`);
    if (status !== 0) {
        process.exit(1);
    }
    fs.writeFileSync(compiledPath(source), mpy);
}
