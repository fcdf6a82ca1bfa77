/*
 * Computes the digests that cached output is looked up by: one for the compiler itself and one for
 * each source compiled with it. compiler_files() picks the files that count, compiler_identity()
 * hashes their names and contents in that order, and source_key() puts the resulting digest in
 * front of the embedded name and the source bytes. Both digests start from the same version text
 * and add each further part with its length, so a change in the order or form of the parts changes
 * the keys and leaves existing entries unmatched.
 */
#include "cache/compiler_identity.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <system_error>

#include "compiler/compile_server.h"
#include "host/file_io.h"
#include "host/paths.h"

namespace kpa::cache {

namespace fs = std::filesystem;

namespace {

// What each part of a key is told apart by: its length before its bytes.
void add_part(std::string& text, std::string_view part) {
    // "ab" then "c" gives "2:ab1:c", while "a" then "bc" gives "1:a2:bc"; without the lengths both
    // would read "abc" and share a digest.
    text += std::to_string(part.size());
    text += ':';
    text += part;
}

constexpr std::string_view key_version = "kpa-bundler compile cache 1";

// Node.js as its file stands, links resolved: an upgrade changes its size or time. Its bytes would
// cost more to read than a whole run that finds every source kept.
std::string node_facts(const fs::path& compiler_folder) {
    const fs::path node = compiler::node_for_compiler(compiler_folder);
    if (node.empty()) {
        // The caller still adds this empty text as a part, "0:", so having no Node.js is a state
        // of its own in the digest.
        return {};
    }
    std::error_code error;
    const fs::path real = fs::canonical(node, error);
    // Settled before file_size() below overwrites `error`; when links cannot be resolved, the path
    // stands as it was found.
    const fs::path& file = error ? node : real;
    const std::uintmax_t size = fs::file_size(file, error);
    const auto time = fs::last_write_time(file, error).time_since_epoch().count();
    std::string text;
    add_part(text, host::to_utf8(file));
    add_part(text, std::to_string(error ? 0 : size));
    add_part(text, std::to_string(error ? 0 : time));
    return text;
}

}  // namespace

std::vector<fs::path> compiler_files(const fs::path& program, bool carried) {
    std::vector<fs::path> files{program};
    if (!carried) {
        return files;
    }
    const fs::path folder = program.parent_path();
    std::vector<fs::path> scripts;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->path().extension() == ".cjs") {
            scripts.push_back(it->path());
        }
    }
    // A folder is listed in no fixed order, and the digest depends on the order, so the same
    // scripts must come out the same way each time.
    std::sort(scripts.begin(), scripts.end());
    files.insert(files.end(), scripts.begin(), scripts.end());
    const fs::path package = fs::path("node_modules") / "@pybricks" / "mpy-cross-v6";
    // Climbs one folder at a time, as from /a/b to /a to /, and stops at the root, which is its
    // own parent.
    for (fs::path at = host::comparable_path(folder);; at = at.parent_path()) {
        if (host::entry_exists(at / package / "package.json")) {
            for (const char* name :
                 {"package.json", "build/mpy-cross-v6.js", "build/mpy-cross-v6.wasm"}) {
                files.push_back(at / package / fs::path(name).make_preferred());
            }
            break;
        }
        if (at == at.parent_path()) {
            break;
        }
    }
    return files;
}

Digest compiler_identity(const fs::path& program, bool carried) {
    std::string text(key_version);
    for (const fs::path& file : compiler_files(program, carried)) {
        // Only the file name goes in, not its folder, so moving the program leaves this part
        // unchanged.
        add_part(text, host::to_utf8(file.filename()));
        add_part(text, sha256(host::read_file_bytes(file)));
    }
    if (carried) {
        add_part(text, "node");
        add_part(text, node_facts(program.parent_path()));
    }
    return sha256(text);
}

Digest source_key(const Digest& identity, std::string_view embedded_name, std::string_view source) {
    std::string text(key_version);
    add_part(text, identity);
    add_part(text, embedded_name);
    add_part(text, source);
    return sha256(text);
}

}  // namespace kpa::cache
