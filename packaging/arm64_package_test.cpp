// The arm64 package as a 64-bit ARM machine meets it: made by `scripts/package --arch arm64`,
// held against the amd64 package of this build, and each of its programs run under qemu-user in
// a root that holds only the arm64 packages it depends on (scripts/arm64-sysroot). qemu-user runs
// the one program it starts; a child that program starts goes to the machine's kernel, which runs
// an arm64 program only where binfmt_misc has qemu registered.

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "host/paths.h"
#include "package_listing.h"
#include "support/test_support.h"

namespace kpa::packaging {
namespace {

namespace fs = std::filesystem;
using test::ProcessResult;
using test::run_process;

const fs::path arm64_package = host::from_utf8(KPA_ARM64_PACKAGE);
const fs::path sysroot = host::from_utf8(KPA_ARM64_SYSROOT);
const fs::path emulator = host::from_utf8(KPA_ARM64_EMULATOR);
const std::string compiler_name = "mpy-cross-linux-arm";

// qemu starts Node.js in a few seconds here; a loaded two-core machine may take ten times that.
constexpr int wait_ms = 180000;

// What is missing of what the scripts make, or nothing. The whole suite runs without them, and
// says so; CI, whose .ci/run makes them, fails instead.
std::optional<std::string> missing_inputs(bool emulated) {
    const auto missing = [](const fs::path& path, const char* script) {
        return "no " + host::to_utf8(path) + ": run " + script + " first";
    };
    if (!fs::exists(arm64_package)) {
        return missing(arm64_package, "scripts/package --arch arm64");
    }
    if (emulated && !fs::exists(sysroot / ".kpa-packages")) {
        return missing(sysroot, "scripts/arm64-sysroot");
    }
    if (emulated && !fs::exists(emulator)) {
        return missing(emulator, "scripts/arm64-sysroot");
    }
    return std::nullopt;
}

bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0';
}

#define KPA_REQUIRE_ARM64_INPUTS(emulated)                                            \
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
    const ProcessResult shown = run_tool("dpkg-deb", {"--info", host::to_qstring(deb), "control"});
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
         fs::directory_iterator(host::from_utf8(KPA_PACKAGE_DIR), ignored)) {
        if (host::to_utf8(entry.path().filename()).ends_with(".deb")) {
            return entry.path();
        }
    }
    return {};
}

// The architecture an ELF file is built for, from its header: class, byte order and e_machine.
std::string elf_target(const fs::path& file) {
    const std::string bytes = test::read_file(file);
    if (bytes.size() < 20 || !bytes.starts_with("\x7f"
                                                "ELF")) {
        return "not ELF";
    }
    const unsigned machine =
        static_cast<unsigned char>(bytes[18]) | static_cast<unsigned char>(bytes[19]) << 8;
    constexpr unsigned aarch64 = 183;
    if (bytes[4] == 2 && bytes[5] == 1 && machine == aarch64) {
        return "ELF 64-bit LSB ARM aarch64";
    }
    return "ELF class " + std::to_string(bytes[4]) + ", machine " + std::to_string(machine);
}

fs::path unpack(const fs::path& deb, const fs::path& root) {
    const ProcessResult unpacked =
        run_tool("dpkg-deb", {"--extract", host::to_qstring(deb), host::to_qstring(root)});
    EXPECT_EQ(unpacked.exit_code, 0) << unpacked.err;
    return root;
}

TEST(Arm64Package, IsTheAmd64PackageBuiltForArm64) {
    KPA_REQUIRE_ARM64_INPUTS(false);
    const fs::path amd64 = amd64_package();
    ASSERT_FALSE(amd64.empty()) << "no package in " KPA_PACKAGE_DIR " (made by package.build)";

    std::map<std::string, std::string> ours = control_fields(arm64_package);
    std::map<std::string, std::string> theirs = control_fields(amd64);
    EXPECT_EQ(ours["Architecture"], "arm64");
    EXPECT_EQ(theirs["Architecture"], "amd64");
    // Resolved for arm64 by dpkg-shlibdeps: the same libraries' packages as on amd64.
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
        const ProcessResult listing = run_tool("dpkg-deb", {"--contents", host::to_qstring(deb)});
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
    const std::set<ListedEntry> arm64_entries = entries(arm64_package, compiler_name);
    EXPECT_EQ(arm64_entries, entries(amd64, KPA_HOST_COMPILER));
    EXPECT_TRUE(arm64_entries.contains(
        {"-rwxr-xr-x", "root/root", "/usr/share/kpa-bundler/mpy-cross/COMPILER"}));

    test::TempDir dir;
    const fs::path root = unpack(arm64_package, dir / "root");
    for (const fs::path& program :
         {root / "usr/bin/kpa-bundler", root / "usr/share/kpa-bundler/mpy-cross" / compiler_name}) {
        EXPECT_EQ(elf_target(program), "ELF 64-bit LSB ARM aarch64") << host::to_utf8(program);
    }

    // What lintian leaves for amd64, and nothing more: no error and no warning.
    const ProcessResult lint =
        run_tool("lintian", {"--fail-on", "error,warning", host::to_qstring(arm64_package)});
    EXPECT_EQ(lint.exit_code, 0) << lint.out << lint.err;
    for (const std::string& line : lines_of(lint.out)) {
        EXPECT_FALSE(line.starts_with("E:") || line.starts_with("W:")) << line;
    }
}

