/*
 * Gives tests a private world to run real programs in and ways to look at what those programs did.
 * Before main, an initializer creates two temporary folders and puts them in the environment, so a
 * process started later with that environment inherits them. The Python and MicroPython helpers
 * both go through one process runner, which reports failure in its result instead of throwing; the
 * file helpers throw, except for clean-up, which ignores errors.
 */
#include "support/test_support.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QUuid>
#include <bit>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "host/paths.h"

namespace kpa::test {

namespace fs = std::filesystem;

fs::path source_dir() { return host::from_utf8(KPA_SOURCE_DIR); }
fs::path binary_dir() { return host::from_utf8(KPA_BINARY_DIR); }

fs::path compiler_base() { return host::from_utf8(KPA_COMPILER_BASE); }

fs::path mpy_cross_program() { return compiler_base() / "mpy-cross" / KPA_HOST_COMPILER; }

// Needs a `dir` without an earlier install when a compiler folder is given: making the link throws
// if the name exists, while the folder calls and the copy accept what is already there.
fs::path install_tool_with_compiler(const fs::path& dir, const fs::path& tool,
                                    const std::optional<fs::path>& compiler_folder) {
    const fs::path resources = dir / "share" / "kpa-bundler";
    fs::create_directories(dir / "bin");
    fs::create_directories(resources);
    if (compiler_folder) {
        fs::create_directory_symlink(*compiler_folder, resources / "mpy-cross");
    } else {
        fs::create_directory(resources / "mpy-cross");
    }
    const fs::path copy = dir / "bin" / tool.filename();
    fs::copy_file(tool, copy, fs::copy_options::overwrite_existing);
    return copy;
}

TempDir::TempDir() {
    path_ = fs::temp_directory_path() /
            ("kpa-test-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString());
    fs::create_directories(path_);
}

// Uses the error_code overloads throughout, because an exception leaving a destructor would end
// the test program.
TempDir::~TempDir() {
    std::error_code ignored;
    // Tests take write bits away to provoke failures; give them back so the folder can go.
    for (auto it = fs::recursive_directory_iterator(path_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        // Changing permissions follows links, so a link to a folder is left out lest its target
        // outside this tree be changed. The bits are added while the iterator stands on the
        // folder, before the next increment opens it to go inside.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    fs::remove_all(path_, ignored);
}

bool links_can_be_made(const fs::path& folder) {
    const fs::path link = folder / ".kpa-link-probe";
    std::error_code error;
    fs::create_symlink(folder, link, error);
    std::error_code ignored;
    // Removes the link itself and not the folder it points to; a separate error code keeps the
    // result of the creation for the return value.
    fs::remove(link, ignored);
    return !error;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + host::to_utf8(path));
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

const fs::path& private_state_home() {
    // Made before main and removed after it; the programs a test starts inherit the variable.
    static const TempDir home;
    return home.path();
}

const fs::path& private_cache_home() {
    static const TempDir home;
    return home.path();
}

namespace {

// Every test program keeps the tool's per-user state (the key that signs run journals) and its
// compile cache in folders of its own, never in the account's: set as the program starts, so that
// no test can forget it.
[[maybe_unused]] const bool state_home_set = [] {
    // These calls create the folders, as each is a static inside its function and is built on
    // first use, whatever the order in which globals are initialized.
    return qputenv("XDG_STATE_HOME", host::to_qstring(private_state_home()).toLocal8Bit()) &&
           qputenv("XDG_CACHE_HOME", host::to_qstring(private_cache_home()).toLocal8Bit());
}();

}  // namespace

void write_file(const fs::path& path, const std::string& bytes) {
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + host::to_utf8(path));
    }
}

QProcessEnvironment headless_environment(const std::map<QString, QString>& added) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "SOURCE_DATE_EPOCH"}) {
        environment.remove(name);
    }
    // Added values come last, so a test can put back a name removed above, such as a
    // SOURCE_DATE_EPOCH of its own.
    for (const auto& [name, value] : added) {
        environment.insert(name, value);
    }
    return environment;
}

// The timeout applies to the start and then again to the run, so a call can take longer than
// `timeout_ms`. A program that cannot be started gives exit code -1 with `crashed` still false and
// the reason in `err`.
ProcessResult run_process(const fs::path& program, const QStringList& arguments,
                          const fs::path& working_directory, int timeout_ms,
                          const std::optional<QProcessEnvironment>& environment) {
    QProcess process;
    if (environment) {
        process.setProcessEnvironment(*environment);
    }
    if (!working_directory.empty()) {
        process.setWorkingDirectory(host::to_qstring(working_directory));
    }
    process.start(host::to_qstring(program), arguments);
    ProcessResult result;
    if (!process.waitForStarted(timeout_ms)) {
        result.err = process.errorString().toStdString();
        return result;
    }
    // Closes the program's standard input, so one that reads it sees the end of input instead of
    // waiting until the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(timeout_ms)) {
        process.kill();
        // Waits for the killed process to be gone, so that its exit status and its remaining
        // output can be read below. A kill counts as a crash exit, which makes the exit code -1.
        process.waitForFinished();
        result.err = "timed out: " + host::to_utf8(program);
    }
    result.crashed = process.exitStatus() == QProcess::CrashExit;
    result.exit_code = result.crashed ? -1 : process.exitCode();
    result.out = process.readAllStandardOutput().toStdString();
    // Appends, to keep the timeout message in front of whatever the program wrote itself.
    result.err += process.readAllStandardError().toStdString();
    return result;
}

