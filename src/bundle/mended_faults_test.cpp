// The faults a hostile tester found in whole runs, each mended: links into other projects,
// special files, silent gaps, partial compiler output, a save path inside the package, bytes of
// paths. Each row: what the user is told, the archive or its absence, the package folder as it
// was (times included), and the files outside it as they were. The rows run in this process with
// the in-process compiler, but those about the compiler program and Node.js and about a path's
// bytes on the command line, which run the scripted driver.

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver_run.h"
#include "driver/in_process_run.h"
#include "gtest/gtest.h"
#include "host/paths.h"
#include "support/fake_compiler.h"
#include "support/test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kpa::bundle {
namespace {

namespace fs = std::filesystem;

struct Paths {
    fs::path package;  // packages/clock, or below a folder whose name is not UTF-8
    fs::path outside;  // another project's files, beside the package
    fs::path out;      // where archives go
};

struct Fault {
    const char* name;
    std::function<void(const Paths&)> prepare;
    std::function<std::optional<fs::path>(const Paths&)> save = [](const Paths& p) {
        return std::optional(p.out / "clock.kpa");
    };
    // The one notice after the save chooser (when it opens) or after choose_folder; its text a
    // regular expression.
    std::function<std::string(const Paths&)> notice_text;
    const char* notice_op = "show_error";
    bool chooser_opens = false;
    bool asks_again = false;  // the notice refuses the save path, and the chooser asks again
    bool archived = false;
    // A shell script as the `node` on the PATH of the scripted driver with the carried compiler
    // program, when not empty.
    std::string node_script = "";
    QStringList driver_options = {};  // after the driver's answers
    // When not, the package lies below a folder whose name is no UTF-8, handed to the scripted
    // driver as bytes.
    bool utf8_folder = true;
};
void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

std::string escaped(const fs::path& path) {
    return QRegularExpression::escape(host::to_qstring(path)).toStdString();
}
std::string escaped(const std::string& text) {
    return QRegularExpression::escape(QString::fromStdString(text)).toStdString();
}

#ifndef _WIN32
void make_pipe(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }
#else
void make_pipe(const fs::path&) { GTEST_SKIP() << "no pipes on this host"; }
#endif

std::string describe(const std::vector<QJsonObject>& events) {
    std::string text;
    for (const QJsonObject& event : events) {
        text += QJsonDocument(event).toJson(QJsonDocument::Compact).toStdString() + "\n";
    }
    return text;
}

// The driver started with arguments that are bytes: QProcess would carry them as UTF-8 text, and
// a path that is not UTF-8 would arrive changed.
test::DriverRun run_driver_by_bytes(const fs::path& events, const fs::path& folder,
                                    const fs::path& save, const fs::path& working_directory) {
    test::DriverRun run;
#ifndef _WIN32
    const std::string driver = KPA_DRIVER;
    std::vector<std::string> arguments{driver,          "--events", events.native(), "--folder",
                                       folder.native(), "--save",   save.native()};
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::chdir(working_directory.c_str()) == 0) {
            ::execv(driver.c_str(), argv.data());
        }
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    run.process.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream lines(test::read_file(events));
    for (std::string line; std::getline(lines, line);) {
        run.events.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object());
    }
#else
    (void)events, (void)folder, (void)save, (void)working_directory;
#endif
    return run;
}

// A process that has ended but is not yet reaped (its parent gone, a container's first process
// that reaps nothing) counts as ended.
bool is_running(const std::string& pid) {
    const fs::path stat = fs::path("/proc") / pid / "stat";
    std::error_code error;
    if (!fs::exists(stat, error)) {
        return false;
    }
    const std::string text = test::read_file(stat);
    const std::size_t name_end = text.rfind(')');
    return name_end != std::string::npos && name_end + 2 < text.size() &&
           text[name_end + 2] != 'Z' && text[name_end + 2] != 'X';
}

class MendedFault : public ::testing::TestWithParam<Fault> {};

TEST_P(MendedFault, IsToldAndLeavesEverythingAsItWas) {
    const Fault& fault = GetParam();
    TempDir temp;
    // Bytes that are no UTF-8: a Latin-1 é.
    const fs::path parent =
        fault.utf8_folder ? temp / "packages" : temp / host::from_utf8("caf\xe9");
    const Paths paths{parent / "clock", temp / "other-project", temp / "out"};
    test::write_file(paths.package / "__init__.py", "from . import app\n");
    test::write_file(paths.package / "app.py", "def now():\n    return 42\n");
    test::write_file(paths.package / "lib" / "util.py", "X = 1\n");
    test::write_file(paths.package / "manifest.yml", test::clock_manifest);
    test::write_file(paths.outside / "module.py", "OTHER = 1\n");
    test::write_file(paths.out / "earlier.kpa", "an earlier archive");
    fault.prepare(paths);
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) {
        return;
    }
    const fs::path working_directory = test::compiler_base();
    std::optional<QProcessEnvironment> environment;
    if (!fault.node_script.empty()) {
        test::write_file(temp / "bin" / "node", "#!/bin/sh\n" + fault.node_script);
        fs::permissions(temp / "bin" / "node", fs::perms::owner_all);
        environment = QProcessEnvironment::systemEnvironment();
        environment->insert("PATH",
                            host::to_qstring(temp / "bin") + ":" + environment->value("PATH"));
    }
    const test::Snapshot package_before = test::snapshot(paths.package, test::Times::compared);
    const test::Snapshot outside_before = test::snapshot(paths.outside, test::Times::compared);
    const test::Snapshot out_before = test::snapshot(paths.out);
    const std::optional<fs::path> save = fault.save(paths);

