#include "bundle/build_bundle.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bundle/paths.h"
#include "driver/driver_run.h"
#include "gtest/gtest.h"
#include "support/test_support.h"

#ifdef __linux__
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

// Whole runs through the scripted driver, with the real compiler and the real archive writer:
// every end of the build phase, what the user is told, what is written, and the package folder
// put back as it was.
namespace kpa::bundle {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Relative path -> bytes; a name ending in / is a folder.
using Files = std::map<std::string, std::string>;

// The clock example: an initialiser, a module, a resource and the manifest.
Files clock_files() {
    return {{"__init__.py", "from . import app\n"},
            {"app.py", "def now():\n    return 42\n"},
            {"icon.png", std::string("\x89PNG\r\n\x1a\n\0\xff", 10)},
            {"manifest.yml", test::clock_manifest}};
}

// What a row's answers and expectations are built from.
struct Paths {
    fs::path package;        // the package folder the folder chooser returns
    fs::path out;            // a folder for archives, holding an earlier one
    fs::path compiler = {};  // the build the run starts
    fs::path work() const { return package / "temp_mpy"; }
};

// A row's extra preparation of the disk.
struct Preparation {
    Paths paths;
    fs::path temp;
    fs::path working_directory = test::compiler_base();  // where the tool finds mpy-cross/
    std::vector<fs::path> immutable = {};             // entries root cannot change either
    std::string unsupported = {};  // why this host cannot set the row up; empty when it can
};

enum class Printed { nothing, walk, unchecked };

struct Row {
    const char* name;
    std::string package_name = "clock";
    Files files = clock_files();
    std::function<void(Preparation&)> prepare = [](Preparation&) {};
    // The save chooser's answer; none cancels.
    std::function<std::optional<fs::path>(const Paths&)> save = [](const Paths& p) {
        return std::optional(p.out / "clock.kpa");
    };
    // The events after choose_folder. A "text_matches" key holds a regular expression the whole
    // text must match, in place of "text".
    std::function<std::vector<QJsonObject>(const Paths&)> events = {};
    // The files of the work folder the archive holds, in the order they landed there; none when
    // no archive may be written.
    std::optional<std::vector<std::string>> archived = std::nullopt;
    Printed printed = Printed::nothing;
    // The archive the info notice names, when it is not the save chooser's answer.
    std::function<fs::path(const Paths&)> archive_path = {};
};
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

QString q(const std::string& text) { return QString::fromStdString(text); }
QString q(const fs::path& path) { return to_qstring(path); }
std::string escaped(const fs::path& path) {
    return QRegularExpression::escape(to_qstring(path)).toStdString();
}

QJsonObject save_chooser_event(const std::string& file_name) {
    return {{"op", "choose_save_path"},
            {"title", "Save bundled file"},
            {"default_extension", ".kpa"},
            {"file_types", QJsonArray{QJsonArray{"KPA files", "*.kpa"}}},
            {"initial_file", q(file_name + ".kpa")}};
}
QJsonObject notice(const char* op, const char* title, const std::string& text) {
    return {{"op", op}, {"title", title}, {"text", q(text)}};
}
QJsonObject notice_matching(const char* op, const char* title, const std::string& pattern) {
    return {{"op", op}, {"title", title}, {"text_matches", q(pattern)}};
}
QJsonObject success_event(const fs::path& archive) {
    return notice("show_info", "Success", "Folder successfully bundled as " + to_utf8(archive));
}

bool matches(const QJsonObject& actual, QJsonObject expected) {
    if (expected.contains("text_matches")) {
        const QRegularExpression pattern(
            QRegularExpression::anchoredPattern(expected.take("text_matches").toString()),
            QRegularExpression::DotMatchesEverythingOption);
        QJsonObject rest = actual;
        if (!pattern.match(rest.take("text").toString()).hasMatch()) {
            return false;
        }
        return rest == expected;
    }
    return actual == expected;
}

std::string describe(const std::vector<QJsonObject>& events) {
    std::string text;
    for (const QJsonObject& event : events) {
        text += QJsonDocument(event).toJson(QJsonDocument::Compact).toStdString() + "\n";
    }
    return text;
}

using test::DriverRun;
using test::run_driver;

void lay_out(const fs::path& root, const Files& files) {
    fs::create_directories(root);
    for (const auto& [name, bytes] : files) {
        if (name.ends_with('/')) {
            fs::create_directories(root / from_utf8(name));
        } else {
            test::write_file(root / from_utf8(name), bytes);
        }
    }
}

// The files below `root` in the order of a top-down walk: a folder's own files in the order the
// file system lists them, then each subfolder in that order.
void walk(const fs::path& root, const std::string& prefix, std::vector<std::string>& order) {
    std::vector<fs::path> folders;
    for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
        if (entry.is_directory()) {
            folders.push_back(entry.path());
        } else {
            order.push_back(prefix + to_utf8(entry.path().filename()));
        }
    }
    for (const fs::path& folder : folders) {
        walk(folder, prefix + to_utf8(folder.filename()) + "/", order);
    }
}

