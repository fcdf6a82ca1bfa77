// An ARM package (arm64 or armhf, one test program each) as an ARM machine meets it: made by
// `scripts/package --arch ARCH`, held against the amd64 package of this build, and its programs
// run under qemu-user in a root that holds only the packages it depends on (scripts/arm-sysroot).
// qemu-user runs the one program it starts; the whole tool, which starts Node.js and its compiler
// program, runs through kpa-binfmt-run, whose user namespace hands every ARM program to qemu.

#include <gtest/gtest.h>
#include <signal.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "driver/driver_run.h"
#include "host/paths.h"
#include "package_listing.h"
#include "support/test_support.h"

namespace kpa::packaging {
namespace {

namespace fs = std::filesystem;
using host::from_utf8;
using host::to_qstring;
using host::to_utf8;
using test::ProcessResult;
using test::run_process;

const std::string arch = KPA_ARM_ARCH;
const fs::path arm_package = from_utf8(KPA_ARM_PACKAGE);
const fs::path sysroot = from_utf8(KPA_ARM_SYSROOT);
const fs::path emulator = from_utf8(KPA_ARM_EMULATOR);
const fs::path arm_driver = from_utf8(KPA_ARM_DRIVER);
const std::string compiler_name = "mpy-cross-linux-arm";

// qemu starts Node.js in a few seconds here; a loaded two-core machine may take ten times that.
constexpr int wait_ms = 180000;

// What is missing of what the scripts make, or nothing. The whole suite runs without them, and
// says so; CI, whose .ci/run makes them, fails instead.
std::optional<std::string> missing_inputs(bool emulated) {
    const auto missing = [](const fs::path& path, const char* script) {
        return "no " + to_utf8(path) + ": run " + script + " first";
    };
    const std::string package = "scripts/package --arch " + arch;
    const std::string root = "scripts/arm-sysroot --arch " + arch;
    if (!fs::exists(arm_package)) {
        return missing(arm_package, package.c_str());
    }
    if (emulated && !fs::exists(arm_driver)) {
        return missing(arm_driver, package.c_str());
    }
    if (emulated && !fs::exists(sysroot / ".kpa-packages")) {
        return missing(sysroot, root.c_str());
    }
    if (emulated && !fs::exists(emulator)) {
        return missing(emulator, root.c_str());
    }
    return std::nullopt;
}

bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0';
}

#define KPA_REQUIRE_ARM_INPUTS(emulated)                                              \
    if (const std::optional<std::string> reason = missing_inputs(emulated); reason) { \
        if (in_ci()) {                                                                \
            FAIL() << *reason;                                                        \
        }                                                                             \
        GTEST_SKIP() << *reason;                                                      \
    }

ProcessResult run_tool(const char* name, const QStringList& arguments) {
    const QString found = QStandardPaths::findExecutable(name);
    if (found.isEmpty()) {
        ProcessResult result;
        result.err = std::string(name) + " is not on PATH; scripts/install-deps installs it";
        return result;
    }
    return run_process(host::to_path(found), arguments, {}, wait_ms);
}

std::map<std::string, std::string> control_fields(const fs::path& deb) {
    const ProcessResult shown = run_tool("dpkg-deb", {"--info", to_qstring(deb), "control"});
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    std::map<std::string, std::string> fields;
    std::string last;
    for (const std::string& line : lines_of(shown.out)) {
        if (line.starts_with(" ") && !last.empty()) {
            fields[last] += "\n" + line;
        } else if (const std::size_t colon = line.find(": "); colon != std::string::npos) {
            last = line.substr(0, colon);
            fields[last] = line.substr(colon + 2);
        }
    }
    return fields;
}

// Depends as package names, without versions.
std::set<std::string> needed_packages(const std::string& depends) {
    std::set<std::string> names;
    std::istringstream items(depends);
    for (std::string item; std::getline(items >> std::ws, item, ',');) {
        names.insert(item.substr(0, item.find_first_of(" (|")));
    }
    return names;
}

// The amd64 package the package.build test made from this build tree.
fs::path amd64_package() {
    std::error_code ignored;
    for (const fs::directory_entry& entry :
         fs::directory_iterator(from_utf8(KPA_PACKAGE_DIR), ignored)) {
        if (to_utf8(entry.path().filename()).ends_with(".deb")) {
            return entry.path();
        }
    }
    return {};
}

// The architecture an ELF file is built for, from its header: class, byte order, e_machine and,
// for 32-bit ARM, the EABI version and float ABI of e_flags.
std::string elf_target(const fs::path& file) {
    const std::string bytes = test::read_file(file);
    if (bytes.size() < 40 || !bytes.starts_with("\x7f"
                                                "ELF")) {
        return "not ELF";
    }
    const auto byte = [&bytes](std::size_t at) {
        return static_cast<unsigned long>(static_cast<unsigned char>(bytes[at]));
    };
    const unsigned long machine = byte(18) | byte(19) << 8;
    constexpr unsigned long aarch64 = 183;
    constexpr unsigned long arm = 40;
    if (bytes[4] == 2 && bytes[5] == 1 && machine == aarch64) {
        return "ELF 64-bit LSB ARM aarch64";
    }
    if (bytes[4] == 1 && bytes[5] == 1 && machine == arm) {
        const unsigned long flags = byte(36) | byte(37) << 8 | byte(38) << 16 | byte(39) << 24;
        constexpr unsigned long hard_float = 0x400;
        return "ELF 32-bit LSB ARM, EABI" + std::to_string(flags >> 24) +
               ((flags & hard_float) != 0 ? ", hard-float" : ", soft-float");
    }
    return "ELF class " + std::to_string(bytes[4]) + ", machine " + std::to_string(machine);
}

fs::path unpack(const fs::path& deb, const fs::path& root) {
    const ProcessResult unpacked =
        run_tool("dpkg-deb", {"--extract", to_qstring(deb), to_qstring(root)});
    EXPECT_EQ(unpacked.exit_code, 0) << unpacked.err;
    return root;
}

TEST(ArmPackage, IsTheAmd64PackageBuiltForArm) {
    KPA_REQUIRE_ARM_INPUTS(false);
    const fs::path amd64 = amd64_package();
    ASSERT_FALSE(amd64.empty()) << "no package in " KPA_PACKAGE_DIR " (made by package.build)";

    std::map<std::string, std::string> ours = control_fields(arm_package);
    std::map<std::string, std::string> theirs = control_fields(amd64);
    EXPECT_EQ(ours["Architecture"], arch);
    EXPECT_EQ(theirs["Architecture"], "amd64");
    // Resolved for the target by dpkg-shlibdeps: the same libraries' packages as on amd64.
    EXPECT_EQ(needed_packages(ours["Depends"]), needed_packages(theirs["Depends"]))
        << ours["Depends"] << "\n"
        << theirs["Depends"];
    for (const char* differs : {"Architecture", "Depends", "Installed-Size"}) {
        ours.erase(differs);
        theirs.erase(differs);
    }
    EXPECT_EQ(ours, theirs);

    // The same files with the same modes and owners; only the compiler program's name differs.
    const auto entries = [](const fs::path& deb, const std::string& native_compiler) {
        const ProcessResult listing = run_tool("dpkg-deb", {"--contents", to_qstring(deb)});
        EXPECT_EQ(listing.exit_code, 0) << listing.err;
        std::set<ListedEntry> found;
        for (ListedEntry entry : listed_entries(listing.out)) {
            if (entry.path.ends_with("/mpy-cross/" + native_compiler)) {
                entry.path.replace(entry.path.size() - native_compiler.size(), std::string::npos,
                                   "COMPILER");
            }
            found.insert(entry);
        }
        return found;
    };
    const std::set<ListedEntry> arm_entries = entries(arm_package, compiler_name);
    EXPECT_EQ(arm_entries, entries(amd64, KPA_HOST_COMPILER));
    EXPECT_TRUE(arm_entries.contains(
        {"-rwxr-xr-x", "root/root", "/usr/share/kpa-bundler/mpy-cross/COMPILER"}));

    test::TempDir dir;
    const fs::path root = unpack(arm_package, dir / "root");
    for (const fs::path& program :
         {root / "usr/bin/kpa-bundler", root / "usr/share/kpa-bundler/mpy-cross" / compiler_name,
          arm_driver}) {
        EXPECT_EQ(elf_target(program), KPA_ARM_ELF) << to_utf8(program);
    }

    // A 32-bit program takes glibc's 64-bit file calls: the 32-bit ones fail with EOVERFLOW on a
    // file system with 64-bit inode numbers or on a file over 2 GiB.
    if (elf_target(root / "usr/bin/kpa-bundler").starts_with("ELF 32-bit")) {
        const ProcessResult symbols =
            run_tool("readelf", {"--dyn-syms", "--wide", to_qstring(root / "usr/bin/kpa-bundler")});
        ASSERT_EQ(symbols.exit_code, 0) << symbols.err;
        const std::set<std::string> narrow = {"readdir", "fstatat", "stat",   "lstat",     "fstat",
                                              "open",    "openat",  "lseek",  "ftruncate", "mmap",
                                              "fopen",   "statvfs", "fstatfs"};
        for (const std::string& line : lines_of(symbols.out)) {
            if (line.find(" UND ") == std::string::npos) {
                continue;
            }
            const std::string name = line.substr(line.find_last_of(' ') + 1);
            EXPECT_FALSE(narrow.contains(name.substr(0, name.find('@')))) << line;
        }
    }

    // What lintian leaves for amd64, and nothing more: no error and no warning.
    const ProcessResult lint =
        run_tool("lintian", {"--fail-on", "error,warning", to_qstring(arm_package)});
    EXPECT_EQ(lint.exit_code, 0) << lint.out << lint.err;
    for (const std::string& line : lines_of(lint.out)) {
        EXPECT_FALSE(line.starts_with("E:") || line.starts_with("W:")) << line;
    }
}

// The package unpacked under a root with a space and a non-ASCII letter in its path, its programs
// run with qemu's library prefix the target's root and a PATH that holds none of the machine's own
// programs, so that nothing of the machine's can stand in for a missing ARM one.
class ArmEmulated : public ::testing::Test {
protected:
    void SetUp() override {
        KPA_REQUIRE_ARM_INPUTS(true);
        unpack(arm_package, root_);
        fs::create_directories(home_);
    }