#ifdef _WIN32
    if (!fault.utf8_folder) {
        GTEST_SKIP() << "paths are UTF-16 on this host";
    }
#endif
    test::FakeCompiler compiler;
    const test::DriverRun run =
        !fault.utf8_folder
            ? run_driver_by_bytes(temp / "events.jsonl", paths.package, *save, working_directory)
        : !fault.node_script.empty()
            ? test::run_driver(temp / "events.jsonl", paths.package, save, working_directory,
                               environment, fault.driver_options)
            : test::run_in_process({temp / "events.jsonl", paths.package, save}, compiler);

    EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
    const std::size_t expected_count = fault.asks_again ? 5 : fault.chooser_opens ? 3 : 2;
    ASSERT_EQ(run.events.size(), expected_count) << describe(run.events) << run.process.err;
    if (fault.chooser_opens) {
        EXPECT_EQ(run.events[1]["op"], "choose_save_path");
    }
    if (fault.asks_again) {
        EXPECT_EQ(run.events[3]["op"], "choose_save_path");
    }
    const QJsonObject& notice = fault.asks_again ? run.events[2] : run.events.back();
    EXPECT_EQ(notice["op"].toString().toStdString(), fault.notice_op) << describe(run.events);
    const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QString::fromStdString(fault.notice_text(paths))),
        QRegularExpression::DotMatchesEverythingOption);
    EXPECT_TRUE(pattern.match(notice["text"].toString()).hasMatch()) << describe(run.events);

    EXPECT_EQ(test::snapshot(paths.package, test::Times::compared), package_before);
    EXPECT_EQ(test::snapshot(paths.outside, test::Times::compared), outside_before);
    test::Snapshot out_after = test::snapshot(paths.out);
    if (fault.archived) {
        ASSERT_TRUE(out_after.contains("clock.kpa")) << describe(run.events);
        EXPECT_TRUE(out_after["clock.kpa"].bytes.starts_with("PK"));
        out_after.erase("clock.kpa");
    }
    EXPECT_EQ(out_after, out_before);

    // What the stand-ins started (their ids in bin/pids) has ended with them.
    if (fs::exists(temp / "bin" / "pids")) {
        std::istringstream pids(test::read_file(temp / "bin" / "pids"));
        for (std::string pid; std::getline(pids, pid);) {
            EXPECT_FALSE(is_running(pid)) << "process " << pid << " outlived the run";
        }
    }
}

std::string not_regular(const char* name) {
    return std::string("The package folder's ") + name +
           " is not a regular file; remove it and bundle again";
}