// The order in which a walk meets `files` once they stand in a folder, each created (with its
// folders) in the order given, as the compile stage fills the work folder: the order then comes
// from this file system, whether it lists by name hash or by creation.
std::vector<std::string> walk_order(const fs::path& scratch,
                                    const std::vector<std::string>& files) {
    for (const std::string& file : files) {
        test::write_file(scratch / from_utf8(file), "");
    }
    std::vector<std::string> order;
    walk(scratch, "", order);
    return order;
}

// The archive as Python's zipfile reads it: entry names in order, with their bytes.
std::vector<std::pair<std::string, std::string>> read_archive(const fs::path& archive) {
    const test::ProcessResult result = test::run_process(
        "python3", {"-c",
                    "import base64, json, sys, zipfile\n"
                    "with zipfile.ZipFile(sys.argv[1]) as z:\n"
                    "    assert z.testzip() is None\n"
                    "    print(json.dumps([[i.filename, base64.b64encode(z.read(i)).decode()]\n"
                    "                      for i in z.infolist()]))\n",
                    q(archive)});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::vector<std::pair<std::string, std::string>> entries;
    for (const QJsonValue& entry :
         QJsonDocument::fromJson(QByteArray::fromStdString(result.out)).array()) {
        const QJsonArray pair = entry.toArray();
        entries.emplace_back(pair[0].toString().toStdString(),
                             QByteArray::fromBase64(pair[1].toString().toLatin1()).toStdString());
    }
    return entries;
}

#ifdef __linux__
// Sets or clears the immutable flag, which stops root as it stops everyone else. The system's
// reason when it cannot.
std::optional<std::string> set_immutable(const fs::path& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return std::string(std::strerror(errno));
    }
    std::optional<std::string> failure;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        failure = std::strerror(errno);
    } else {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
            failure = std::strerror(errno);
        }
    }
    ::close(fd);
    return failure;
}

void make_pipe(Preparation& setup, const fs::path& path) {
    if (::mkfifo(path.c_str(), 0644) != 0) {
        setup.unsupported = "cannot make a pipe at " + to_utf8(path) + ": " + std::strerror(errno);
    }
}
#else
std::optional<std::string> set_immutable(const fs::path&, bool) {
    return "no immutable flag on this host";
}

void make_pipe(Preparation& setup, const fs::path&) { setup.unsupported = "no pipes on this host"; }
#endif

// Clears the flags it set before the temporary folder is removed.
class ImmutableEntries {
public:
    ImmutableEntries() = default;
    ImmutableEntries(const ImmutableEntries&) = delete;
    ImmutableEntries& operator=(const ImmutableEntries&) = delete;
    ~ImmutableEntries() {
        for (const fs::path& path : set_) {
            set_immutable(path, false);
        }
    }
    std::optional<std::string> add(const fs::path& path) {
        auto failure = set_immutable(path, true);
        if (!failure) {
            set_.push_back(path);
        }
        return failure;
    }

private:
    std::vector<fs::path> set_;
};

class BuildBundle : public ::testing::TestWithParam<Row> {};

