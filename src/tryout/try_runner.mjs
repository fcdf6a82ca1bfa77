// Imports a package on MicroPython (the WebAssembly port) from an archive's files, held in the
// port's in-memory file system and never written anywhere, and reports how the import went. The
// tool runs it inside a sandbox of its own: the package's code reaches Node.js through `import js`.
//
//   node try_runner.mjs < request
//
// The request on standard input is one JSON object: {nonce, package, files: [{name, data}] (data in
// base64, names "package/lib/face.mpy"), device_modules: [...], heap (bytes)}. The answer is the
// last line of standard output: the nonce, then one JSON object {micropython, imported,
// traceback, missing, device, output, failure}. The nonce keeps what the package itself prints
// from passing for the answer.
import fs from 'fs';
import { loadMicroPython } from '@micropython/micropython-webassembly-pyscript';

// Taken before the package runs, so that nothing it changes reaches the answer.
const writeSync = fs.writeSync;
const exit = process.exit.bind(process);
const stringify = JSON.stringify;
const parse = JSON.parse;

const outputLimit = 64 * 1024;
const namesLimit = 100;
let output = '';
function keep(line) {
    if (output.length < outputLimit) output += `${line}\n`.slice(0, outputLimit - output.length);
}

function answer(nonce, result) {
    writeSync(1, `\n${nonce}${stringify(result)}\n`);
    exit(0);
}

function makeDirectories(FS, path) {
    let current = '';
    for (const part of path.split('/').slice(0, -1)) {
        current += `/${part}`;
        if (!FS.analyzePath(current).exists) FS.mkdir(current);
    }
}

// Runs in MicroPython: imports the package with `__import__` wrapped, so that a module of the
// device's own is a stand-in that takes every use, and a module found nowhere is named.
const harness = `
def _kpa_try(package, device_modules):
    import builtins, sys, io, json
    original = builtins.__import__
    device = []
    missing = []

    class Stand:
        def __init__(self, name):
            self._name = name
        def __getattr__(self, attribute):
            return Stand(self._name + "." + attribute)
        def __call__(self, *arguments, **keywords):
            return Stand(self._name + "()")
        def __iter__(self):
            return iter(())
        def __bool__(self):
            return False

    def not_found(error):
        text = str(error)
        prefix = "no module named '"
        if text.startswith(prefix) and text.endswith("'"):
            return text[len(prefix):-1]
        return None

    def importer(name, globals=None, locals=None, fromlist=(), level=0):
        try:
            return original(name, globals, locals, fromlist, level)
        except ImportError as error:
            absent = not_found(error)
            if absent is not None:
                top = absent.split(".")[0]
                if level == 0 and top in device_modules and name.split(".")[0] == top:
                    if top not in device:
                        device.append(top)
                    return Stand(name)
                if absent not in missing:
                    missing.append(absent)
            raise

    builtins.__import__ = importer
    traceback = None
    try:
        original(package)
    except BaseException as error:
        text = io.StringIO()
        sys.print_exception(error, text)
        traceback = "\\n".join(
            line for line in text.getvalue().split("\\n") if not line.startswith('  File "<stdin>"'))
    finally:
        builtins.__import__ = original
    version = "%d.%d.%d" % sys.implementation.version[:3]
    return json.dumps(
        {"micropython": version, "traceback": traceback, "device": device, "missing": missing})
`;

let nonce = '';
try {
    const request = JSON.parse(fs.readFileSync(0, 'utf8'));
    nonce = request.nonce;
    const mp = await loadMicroPython({ heapsize: request.heap, stdout: keep, stderr: keep });
    for (const file of request.files) {
        const path = `/lib/${file.name}`;
        makeDirectories(mp.FS, path);
        mp.FS.writeFile(path, Buffer.from(file.data, 'base64'));
    }
    request.files = null;
    mp.runPython(harness);
    const run = mp.globals.get('_kpa_try');
    mp.runPython('del _kpa_try');
    const { micropython, traceback, device, missing } = parse(
        run(request.package, request.device_modules));
    // The answer stays small whatever the package raised or imported.
    answer(nonce, {
        micropython,
        imported: traceback === null,
        traceback: traceback === null ? null : traceback.slice(-outputLimit),
        device: device.slice(0, namesLimit),
        missing: missing.slice(0, namesLimit),
        output,
        failure: null,
    });
} catch (error) {
    // The package's code can throw from JavaScript (a call through `import js` that fails), which
    // MicroPython does not turn into an exception of its own.
    const message = (error && error.message ? error.message : String(error)).slice(0, outputLimit);
    answer(nonce, { micropython: null, imported: false, traceback: null, device: [], missing: [],
                    output, failure: `${error && error.name ? error.name : 'Error'}: ${message}` });
}