    fs::path installed(const std::string& path) const { return root_ / from_utf8(path); }
    fs::path compiler_folder() const { return installed("usr/share/kpa-bundler/mpy-cross"); }

    QProcessEnvironment environment() const {
        QProcessEnvironment environment;
        environment.insert("PATH",
                           to_qstring(sysroot / "usr/bin") + ":" + to_qstring(sysroot / "bin"));
        environment.insert("QEMU_LD_PREFIX", to_qstring(sysroot));
        environment.insert("HOME", to_qstring(home_));
        environment.insert("XDG_CONFIG_HOME", to_qstring(home_ / "config"));
        environment.insert("XDG_STATE_HOME", to_qstring(home_ / "state"));
        environment.insert("LANG", "C.UTF-8");
        return environment;
    }

    // `program`, an ARM program, under qemu-user.
    ProcessResult emulate(const fs::path& program, const QStringList& arguments,
                          const QProcessEnvironment& extra = {}) const {
        QProcessEnvironment environment = this->environment();
        environment.insert(extra);
        return run_process(emulator, QStringList{to_qstring(program)} + arguments, elsewhere_,
                           wait_ms, environment);
    }

    test::TempDir dir_;
    const fs::path root_ = dir_ / from_utf8("root ü");
    const fs::path home_ = dir_ / "home";
    const fs::path elsewhere_ = dir_.path();
};

// Which shared libraries an ELF file names (DT_NEEDED), as readelf shows its dynamic section.
std::vector<std::string> needed_libraries(const fs::path& file) {
    const ProcessResult shown = run_tool("readelf", {"--dynamic", "--wide", to_qstring(file)});
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    std::vector<std::string> needed;
    for (const std::string& line : lines_of(shown.out)) {
        const std::size_t open = line.find("(NEEDED)");
        const std::size_t from = line.find('[');
        if (open != std::string::npos && from != std::string::npos) {
            needed.push_back(line.substr(from + 1, line.find(']', from) - from - 1));
        }
    }
    return needed;
}

TEST_F(ArmEmulated, EveryLibraryTheProgramsLoadIsInTheRoot) {
    // qemu looks for a file in the root first and then on the machine, which holds ARM
    // libraries of its own for cross-building; a library missing from the root would still load.
    const std::vector<fs::path> folders = {sysroot / "usr/lib/" KPA_ARM_TRIPLET,
                                           sysroot / "lib/" KPA_ARM_TRIPLET, sysroot / "usr/lib",
                                           sysroot / "lib"};
    EXPECT_TRUE(fs::exists(sysroot / KPA_ARM_LOADER));
    std::deque<fs::path> pending = {installed("usr/bin/kpa-bundler"), sysroot / "usr/bin/node"};
    std::set<std::string> seen;
    while (!pending.empty()) {
        const fs::path file = pending.front();
        pending.pop_front();
        for (const std::string& library : needed_libraries(file)) {
            if (!seen.insert(library).second) {
                continue;
            }
            const auto folder =
                std::find_if(folders.begin(), folders.end(),
                             [&](const fs::path& f) { return fs::exists(f / library); });
            if (folder == folders.end()) {
                ADD_FAILURE() << library << ", which " << to_utf8(file.filename())
                              << " needs, is not in " << to_utf8(sysroot);
                continue;
            }
            pending.push_back(*folder / library);
        }
    }
    EXPECT_TRUE(seen.contains("libQt6Core.so.6") && seen.contains("libnode.so.108")) << [&] {
        std::string all;
        for (const std::string& library : seen) {
            all += library + " ";
        }
        return all;
    }();
}

TEST_F(ArmEmulated, VersionAndListRunAsOnAmd64) {
    // The same lines as the amd64 tool's: the version and what each compiler and runtime is.
    const ProcessResult shown = emulate(installed("usr/bin/kpa-bundler"), {"--version"});
    ASSERT_EQ(shown.exit_code, 0) << shown.out << shown.err;
    const ProcessResult native_version =
        run_process(from_utf8(KPA_BUNDLER), {"--version"}, dir_.path(), wait_ms);
    EXPECT_EQ(shown.out, native_version.out);
    EXPECT_TRUE(
        shown.out.starts_with("kpa-bundler " KPA_PROJECT_VERSION "\ncompiler: MicroPython v1.19.1"))
        << shown.out;

    // `list` starts no child, so qemu runs all of it.
    const fs::path package = dir_ / from_utf8("work ü/clock");
    test::write_file(package / "__init__.py", "from . import app\n");
    test::write_file(package / "app.py", "def tick(n):\n    return n + 1\n");
    test::write_file(package / "lib/util.py", "X = 1\n");
    test::write_file(package / "icon.png", "\x89PNG");
    test::write_file(package / "manifest.yml", test::clock_manifest);
    const test::Snapshot before = test::snapshot(package);
    const ProcessResult listed =
        emulate(installed("usr/bin/kpa-bundler"), {"list", to_qstring(package)});
    ASSERT_EQ(listed.exit_code, 0) << listed.out << listed.err;
    const ProcessResult native =
        run_process(from_utf8(KPA_BUNDLER), {"list", to_qstring(package)}, dir_.path(), wait_ms);
    ASSERT_EQ(native.exit_code, 0) << native.err;
    EXPECT_EQ(listed.out, native.out);
    EXPECT_TRUE(listed.out.find("clock/app.mpy\n") != std::string::npos) << listed.out;
    EXPECT_EQ(test::snapshot(package), before);
}

// A source with what the compiler writes differently when it goes wrong: floats, big and
// non-ASCII constants, a class, a closure.
const char* const sample_source =
    "import micropython\n"
    "GREETING = 'grüße ✓'\n"
    "BIG = 2 ** 100\n"
    "RATIO = 0.1 + 1e-300\n"
    "class Clock:\n"
    "    def __init__(self, hz=50):\n"
    "        self.hz = hz\n"
    "    def ticks(self, n):\n"
    "        return [lambda: i * self.hz for i in range(n)]\n"
    "def tick(n):\n"
    "    return n + 1\n";

// The .mpy this machine's own build writes for sample_source as `name` in `folder`: its Node.js
// and the staged launcher.
std::string amd64_mpy(const fs::path& folder, const std::string& name = "sample.py") {
    const fs::path source = folder / name;
    test::write_file(source, sample_source);
    const ProcessResult compiled = run_process(
        test::node_program(),
        {to_qstring(test::compiler_base() / "mpy-cross" / "launcher.cjs"), to_qstring(source)});
    EXPECT_EQ(compiled.exit_code, 0) << compiled.err;
    return test::read_file(fs::path(source).replace_extension(".mpy"));
}

TEST_F(ArmEmulated, NodeCompilesWithThePackagedCompilerAsOnAmd64) {
    const fs::path node = sysroot / "usr/bin/node";
    const ProcessResult arch = emulate(node, {"-p", "process.arch"});
    ASSERT_EQ(arch.exit_code, 0) << arch.err;
    EXPECT_EQ(arch.out, KPA_ARM_NODE_ARCH "\n");

    const fs::path source = dir_ / from_utf8("arm ü/sample.py");
    test::write_file(source, sample_source);
    const ProcessResult compiled =
        emulate(node, {to_qstring(compiler_folder() / "launcher.cjs"), to_qstring(source)});
    ASSERT_EQ(compiled.exit_code, 0) << compiled.out << compiled.err;
    const std::string mpy = test::read_file(source.parent_path() / "sample.mpy");
    EXPECT_TRUE(mpy.starts_with("M\x06"));
    EXPECT_EQ(mpy, amd64_mpy(dir_ / "amd64"));
}

TEST_F(ArmEmulated, CompilerProgramCompilesThroughTheArmServer) {
    // The server, as the tool starts it: in a folder only its user may enter, standard input a
    // pipe it lives on, "ready" once it listens.
    const fs::path socket_folder = dir_ / "server";
    fs::create_directory(socket_folder);
    fs::permissions(socket_folder, fs::perms::owner_all);
    const fs::path socket = socket_folder / "compile.sock";
    std::random_device random;
    std::string key;
    for (int i = 0; i < 64; ++i) {
        key += "0123456789abcdef"[random() % 16];
    }
    QProcessEnvironment with_key;
    with_key.insert("KPA_MPY_CROSS_KEY", QString::fromStdString(key));
    QProcessEnvironment server_environment = environment();
    server_environment.insert(with_key);
    QProcess server;
    server.setProcessEnvironment(server_environment);
    server.start(to_qstring(emulator),
                 {to_qstring(sysroot / "usr/bin/node"),
                  to_qstring(compiler_folder() / "compile_server.cjs"), to_qstring(socket)});
    ASSERT_TRUE(server.waitForStarted(wait_ms)) << server.errorString().toStdString();
    QByteArray said;
    while (!said.contains("ready\n") && server.state() == QProcess::Running &&
           server.waitForReadyRead(wait_ms)) {
        said += server.readAllStandardOutput();
    }
    const bool ready = said.contains("ready\n");
    const auto stop = [&server] {
        server.closeWriteChannel();  // its lifeline
        if (!server.waitForFinished(wait_ms)) {
            server.kill();
            server.waitForFinished();
        }
    };
    if (!ready) {
        stop();
        FAIL() << "the server did not say ready: " << said.toStdString()
               << server.readAllStandardError().toStdString();
    }

    // The program alone in its folder, without the launcher it would fall back to: only the
    // server can compile for it.
    const fs::path alone = dir_ / "alone" / compiler_name;
    fs::create_directories(alone.parent_path());
    fs::copy_file(compiler_folder() / compiler_name, alone);
    const fs::path source = dir_ / from_utf8("client ü/sample.py");
    test::write_file(source, sample_source);
    QProcessEnvironment client_environment = with_key;
    client_environment.insert("KPA_MPY_CROSS_SOCKET", to_qstring(socket));
    // The emulated server's first compile may outlast the client's deadline on a loaded machine,
    // and the client then falls back to the launcher it does not have here: a first request warms
    // the server, the second is the one that counts.
    emulate(alone, {to_qstring(source)}, client_environment);
    fs::remove(source.parent_path() / "sample.mpy");
    const ProcessResult compiled = emulate(alone, {to_qstring(source)}, client_environment);
    stop();
    ASSERT_EQ(compiled.exit_code, 0) << compiled.out << compiled.err;
    EXPECT_EQ(test::read_file(source.parent_path() / "sample.mpy"), amd64_mpy(dir_ / "amd64"));
}

// Whole runs of the tool, which start Node.js and the compiler program as children: the machine's
// kernel runs those only through a binfmt_misc that knows qemu, here one of kpa-binfmt-run's own
// user namespace. Why it cannot run here, when it cannot; nothing when it can.
std::optional<std::string> binfmt_unavailable() {
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        // A program of the machine's own runs natively inside: this shows the namespace alone.
        const ProcessResult probe = run_process(
            from_utf8(KPA_BINFMT_RUN),
            {KPA_ARM_MACHINE, to_qstring(emulator), to_qstring(test::node_program()), "-e", ""});
        if (probe.exit_code == 0) {
            return std::nullopt;
        }
        return "left out: " + probe.err;
    }();
    return reason;
}