TEST_P(BuildBundle, TellsTheOutcomeWritesOnlyTheArchiveAndRestoresThePackage) {
    const Row& row = GetParam();
    TempDir temp;
    Preparation setup{
        .paths = {.package = temp / from_utf8("packages") / from_utf8(row.package_name),
                  .out = temp / "out"},
        .temp = temp.path()};
    lay_out(setup.paths.package, row.files);
    test::write_file(setup.paths.out / "earlier.kpa", "an earlier archive");
    row.prepare(setup);
    if (!setup.unsupported.empty()) {
        GTEST_SKIP() << setup.unsupported;
    }
    setup.paths.compiler =
        setup.working_directory / "mpy-cross" / test::mpy_cross_program().filename();
    const Paths& paths = setup.paths;

    ImmutableEntries immutable;
    for (const fs::path& path : setup.immutable) {
        if (const auto failure = immutable.add(path)) {
            GTEST_SKIP() << "this row needs an entry root cannot change, and the immutable flag "
                            "cannot be set on "
                         << to_utf8(path) << ": " << *failure;
        }
    }
    const test::Snapshot package_before = test::snapshot(paths.package);
    const test::Snapshot out_before = test::snapshot(paths.out);
    const std::optional<fs::path> save = row.save(paths);
    const fs::path archive = row.archive_path ? row.archive_path(paths) : save.value_or(fs::path());

    const DriverRun run =
        run_driver(temp / "events.jsonl", paths.package, save, setup.working_directory);

    EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
    EXPECT_FALSE(run.process.crashed) << run.process.err;
    const std::vector<QJsonObject> expected = row.events(paths);
    ASSERT_EQ(run.events.size(), expected.size() + 1) << describe(run.events);
    EXPECT_EQ(run.events.front(),
              QJsonObject({{"op", "choose_folder"}, {"title", "Select folder to bundle"}}));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(matches(run.events[i + 1], expected[i])) << "event " << i + 1 << " of\n"
                                                             << describe(run.events) << "expected\n"
                                                             << describe({expected[i]});
    }

    EXPECT_EQ(test::snapshot(paths.package), package_before);

    test::Snapshot out_after = test::snapshot(paths.out);
    std::string walk_lines;
    if (row.archived) {
        const std::vector<std::string> order = walk_order(temp / "scratch", *row.archived);
        std::vector<std::string> expected_names;
        for (const std::string& file : order) {
            expected_names.push_back(row.package_name + "/" + file);
            walk_lines += "------save------\n" + to_utf8(paths.work() / from_utf8(file)) + "\n";
        }
        ASSERT_TRUE(fs::is_regular_file(archive)) << to_utf8(archive);
        const auto entries = read_archive(archive);
        std::vector<std::string> names;
        for (const auto& [name, bytes] : entries) {
            names.push_back(name);
            const std::string file = name.substr(row.package_name.size() + 1);
            const std::string source =
                file.ends_with(".mpy") ? file.substr(0, file.size() - 4) + ".py" : file;
            if (file == "manifest.mpy") {
                // The generated module, never the package's own.
                EXPECT_NE(bytes.find("Clock"), std::string::npos) << name;
                EXPECT_EQ(bytes.find("mine"), std::string::npos) << name;
            }
            if (file == "manifest.mpy" || (file != source && row.files.contains(source))) {
                EXPECT_TRUE(bytes.starts_with("M\x06")) << name << " is not compiled bytecode";
            } else if (const auto copied = row.files.find(file); copied != row.files.end()) {
                EXPECT_EQ(bytes, copied->second) << name;
            }
        }
        EXPECT_EQ(names, expected_names);
        if (archive.parent_path() == paths.out) {
            out_after.erase(to_utf8(archive.filename()));
        }
    }
    // Nothing else is left where archives go: no temporary file, no file behind a link.
    EXPECT_EQ(out_after, out_before);

    if (row.printed == Printed::walk) {
        EXPECT_EQ(run.process.out, walk_lines);
    } else if (row.printed == Printed::nothing) {
        EXPECT_EQ(run.process.out, "");
    }
}

const std::vector<std::string> clock_work_files = {"__init__.mpy", "app.mpy", "icon.png",
                                                   "manifest.yml", "manifest.mpy"};

Files with(Files files, const Files& more) {
    for (const auto& [name, bytes] : more) {
        files[name] = bytes;
    }
    return files;
}