// The package unpacked under a root with a space and a non-ASCII letter in its path, its programs
// run with qemu's library prefix the arm64 root and a PATH that holds none of the machine's own
// programs, so that nothing of the machine's can stand in for a missing arm64 one.
class Arm64Emulated : public ::testing::Test {
protected:
    void SetUp() override {
        KPA_REQUIRE_ARM64_INPUTS(true);
        unpack(arm64_package, root_);
        fs::create_directories(home_);
    }

    fs::path installed(const std::string& path) const { return root_ / host::from_utf8(path); }
    fs::path compiler_folder() const { return installed("usr/share/kpa-bundler/mpy-cross"); }

    QProcessEnvironment environment() const {
        QProcessEnvironment environment;
        environment.insert("PATH", host::to_qstring(sysroot / "usr/bin") + ":" +
                                       host::to_qstring(sysroot / "bin"));
        environment.insert("QEMU_LD_PREFIX", host::to_qstring(sysroot));
        environment.insert("HOME", host::to_qstring(home_));
        environment.insert("XDG_CONFIG_HOME", host::to_qstring(home_ / "config"));
        environment.insert("XDG_STATE_HOME", host::to_qstring(home_ / "state"));
        environment.insert("LANG", "C.UTF-8");
        return environment;
    }

    // `program`, an arm64 program, under qemu-user.
    ProcessResult emulate(const fs::path& program, const QStringList& arguments,
                          const QProcessEnvironment& extra = {}) const {
        QProcessEnvironment environment = this->environment();
        environment.insert(extra);
        return run_process(emulator, QStringList{host::to_qstring(program)} + arguments, elsewhere_,
                           wait_ms, environment);
    }

    test::TempDir dir_;
    const fs::path root_ = dir_ / host::from_utf8("root ü");
    const fs::path home_ = dir_ / "home";
    const fs::path elsewhere_ = dir_.path();
};