#define KPA_REQUIRE_BINFMT()                                                      \
    if (const std::optional<std::string> reason = binfmt_unavailable(); reason) { \
        GTEST_SKIP() << *reason;                                                  \
    }

// Packages whose archives show what differs between machines if anything does: floats, big and
// non-ASCII constants, a subpackage, a lib/ folder, data files and non-ASCII names.
struct SamplePackage {
    const char* name;
    std::map<std::string, std::string> files;
};
const SamplePackage sample_packages[] = {
    {"clock",
     {{"__init__.py", "from . import app\n"},
      {"app.py", sample_source},
      {"lib/util.py", "X = 1\n"},
      {"icon.png", "\x89PNG"},
      {"manifest.yml", test::clock_manifest}}},
    {"wetter",
     {{"__init__.py", "from .anzeige import zeige\n"},
      {"anzeige/__init__.py", "def zeige(t):\n    return f'{t:.1f} °C'\n"},
      {"daten/städte.txt", "Köln\n"},
      {"grüße.py", "TEXT = '✓ grüße'\nWERTE = [1e10, -0.0, 3.14159, 2 ** 64]\n"},
      {"manifest.yml",
       "application:\n  name: Wetter\n  description: Das Wetter\n  version: 0.3.1\n"
       "system_requirements:\n  minimum_version: 2\n  compatible_devices: [c]\n"
       "attributes:\n  einheit: °C\n  stufen: [1.5, 2.5]\n"}}},
};