INSTANTIATE_TEST_SUITE_P(
    , MendedFault,
    ::testing::Values(
        // The module and the import line would be written into the other project's files.
        Fault{.name = "ManifestModuleIsALinkToAnotherProject",
              .prepare =
                  [](const Paths& p) {
                      fs::create_symlink(p.outside / "module.py", p.package / "manifest.py");
                  },
              .notice_text = [](const Paths&) { return escaped(not_regular("manifest.py")); },
              .notice_op = "show_warning"},
        Fault{.name = "InitialiserIsALinkToAnotherProject",
              .prepare =
                  [](const Paths& p) {
                      fs::remove(p.package / "__init__.py");
                      fs::create_symlink(p.outside / "module.py", p.package / "__init__.py");
                  },
              .notice_text = [](const Paths&) { return escaped(not_regular("__init__.py")); },
              .notice_op = "show_warning"},
        // A pipe would hang the tool before any dialog, /dev/zero would fill the memory.
        Fault{.name = "ManifestIsAPipe",
              .prepare =
                  [](const Paths& p) {
                      fs::remove(p.package / "manifest.yml");
                      make_pipe(p.package / "manifest.yml");
                  },
              .notice_text =
                  [](const Paths& p) {
                      return escaped("Cannot read " + host::to_utf8(p.package / "manifest.yml") +
                                     ": cannot be opened: not a regular file");
                  }},
        Fault{.name = "ManifestIsALinkToADevice",
              .prepare =
                  [](const Paths& p) {
                      fs::remove(p.package / "manifest.yml");
                      fs::create_symlink("/dev/zero", p.package / "manifest.yml");
                  },
              .notice_text =
                  [](const Paths& p) {
                      return escaped("Cannot read " + host::to_utf8(p.package / "manifest.yml") +
                                     ": cannot be opened: not a regular file");
                  }},
        Fault{.name = "ManifestLargerThan16MiB",
              .prepare =
                  [](const Paths& p) {
                      test::write_file(p.package / "manifest.yml",
                                       std::string(test::clock_manifest) + "# " +
                                           std::string(16 * 1024 * 1024, 'x') + "\n");
                  },
              .notice_text =
                  [](const Paths& p) {
                      return escaped("Cannot read " + host::to_utf8(p.package / "manifest.yml") +
                                     ": cannot be read: larger than 16 MiB");
                  }},
        // The compiler would wait on it for ever.
        Fault{.name = "SourceIsAPipe",
              .prepare = [](const Paths& p) { make_pipe(p.package / "lib" / "feed.py"); },
              .notice_text =
                  [](const Paths& /*p*/) {
                      return escaped(std::string(
                          "lib/feed.py: The archive cannot take it: a FIFO, not a file"));
                  }},
        Fault{.name = "SourceIsALinkToADevice",
              .prepare =
                  [](const Paths& p) { fs::create_symlink("/dev/zero", p.package / "zeros.py"); },
              .notice_text =
                  [](const Paths& /*p*/) {
                      return escaped(std::string(
                          "zeros.py: The archive cannot take it: a device, not a file"));
                  }},
        // The real compiler on a full disk leaves a 0-byte output; this one leaves two bytes.
        Fault{.name = "CompilerFailsAfterWritingPartOfItsOutput",
              .prepare =
                  [](const Paths& p) { test::write_file(p.package / "app.py", "FAKE_FAIL = 1\n"); },
              .notice_text =
                  [](const Paths&) {
                      return "Error converting app\\.py: .* ended with exit status 1.*";
                  }},
        // The archive would lack the module and the run would say "successfully bundled".
        Fault{.name = "CompilerSucceedsWithoutWritingItsOutput",
              .prepare =
                  [](const Paths& p) {
                      test::write_file(p.package / "app.py", "FAKE_NO_OUTPUT = 1\n");
                  },
              .notice_text =
                  [](const Paths& p) {
                      return "Error converting app\\.py: .* reported success but wrote no " +
                             escaped(p.package) + "/app\\.mpy";
                  }},
        // Our compiler program hands the source to Node.js, which may be anything on the PATH.
        Fault{.name = "NodeOnThePathSucceedsWithoutWritingTheOutput",
              .prepare = [](const Paths&) {},
              .notice_text =
                  [](const Paths& p) {
                      return "Error converting [a-z_]+\\.py: .* reported success but wrote no " +
                             escaped(p.package) + "/[a-z_]+\\.mpy";
                  },
              .node_script = "exit 0\n"},
        // A compiler that never ends would hang the run for ever; what it started is ended with
        // it. The same `node` is the compile server, which never says it is ready.
        Fault{.name = "NodeOnThePathNeverEnds",
              .prepare = [](const Paths&) {},
              .notice_text =
                  [](const Paths&) {
                      return std::string("Error converting [a-z_]+\\.py: .* did not finish in 1 s");
                  },
              .node_script = "here=$(dirname \"$0\")\necho $$ >> \"$here/pids\"\n"
                             "sleep 600 &\necho $! >> \"$here/pids\"\nwait\n",
              .driver_options = {"--compile-time-limit", "1000"}},
        // The restore would write over the archive, and no archive would exist anywhere.
        Fault{.name = "SaveAsThePackageInitialiser",
              .prepare = [](const Paths&) {},
              .save = [](const Paths& p) { return std::optional(p.package / "__init__.py"); },
              .notice_text =
                  [](const Paths& p) {
                      return escaped("The archive cannot be saved as " +
                                     host::to_utf8(p.package / "__init__.py") +
                                     ": it is inside the package folder " +
                                     host::to_utf8(p.package) + "; choose a place outside it");
                  },
              .notice_op = "show_warning",
              .chooser_opens = true,
              .asks_again = true},
        Fault{.name = "SaveAsThePackageManifest",
              .prepare = [](const Paths&) {},
              .save = [](const Paths& p) { return std::optional(p.package / "manifest.yml"); },
              .notice_text =
                  [](const Paths& p) {
                      return escaped("The archive cannot be saved as " +
                                     host::to_utf8(p.package / "manifest.yml") +
                                     ": it is inside the package folder " +
                                     host::to_utf8(p.package) + "; choose a place outside it");
                  },
              .notice_op = "show_warning",
              .chooser_opens = true,
              .asks_again = true},
        // The path's bytes reach every file unchanged; the notice shows them as it can.
        Fault{.name = "PackagePathThatIsNotUtf8",
              .prepare = [](const Paths&) {},
              .notice_text =
                  [](const Paths& p) {
                      return escaped("Folder successfully bundled as " +
                                     host::to_utf8(p.out / "clock.kpa"));
                  },
              .notice_op = "show_info",
              .chooser_opens = true,
              .archived = true,
              .utf8_folder = false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kpa::bundle