Files without(Files files, const std::string& name) {
    files.erase(name);
    return files;
}

QJsonObject not_regular_event(const char* name) {
    return notice("show_warning", "Warning",
                  std::string("The package folder's ") + name +
                      " is not a regular file; remove it and bundle again");
}

INSTANTIATE_TEST_SUITE_P(
    , BuildBundle,
    ::testing::Values(
        Row{.name = "ClockIsBundled",
            .events =
                [](const Paths& p) {
                    return std::vector{save_chooser_event("clock"),
                                       success_event(p.out / "clock.kpa")};
                },
            .archived = clock_work_files,
            .printed = Printed::walk},
        Row{.name = "NameWithoutExtensionGetsKpa",
            .save = [](const Paths& p) { return std::optional(p.out / "my bundle"); },
            .events =
                [](const Paths& p) {
                    return std::vector{save_chooser_event("clock"),
                                       success_event(p.out / "my bundle.kpa")};
                },
            .archived = clock_work_files,
            .printed = Printed::walk,
            .archive_path = [](const Paths& p) { return p.out / "my bundle.kpa"; }},
        // The package's own manifest.py and its own import of it come back byte for byte, as do
        // a CR LF initialiser without a last line break, permission bits and an empty folder.
        Row{.name = "OwnManifestModuleAndInitialiserAreKept",
            .package_name = "Uhr – ü",
            .files = {{"__init__.py", "from . import manifest\r\nimport sys"},
                      {"manifest.py", "OWN = 'mine'\n"},
                      {"manifest.yml", test::clock_manifest},
                      {"run.sh", "#!/bin/sh\n"},
                      {"lib/util.py", "X = 1\n"},
                      {"lib/data/notes.txt", "notes"},
                      {"empty/", ""}},
            .prepare =
                [](Preparation& s) {
                    fs::permissions(s.paths.package / "manifest.py", fs::perms(0600));
                    fs::permissions(s.paths.package / "run.sh", fs::perms(0755));
                },
            .save = [](const Paths& p) { return std::optional(p.out / "Uhr – ü.kpa"); },
            .events =
                [](const Paths& p) {
                    return std::vector{save_chooser_event("Uhr – ü"),
                                       success_event(p.out / "Uhr – ü.kpa")};
                },
            .archived = std::vector<std::string>{"__init__.mpy", "manifest.mpy", "manifest.yml",
                                                 "run.sh", "lib/util.mpy", "lib/data/notes.txt"},
            .printed = Printed::walk},
        Row{.name = "CompileFailureIsReported",
            .files = with(clock_files(), {{"app.py", "def broken(:\n"}}),
            .events =
                [](const Paths& p) {
                    return std::vector{notice_matching(
                        "show_error", "Error",
                        "Error converting " + escaped(p.package / "app.py") + ": " +
                            escaped(p.compiler) + " ended with exit status [1-9].*SyntaxError.*")};
                }},
        Row{.name = "SaveCancelled",
            .save = [](const Paths&) { return std::optional<fs::path>(); },
            .events =
                [](const Paths&) {
                    return std::vector{save_chooser_event("clock"),
                                       notice("show_warning", "Warning", "No save path selected")};
                }},
        Row{.name = "ArchiveIntoAFolderThatDoesNotExist",
            .save = [](const Paths& p) { return std::optional(p.out / "missing" / "clock.kpa"); },
            .events =
                [](const Paths& p) {
                    return std::vector{
                        save_chooser_event("clock"),
                        notice_matching("show_error", "Error",
                                        "Error during bundling: Cannot write the archive " +
                                            escaped(p.out / "missing" / "clock.kpa") +
                                            ": .*No such file or directory")};
                },
            .printed = Printed::unchecked},
        // The name fits, the writer's temporary file beside it does not: the earlier archive
        // there stays as it was.
        Row{.name = "ArchiveWriteFailsAndKeepsTheEarlierFile",
            .prepare =
                [](Preparation& s) {
                    test::write_file(s.paths.out / (std::string(251, 'x') + ".kpa"), "earlier");
                },
            .save =
                [](const Paths& p) {
                    return std::optional(p.out / (std::string(251, 'x') + ".kpa"));
                },
            .events =
                [](const Paths& p) {
                    return std::vector{
                        save_chooser_event("clock"),
                        notice_matching("show_error", "Error",
                                        "Error during bundling: Cannot write the archive " +
                                            escaped(p.out / (std::string(251, 'x') + ".kpa")) +
                                            ": .*File name too long")};
                },
            .printed = Printed::unchecked},
        Row{.name = "ManifestModuleCannotBeWrittenOverAFolder",
            .files = with(clock_files(), {{"manifest.py/keep.txt", "kept"}}),
            .events =
                [](const Paths& p) {
                    return std::vector{notice(
                        "show_error", "Error",
                        "Cannot write " + to_utf8(p.package / "manifest.py") + ": Is a directory")};
                }},
        Row{.name = "OwnManifestModuleCannotBeWritten",
            .files = with(clock_files(), {{"manifest.py", "OWN = 1\n"}}),
            .prepare =
                [](Preparation& s) { s.immutable.push_back(s.paths.package / "manifest.py"); },
            .events =
                [](const Paths& p) {
                    return std::vector{notice("show_error", "Error",
                                              "Cannot write " + to_utf8(p.package / "manifest.py") +
                                                  ": Operation not permitted")};
                }},
        // A link named manifest.py would be written through and then deleted.
        Row{.name = "ManifestModuleThatIsALinkToNothing",
            .prepare =
                [](Preparation& s) {
                    fs::create_symlink(s.paths.out / "generated.py",
                                       s.paths.package / "manifest.py");
                },
            .events = [](const Paths&) { return std::vector{not_regular_event("manifest.py")}; }},
        // Opening a pipe to write into would wait for a reader for ever.
        Row{.name = "ManifestModuleThatIsAPipe",
            .prepare = [](Preparation& s) { make_pipe(s, s.paths.package / "manifest.py"); },
            .events = [](const Paths&) { return std::vector{not_regular_event("manifest.py")}; }},
        Row{.name = "InitialiserThatIsAPipe",
            .files = without(clock_files(), "__init__.py"),
            .prepare = [](Preparation& s) { make_pipe(s, s.paths.package / "__init__.py"); },
            .events = [](const Paths&) { return std::vector{not_regular_event("__init__.py")}; }},
        Row{.name = "WorkFolderCannotBeCreated",
            .files = with(clock_files(), {{"manifest.py", "OWN = 1\n"}}),
            .prepare = [](Preparation& s) { s.immutable.push_back(s.paths.package); },
            .events =
                [](const Paths& p) {
                    return std::vector{notice("show_error", "Error",
                                              "Cannot create the work folder " + to_utf8(p.work()) +
                                                  ": Operation not permitted")};
                }},
        // The run goes on with the initialiser as it is.
        Row{.name = "InitialiserCannotBeAmended",
            .prepare =
                [](Preparation& s) { s.immutable.push_back(s.paths.package / "__init__.py"); },
            .events =
                [](const Paths& p) {
                    return std::vector{save_chooser_event("clock"),
                                       success_event(p.out / "clock.kpa")};
                },
            .archived = clock_work_files,
            .printed = Printed::walk},
        Row{.name = "CompilerMissing",
            .prepare =
                [](Preparation& s) {
                    s.working_directory = s.temp / "bare";
                    fs::create_directories(s.working_directory);
                },
            .events =
                [](const Paths& p) {
                    return std::vector{notice_matching("show_error", "Error",
                                                       "Cannot start the compiler " +
                                                           escaped(p.compiler) +
                                                           ": .*No such file or directory")};
                }},
        Row{.name = "CompilerNotExecutable",
            .prepare =
                [](Preparation& s) {
                    s.working_directory = s.temp / "unpacked";
                    const fs::path build =
                        s.working_directory / "mpy-cross" / test::mpy_cross_program().filename();
                    test::write_file(build, "#!/bin/sh\n");
                    fs::permissions(build, fs::perms(0644));
                },
            .events =
                [](const Paths& p) {
                    return std::vector{notice_matching("show_error", "Error",
                                                       "Cannot start the compiler " +
                                                           escaped(p.compiler) +
                                                           ": .*Permission denied")};
                }},
        Row{.name = "CopyOfAPipeFails",
            .prepare =
                [](Preparation& s) {
                    fs::create_directories(s.paths.package / "lib");
                    make_pipe(s, s.paths.package / "lib" / "pipe");
                },
            .events =
                [](const Paths& p) {
                    return std::vector{
                        notice_matching("show_error", "Error",
                                        "Cannot copy " + escaped(p.package / "lib" / "pipe") +
                                            " to " + escaped(p.work() / "lib" / "pipe") + ": .+")};
                }},
        Row{.name = "CopyOfALinkToNothingFails",
            .prepare =
                [](Preparation& s) {
                    fs::create_symlink("gone.txt", s.paths.package / "notes.txt");
                },
            .events =
                [](const Paths& p) {
                    return std::vector{notice("show_error", "Error",
                                              "Cannot copy " + to_utf8(p.package / "notes.txt") +
                                                  " to " + to_utf8(p.work() / "notes.txt") +
                                                  ": No such file or directory")};
                }},
        Row{.name = "ExistingWorkFolderIsRefused",
            .files = with(clock_files(), {{"temp_mpy/mine.txt", "the user's own"}}),
            .events =
                [](const Paths&) {
                    return std::vector{notice("show_warning", "Warning",
                                              "The package folder already holds temp_mpy; remove "
                                              "it and bundle again")};
                }},
        Row{.name = "ArchiveInsideTheWorkFolderIsRefused",
            .save = [](const Paths& p) { return std::optional(p.work() / "clock.kpa"); },
            .events =
                [](const Paths& p) {
                    return std::vector{
                        save_chooser_event("clock"),
                        notice("show_error", "Error",
                               "The archive cannot be saved inside the work folder " +
                                   to_utf8(p.work()) + "; choose another place")};
                }},
        Row{.name = "ArchiveInsideTheWorkFolderThroughALinkIsRefused",
            .prepare =
                [](Preparation& s) {
                    fs::create_directory_symlink(s.paths.work(), s.paths.out / "link");
                },
            .save = [](const Paths& p) { return std::optional(p.out / "link" / "clock.kpa"); },
            .events =
                [](const Paths& p) {
                    return std::vector{
                        save_chooser_event("clock"),
                        notice("show_error", "Error",
                               "The archive cannot be saved inside the work folder " +
                                   to_utf8(p.work()) + "; choose another place")};
                }}),
    [](const auto& info) { return std::string(info.param.name); });