std::string sha256(const std::string& bytes) {
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// The same run by the ARM tool and by this build's amd64 one: the same folder, working folder,
// home and time.
class ArmWholeTool : public ArmEmulated {
protected:
    void SetUp() override {
        ArmEmulated::SetUp();
        if (!IsSkipped()) {
            KPA_REQUIRE_BINFMT();
        }
    }

    // Each run with an empty compile cache of its own, so that every run compiles on its machine.
    QProcessEnvironment tool_environment() const {
        QProcessEnvironment environment = this->environment();
        environment.insert("SOURCE_DATE_EPOCH", "1700000000");
        environment.insert("XDG_CACHE_HOME",
                           to_qstring(home_ / ("cache-" + std::to_string(++runs_))));
        return environment;
    }
    mutable int runs_ = 0;

    // The ARM `program` with `arguments` through the namespace, in `working_directory`.
    QStringList emulated_command(const fs::path& program, const QStringList& arguments) const {
        return QStringList{KPA_ARM_MACHINE, to_qstring(emulator), to_qstring(program)} + arguments;
    }
    ProcessResult run_arm(const fs::path& program, const QStringList& arguments,
                          const fs::path& working_directory) const {
        return run_process(from_utf8(KPA_BINFMT_RUN), emulated_command(program, arguments),
                           working_directory, wait_ms, tool_environment());
    }
    ProcessResult run_amd64(const fs::path& program, const QStringList& arguments,
                            const fs::path& working_directory) const {
        QProcessEnvironment environment = tool_environment();
        environment.insert("PATH", to_qstring(test::node_program().parent_path()));
        environment.remove("QEMU_LD_PREFIX");
        return run_process(program, arguments, working_directory, wait_ms, environment);
    }

    fs::path write_package(const SamplePackage& sample) const {
        const fs::path package = dir_ / from_utf8("work ü") / sample.name;
        for (const auto& [path, bytes] : sample.files) {
            test::write_file(package / from_utf8(path), bytes);
        }
        return package;
    }

    fs::path tool() const { return installed("usr/bin/kpa-bundler"); }
};

TEST_F(ArmWholeTool, BundlesChecksAndListsAsOnAmd64) {
    for (const SamplePackage& sample : sample_packages) {
        SCOPED_TRACE(sample.name);
        const fs::path package = write_package(sample);
        const test::Snapshot before = test::snapshot(package);
        const fs::path out = dir_ / "out";
        fs::create_directories(out);
        const fs::path arm_archive = out / (std::string(sample.name) + "-arm.kpa");
        const fs::path amd64_archive = out / (std::string(sample.name) + "-amd64.kpa");

        const ProcessResult arm =
            run_arm(tool(), {"bundle", to_qstring(package), "-o", to_qstring(arm_archive)}, out);
        ASSERT_EQ(arm.exit_code, 0) << arm.out << arm.err;
        EXPECT_EQ(test::snapshot(package), before);
        const ProcessResult amd64 =
            run_amd64(from_utf8(KPA_BUNDLER),
                      {"bundle", to_qstring(package), "-o", to_qstring(amd64_archive)}, out);
        ASSERT_EQ(amd64.exit_code, 0) << amd64.err;
        const std::string arm_bytes = test::read_file(arm_archive);
        EXPECT_EQ(sha256(arm_bytes), sha256(test::read_file(amd64_archive)));
        EXPECT_TRUE(
            test::archive_files(arm_archive).contains(std::string(sample.name) + "/__init__.mpy"));

        for (const QStringList& command : {QStringList{"check", to_qstring(package), "--json"},
                                           QStringList{"list", to_qstring(package)}}) {
            SCOPED_TRACE(command.join(' ').toStdString());
            const ProcessResult arm_run = run_arm(tool(), command, out);
            const ProcessResult amd64_run = run_amd64(from_utf8(KPA_BUNDLER), command, out);
            EXPECT_EQ(arm_run.exit_code, amd64_run.exit_code) << arm_run.err;
            EXPECT_EQ(arm_run.out, amd64_run.out);
            EXPECT_EQ(arm_run.err, amd64_run.err);
        }
        EXPECT_EQ(test::snapshot(package), before);
    }
}

TEST_F(ArmWholeTool, ACompileFailureSaysWhatAmd64Says) {
    SamplePackage broken = sample_packages[0];
    broken.files["app.py"] = "def tick(n):\n    return n +\n";
    const fs::path package = write_package(broken);
    const test::Snapshot before = test::snapshot(package);
    const QStringList bundle = {"bundle", to_qstring(package), "-o", to_qstring(dir_ / "x.kpa")};
    const ProcessResult arm = run_arm(tool(), bundle, dir_.path());
    const ProcessResult amd64 = run_amd64(from_utf8(KPA_BUNDLER), bundle, dir_.path());
    EXPECT_NE(amd64.exit_code, 0);
    EXPECT_EQ(arm.exit_code, amd64.exit_code);
    // The message names the compiler program that failed: each machine's own.
    const auto with_compiler = [](std::string message, const fs::path& compiler) {
        const std::string path = to_utf8(compiler);
        for (std::size_t at; (at = message.find(path)) != std::string::npos;) {
            message.replace(at, path.size(), "COMPILER");
        }
        return message;
    };
    EXPECT_EQ(with_compiler(arm.err, compiler_folder() / compiler_name),
              with_compiler(amd64.err, test::mpy_cross_program()));
    EXPECT_TRUE(arm.err.find("SyntaxError") != std::string::npos) << arm.err;
    EXPECT_FALSE(fs::exists(dir_ / "x.kpa"));
    EXPECT_EQ(test::snapshot(package), before);
}

// Processes whose command line names something under `folder`: the tool, Node.js running the
// packaged compile server, the compiler program, all under qemu.
std::vector<std::string> processes_under(const fs::path& folder) {
    std::vector<std::string> found;
    const std::string needle = to_utf8(folder);
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = to_utf8(it->path().filename());
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string command;
        std::error_code unreadable;
        if (fs::exists(it->path() / "cmdline", unreadable)) {
            command = test::read_file(it->path() / "cmdline");
        }
        if (command.find(needle) != std::string::npos) {
            std::replace(command.begin(), command.end(), '\0', ' ');
            found.push_back(name + ": " + command);
        }
    }
    return found;
}

