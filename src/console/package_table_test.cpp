// Package trees through the real program, as a CI job runs it: `check --json`, `list --json` and
// `bundle` must agree on each. `check` reports an error exactly when `bundle` fails on the
// package, and when `bundle` succeeds `list` names exactly the archive's entries, in its order.

#include <sys/stat.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "host/paths.h"
#include "support/test_support.h"

namespace kpa::console {
namespace {

namespace fs = std::filesystem;
using test::clock_manifest;

// Serves as both the user and the group number.
constexpr uid_t nobody = 65534;

// One package tree and the outcome expected of it. `name` becomes part of the test's name, so it
// must be unique and hold only letters, digits and underscores. `make` fills the package folder,
// which SetUp does not create. `bundles` says whether `bundle` must succeed; `check` must report
// errors exactly when it is false.
struct Row {
    const char* name;
    std::function<void(const fs::path& package)> make;
    bool bundles;
    // Run as an unprivileged user: root reads any folder.
    bool as_nobody = false;
};

// The sound package that the rows start from and then spoil. `manifest_extra` is appended to the
// manifest text, so it has to begin with a top-level key such as `files:`.
void make_clock(const fs::path& package, const std::string& manifest_extra = {}) {
    write_file(package / "__init__.py", "from . import app\n");
    write_file(package / "manifest.yml", std::string(clock_manifest) + manifest_extra);
    write_file(package / "app.py", "def tick():\n    return 1\n");
    write_file(package / "icon.png", "\x89PNG");
    write_file(package / "lib" / "fmt.py", "def two(n):\n    return '%02d' % n\n");
    write_file(package / "lib" / "Data.txt", "data");
}

const std::vector<Row> rows = {
    {"Plain", [](const fs::path& p) { make_clock(p); }, true},
    {"NameNotUtf8",
     [](const fs::path& p) {
         make_clock(p);
         // Neither name is valid UTF-8: E9 opens a three-byte sequence but a dot follows, and FF
         // occurs in no sequence at all. One is a resource and the other a source.
         write_file(p / "res" / "caf\xe9.txt", "");
         write_file(p / "mod\xff.py", "X = 1\n");
     },
     false},
    {"DanglingLinkResource",
     [](const fs::path& p) {
         make_clock(p);
         // The target is never created, so the entry shows up in a folder listing but cannot be
         // opened.
         fs::create_symlink("gone.txt", p / "notes.txt");
     },
     false},
    {"FifoResource",
     [](const fs::path& p) {
         make_clock(p);
         // With no writer, a plain open for reading would block on this entry. A failed ASSERT
         // leaves only this lambda, not the test that called it.
         ASSERT_EQ(::mkfifo((p / "lib" / "feed").c_str(), 0600), 0);
     },
     false},
    {"UnreadableSubfolder",
     [](const fs::path& p) {
         make_clock(p);
         write_file(p / "lib" / "locked" / "x.py", "X = 1\n");
         // The permissions go last, because an ordinary user could not write x.py into the folder
         // afterwards.
         fs::permissions(p / "lib" / "locked", fs::perms::none);
     },
     false, true},
    {"ExcludedSourceWithSyntaxError",
     [](const fs::path& p) {
         // lib is included but lib/tests is taken out again, so the broken test_fmt.py is never
         // compiled and the bundle succeeds.
         make_clock(p, "files:\n  include: [__init__.py, app.py, lib]\n  exclude: [lib/tests]\n");
         write_file(p / "lib" / "tests" / "test_fmt.py", "def (:\n");
     },
     true},
    {"IncludedSourceWithSyntaxError",
     [](const fs::path& p) {
         make_clock(p, "files:\n  include: [__init__.py, app.py, lib]\n  exclude: [lib/tests]\n");
         // The same manifest as in the row above, but this broken source lies outside lib/tests
         // and does get compiled.
         write_file(p / "lib" / "broken.py", "def (:\n");
     },
     false},
    {"OwnWorkFolder",
     [](const fs::path& p) {
         make_clock(p);
         // A temp_mpy folder that is already in the package must stop the bundle, and `check` has
         // to say so beforehand.
         write_file(p / "temp_mpy" / "mine.txt", "the user's own");
     },
     false},
    {"MissingField",
     [](const fs::path& p) {
         make_clock(p);
         // Writes the manifest again without `version`, which is a required field.
         write_file(p / "manifest.yml",
                    "application:\n  name: Clock\n  description: A clock\n"
                    "system_requirements:\n  minimum_version: 3\n  compatible_devices: [a]\n");
     },
     false},
};

void give_to_nobody(const fs::path& root) {
    ASSERT_EQ(::chown(root.c_str(), nobody, nobody), 0);
    for (const fs::directory_entry& entry :
         fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
        // lchown changes a link itself; chown would follow it and fail on a dangling one. A failed
        // ASSERT ends only this helper.
        ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0);
    }
}

class PackageTable : public ::testing::TestWithParam<Row> {
protected:
    // kpa-bundler with `arguments`, with no display, a temporary folder and user folders of its
    // own, as nobody where the row asks for it.
    test::ProcessResult kpa_bundler(const QStringList& arguments) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Dropped so that the caller's desktop session or build date cannot influence the result.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "SOURCE_DATE_EPOCH"}) {
            environment.remove(name);
        }
        // Points the program's temporary files at a folder of the test's own, which the test can
        // then require to be empty.
        environment.insert("TMPDIR", host::to_qstring(tmp_));
        environment.insert("HOME", host::to_qstring(home_));
        environment.insert("XDG_CONFIG_HOME", host::to_qstring(home_ / "config"));
        environment.insert("XDG_STATE_HOME", host::to_qstring(home_ / "state"));
        const fs::path program = host::from_utf8(KPA_BUNDLER);
        if (!as_nobody_) {
            return test::run_process(program, arguments, test::compiler_base(), 120000,
                                     environment);
        }
        // setpriv can switch users only when started as root, which as_nobody_ guarantees.
        // Clearing the supplementary groups keeps root's groups from still granting access.
        return test::run_process(
            "setpriv",
            QStringList{"--reuid", QString::number(nobody), "--regid", QString::number(nobody),
                        "--clear-groups", host::to_qstring(program)} +
                arguments,
            test::compiler_base(), 120000, environment);
    }

    void SetUp() override {
        for (const fs::path& folder : {tmp_, home_, out_}) {
            fs::create_directories(folder);
        }
        // Any other user is already stopped by the folder's permissions, so the switch is needed
        // only when the tests run as root.
        as_nobody_ = GetParam().as_nobody && ::geteuid() == 0;
    }

    // Must stay the first member: the paths below are initialised from it in order of declaration.
    // They are siblings, so neither the archive nor scratch files land inside the package.
    TempDir temp_;
    fs::path package_ = temp_ / "clock";
    fs::path tmp_ = temp_ / "tmp";
    fs::path home_ = temp_ / "home";
    fs::path out_ = temp_ / "out";
    bool as_nobody_ = false;
};