// The clock's archive runs on MicroPython: the package imports, its manifest
// module holds the manifest's values, and its own code works.
TEST(BuildBundleOnDevice, ClockArchiveImportsWithItsManifestConstants) {
    TempDir temp;
    const fs::path package = temp / "clock";
    lay_out(package, clock_files());
    const DriverRun run =
        run_driver(temp / "events.jsonl", package, temp / "clock.kpa", test::compiler_base());
    ASSERT_EQ(run.events.size(), 3U) << describe(run.events) << run.process.err;
    ASSERT_EQ(run.events.back(), success_event(temp / "clock.kpa"));

    const fs::path unpacked = temp / "unpacked";
    const test::ProcessResult unzip = test::run_process(
        "python3",
        {"-c", "import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])",
         q(temp / "clock.kpa"), q(unpacked)});
    ASSERT_EQ(unzip.exit_code, 0) << unzip.err;
    EXPECT_FALSE(fs::exists(unpacked / "clock" / "__init__.py"));
    EXPECT_FALSE(fs::exists(unpacked / "clock" / "app.py"));

    const test::ProcessResult device = test::run_micropython(
        "import clock\n"
        "m = clock.manifest\n"
        "print(m.NAME, m.DESCRIPTION, m.VERSION, m.MINIMUM_VERSION, m.COMPATIBLE_DEVICES, "
        "m.REFRESH)\n"
        "print(clock.app.now())\n",
        {}, {unpacked});
    EXPECT_EQ(device.exit_code, 0) << device.err;
    EXPECT_EQ(device.out, "Clock A clock 1.2.0 3 ['a', 'b'] 30\n42\n");
}

}  // namespace
}  // namespace kpa::bundle