// Which shared libraries an ELF file names (DT_NEEDED), as readelf shows its dynamic section.
std::vector<std::string> needed_libraries(const fs::path& file) {
    const ProcessResult shown =
        run_tool("readelf", {"--dynamic", "--wide", host::to_qstring(file)});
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

TEST_F(Arm64Emulated, EveryLibraryTheProgramsLoadIsInTheRoot) {
    // qemu looks for a file in the root first and then on the machine, which holds arm64
    // libraries of its own for cross-building; a library missing from the root would still load.
    const std::vector<fs::path> folders = {sysroot / "usr/lib/aarch64-linux-gnu",
                                           sysroot / "lib/aarch64-linux-gnu", sysroot / "usr/lib",
                                           sysroot / "lib"};
    EXPECT_TRUE(fs::exists(sysroot / "lib/ld-linux-aarch64.so.1"));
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
                ADD_FAILURE() << library << ", which " << host::to_utf8(file.filename())
                              << " needs, is not in " << host::to_utf8(sysroot);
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

TEST_F(Arm64Emulated, VersionAndListRunAsOnAmd64) {
    const ProcessResult shown = emulate(installed("usr/bin/kpa-bundler"), {"--version"});
    ASSERT_EQ(shown.exit_code, 0) << shown.out << shown.err;
    const std::vector<std::string> lines = lines_of(shown.out);
    ASSERT_EQ(lines.size(), 3u) << shown.out;
    EXPECT_EQ(lines[0], "kpa-bundler " KPA_PROJECT_VERSION);
    EXPECT_TRUE(lines[1].starts_with("compiler: MicroPython v1.19.1")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("try: MicroPython ")) << lines[2];

    // `list` starts no child, so qemu runs all of it.
    const fs::path package = dir_ / host::from_utf8("work ü/clock");
    test::write_file(package / "__init__.py", "from . import app\n");
    test::write_file(package / "app.py", "def tick(n):\n    return n + 1\n");
    test::write_file(package / "lib/util.py", "X = 1\n");
    test::write_file(package / "icon.png", "\x89PNG");
    test::write_file(package / "manifest.yml", test::clock_manifest);
    const test::Snapshot before = test::snapshot(package);
    const ProcessResult listed =
        emulate(installed("usr/bin/kpa-bundler"), {"list", host::to_qstring(package)});
    ASSERT_EQ(listed.exit_code, 0) << listed.out << listed.err;
    const ProcessResult native = run_process(
        host::from_utf8(KPA_BUNDLER), {"list", host::to_qstring(package)}, dir_.path(), wait_ms);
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
    const ProcessResult compiled =
        run_process(test::node_program(),
                    {host::to_qstring(test::compiler_base() / "mpy-cross" / "launcher.cjs"),
                     host::to_qstring(source)});
    EXPECT_EQ(compiled.exit_code, 0) << compiled.err;
    return test::read_file(fs::path(source).replace_extension(".mpy"));
}

TEST_F(Arm64Emulated, NodeCompilesWithThePackagedCompilerAsOnAmd64) {
    const fs::path node = sysroot / "usr/bin/node";
    const ProcessResult arch = emulate(node, {"-p", "process.arch"});
    ASSERT_EQ(arch.exit_code, 0) << arch.err;
    EXPECT_EQ(arch.out, "arm64\n");

    const fs::path source = dir_ / host::from_utf8("arm64 ü/sample.py");
    test::write_file(source, sample_source);
    const ProcessResult compiled = emulate(
        node, {host::to_qstring(compiler_folder() / "launcher.cjs"), host::to_qstring(source)});
    ASSERT_EQ(compiled.exit_code, 0) << compiled.out << compiled.err;
    const std::string mpy = test::read_file(source.parent_path() / "sample.mpy");
    EXPECT_TRUE(mpy.starts_with("M\x06"));
    EXPECT_EQ(mpy, amd64_mpy(dir_ / "amd64"));
}

TEST_F(Arm64Emulated, CompilerProgramCompilesThroughTheArm64Server) {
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
    server.start(
        host::to_qstring(emulator),
        {host::to_qstring(sysroot / "usr/bin/node"),
         host::to_qstring(compiler_folder() / "compile_server.cjs"), host::to_qstring(socket)});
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
    const fs::path source = dir_ / host::from_utf8("client ü/sample.py");
    test::write_file(source, sample_source);
    QProcessEnvironment client_environment = with_key;
    client_environment.insert("KPA_MPY_CROSS_SOCKET", host::to_qstring(socket));
    const ProcessResult compiled = emulate(alone, {host::to_qstring(source)}, client_environment);
    stop();
    ASSERT_EQ(compiled.exit_code, 0) << compiled.out << compiled.err;
    EXPECT_EQ(test::read_file(source.parent_path() / "sample.mpy"), amd64_mpy(dir_ / "amd64"));
}

// Whether the kernel hands arm64 programs to qemu by itself (binfmt_misc), as a whole bundle needs
// for the Node.js and compiler processes the tool starts.
bool binfmt_runs_arm64() {
    const std::string entry = [] {
        std::error_code ignored;
        const fs::path path = "/proc/sys/fs/binfmt_misc/qemu-aarch64";
        return fs::exists(path, ignored) ? test::read_file(path) : std::string();
    }();
    return entry.starts_with("enabled\n");
}

TEST_F(Arm64Emulated, BundlesWhereTheKernelRunsArm64Children) {
    if (!binfmt_runs_arm64()) {
        GTEST_SKIP() << "left out: a whole bundle starts Node.js and the compiler program as "
                        "children, which the kernel runs only where binfmt_misc has qemu-aarch64 "
                        "registered, and it is not registered here (registering it is the "
                        "machine's decision, not a test's)";
    }
    const fs::path package = dir_ / "work" / "clock";
    test::write_file(package / "__init__.py", "from . import app\n");
    test::write_file(package / "app.py", sample_source);
    test::write_file(package / "manifest.yml", test::clock_manifest);
    const test::Snapshot before = test::snapshot(package);
    const fs::path archive = dir_ / "out" / "clock.kpa";
    fs::create_directories(archive.parent_path());
    const ProcessResult bundled =
        emulate(installed("usr/bin/kpa-bundler"),
                {"bundle", host::to_qstring(package), "-o", host::to_qstring(archive)});
    if (bundled.exit_code != 0 && bundled.err.find("(fork failure)") != std::string::npos) {
        GTEST_SKIP() << "left out: this qemu refuses the clone() flags Qt starts processes with "
                        "(CLONE_PIDFD), so the tool cannot start its compiler under it:\n"
                     << bundled.err;
    }
    ASSERT_EQ(bundled.exit_code, 0) << bundled.out << bundled.err;
    EXPECT_EQ(test::snapshot(package), before);
    const std::map<std::string, std::string> files = test::archive_files(archive);
    ASSERT_TRUE(files.contains("clock/app.mpy"));
    EXPECT_EQ(files.at("clock/app.mpy"), amd64_mpy(dir_ / "amd64", "app.py"));
}

}  // namespace
}  // namespace kpa::packaging