TEST_F(ArmWholeTool, TerminatedMidRunLeavesTheFolderAsItWasAndNoProcess) {
    SamplePackage many = sample_packages[0];
    for (int i = 0; i < 60; ++i) {
        many.files["lib/m" + std::to_string(i) + ".py"] = sample_source;
    }
    const fs::path package = write_package(many);
    const test::Snapshot before = test::snapshot(package);
    const fs::path archive = dir_ / "many.kpa";

    // The run compiles in a private folder of its own under TMPDIR, never in the package.
    const fs::path temp = dir_ / "tmp";
    fs::create_directories(temp);
    QProcessEnvironment environment = tool_environment();
    environment.insert("TMPDIR", to_qstring(temp));
    QProcess tool_process;
    tool_process.setProcessEnvironment(environment);
    tool_process.setWorkingDirectory(to_qstring(dir_.path()));
    tool_process.start(to_qstring(from_utf8(KPA_BINFMT_RUN)),
                       emulated_command(tool(), {"bundle", to_qstring(package), "-o",
                                                 to_qstring(archive), "--jobs", "2"}));
    ASSERT_TRUE(tool_process.waitForStarted(wait_ms));
    // Mid-run: once the compiler has written into the run's work folder.
    QElapsedTimer waited;
    waited.start();
    const auto compiling = [&temp] {
        std::error_code error;
        for (fs::recursive_directory_iterator it(temp, error), end;
             !error && it != end; it.increment(error)) {
            if (it->path().extension() == ".mpy") {
                return true;
            }
        }
        return false;
    };
    while (!compiling() && tool_process.state() == QProcess::Running &&
           waited.elapsed() < wait_ms) {
        QThread::msleep(20);
    }
    ASSERT_EQ(tool_process.state(), QProcess::Running)
        << "the run ended before it compiled: "
        << tool_process.readAllStandardError().toStdString();
    ::kill(static_cast<pid_t>(tool_process.processId()), SIGTERM);
    const bool ended = tool_process.waitForFinished(wait_ms);
    if (!ended) {
        tool_process.kill();
        tool_process.waitForFinished();
    }
    ASSERT_TRUE(ended) << "the tool did not end after SIGTERM";
    EXPECT_EQ(tool_process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(tool_process.exitCode(), 128 + SIGTERM)
        << tool_process.readAllStandardError().toStdString();
    EXPECT_EQ(test::snapshot(package), before);
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_TRUE(fs::is_empty(temp)) << "the work folder outlived the run";
    // The children end with it, if not at once.
    QElapsedTimer after;
    after.start();
    while (!processes_under(dir_.path()).empty() && after.elapsed() < 10000) {
        QThread::msleep(50);
    }
    EXPECT_EQ(processes_under(dir_.path()), std::vector<std::string>{});
}

TEST_F(ArmWholeTool, TheScriptedDesktopRunGoesAsOnAmd64) {
    const fs::path package = write_package(sample_packages[1]);
    const test::Snapshot before = test::snapshot(package);
    // The driver takes its compiler from its working folder's mpy-cross/: the package's own for
    // the ARM driver, the build's for the amd64 one.
    const auto run = [&](const std::string& which) {
        const fs::path events = dir_ / (which + ".jsonl");
        const fs::path archive = dir_ / "out" / (which + ".kpa");
        fs::create_directories(archive.parent_path());
        const QStringList arguments = test::driver_arguments(events, package, archive);
        const ProcessResult result =
            which == "arm" ? run_arm(arm_driver, arguments, installed("usr/share/kpa-bundler"))
                           : run_amd64(test::driver_program(), arguments, test::compiler_base());
        EXPECT_EQ(result.exit_code, 0) << which << ": " << result.out << result.err;
        std::string log = test::read_file(events);
        // Each run names its own archive.
        for (std::size_t at; (at = log.find(which + ".kpa")) != std::string::npos;) {
            log.replace(at, which.size() + 4, "RUN.kpa");
        }
        return std::make_pair(log, test::read_file(archive));
    };
    const auto [arm_log, arm_archive] = run("arm");
    const auto [amd64_log, amd64_archive] = run("amd64");
    EXPECT_EQ(arm_log, amd64_log);
    EXPECT_NE(arm_log.find("choose_save_path"), std::string::npos) << arm_log;
    EXPECT_EQ(sha256(arm_archive), sha256(amd64_archive));
    EXPECT_EQ(test::snapshot(package), before);
}

}  // namespace
}  // namespace kpa::packaging