ProcessResult run_micropython(const std::string& code, const std::vector<fs::path>& packages,
                              const std::vector<fs::path>& lib_folders) {
    QStringList arguments{host::to_qstring(source_dir() / "tests" / "micropython" / "run.mjs")};
    for (const fs::path& package : packages) {
        arguments << "--package" << host::to_qstring(package);
    }
    for (const fs::path& folder : lib_folders) {
        arguments << "--lib" << host::to_qstring(folder);
    }
    arguments << "--code" << QString::fromStdString(code);
    return run_process(node_program(), arguments);
}

fs::path node_program() { return host::from_utf8(KPA_NODE_PROGRAM); }

fs::path python_program() { return host::from_utf8(KPA_PYTHON_PROGRAM); }

// Throws on a file that cannot be read or an entry that vanishes during the walk, so the tree must
// be at rest.
Snapshot snapshot(const fs::path& root, Times times) {
    Snapshot result;
    if (times == Times::compared) {
        result["."] = {true, {}, fs::status(root).permissions(), fs::last_write_time(root)};
    }
    // The iterator does not enter links to folders by default: such a link is one entry, and
    // nothing below its target is listed.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::path& path = it->path();
        Entry entry;
        // is_directory() follows links, so without the second test a link to a folder would be
        // recorded as a folder.
        entry.is_directory = it->is_directory() && !it->is_symlink();
        entry.permissions = fs::symlink_status(path).permissions();
        if (it->is_symlink()) {
            entry.bytes = "-> " + host::to_utf8(fs::read_symlink(path));
        } else if (it->is_regular_file()) {
            entry.bytes = read_file(path);
        } else if (!entry.is_directory) {
            entry.bytes = "<special file>";
        }
        // last_write_time follows links too: it would give the target's time, and throw for a link
        // whose target does not exist.
        if (times == Times::compared && !it->is_symlink()) {
            entry.modified = fs::last_write_time(path);
        }
        const std::u8string relative = path.lexically_relative(root).generic_u8string();
        result[std::string(relative.begin(), relative.end())] = entry;
    }
    return result;
}

// Permission bits are printed in octal, as chmod takes them: owner read and write with read for
// the others shows as "mode 644". The stream is then set back to decimal for the time.
void PrintTo(const Entry& entry, std::ostream* out) {
    *out << (entry.is_directory ? "folder" : "\"" + entry.bytes + "\"") << " mode " << std::oct
         << static_cast<unsigned>(entry.permissions) << std::dec;
    if (entry.modified) {
        *out << " modified " << entry.modified->time_since_epoch().count();
    }
}

}  // namespace kpa::test

namespace kpa::test {

// The bytes travel as base64, since JSON text cannot carry arbitrary binary data. Folders are left
// out, and of several entries with the same name the last one wins, because the script collects
// them in a dictionary.
std::map<std::string, std::string> archive_files(const fs::path& archive) {
    const ProcessResult result =
        run_process(python_program(),
                    {"-c",
                     "import base64, json, sys, zipfile\n"
                     "with zipfile.ZipFile(sys.argv[1]) as z:\n"
                     "    print(json.dumps({i.filename: base64.b64encode(z.read(i)).decode()\n"
                     "                      for i in z.infolist() if not i.is_dir()}))\n",
                     host::to_qstring(archive)});
    if (result.exit_code != 0) {
        throw std::runtime_error("cannot read the archive " + host::to_utf8(archive) + ": " +
                                 result.err);
    }
    std::map<std::string, std::string> files;
    const QJsonObject entries =
        QJsonDocument::fromJson(QByteArray::fromStdString(result.out)).object();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        files[it.key().toStdString()] =
            QByteArray::fromBase64(it.value().toString().toLatin1()).toStdString();
    }
    return files;
}

// Takes the lowest byte first and writes its high digit before its low one. For 1.0 the bits are
// 0x3ff0000000000000, so six zero bytes come first, then f0 and 3f: "000000000000f03f".
std::string packed_double_hex(double value) {
    auto bits = std::bit_cast<std::uint64_t>(value);
    std::string hex;
    for (int byte = 0; byte < 8; ++byte, bits >>= 8) {
        static constexpr std::string_view digits = "0123456789abcdef";
        hex += digits[(bits >> 4) & 0xF];
        hex += digits[bits & 0xF];
    }
    return hex;
}

}  // namespace kpa::test
