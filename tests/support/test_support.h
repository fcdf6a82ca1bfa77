#pragma once

#include <QProcessEnvironment>
#include <QStringList>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// What the tests share: temporary folders, whole-file I/O, running real programs (the compiler
// program, MicroPython, the scripted driver) and snapshots of a folder's content.
namespace kpa::test {

// The manifest of the clock example package: every required field and one attribute.
inline constexpr const char* clock_manifest =
    "application:\n"
    "  name: Clock\n"
    "  description: A clock\n"
    "  version: 1.2.0\n"
    "system_requirements:\n"
    "  minimum_version: 3\n"
    "  compatible_devices: [a, b]\n"
    "attributes:\n"
    "  refresh: 30\n";

// How long a test waits for a program it started before calling it hung.
inline constexpr int wait_ms = 60000;

// The repository and the build tree.
std::filesystem::path source_dir();
std::filesystem::path binary_dir();

// The build's resource folder (build/share/kpa-bundler): its mpy-cross/ holds the built compiler
// programs with the WebAssembly compiler, where build/bin/kpa-bundler finds them; the scripted
// driver, which has no resource folder, finds them when started here.
std::filesystem::path compiler_base();

// The compiler program for this machine in compiler_base()/mpy-cross.
std::filesystem::path mpy_cross_program();

// The real program `tool` laid out as an install under `dir` with a compiler folder of the test's
// own: a copy in dir/bin, and dir/share/kpa-bundler/mpy-cross a link to `compiler_folder`, or an
// empty folder when none is given. Returns the copy's path.
std::filesystem::path install_tool_with_compiler(
    const std::filesystem::path& dir, const std::filesystem::path& tool,
    const std::optional<std::filesystem::path>& compiler_folder);

// A fresh folder under the system's temporary directory, removed with all it holds.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const {
        return path_ / relative;
    }

private:
    std::filesystem::path path_;
};

// The XDG_STATE_HOME of this test program and of the programs it starts: a fresh folder of its
// own, set before main.
const std::filesystem::path& private_state_home();
// Its XDG_CACHE_HOME, where the tool keeps its compile cache, the same way: the runs of one test
// program share it.
const std::filesystem::path& private_cache_home();

std::string read_file(const std::filesystem::path& path);

// Whether symbolic links can be made in `folder` (MinGW's C++ library makes none, nor does
// Windows without the right to); what it tried is removed.
bool links_can_be_made(const std::filesystem::path& folder);

// A double's bytes in little-endian order as hex, as struct.pack('<d', x).hex() gives them on the
// device: compares floats bit for bit, so -0.0 and the last digit count.
std::string packed_double_hex(double value);
// Creates the parent folders as needed.
void write_file(const std::filesystem::path& path, const std::string& bytes);

struct ProcessResult {
    int exit_code = -1;  // -1 when the process did not exit normally
    bool crashed = false;
    std::string out;
    std::string err;
};

// This process's environment as a script or a CI job gives it to the tool: no window system, no
// SOURCE_DATE_EPOCH, then `added`.
QProcessEnvironment headless_environment(const std::map<QString, QString>& added = {});

// Runs `program` with `arguments` (no shell) and waits up to `timeout_ms`; in `environment` when
// given, else in this process's own.
ProcessResult run_process(const std::filesystem::path& program, const QStringList& arguments,
                          const std::filesystem::path& working_directory = {},
                          int timeout_ms = 120000,
                          const std::optional<QProcessEnvironment>& environment = std::nullopt);

// The Node.js program the build found.
std::filesystem::path node_program();

// The Python interpreter the build found, for Python's own readers of archives.
std::filesystem::path python_program();

// Runs `code` on MicroPython with each of `packages` importable under its folder's name and the
// contents of each of `lib_folders` on the import path.
ProcessResult run_micropython(const std::string& code,
                              const std::vector<std::filesystem::path>& packages,
                              const std::vector<std::filesystem::path>& lib_folders = {});

// Every file and folder below `root`: relative path (with slashes) -> bytes and permission bits.
// A link holds "-> target"; a pipe, socket or device, which cannot be read safely, only its kind.
// With Times::compared each entry also holds its modification time, and `root` itself is there as
// ".".
struct Entry {
    // Not an aggregate, so that tests may leave the time out of their braces.
    Entry(bool is_directory_ = false, std::string bytes_ = {},
          std::filesystem::perms permissions_ = std::filesystem::perms::none,
          std::optional<std::filesystem::file_time_type> modified_ = std::nullopt)
        : is_directory(is_directory_),
          bytes(std::move(bytes_)),
          permissions(permissions_),
          modified(modified_) {}
    bool is_directory = false;
    std::string bytes;
    std::filesystem::perms permissions = std::filesystem::perms::none;
    std::optional<std::filesystem::file_time_type> modified;
    bool operator==(const Entry&) const = default;
};
// So that a failed comparison shows the difference.
void PrintTo(const Entry& entry, std::ostream* out);
using Snapshot = std::map<std::string, Entry>;
enum class Times { left_out, compared };
Snapshot snapshot(const std::filesystem::path& root, Times times = Times::left_out);

// The file entries of a ZIP archive as Python's zipfile reads them: name -> bytes.
std::map<std::string, std::string> archive_files(const std::filesystem::path& archive);

}  // namespace kpa::test

// The names nearly every test file uses, declared once here instead of in each.
namespace kpa {
using test::read_file;
using test::TempDir;
using test::write_file;
}  // namespace kpa
