#include "bundle/build_bundle.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/driver_run.h"
#include "driver/in_process_run.h"
#include "gtest/gtest.h"
#include "host/paths.h"
#include "support/event_log.h"
#include "support/fake_compiler.h"
#include "support/test_support.h"
#include "support/zip_reader.h"
#include "texts/texts.h"

#ifdef __linux__
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

// Whole runs with the scripted dialogs and the real archive writer: every end of the build phase,
// what the user is told, what is written, and the package folder never changed. Most run in this
// process with the in-process compiler; those about the compiler run the scripted driver with the
// real one.
namespace kpa::bundle {
namespace {

namespace fs = std::filesystem;
using test::describe;
using test::DriverRun;
using test::run_driver;

// A row's texts name their folders through placeholders, filled in once the test has them:
// {package} the package folder, {out} the folder archives go to,
// {save} the save chooser's answer and {compiler} the compiler build the run starts.
using Places = std::map<std::string, fs::path>;

QString q(const std::string& text) { return QString::fromStdString(text); }
QString q(const fs::path& path) { return host::to_qstring(path); }
QString q(std::string_view text) { return q(std::string(text)); }

// `text` with its placeholders filled in, each path escaped when `text` is a regular expression.
std::string filled(std::string text, const Places& places, bool pattern = false) {
    for (const auto& [name, path] : places) {
        const std::string value =
            pattern ? QRegularExpression::escape(q(path)).toStdString() : host::to_utf8(path);
        for (std::size_t at = text.find(name); at != std::string::npos;
             at = text.find(name, at + value.size())) {
            text.replace(at, name.size(), value);
        }
    }
    return text;
}

// One entry of a folder a row lays out: a file with these bytes, unless made by one of the
// functions below.
struct Item {
    enum class Kind { file, folder, pipe, link, folder_link };
    // Not explicit, so that a plain file reads as its bytes in a row.
    Item(std::string file_bytes) : bytes(std::move(file_bytes)) {}
    Item(const char* file_bytes) : bytes(file_bytes) {}
    Kind kind = Kind::file;
    std::string bytes;  // a file's content, or a link's target with placeholders
    std::optional<fs::perms> mode = std::nullopt;
};
Item made(Item::Kind kind, std::string bytes = {}) {
    Item item(std::move(bytes));
    item.kind = kind;
    return item;
}
Item folder() { return made(Item::Kind::folder); }
Item pipe() { return made(Item::Kind::pipe); }
Item link_to(std::string target) { return made(Item::Kind::link, std::move(target)); }
Item link_to_folder(std::string target) { return made(Item::Kind::folder_link, std::move(target)); }
Item with_mode(Item item, unsigned mode) {
    item.mode = fs::perms(mode);
    return item;
}

// Relative path (with slashes) -> entry; "." is the folder itself.
using Files = std::map<std::string, Item>;

// The clock example: an initialiser, a module, a resource and the manifest.
Files clock_files() {
    return {{"__init__.py", "from . import app\n"},
            {"app.py", "def now():\n    return 42\n"},
            {"icon.png", std::string("\x89PNG\r\n\x1a\n\0\xff", 10)},
            {"manifest.yml", test::clock_manifest}};
}

// The clock example with `changes` added or put in place of its own entries.
Files clock_with(const Files& changes) {
    Files files = clock_files();
    for (const auto& [name, item] : changes) {
        files.insert_or_assign(name, item);
    }
    return files;
}

// The compiler of the run: the in-process one, or the build the scripted driver finds in its
// working directory's mpy-cross/ (the carried one, none, or one it cannot run).
enum class Compiler { in_process, installed, missing, not_executable };

// What the run prints: nothing, the archive step's line for each file of the walk, or what the
// row does not check (an archive step cut short).
enum class Printed { nothing, walk, unchecked };

struct Row {
    const char* name;
    std::string package_name = "clock";
    Files files = clock_files();
    Files out_files = {};  // beside the earlier archive in {out}
    // Entries of the package folder that root cannot change either, set once all is laid out.
    std::vector<std::string> immutable = {};
    Compiler compiler = Compiler::in_process;
    // The save chooser's answer; none cancels. Then its answers when it asks again, after which
    // it is cancelled.
    std::optional<std::string> save = "{out}/clock.kpa";
    std::vector<std::string> later_saves = {};
    // The events after choose_folder. A "text_matches" key holds a regular expression the whole
    // text must match, in place of "text".
    std::vector<QJsonObject> events = {};
    // The files of the work folder the archive holds, in the order they landed there; none when
    // no archive may be written.
    std::optional<std::vector<std::string>> archived = std::nullopt;
    Printed printed = Printed::nothing;
    // The archive the success notice names.
    std::string archive = "{save}";
};
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

QJsonObject save_chooser(const std::string& file_name) {
    return {{"op", "choose_save_path"},
            {"title", q(texts::save_title)},
            {"default_extension", q(texts::archive_extension)},
            {"file_types",
             QJsonArray{QJsonArray{q(texts::archive_file_type), q(texts::archive_pattern)}}},
            {"initial_file", q(file_name + std::string(texts::archive_extension))},
            // The chooser opens beside the package folder, in the folder that holds it.
            {"initial_folder", "{parent}"}};
}
QJsonObject warning_notice(const std::string& text) {
    return {{"op", "show_warning"}, {"title", q(texts::warning_title)}, {"text", q(text)}};
}
QJsonObject error_notice(const std::string& text) {
    return {{"op", "show_error"}, {"title", q(texts::error_title)}, {"text", q(text)}};
}
QJsonObject error_notice_matching(const std::string& pattern) {
    return {{"op", "show_error"}, {"title", q(texts::error_title)}, {"text_matches", q(pattern)}};
}
// The notice before the build of what should not ship, answered with its default "Bundle anyway".
QJsonObject package_notice(const std::string& text) {
    return {{"op", "ask_bundle_anyway"},
            {"title", q(texts::warning_title)},
            {"text", q(text)},
            {"default", q(texts::bundle_anyway_button)},
            {"answer", q(texts::bundle_anyway_button)}};
}
// That notice, about the package's own manifest.py, which does not ship.
QJsonObject own_module_warning() {
    return {{"op", "ask_bundle_anyway"},
            {"title", q(texts::warning_title)},
            {"text_matches", q(std::string(texts::package_warnings_intro) +
                               "[\\s\\S]*\nmanifest\\.py: The package's own manifest\\.py "
                               "does not ship[\\s\\S]*bundle them anyway\\.")},
            {"default", q(texts::bundle_anyway_button)},
            {"answer", q(texts::bundle_anyway_button)}};
}
QJsonObject success_notice(const std::string& archive) {
    return {{"op", "show_info"},
            {"title", q(texts::success_title)},
            {"text", q(std::string(texts::bundled_as) + archive)}};
}
QJsonObject not_regular_notice(const std::string& name) {
    return warning_notice("The package folder's " + name +
                          " is not a regular file; remove it and bundle again");
}

QJsonObject inside_notice(const std::string& save) {
    return warning_notice("The archive cannot be saved as " + save +
                          ": it is inside the package folder {package}; choose a place outside it");
}
QJsonObject not_replaced_notice(const std::string& save, const std::string& kind) {
    return warning_notice("The archive cannot replace " + save + ": it is " + kind +
                          ", not a regular file; choose another name");
}

QJsonObject filled(QJsonObject event, const Places& places) {
    for (auto it = event.begin(); it != event.end(); ++it) {
        if (it->isString()) {
            *it = q(filled(it->toString().toStdString(), places, it.key() == "text_matches"));
        }
    }
    return event;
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

std::optional<std::string> make_pipe(const fs::path& path) {
    if (::mkfifo(path.c_str(), 0644) != 0) {
        return "cannot make a pipe at " + host::to_utf8(path) + ": " + std::strerror(errno);
    }
    return std::nullopt;
}
#else
std::optional<std::string> set_immutable(const fs::path&, bool) {
    return "no immutable flag on this host";
}

std::optional<std::string> make_pipe(const fs::path&) { return "no pipes on this host"; }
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

fs::path below(const fs::path& root, const std::string& relative) {
    return relative == "." ? root : root / host::from_utf8(relative);
}

// Makes `files` below `root`, in the order of their names. Why this host cannot, or none.
std::optional<std::string> lay_out(const fs::path& root, const Files& files,
                                   const Places& places = {}) {
    fs::create_directories(root);
    for (const auto& [name, item] : files) {
        const fs::path path = below(root, name);
        fs::create_directories(path.parent_path());
        switch (item.kind) {
            case Item::Kind::file:
                test::write_file(path, item.bytes);
                break;
            case Item::Kind::folder:
                fs::create_directories(path);
                break;
            case Item::Kind::pipe:
                if (auto failure = make_pipe(path)) {
                    return failure;
                }
                break;
            case Item::Kind::link:
                fs::create_symlink(host::from_utf8(filled(item.bytes, places)), path);
                break;
            case Item::Kind::folder_link:
                fs::create_directory_symlink(host::from_utf8(filled(item.bytes, places)), path);
                break;
        }
        if (item.mode) {
            fs::permissions(path, *item.mode);
        }
    }
    return std::nullopt;
}

// The working directory, where the run looks for mpy-cross/, that gives `compiler`.
fs::path compiler_home(Compiler compiler, const fs::path& temp) {
    switch (compiler) {
        case Compiler::in_process:
        case Compiler::installed:
            break;
        case Compiler::missing:
            fs::create_directories(temp / "bare");
            return temp / "bare";
        case Compiler::not_executable: {
            const fs::path build =
                temp / "unpacked" / "mpy-cross" / test::mpy_cross_program().filename();
            test::write_file(build, "#!/bin/sh\n");
            fs::permissions(build, fs::perms(0644));
            return temp / "unpacked";
        }
    }
    return test::compiler_base();
}

// The files below `root` in the archive's order: a folder's own files in the byte order of their
// names, then each subfolder in that order.
void walk(const fs::path& root, const std::string& prefix, std::vector<std::string>& order) {
    std::vector<std::string> files;
    std::vector<fs::path> folders;
    for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
        if (entry.is_directory()) {
            folders.push_back(entry.path());
        } else {
            files.push_back(prefix + host::to_utf8(entry.path().filename()));
        }
    }
    std::sort(files.begin(), files.end());
    std::sort(folders.begin(), folders.end());
    order.insert(order.end(), files.begin(), files.end());
    for (const fs::path& folder : folders) {
        walk(folder, prefix + host::to_utf8(folder.filename()) + "/", order);
    }
}

// The order in which the archive takes `files` once they stand in a folder, whatever order the
// file system lists them in.
std::vector<std::string> walk_order(const fs::path& scratch,
                                    const std::vector<std::string>& files) {
    for (const std::string& file : files) {
        test::write_file(scratch / host::from_utf8(file), "");
    }
    std::vector<std::string> order;
    walk(scratch, "", order);
    return order;
}

class BuildBundle : public ::testing::TestWithParam<Row> {};

// The run's work folder as the archive step's lines name it, its random part taken out.
std::string with_work_named(const std::string& printed, const fs::path& temp_dir) {
    const QRegularExpression work(QRegularExpression::escape(q(temp_dir / "kpa-bundler-work-")) +
                                  "[^/]{6}/archive/");
    return QString::fromStdString(printed).replace(work, "{work}/").toStdString();
}

TEST_P(BuildBundle, TellsTheOutcomeWritesOnlyTheArchiveAndChangesNothingElse) {
    const Row& row = GetParam();
    TempDir temp;
    const fs::path package = temp / host::from_utf8("packages") / host::from_utf8(row.package_name);
    const fs::path out = temp / "out";
    // The run's work folder goes in here, and with the run.
    const fs::path temp_dir = temp / "tmp";
    fs::create_directories(temp_dir);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TMPDIR", q(temp_dir));
    const fs::path working_directory = compiler_home(row.compiler, temp.path());
    test::FakeCompiler fake;
    Places places{{"{package}", package},
                  {"{parent}", package.parent_path()},
                  {"{out}", out},
                  {"{compiler}",
                   row.compiler == Compiler::in_process
                       ? fake.program()
                       : working_directory / "mpy-cross" / test::mpy_cross_program().filename()}};
    std::optional<fs::path> save;
    if (row.save) {
        save = host::from_utf8(filled(*row.save, places));
        places["{save}"] = *save;
    }
    const fs::path archive = host::from_utf8(filled(row.archive, places));

    Files out_files = row.out_files;
    out_files.emplace("earlier.kpa", "an earlier archive");
    for (const auto& [root, files] : {std::pair{package, row.files}, std::pair{out, out_files}}) {
        if (const auto unsupported = lay_out(root, files, places)) {
            GTEST_SKIP() << *unsupported;
        }
    }
    ImmutableEntries immutable;
    for (const std::string& name : row.immutable) {
        if (const auto failure = immutable.add(below(package, name))) {
            GTEST_SKIP() << "this row needs an entry root cannot change, and the immutable flag "
                            "cannot be set on "
                         << host::to_utf8(below(package, name)) << ": " << *failure;
        }
    }
    const test::Snapshot package_before = test::snapshot(package);
    const test::Snapshot out_before = test::snapshot(out);

    QStringList later_saves;
    std::vector<fs::path> later_paths;
    for (const std::string& later : row.later_saves) {
        later_saves << "--save" << q(filled(later, places));
        later_paths.push_back(host::from_utf8(filled(later, places)));
    }
    const DriverRun run =
        row.compiler == Compiler::in_process
            ? test::run_in_process({temp / "events.jsonl", package, save, later_paths}, fake,
                                   {.temp_dir = temp_dir})
            : run_driver(temp / "events.jsonl", package, save, working_directory, environment,
                         later_saves);

    EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
    EXPECT_FALSE(run.process.crashed) << run.process.err;
    ASSERT_EQ(run.events.size(), row.events.size() + 1) << describe(run.events);
    EXPECT_EQ(run.events.front(),
              QJsonObject({{"op", "choose_folder"}, {"title", q(texts::choose_folder_title)}}));
    for (std::size_t i = 0; i < row.events.size(); ++i) {
        const QJsonObject expected = filled(row.events[i], places);
        EXPECT_TRUE(matches(run.events[i + 1], expected)) << "event " << i + 1 << " of\n"
                                                          << describe(run.events) << "expected\n"
                                                          << describe({expected});
    }

    EXPECT_EQ(test::snapshot(package), package_before);
    EXPECT_TRUE(fs::is_empty(temp_dir)) << "the work folder is gone";

    test::Snapshot out_after = test::snapshot(out);
    std::string walk_lines;
    if (row.archived) {
        const std::vector<std::string> order = walk_order(temp / "scratch", *row.archived);
        std::vector<std::string> expected_names;
        for (const std::string& file : order) {
            expected_names.push_back(row.package_name + "/" + file);
            // What is compiled is taken from the work folder, the rest from the package itself.
            const bool compiled = file == "manifest.mpy" ||
                                  (file.ends_with(".mpy") &&
                                   row.files.contains(file.substr(0, file.size() - 4) + ".py"));
            walk_lines +=
                "------save------\n" +
                (compiled ? "{work}/" + file : host::to_utf8(package / host::from_utf8(file))) +
                "\n";
        }
        ASSERT_TRUE(fs::is_regular_file(archive)) << host::to_utf8(archive);
        const test::ZipContents zip = test::read_zip(archive);
        EXPECT_TRUE(zip.intact) << zip.first_bad_name;
        for (const test::ZipEntry& entry : zip.entries) {
            const std::string& name = entry.name;
            const std::string file = name.substr(row.package_name.size() + 1);
            const std::string source =
                file.ends_with(".mpy") ? file.substr(0, file.size() - 4) + ".py" : file;
            if (file == "manifest.mpy") {
                // The generated module, never the package's own.
                EXPECT_NE(entry.bytes.find("Clock"), std::string::npos) << name;
                EXPECT_EQ(entry.bytes.find("mine"), std::string::npos) << name;
            }
            if (file == "manifest.mpy" || (file != source && row.files.contains(source))) {
                EXPECT_TRUE(entry.bytes.starts_with("M\x06"))
                    << name << " is not compiled bytecode";
            } else if (const auto copied = row.files.find(file); copied != row.files.end()) {
                EXPECT_EQ(entry.bytes, copied->second.bytes) << name;
            }
        }
        EXPECT_EQ(zip.names(), expected_names);
        if (archive.parent_path() == out) {
            out_after.erase(host::to_utf8(archive.filename()));
        }
    }
    // Nothing else is left where archives go: no temporary file, no file behind a link.
    EXPECT_EQ(out_after, out_before);

    if (row.printed == Printed::walk) {
        EXPECT_EQ(with_work_named(run.process.out, temp_dir), walk_lines);
    } else if (row.printed == Printed::nothing) {
        EXPECT_EQ(run.process.out, "");
    }
}

const std::vector<std::string> clock_work_files = {"__init__.mpy", "app.mpy", "icon.png",
                                                   "manifest.yml", "manifest.mpy"};

// The name fits in a folder, the writer's temporary file beside it does not.
const std::string long_name = std::string(251, 'x') + ".kpa";

INSTANTIATE_TEST_SUITE_P(
    , BuildBundle,
    ::testing::Values(
        Row{.name = "ClockIsBundled",
            .compiler = Compiler::installed,
            .events = {save_chooser("clock"), success_notice("{save}")},
            .archived = clock_work_files,
            .printed = Printed::walk},
        // The desktop shows them in one notice, before it asks where to save.
        Row{.name = "FloatLiteralsTheCompilerChangesAreNotedFirst",
            .files = clock_with({{"__init__.py", "from . import app\nRATE = 41.0\n"},
                                 {"app.py", "def now():\n    return 928.0 + 0.5\n"}}),
            .compiler = Compiler::installed,
            .events = {{{"op", "show_info"},
                        {"title", q(texts::note_title)},
                        {"text",
                         "__init__.py:2: The compiled file holds 41.00000000000001 for the float "
                         "41.0 (the carried compiler does not keep it exactly); write "
                         "float('41.0') to keep it exact\n"
                         "app.py:2: The compiled file holds 927.9999999999999 for the float 928.0 "
                         "(the carried compiler does not keep it exactly); write float('928.0') "
                         "to keep it exact"}},
                       save_chooser("clock"),
                       success_notice("{save}")},
            .archived = clock_work_files,
            .printed = Printed::walk},
        // What the run meets in the folder, in one warning notice before it asks where to save;
        // the run goes on.
        Row{.name = "NamesThatDoNotTravelAreOneWarningBeforeTheSaveChooser",
            .files = clock_with({{"aux.py", "A = 1\n"}, {"a:b.txt", "ab"}}),
            .events = {package_notice(
                           std::string(texts::package_warnings_intro) +
                           "\na:b.txt: The name holds :, which Windows does not allow in "
                           "a name; rename it for the archive to unpack there\n"
                           "aux.py: The name is reserved on Windows for a device "
                           "(aux), whatever the extension; rename it for the archive "
                           "to unpack there\n\n" +
                           std::string(texts::package_warnings_advice)),
                       save_chooser("clock"), success_notice("{save}")},
            .archived = std::vector<std::string>{"__init__.mpy", "a:b.txt", "app.mpy", "aux.mpy",
                                                 "icon.png", "manifest.yml", "manifest.mpy"},
            .printed = Printed::walk},
        Row{.name = "NameWithoutExtensionGetsKpa",
            .save = "{out}/my bundle",
            .events = {save_chooser("clock"), success_notice("{out}/my bundle.kpa")},
            .archived = clock_work_files,
            .printed = Printed::walk,
            .archive = "{out}/my bundle.kpa"},
        // The package's own manifest.py and its own import of it come back byte for byte, as do
        // a CR LF initialiser without a last line break, permission bits and an empty folder.
        Row{.name = "OwnManifestModuleAndInitialiserAreKept",
            .package_name = "Uhr – ü",
            .files = {{"__init__.py", "from . import manifest\r\nimport sys"},
                      {"manifest.py", with_mode("OWN = 'mine'\n", 0600)},
                      {"manifest.yml", test::clock_manifest},
                      {"run.sh", with_mode("#!/bin/sh\n", 0755)},
                      {"lib/util.py", "X = 1\n"},
                      {"lib/data/notes.txt", "notes"},
                      {"empty", folder()}},
            .save = "{out}/Uhr – ü.kpa",
            .events = {own_module_warning(), save_chooser("Uhr – ü"), success_notice("{save}")},
            .archived = std::vector<std::string>{"__init__.mpy", "manifest.mpy", "manifest.yml",
                                                 "run.sh", "lib/util.mpy", "lib/data/notes.txt"},
            .printed = Printed::walk},
        Row{.name = "CompileFailureIsReported",
            .files = clock_with({{"app.py", "def broken(:\n"}}),
            .compiler = Compiler::installed,
            .events = {error_notice_matching("Error converting app\\.py: {compiler} "
                                             "ended with exit status [1-9].*SyntaxError.*")}},
        Row{.name = "SaveCancelled",
            .save = std::nullopt,
            .events = {save_chooser("clock"), warning_notice(std::string(texts::no_save_path))}},
        // Asked again, the chooser is cancelled.
        Row{.name = "ArchiveIntoAFolderThatDoesNotExist",
            .save = "{out}/missing/clock.kpa",
            .events = {save_chooser("clock"),
                       warning_notice("The archive cannot be saved as {save}: its folder "
                                      "{out}/missing cannot be used: No such file or directory"),
                       save_chooser("clock"), warning_notice(std::string(texts::no_save_path))}},
        // The earlier archive there stays as it was.
        Row{.name = "ArchiveWriteFailsAndKeepsTheEarlierFile",
            .out_files = {{long_name, "earlier"}},
            .save = "{out}/" + long_name,
            .events = {save_chooser("clock"),
                       error_notice_matching("Error during bundling: Cannot write the archive "
                                             "{save}: .*File name too long")},
            .printed = Printed::unchecked},
        // The module is written in the work folder: a folder of that name is the package's own.
        Row{.name = "ManifestModuleBesideAFolderOfItsName",
            .files = clock_with({{"manifest.py/keep.txt", "kept"}}),
            .events = {save_chooser("clock"), success_notice("{save}")},
            .archived = std::vector<std::string>{"__init__.mpy", "app.mpy", "icon.png",
                                                 "manifest.yml", "manifest.mpy",
                                                 "manifest.py/keep.txt"},
            .printed = Printed::walk},
        // The package is only read: files and a folder that nobody may change are bundled.
        Row{.name = "OwnManifestModuleThatCannotBeChanged",
            .files = clock_with({{"manifest.py", "OWN = 1\n"}}),
            .immutable = {"manifest.py"},
            .events = {own_module_warning(), save_chooser("clock"), success_notice("{save}")},
            .archived = clock_work_files,
            .printed = Printed::walk},
        // A link named manifest.py would be written through and then deleted.
        Row{.name = "ManifestModuleThatIsALinkToNothing",
            .files = clock_with({{"manifest.py", link_to("{out}/generated.py")}}),
            .events = {not_regular_notice("manifest.py")}},
        // Opening a pipe to write into would wait for a reader for ever.
        Row{.name = "ManifestModuleThatIsAPipe",
            .files = clock_with({{"manifest.py", pipe()}}),
            .events = {not_regular_notice("manifest.py")}},
        Row{.name = "InitialiserThatIsAPipe",
            .files = clock_with({{"__init__.py", pipe()}}),
            .events = {not_regular_notice("__init__.py")}},
        Row{.name = "PackageFolderThatCannotBeChanged",
            .files = clock_with({{"manifest.py", "OWN = 1\n"}}),
            .immutable = {"."},
            .events = {own_module_warning(), save_chooser("clock"), success_notice("{save}")},
            .archived = clock_work_files,
            .printed = Printed::walk},
        Row{.name = "InitialiserThatCannotBeChanged",
            .immutable = {"__init__.py"},
            .events = {save_chooser("clock"), success_notice("{save}")},
            .archived = clock_work_files,
            .printed = Printed::walk},
        Row{.name = "CompilerMissing",
            .compiler = Compiler::missing,
            .events = {error_notice_matching(
                "This installation of kpa-bundler lacks its compiler: {compiler} is missing or "
                "cannot be run .*Reinstall the tool .*")}},
        Row{.name = "CompilerNotExecutable",
            .compiler = Compiler::not_executable,
            .events = {error_notice_matching(
                "This installation of kpa-bundler lacks its compiler: {compiler} is missing or "
                "cannot be run .*")}},
        Row{.name = "PipeIsRefused",
            .files = clock_with({{"lib/pipe", pipe()}}),
            .events = {error_notice("lib/pipe: The archive cannot take it: a FIFO, not a file")}},
        Row{.name = "LinkToNothingIsRefused",
            .files = clock_with({{"notes.txt", link_to("gone.txt")}}),
            .events = {error_notice(
                "notes.txt: The archive cannot take it: a link that leads nowhere")}},
        Row{.name = "ExistingWorkFolderIsRefused",
            .files = clock_with({{"temp_mpy/mine.txt", "the user's own"}}),
            .events = {warning_notice(
                "The package folder already holds temp_mpy, most likely left by an interrupted "
                "run of an earlier version of kpa-bundler; remove it and bundle again")}},
        // Inside the package the archive would replace the package's own file or ship in the
        // next bundle; the chooser asks again.
        Row{.name = "ArchiveInsideThePackageIsRefused",
            .files = clock_with({{"lib/x.py", "X = 1\n"}, {"lib/x.mpy", "M\x06own build"}}),
            .save = "{package}/lib/x.mpy",
            .later_saves = {"{package}/app.mpy", "{package}/new.kpa", "{package}/__init__.py",
                            "{out}/clock.kpa"},
            .events = {package_notice(std::string(texts::package_warnings_intro) +
                                      "\nlib/x.mpy: The package's own lib/x.mpy does not ship: "
                                      "lib/x.py compiled takes its place in the archive; delete "
                                      "one of them\n\n" +
                                      std::string(texts::package_warnings_advice)),
                       save_chooser("clock"), inside_notice("{package}/lib/x.mpy"),
                       save_chooser("clock"), inside_notice("{package}/app.mpy"),
                       save_chooser("clock"), inside_notice("{package}/new.kpa"),
                       save_chooser("clock"), inside_notice("{package}/__init__.py"),
                       save_chooser("clock"), success_notice("{out}/clock.kpa")},
            .archived = std::vector<std::string>{"__init__.mpy", "app.mpy", "icon.png",
                                                 "manifest.yml", "lib/x.mpy", "manifest.mpy"},
            .printed = Printed::unchecked,
            .archive = "{out}/clock.kpa"},
        Row{.name = "ArchiveInsideThePackageThroughALinkIsRefused",
            .out_files = {{"link", link_to_folder("{package}")}},
            .save = "{out}/link/clock.kpa",
            .events = {save_chooser("clock"), inside_notice("{save}"), save_chooser("clock"),
                       warning_notice(std::string(texts::no_save_path))}},
        // The archive would take the place of a pipe, a device or a link; only a regular file may
        // be replaced.
        Row{.name = "SavePathThatIsNotARegularFileIsRefused",
            .out_files = {{"fifo.kpa", pipe()},
                          {"null.kpa", link_to("/dev/null")},
                          {"folder.kpa", folder()}},
            .save = "{out}/fifo.kpa",
            .later_saves = {"{out}/null.kpa", "{out}/folder.kpa"},
            .events = {save_chooser("clock"), not_replaced_notice("{out}/fifo.kpa", "a pipe"),
                       save_chooser("clock"), not_replaced_notice("{out}/null.kpa", "a link"),
                       save_chooser("clock"), not_replaced_notice("{out}/folder.kpa", "a folder"),
                       save_chooser("clock"), warning_notice(std::string(texts::no_save_path))}},
        // The folder is resolved once: the archive is written, synced and named where the link
        // led.
        Row{.name = "ArchiveThroughALinkedFolder",
            .out_files = {{"here", link_to_folder("{out}")}},
            .save = "{out}/here/clock.kpa",
            .events = {save_chooser("clock"), success_notice("{out}/clock.kpa")},
            .archived = clock_work_files,
            .printed = Printed::unchecked,
            .archive = "{out}/clock.kpa"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Driver, RejectsABadCommandLine) {
    TempDir temp;
    const QString events = q(temp / "events.jsonl");
    for (const QStringList& arguments :
         {QStringList{}, QStringList{"--folder", events}, QStringList{"--events"},
          QStringList{"--events", events, "--bogus", "x"},
          QStringList{"--events", events, "--hold-at-progress", "2"},
          QStringList{"--events", events, "--hold-at-progress", "0:1", "--hold-marker", events},
          QStringList{"--events", events, "--hold-at-progress", "1:1"},
          QStringList{"--events", events, "--hold-marker", events}}) {
        const test::ProcessResult result = test::run_process(test::driver_program(), arguments);
        EXPECT_EQ(result.exit_code, 2) << arguments.join(' ').toStdString();
        EXPECT_NE(result.err.find("usage: kpa-bundle-driver"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(temp / "events.jsonl"));
}

// The clock's archive runs on MicroPython: the package imports, its manifest
// module holds the manifest's values, and its own code works.
TEST(BuildBundleOnDevice, ClockArchiveImportsWithItsManifestConstants) {
    TempDir temp;
    const fs::path package = temp / "clock";
    lay_out(package, clock_files());
    const DriverRun run =
        run_driver(temp / "events.jsonl", package, temp / "clock.kpa", test::compiler_base());
    ASSERT_EQ(run.events.size(), 3U) << describe(run.events) << run.process.err;
    ASSERT_EQ(run.events.back(), success_notice(host::to_utf8(temp / "clock.kpa")));

    const fs::path unpacked = temp / "unpacked";
    const test::ProcessResult unzip = test::run_process(
        test::python_program(),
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