std::vector<std::string> names_in(const QJsonArray& entries) {
    std::vector<std::string> names;
    for (const QJsonValue& entry : entries) {
        names.push_back(entry["name"].toString().toStdString());
    }
    return names;
}

// Python's zipfile, a reader that shares nothing with the tool.
std::vector<std::string> archive_names(const fs::path& archive) {
    const test::ProcessResult read = test::run_process(
        test::python_program(),
        {"-c",
         "import json, sys, zipfile\n"
         "print(json.dumps([i.filename for i in zipfile.ZipFile(sys.argv[1]).infolist()]))\n",
         host::to_qstring(archive)});
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(read.exit_code, 0) << read.err;
    std::vector<std::string> names;
    for (const QJsonValue& name :
         QJsonDocument::fromJson(QByteArray::fromStdString(read.out)).array()) {
        names.push_back(name.toString().toStdString());
    }
    return names;
}

TEST_P(PackageTable, CheckListAndBundleAgree) {
    const Row& row = GetParam();
    row.make(package_);
    // Ownership changes only after the row has made its tree, so that the new files are handed
    // over too.
    if (as_nobody_) {
        for (const fs::path& folder : {temp_.path(), tmp_, home_, out_}) {
            give_to_nobody(folder);
        }
    }
    const fs::path archive = out_ / "clock.kpa";

    const test::ProcessResult check = kpa_bundler({"check", host::to_qstring(package_), "--json"});
    const QJsonObject report =
        QJsonDocument::fromJson(QByteArray::fromStdString(check.out)).object();
    // Output that is not JSON parses to an empty object, whose missing "errors" would read as an
    // empty array, that is, as a package without errors. Hence the test stops here.
    ASSERT_TRUE(report.contains("errors")) << check.out << check.err;
    const bool check_errs = !report["errors"].toArray().isEmpty();
    EXPECT_EQ(check.exit_code, check_errs ? 1 : 0) << check.err;
    // Its scratch copies go with it, whatever the names.
    EXPECT_TRUE(fs::is_empty(tmp_)) << "check left something in the temporary folder";

    const test::ProcessResult list = kpa_bundler({"list", host::to_qstring(package_), "--json"});
    const test::ProcessResult bundle =
        kpa_bundler({"bundle", host::to_qstring(package_), "-o", host::to_qstring(archive)});
    const bool bundled = bundle.exit_code == 0;

    // Two separate demands: `bundle` must end as the row says, and `check` must have foretold
    // that. If both commands were wrong in the same way, only the first would notice.
    EXPECT_EQ(bundled, row.bundles) << bundle.err;
    EXPECT_EQ(check_errs, !bundled) << "check: " << check.out << "\nbundle: " << bundle.err;
    if (bundled) {
        ASSERT_EQ(list.exit_code, 0) << list.err;
        // Compares whole vectors, so a different order or a duplicate entry fails as well as a
        // missing name.
        EXPECT_EQ(names_in(QJsonDocument::fromJson(QByteArray::fromStdString(list.out)).array()),
                  archive_names(archive));
    } else {
        // A failed bundle must not leave an archive behind, not even a partial one.
        EXPECT_FALSE(fs::exists(archive));
    }
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Row's namespace;
// without it a failing row would be printed as raw bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

INSTANTIATE_TEST_SUITE_P(Trees, PackageTable, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             // Names each case after its row instead of its index, as in
                             // Trees/PackageTable.CheckListAndBundleAgree/Plain.
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kpa::console
