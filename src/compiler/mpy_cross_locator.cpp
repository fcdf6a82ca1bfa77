/*
 * Picks the mpy-cross program by host and finds the folder that holds it. The pure functions take
 * the host, the executable's folder and the working folder as arguments; the get_ functions at the
 * end fill these in from the running process. resource_dir_candidates feeds both find_base_path,
 * which tests the candidates on disk, and compiler_search_folders, which only lists them. The base
 * path found then goes through the compiler table to become a full program path.
 */
#include "compiler/mpy_cross_locator.h"

#include <QCoreApplication>
#include <algorithm>
#include <system_error>

#include "host/error.h"
#include "host/paths.h"
#include "manifest/utf8_text.h"

namespace kpa::compiler {

namespace fs = std::filesystem;

namespace {

// The error_code overload keeps a candidate that cannot be examined from throwing: it counts as no
// folder and the search moves on.
bool is_folder(const fs::path& path) {
    std::error_code ignored;
    return fs::is_directory(path, ignored);
}

}  // namespace

fs::path mpy_cross_executable_for(const host::HostIdentity& host, const fs::path& base_path) {
    const std::string system = manifest::ascii_lower(host.system);
    const std::string machine = manifest::ascii_lower(host.machine);
    const fs::path folder = base_path / "mpy-cross";
    // The machine is not looked at here, so an arm64 Windows host gets the same build as an AMD64
    // one.
    if (system == "windows") {
        return folder / "mpy-cross-win.exe";
    }
    if (system == "darwin") {
        if (machine == "x86_64") {
            return folder / "mpy-cross-mac-intel";
        }
        if (machine == "arm64") {
            return folder / "mpy-cross-mac-arm";
        }
        // Mac machine names must match in full: arm, x86_64h and i386 all end here.
        throw host::Error("Unsupported Mac architecture");
    }
    if (system == "linux") {
        if (machine == "x86_64") {
            return folder / "mpy-cross-linux-x86_64";
        }
        // A 64-bit ARM Linux kernel says aarch64, which does not contain "arm" (arm64, as some
        // systems say, does). One file name serves both widths: a package carries its own build.
        if (machine == "aarch64" || machine.find("arm") != std::string::npos) {
            return folder / "mpy-cross-linux-arm";
        }
        throw host::Error("Unsupported Linux architecture");
    }
    throw host::Error("Unsupported operating system");
}

std::vector<fs::path> resource_dir_candidates(const std::string& system,
                                              const fs::path& executable_dir) {
    const std::string name = manifest::ascii_lower(system);
    // Resolved as text alone, so /opt/kpa/bin gives /opt/kpa even when bin does not exist, and a
    // symbolic link in the path is not followed.
    const fs::path up = (executable_dir / "..").lexically_normal();
    const fs::path share = up / "share" / "kpa-bundler";
    if (name == "windows") {
        return {executable_dir};
    }
    if (name == "darwin") {
        // An app bundle keeps its resources in Contents/Resources beside Contents/MacOS; a plain
        // `cmake --install` lays out the same tree as on Linux.
        return {up / "Resources", share};
    }
    return {share};
}

fs::path find_base_path(const std::string& system, const fs::path& executable_dir,
                        const fs::path& working_dir) {
    if (!executable_dir.empty()) {
        for (const fs::path& candidate : resource_dir_candidates(system, executable_dir)) {
            // The candidate must hold the mpy-cross folder itself; a resource folder without it is
            // passed over.
            if (is_folder(candidate / "mpy-cross")) {
                return candidate;
            }
        }
    }
    // The fallback is returned without a look for mpy-cross in it, so a result from here does not
    // prove that a compiler exists.
    return fs::absolute(working_dir);
}

std::vector<fs::path> compiler_search_folders(const std::string& system,
                                              const fs::path& executable_dir,
                                              const fs::path& working_dir) {
    std::vector<fs::path> folders;
    // The same condition and the same candidates as in find_base_path: a change to one lookup has
    // to be made in the other, or the message names folders that were not tried.
    if (!executable_dir.empty()) {
        for (const fs::path& candidate : resource_dir_candidates(system, executable_dir)) {
            folders.push_back(candidate / "mpy-cross");
        }
    }
    folders.push_back(fs::absolute(working_dir) / "mpy-cross");
    return folders;
}

std::string missing_compiler_message(const fs::path& compiler,
                                     const std::vector<fs::path>& searched) {
    std::string where;
    // Three folders read "a, b and c", two read "a and b", and one stands alone.
    for (std::size_t i = 0; i < searched.size(); ++i) {
        if (i > 0) {
            where += i + 1 == searched.size() ? " and " : ", ";
        }
        where += host::to_utf8(searched[i]);
    }
    return "This installation of kpa-bundler lacks its compiler: " + host::to_utf8(compiler) +
           " is missing or cannot be run (the tool looked for its mpy-cross folder in " + where +
           "). Reinstall the tool (sudo apt install --reinstall kpa-bundler), or in a build from "
           "source run scripts/build";
}

namespace {

fs::path executable_dir() {
    // applicationDirPath needs an application object. The empty path returned without one makes
    // both lookups skip the resource folders and use the working folder.
    if (QCoreApplication::instance() == nullptr) {
        return {};
    }
    return host::to_path(QCoreApplication::applicationDirPath());
}

}  // namespace

fs::path get_base_path() {
    return find_base_path(host::current_host().system, executable_dir(), fs::current_path());
}

std::vector<fs::path> get_compiler_search_folders() {
    return compiler_search_folders(host::current_host().system, executable_dir(),
                                   fs::current_path());
}

fs::path get_mpy_cross_executable() {
    return mpy_cross_executable_for(host::current_host(), get_base_path());
}

}  // namespace kpa::compiler
