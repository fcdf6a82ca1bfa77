// The real program's command line, as a script or a CI job runs it: no window system (DISPLAY
// unset), the real compiler, and the archives read back with Python's zipfile.

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "host/paths.h"
#include "support/test_support.h"
#include "texts/texts.h"
#include "version/version.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#endif

namespace kpa::console {
namespace {

namespace fs = std::filesystem;

using ToolRun = test::ProcessResult;

// kpa-bundler with `arguments` in `working_directory`, where it finds the compiler in
// mpy-cross/, with no display and `environment` added.
ToolRun kpa_bundler(const QStringList& arguments,
                    const fs::path& working_directory = test::compiler_base(),
                    const std::map<QString, QString>& environment = {}) {
    return test::run_process(host::from_utf8(KPA_BUNDLER), arguments, working_directory, 120000,
                             test::headless_environment(environment));
}

QJsonDocument json_of(const std::string& text) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
    return document;
}

struct ArchiveView {
    bool intact = false;
    std::vector<std::string> names;  // in the archive's order
    std::set<std::vector<int>> times;
    std::string sha256;
};

// Python's zipfile and hashlib: readers that share nothing with the tool.
ArchiveView read_archive(const fs::path& path) {
    const test::ProcessResult read = test::run_process(
        test::python_program(),
        {"-c",
         "import hashlib, json, sys, zipfile\n"
         "with zipfile.ZipFile(sys.argv[1]) as z:\n"
         "    print(json.dumps({'bad': z.testzip(),\n"
         "        'names': [i.filename for i in z.infolist()],\n"
         "        'times': [list(i.date_time) for i in z.infolist()],\n"
         "        'sha256': hashlib.sha256(open(sys.argv[1], 'rb').read()).hexdigest()}))\n",
         host::to_qstring(path)});
    EXPECT_EQ(read.exit_code, 0) << read.err;
    const QJsonObject document = json_of(read.out).object();
    ArchiveView view;
    view.intact = document.contains("bad") && document["bad"].isNull();
    for (const QJsonValue& name : document["names"].toArray()) {
        view.names.push_back(name.toString().toStdString());
    }
    for (const QJsonValue& time : document["times"].toArray()) {
        std::vector<int> fields;
        for (const QJsonValue& field : time.toArray()) {
            fields.push_back(field.toInt());
        }
        view.times.insert(fields);
    }
    view.sha256 = document["sha256"].toString().toStdString();
    return view;
}

// Every entry's modification time below and of `root`, which the snapshot does not hold.
std::map<std::string, fs::file_time_type> times_of(const fs::path& root) {
    std::map<std::string, fs::file_time_type> times{{".", fs::last_write_time(root)}};
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        times[host::to_utf8(entry.path().lexically_relative(root))] =
            fs::symlink_status(entry.path()).type() == fs::file_type::symlink
                ? fs::file_time_type{}
                : entry.last_write_time();
    }
    return times;
}

const std::string valid_manifest_with_rules = std::string(test::clock_manifest) +
                                              "files:\n"
                                              "  include: [__init__.py, app.py, lib, Zebra.txt]\n"
                                              "  exclude: [lib/tests]\n";

// A package whose names sort otherwise than most file systems list them, with rules, a
// package's own x.mpy beside x.py, folders, and files the rules leave out.
void write_ruled_package(const fs::path& package) {
    write_file(package / "__init__.py", "def start():\n    return 'tick'\n");
    write_file(package / "manifest.yml", valid_manifest_with_rules);
    write_file(package / "app.py", "import time\n");
    write_file(package / "apple.py", "A = 1\n");
    write_file(package / "Zebra.txt", "stripes\n");
    write_file(package / "docs" / "readme.md", "not shipped\n");
    write_file(package / "lib" / "util.py", "def f():\n    return 2\n");
    write_file(package / "lib" / "util.mpy", "stale, never shipped");
    write_file(package / "lib" / "data.bin", std::string("\0\1\2", 3));
    write_file(package / "lib" / "b" / "deep.py", "D = 4\n");
    write_file(package / "lib" / "tests" / "t.py", "T = 5\n");
}

// The folder the tool is started in for its default archive path: the compiler's launchers are
// found in mpy-cross/ of the working folder.
fs::path working_folder(const TempDir& temp) {
    const fs::path folder = temp / "work";
    fs::create_directories(folder);
    fs::create_directory_symlink(test::compiler_base() / "mpy-cross", folder / "mpy-cross");
    return folder;
}

TEST(CommandLine, BundleWritesTheArchiveAndPrintsOnlyItsSummaryAndListForetellsIt) {
    TempDir temp;
    const fs::path package = temp / "clock";
    write_ruled_package(package);
    const test::Snapshot before = test::snapshot(package);
    const fs::path work = working_folder(temp);

    const ToolRun listed = kpa_bundler({"list", host::to_qstring(package), "--json"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(listed.err, "");
    std::vector<std::string> listed_names;
    std::map<std::string, QJsonObject> listed_entries;
    for (const QJsonValue& entry : json_of(listed.out).array()) {
        listed_names.push_back(entry["name"].toString().toStdString());
        listed_entries[listed_names.back()] = entry.toObject();
    }
    const ToolRun plain_list = kpa_bundler({"list", host::to_qstring(package)});
    std::string joined;
    for (const std::string& name : listed_names) {
        joined += name + "\n";
    }
    EXPECT_EQ(plain_list.out, joined);
    EXPECT_EQ(listed_entries["clock/lib/util.mpy"], QJsonObject({{"name", "clock/lib/util.mpy"},
                                                                 {"source", "lib/util.py"},
                                                                 {"size", 22},
                                                                 {"generated", false}}));
    EXPECT_EQ(listed_entries["clock/manifest.mpy"]["generated"], true);

    // No -o: the working folder's clock.kpa, replaced whole.
    write_file(work / "clock.kpa", "an older archive");
    const ToolRun bundled = kpa_bundler({"bundle", "--json", host::to_qstring(package)}, work);
    ASSERT_EQ(bundled.exit_code, 0) << bundled.err;
    const fs::path archive = work / "clock.kpa";
    const ArchiveView view = read_archive(archive);
    EXPECT_TRUE(view.intact);
    EXPECT_EQ(view.names, listed_names);
    EXPECT_EQ(view.names,
              std::vector<std::string>({"clock/Zebra.txt", "clock/__init__.mpy", "clock/app.mpy",
                                        "clock/apple.mpy", "clock/manifest.mpy",
                                        "clock/manifest.yml", "clock/lib/data.bin",
                                        "clock/lib/util.mpy", "clock/lib/b/deep.mpy"}));
    QJsonObject summary = json_of(bundled.out).object();
    // What the inspection found, as check gives it: the package's own lib/util.mpy, and app.py
    // taking apple.py by its text.
    EXPECT_EQ(summary.take("errors"), QJsonArray());
    EXPECT_EQ(summary.take("secrets"), QJsonArray());
    EXPECT_EQ(summary.take("notes"), QJsonArray());
    const QJsonArray warnings = summary.take("warnings").toArray();
    ASSERT_EQ(warnings.size(), 2) << bundled.out;
    EXPECT_EQ(warnings[0]["path"], "lib/util.mpy") << bundled.out;
    EXPECT_TRUE(warnings[1]["message"].toString().startsWith(
        "The include entry \"app.py\" also takes apple.py (an entry matches every path"))
        << bundled.out;
    EXPECT_EQ(summary, QJsonObject({{"archive", host::to_qstring(archive)},
                                    {"entries", static_cast<int>(view.names.size())},
                                    {"size", static_cast<qint64>(fs::file_size(archive))},
                                    {"sha256", QString::fromStdString(view.sha256)}}));
    // Standard output holds the result alone, and standard error (no terminal) no line per entry.
    EXPECT_EQ(std::count(bundled.out.begin(), bundled.out.end(), '\n'), 1) << bundled.out;
    EXPECT_EQ(bundled.err.find("Zebra.txt"), std::string::npos) << bundled.err;
    EXPECT_EQ(bundled.err.find("------save------"), std::string::npos) << bundled.err;
    EXPECT_EQ(bundled.err.find('\r'), std::string::npos) << bundled.err;
    EXPECT_EQ(test::snapshot(package), before);

    // Into folders that are not there yet, as a CI script names its output; --verbose tells each
    // entry as it is saved.
    const fs::path named = temp / "out dir" / "dïst" / "named.kpa";
    const ToolRun text = kpa_bundler(
        {"bundle", host::to_qstring(package), "-o", host::to_qstring(named), "--verbose"});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    EXPECT_NE(text.err.find("------save------\n" + host::to_utf8(package / "Zebra.txt")),
              std::string::npos)
        << text.err;
    EXPECT_EQ(text.out, host::to_utf8(named) + ": 9 entries, " +
                            std::to_string(fs::file_size(named)) + " bytes, sha256 " +
                            read_archive(named).sha256 + "\n");
    EXPECT_EQ(read_archive(named).names, listed_names);
    EXPECT_EQ(test::snapshot(package), before);
}

TEST(CommandLine, ExitStatusSaysWhatHappened) {
    TempDir temp;
    const fs::path good = temp / "clock";
    write_file(good / "__init__.py", "X = 1\n");
    write_file(good / "manifest.yml", std::string(test::clock_manifest));
    const fs::path broken = temp / "broken";
    write_file(broken / "__init__.py", "X = 1\n");
    write_file(broken / "bad.py", "def f(:\n");
    write_file(broken / "manifest.yml", std::string(test::clock_manifest));
    const fs::path unnamed = temp / "unnamed";
    write_file(unnamed / "__init__.py", "X = 1\n");
    write_file(unnamed / "manifest.yml", "application:\n  description: d\n");
    const fs::path warned = temp / "warned";
    write_file(warned / "__init__.py", "X = 1\n");
    write_file(warned / "manifest.yml", std::string(test::clock_manifest));
    write_file(warned / "key.pem", "-----BEGIN PRIVATE KEY-----\n");
    const fs::path held = temp / "held";
    write_file(held / "__init__.py", "X = 1\n");
    write_file(held / "manifest.yml", std::string(test::clock_manifest));
    fs::create_directories(held / "temp_mpy");
    // As a killed run leaves it: its work folder, claimed by its journal.
    const fs::path unfinished = temp / "unfinished";
    write_file(unfinished / "__init__.py", "X = 1\n");
    write_file(unfinished / "manifest.yml", std::string(test::clock_manifest));
    fs::create_directories(unfinished / "temp_mpy");
    write_file(unfinished / ".kpa-bundler-journal", "{}");
    const QString out = host::to_qstring(temp / "out.kpa");
    const std::string help_url = "https://";

    struct Case {
        std::string name;
        QStringList arguments;
        int exit_code;
        std::string in_err;  // a line standard error must hold
        std::string in_out;
    };
    const std::vector<Case> cases = {
        {"help", {"--help"}, 0, "", "  check FOLDER|ARCHIVE.kpa [--json] [--strict]"},
        {"version",
         {"--version"},
         0,
         "",
         "kpa-bundler " + std::string(version::program_version) + "\n"},
        {"restore with nothing to do", {"restore", host::to_qstring(good)}, 0, "", "nothing to do"},
        {"check of a sound package",
         {"check", host::to_qstring(good)},
         0,
         "",
         "clock: no problems\n"},
        {"a secret stops check",
         {"check", host::to_qstring(warned)},
         1,
         "error: key.pem: Looks like a secret (a private key)",
         ""},
        {"a secret stops bundle",
         {"bundle", host::to_qstring(warned), "-o", out},
         1,
         "error: Not bundled: the package holds what looks like a secret",
         ""},
        {"a secret allowed is a warning",
         {"check", "--allow-secrets", host::to_qstring(warned)},
         0,
         "warning: key.pem: Looks like a secret",
         ""},
        {"a secret allowed, with --strict",
         {"check", "--strict", "--allow-secrets", host::to_qstring(warned)},
         1,
         "key.pem",
         ""},
        {"bundle: compile failure",
         {"bundle", host::to_qstring(broken), "-o", out},
         1,
         "kpa-bundler: error: Error converting bad.py: ",
         ""},
        {"bundle: every missing field, with the documentation's address",
         {"bundle", host::to_qstring(unnamed), "-o", out},
         1,
         "kpa-bundler: error: manifest.yml: Missing required field: compatible_devices\n"
         "kpa-bundler: For the content and required fields of manifest.yml, please visit: " +
             help_url,
         ""},
        {"bundle: refused",
         {"bundle", host::to_qstring(held), "-o", out},
         1,
         "kpa-bundler: error: temp_mpy: The package folder already holds temp_mpy",
         ""},
        {"list: missing field",
         {"list", host::to_qstring(unnamed)},
         1,
         "Missing required field",
         ""},
        {"check of a folder a run left changed",
         {"check", host::to_qstring(unfinished)},
         1,
         "`kpa-bundler restore` puts the folder back",
         ""},
        {"list of a folder a run left changed",
         {"list", host::to_qstring(unfinished)},
         1,
         "`kpa-bundler restore` puts the folder back",
         ""},
        {"no such folder", {"list", host::to_qstring(temp / "nowhere")}, 1, "no such folder", ""},
        {"a file for the folder",
         {"bundle", host::to_qstring(good / "manifest.yml")},
         1,
         "manifest.yml: not a folder",
         ""},
        {"a near command", {"bundel", "x"}, 2, "unknown command bundel; did you mean bundle?", ""},
        {"no arguments to a command", {"bundle"}, 2, "bundle needs a FOLDER\nusage: ", ""},
        {"unknown command", {"pack", "x"}, 2, "unknown command pack\nusage: ", ""},
        {"unknown option", {"check", "x", "--fast"}, 2, "unknown option --fast\nusage: ", ""},
        {"a near option",
         {"bundle", "x", "--jsn"},
         2,
         "unknown option --jsn; did you mean --json?",
         ""},
        {"a near option of another command",
         {"list", "x", "--verbos"},
         2,
         "unknown option --verbos; did you mean --verbose?",
         ""},
        {"an option without a command",
         {"--json"},
         2,
         "the option --json goes after a command: bundle, check, list, diff, try",
         ""},
        {"an unknown option without a command", {"--stric"}, 2, "did you mean --strict?", ""},
        {"option of another command", {"list", "x", "-o", "y"}, 2, "does not apply to list", ""},
        {"-o without its file", {"bundle", "x", "-o"}, 2, "-o needs a file name", ""},
        {"two folders", {"check", "x", "y"}, 2, "unexpected argument y", ""},
        {"--jobs 0", {"bundle", "x", "--jobs", "0"}, 2, "--jobs needs a whole number", ""},
        {"--jobs x", {"check", "x", "--jobs", "x"}, 2, "--jobs needs a whole number", ""},
        {"--jobs -3", {"check", "x", "--jobs", "-3"}, 2, "--jobs needs a whole number", ""},
        {"--jobs without its number", {"bundle", "x", "--jobs"}, 2, "--jobs needs a number", ""},
        {"--jobs for list", {"list", "x", "--jobs", "2"}, 2, "does not apply to list", ""},
        {"try without its archive", {"try"}, 2, "try needs an ARCHIVE or a FOLDER\nusage: ", ""},
        {"--time-limit 0",
         {"try", "x", "--time-limit", "0"},
         2,
         "--time-limit needs a whole number of seconds from 1 to 3600",
         ""},
        {"--time-limit for bundle",
         {"bundle", "x", "--time-limit", "5"},
         2,
         "does not apply to bundle",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = kpa_bundler(c.arguments);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        EXPECT_NE(run.err.find(c.in_err), std::string::npos) << run.err;
        EXPECT_NE(run.out.find(c.in_out), std::string::npos) << run.out;
        // check and a --json usage error answer on standard output.
        if (c.exit_code != 0 && c.arguments.front() != "check" && !c.arguments.contains("--json")) {
            EXPECT_EQ(run.out, "");
        }
        if (c.exit_code == 2) {
            EXPECT_TRUE(run.err.starts_with("kpa-bundler: error: ")) << run.err;
        }
    }
    EXPECT_FALSE(fs::exists(temp / "out.kpa"));
    EXPECT_FALSE(fs::exists(held / "temp_mpy" / "manifest.mpy"));

    // A run that fails makes no folder for its archive.
    const ToolRun failed = kpa_bundler(
        {"bundle", host::to_qstring(broken), "-o", host::to_qstring(temp / "new" / "x.kpa")});
    EXPECT_EQ(failed.exit_code, 1) << failed.err;
    EXPECT_FALSE(fs::exists(temp / "new"));
}

TEST(CommandLine, CheckReportsEveryProblemAtOnceAndChangesNothing) {
    TempDir temp;
    const fs::path package = temp / "clock";
    write_file(package / "__init__.py", "X = 1\n");
    write_file(package / "manifest.yml",
               "application:\n  name: Clock\nsystem_requirements:\n  compatible_devices: [a]\n"
               "files:\n  include: [__init__.py, lib, .env, .git, notes.swp, gone.py]\n");
    write_file(package / "lib" / "one.py", "x = 1\ny = = 2\n");
    write_file(package / "lib" / "two.py", "def f():\n    return 1\n  return 2\n");
    write_file(package / ".git" / "HEAD", "ref: refs/heads/main\n");
    write_file(package / ".env", "TOKEN=secret\n");
    write_file(package / "notes.swp", "swap");
    // Times from the past, so that a rewrite would show.
    const auto past = fs::file_time_type::clock::now() - std::chrono::hours(48);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(package)) {
        fs::last_write_time(entry.path(), past);
    }
    fs::last_write_time(package, past);
    const test::Snapshot before = test::snapshot(package);
    const auto times_before = times_of(package);

    const ToolRun text = kpa_bundler({"check", host::to_qstring(package)});
    EXPECT_EQ(text.exit_code, 1) << text.err;
    EXPECT_EQ(text.out, "clock: 5 errors, 4 warnings\n");
    for (const std::string_view line :
         {"kpa-bundler: error: manifest.yml: Missing required field: description\n",
          "kpa-bundler: error: manifest.yml: Missing required field: version\n",
          "kpa-bundler: error: manifest.yml: Missing required field: minimum_version\n",
          "kpa-bundler: error: lib/one.py:2: Does not compile:\n",
          "kpa-bundler: error: lib/two.py:3: Does not compile:\n",
          "kpa-bundler: warning: .git: A version-control folder",
          "kpa-bundler: warning: .env: Looks like a secret (an environment file), and the files "
          "section's include list names it: it ships\n",
          "kpa-bundler: warning: notes.swp: An editor's leftover",
          "kpa-bundler: warning: manifest.yml: The include entry \"gone.py\" of the files section "
          "matches no file\n"}) {
        EXPECT_NE(text.err.find(line), std::string::npos) << line << "\nnot in\n" << text.err;
    }

    const ToolRun json = kpa_bundler({"check", "--json", host::to_qstring(package)});
    EXPECT_EQ(json.exit_code, 1) << json.err;
    const QJsonObject report = json_of(json.out).object();
    std::vector<std::string> errors;
    for (const QJsonValue& item : report["errors"].toArray()) {
        errors.push_back(item["path"].toString().toStdString() + ":" +
                         std::to_string(item["line"].toInt()) + " " +
                         item["message"].toString().section('\n', 0, 0).toStdString());
    }
    EXPECT_EQ(errors, std::vector<std::string>({
                          "manifest.yml:0 Missing required field: description",
                          "manifest.yml:0 Missing required field: version",
                          "manifest.yml:0 Missing required field: minimum_version",
                          "lib/one.py:2 Does not compile:",
                          "lib/two.py:3 Does not compile:",
                      }));
    std::set<std::string> warned;
    for (const QJsonValue& item : report["warnings"].toArray()) {
        EXPECT_FALSE(item["message"].toString().isEmpty());
        warned.insert(item["path"].toString().toStdString());
    }
    EXPECT_EQ(warned, std::set<std::string>({".git", ".env", "notes.swp", "manifest.yml"}));
    EXPECT_NE(report["errors"][3]["message"].toString().indexOf("SyntaxError"), -1);

    EXPECT_EQ(test::snapshot(package), before);
    EXPECT_EQ(times_of(package), times_before);
}

TEST(CommandLine, CheckReadsTheManifestsPositionAndTheFolderName) {
    TempDir temp;
    const fs::path package = temp / "my-app";
    write_file(package / "__init__.mpy", "M");
    write_file(package / "manifest.yml", "application:\n  name: [x\n");
    const ToolRun json = kpa_bundler({"check", "--json", host::to_qstring(package)});
    EXPECT_EQ(json.exit_code, 1) << json.err;
    const QJsonObject report = json_of(json.out).object();
    ASSERT_EQ(report["errors"].toArray().size(), 1) << json.out;
    EXPECT_EQ(report["errors"][0]["path"], "manifest.yml");
    EXPECT_EQ(report["errors"][0]["line"], 3);
    EXPECT_TRUE(report["errors"][0]["column"].isDouble());
    ASSERT_EQ(report["warnings"].toArray().size(), 1) << json.out;
    EXPECT_NE(report["warnings"][0]["message"].toString().indexOf("\"my-app\""), -1);
}

// A bundle that fails tells a script where: the source and the line the compiler names, the
// manifest's line and column where the reader stopped.
TEST(CommandLine, BundleFailureInJsonNamesItsPlace) {
    struct Case {
        const char* name;
        const char* file;
        const char* content;
        const char* path;
        int line;
        std::optional<int> column;
    };
    const Case cases[] = {
        {"source", "app.py", "x = 1\n\ndef (\n", "app.py", 3, std::nullopt},
        {"manifest", "manifest.yml", "application:\n  name: [x\n", "manifest.yml", 3, 1},
    };
    for (const Case& c : cases) {
        TempDir temp;
        const fs::path package = temp / "clock";
        write_file(package / "__init__.py", "");
        write_file(package / "manifest.yml", test::clock_manifest);
        write_file(package / c.file, c.content);
        const ToolRun run = kpa_bundler({"bundle", "--json", host::to_qstring(package), "-o",
                                         host::to_qstring(temp / "a.kpa")});
        EXPECT_EQ(run.exit_code, 1) << c.name << run.err;
        const QJsonObject error = json_of(run.out)["error"].toObject();
        EXPECT_EQ(error["path"], c.path) << c.name << run.out;
        EXPECT_EQ(error["line"], c.line) << c.name << run.out;
        EXPECT_EQ(error.contains("column"), c.column.has_value()) << c.name << run.out;
        if (c.column) {
            EXPECT_EQ(error["column"], *c.column) << c.name << run.out;
        }
    }
}

// A script's save path that the run would refuse is refused before anything is compiled: the
// compiler here logs every call, outside the package.
TEST(CommandLine, SavePathInsideThePackageOrNotARegularFileIsRefusedBeforeCompiling) {
#ifdef _WIN32
    GTEST_SKIP() << "the stand-in compiler is a shell script";
#else
    TempDir temp;
    const fs::path package = temp / "clock";
    write_file(package / "__init__.py", "X = 1\n");
    write_file(package / "app.py", "A = 1\n");
    write_file(package / "manifest.yml", std::string(test::clock_manifest));
    const fs::path log = temp / "compiled.log";
    const fs::path tool = temp / "tool";
    const fs::path compiler = tool / "mpy-cross" / test::mpy_cross_program().filename();
    write_file(compiler, "#!/bin/sh\necho \"$1\" >> '" + host::to_utf8(log) +
                             "'\nprintf 'M\\006' > \"${1%.py}.mpy\"\n");
    fs::permissions(compiler, fs::perms::owner_all);
    const fs::path out = temp / "out";
    fs::create_directories(out / "dist");
    ASSERT_EQ(::mkfifo((out / "fifo.kpa").c_str(), 0644), 0);
    fs::create_symlink("/dev/null", out / "null.kpa");
    fs::create_directory_symlink(package, out / "into-package");
    const test::Snapshot package_before = test::snapshot(package, test::Times::compared);
    const test::Snapshot out_before = test::snapshot(out, test::Times::compared);

    struct Case {
        const char* name;
        fs::path save;
        std::string refusal;
    };
    const auto inside = [&](const fs::path& save) {
        return "The archive cannot be saved as " + host::to_utf8(save) +
               ": it is inside the package folder " + host::to_utf8(package) +
               "; choose a place outside it";
    };
    const auto not_regular = [](const fs::path& save, const std::string& kind) {
        return "The archive cannot replace " + host::to_utf8(save) + ": it is " + kind +
               ", not a regular file; choose another name";
    };
    const std::vector<Case> cases = {
        {"a new file in the package", package / "new.kpa", inside(package / "new.kpa")},
        {"a new folder in the package", package / "dist" / "new.kpa",
         inside(package / "dist" / "new.kpa")},
        {"a compiler output", package / "app.mpy", inside(package / "app.mpy")},
        {"the package folder itself", package, inside(package / "clock.kpa")},
        {"through a link into the package", out / "into-package" / "a.kpa",
         inside(out / "into-package" / "a.kpa")},
        {"a pipe", out / "fifo.kpa", not_regular(out / "fifo.kpa", "a pipe")},
        {"a link to a device", out / "null.kpa", not_regular(out / "null.kpa", "a link")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = kpa_bundler(
            {"bundle", host::to_qstring(package), "-o", host::to_qstring(c.save)}, tool);
        EXPECT_EQ(run.exit_code, 1) << run.err;
        EXPECT_EQ(run.err, "kpa-bundler: error: " + c.refusal + "\n");
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(fs::exists(log));
        EXPECT_EQ(test::snapshot(package, test::Times::compared), package_before);
        EXPECT_EQ(test::snapshot(out, test::Times::compared), out_before);
    }

    // The folder is resolved once, and the archive written, synced and named where the link led.
    fs::create_directory_symlink("dist", out / "distlink");
    const ToolRun linked = kpa_bundler(
        {"bundle", host::to_qstring(package), "-o", host::to_qstring(out / "distlink" / "a.kpa")},
        tool);
    EXPECT_EQ(linked.exit_code, 0) << linked.err;
    EXPECT_TRUE(linked.out.starts_with(host::to_utf8(out / "dist" / "a.kpa") + ": 4 entries, "))
        << linked.out;
    EXPECT_TRUE(read_archive(out / "dist" / "a.kpa").intact);
    EXPECT_TRUE(fs::is_symlink(out / "distlink"));
    EXPECT_EQ(test::snapshot(package, test::Times::compared), package_before);
#endif
}

#ifndef _WIN32
// A socket at `path`, listening or (closed at once) answering nothing, as a server killed with its
// tool leaves it. The descriptor of a listening one, or -1.
int make_socket(const fs::path& path, bool listening) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    if (listening) {
        EXPECT_EQ(::listen(fd, 4), 0);
        return fd;
    }
    ::close(fd);
    return -1;
}
#endif

// A run removes the compile-server folders of this user's that nothing uses any more, and only
// those.
TEST(CommandLine, AbandonedServerFoldersAreRemoved) {
#ifdef _WIN32
    GTEST_SKIP() << "no server folders on this host yet";
#else
    TempDir temp;
    const fs::path tmp = temp / "tmp";
    const auto folder = [&](const std::string& name, fs::perms mode = fs::perms::owner_all) {
        fs::create_directories(tmp / name);
        fs::permissions(tmp / name, mode);
        return tmp / name;
    };
    const auto age = [](const fs::path& path) {
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(5));
    };
    const fs::path abandoned = folder("kpa-mpy-cross-aaaaaa");
    make_socket(abandoned / "compiler.sock", false);
    const fs::path empty = folder("kpa-mpy-cross-bbbbbb");
    const fs::path live = folder("kpa-mpy-cross-cccccc");
    const int listening = make_socket(live / "compiler.sock", true);
    const fs::path young = folder("kpa-mpy-cross-dddddd");
    make_socket(young / "compiler.sock", false);
    const fs::path holding = folder("kpa-mpy-cross-eeeeee");
    make_socket(holding / "compiler.sock", false);
    write_file(holding / "notes.txt", "someone's");
    const fs::path open = folder("kpa-mpy-cross-ffffff", fs::perms(0755));
    const fs::path other = folder("kpa-other-gggggg");
    for (const fs::path& path : {abandoned, empty, live, holding, open, other}) {
        age(path);
    }
    TempDir package_parent;
    const fs::path package = package_parent / "clock";
    write_file(package / "__init__.py", "X = 1\n");
    write_file(package / "manifest.yml", std::string(test::clock_manifest));

    const ToolRun run = kpa_bundler(
        {"bundle", host::to_qstring(package), "-o", host::to_qstring(temp / "clock.kpa")},
        test::compiler_base(), {{"TMPDIR", host::to_qstring(tmp)}});
    ::close(listening);

    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_FALSE(fs::exists(empty));
    for (const fs::path& kept : {live, young, holding, open, other}) {
        EXPECT_TRUE(fs::exists(kept)) << host::to_utf8(kept);
    }
    EXPECT_TRUE(fs::exists(live / "compiler.sock"));
    EXPECT_TRUE(fs::exists(fs::symlink_status(holding / "compiler.sock")));
#endif
}

// Given through a link, the package is bundled, locked and restored where it really is, and
// named after that folder, as list names it.
TEST(CommandLine, PackageFolderGivenThroughALinkIsBundled) {
    TempDir temp;
    const fs::path real = temp / "checkout";
    write_file(real / "__init__.py", "X = 1\n");
    write_file(real / "manifest.yml", std::string(test::clock_manifest));
    const fs::path link = temp / "clock";
    fs::create_directory_symlink(real, link);
    const test::Snapshot before = test::snapshot(real, test::Times::compared);

    const ToolRun run =
        kpa_bundler({"bundle", host::to_qstring(link), "-o", host::to_qstring(temp / "clock.kpa")});

    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::vector<std::string> names = {"checkout/__init__.mpy", "checkout/manifest.mpy",
                                            "checkout/manifest.yml"};
    EXPECT_EQ(read_archive(temp / "clock.kpa").names, names);
    EXPECT_EQ(kpa_bundler({"list", host::to_qstring(link)}).out,
              names[0] + "\n" + names[1] + "\n" + names[2] + "\n");
    EXPECT_EQ(test::snapshot(real, test::Times::compared), before);
    const ToolRun restored = kpa_bundler({"restore", host::to_qstring(link)});
    EXPECT_EQ(restored.exit_code, 0) << restored.err;
    EXPECT_EQ(test::snapshot(real, test::Times::compared), before);
}

// Two copies of one package made in another order, with other times, permission bits and
// places, and bundled in other time zones.
TEST(CommandLine, SourceDateEpochMakesByteIdenticalArchives) {
    TempDir temp;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"__init__.py", "def start():\n    return 1\n"},
        {"manifest.yml", std::string(test::clock_manifest)},
        {"app.py", "A = 1\n"},
        {"b.txt", "b"},
        {"lib/x.py", "X = 2\n"},
        {"lib/a.bin", "a"},
        {"res/z/deep.txt", "z"},
        {"tool.sh", "#!/bin/sh\n"},
    };
    const fs::path first = temp / "one" / "clock";
    const fs::path second = temp / "two" / "elsewhere" / "clock";
    for (const auto& [name, bytes] : files) {
        write_file(first / host::from_utf8(name), bytes);
    }
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
        write_file(second / host::from_utf8(it->first), it->second);
        fs::permissions(second / host::from_utf8(it->first),
                        fs::perms::owner_read | fs::perms::owner_write);
        fs::last_write_time(second / host::from_utf8(it->first),
                            fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
    }
    fs::permissions(first / "tool.sh", fs::perms::owner_exec, fs::perm_options::add);
    fs::permissions(second / "tool.sh", fs::perms::owner_exec, fs::perm_options::add);

    std::vector<std::string> sums;
    for (const auto& [folder, zone] : {std::pair{first, "Asia/Tokyo"}, {second, "America/Lima"}}) {
        const fs::path archive = folder.parent_path() / "clock.kpa";
        const ToolRun run = kpa_bundler(
            {"bundle", host::to_qstring(folder), "-o", host::to_qstring(archive), "--json"},
            test::compiler_base(), {{"SOURCE_DATE_EPOCH", "1700000000"}, {"TZ", zone}});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        sums.push_back(json_of(run.out)["sha256"].toString().toStdString());
        EXPECT_EQ(read_archive(archive).times,
                  std::set<std::vector<int>>({{2023, 11, 14, 22, 13, 20}}));
    }
    EXPECT_EQ(sums[0], sums[1]);

    // A moment in the future lets every entry keep its file's time, all of them 400 days old
    // here: the run's own times (of its copies, its compiled files, its module) never show.
    const ToolRun future = kpa_bundler(
        {"bundle", host::to_qstring(second), "-o", host::to_qstring(temp / "future.kpa")},
        test::compiler_base(), {{"SOURCE_DATE_EPOCH", "4000000000"}});
    ASSERT_EQ(future.exit_code, 0) << future.err;
    const std::set<std::vector<int>> future_times = read_archive(temp / "future.kpa").times;
    ASSERT_EQ(future_times.size(), 1u) << testing::PrintToString(future_times);
    const int this_year =
        static_cast<int>(std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(
                                                         std::chrono::system_clock::now()))
                             .year());
    EXPECT_LT(future_times.begin()->front(), this_year);

    const fs::path epoch_archive = temp / "epoch.kpa";
    const ToolRun epoch =
        kpa_bundler({"bundle", host::to_qstring(first), "-o", host::to_qstring(epoch_archive)},
                    test::compiler_base(), {{"SOURCE_DATE_EPOCH", "0"}});
    ASSERT_EQ(epoch.exit_code, 0) << epoch.err;
    const ArchiveView view = read_archive(epoch_archive);
    EXPECT_TRUE(view.intact);
    EXPECT_EQ(view.names.size(), files.size() + 1);
    EXPECT_EQ(view.times, std::set<std::vector<int>>({{1980, 1, 1, 0, 0, 0}}));
    const test::ProcessResult unzip =
        test::run_process("unzip", {"-tq", host::to_qstring(epoch_archive)});
    EXPECT_EQ(unzip.exit_code, 0) << unzip.out << unzip.err;

    const ToolRun malformed =
        kpa_bundler({"bundle", host::to_qstring(first), "-o", host::to_qstring(temp / "m.kpa")},
                    test::compiler_base(), {{"SOURCE_DATE_EPOCH", "yesterday"}});
    EXPECT_EQ(malformed.exit_code, 1);
    EXPECT_NE(malformed.err.find("SOURCE_DATE_EPOCH"), std::string::npos) << malformed.err;
}

// Many sources compiled at once give what one at a time gives: the same archive, byte for byte,
// and after failures the same messages naming the first failing source; `check` names every one.
TEST(CommandLine, CompilesAtOnceGiveWhatOneAtATimeGives) {
    TempDir temp;
    const fs::path package = temp / "clock";
    write_file(package / "__init__.py", "X = 1\n");
    write_file(package / "manifest.yml", std::string(test::clock_manifest));
    write_file(package / "icon.png", "png");
    for (int i = 0; i < 40; ++i) {
        const std::string index = (i < 10 ? "0" : "") + std::to_string(i);
        write_file(package / (i % 3 == 0 ? "lib" : "") / ("m" + index + ".py"),
                   "def f(n):\n    return n * " + std::to_string(i) + "\n");
    }
    const std::map<QString, QString> epoch{{"SOURCE_DATE_EPOCH", "1700000000"}};
    std::vector<std::string> sums;
    for (const char* jobs : {"1", "8"}) {
        SCOPED_TRACE(jobs);
        const ToolRun run =
            kpa_bundler({"bundle", host::to_qstring(package), "-o",
                         host::to_qstring(temp / "clock.kpa"), "--json", "--jobs", jobs},
                        test::compiler_base(), epoch);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        sums.push_back(json_of(run.out)["sha256"].toString().toStdString());
    }
    EXPECT_EQ(sums[0], sums[1]);

    // The later one is short, so that with many at once it fails first.
    write_file(package / "m07.py", "def f(n):\n    return n *\n" + std::string(4000, '#') + "\n");
    write_file(package / "lib" / "m30.py", "def g(:\n");
    const test::Snapshot broken = test::snapshot(package);
    std::vector<std::string> errors;
    for (const char* jobs : {"1", "8"}) {
        SCOPED_TRACE(jobs);
        const ToolRun run = kpa_bundler({"bundle", host::to_qstring(package), "-o",
                                         host::to_qstring(temp / "broken.kpa"), "--jobs", jobs},
                                        test::compiler_base(), epoch);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("Error converting m07.py: "), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("m30"), std::string::npos) << run.err;
        errors.push_back(run.err);

        const ToolRun check =
            kpa_bundler({"check", "--json", "--jobs", jobs, host::to_qstring(package)});
        EXPECT_EQ(check.exit_code, 1) << check.err;
        std::vector<std::string> failing;
        for (const QJsonValue& item : json_of(check.out)["errors"].toArray()) {
            failing.push_back(item["path"].toString().toStdString());
        }
        EXPECT_EQ(failing, std::vector<std::string>({"m07.py", "lib/m30.py"}));
    }
    EXPECT_EQ(errors[0], errors[1]);
    EXPECT_FALSE(fs::exists(temp / "broken.kpa"));
    EXPECT_EQ(test::snapshot(package), broken);
}

// What the run meets in a package that another system or another user could turn against it:
// `check` and `bundle` tell it alike, before anything in the folder changes. A name an unpacker
// would read as something else stops both; the rest are warnings, and the archive is made.
TEST(CommandLine, LinksOutNamesThatDoNotTravelAndFoldersOthersMayWriteAreTold) {
#ifdef _WIN32
    GTEST_SKIP() << "links, modes and these names are POSIX-made";
#else
    TempDir temp;
    const fs::path elsewhere = temp / "elsewhere";
    write_file(elsewhere / "secret.txt", "not the package's\n");
    const fs::path secret = fs::canonical(elsewhere / "secret.txt");
    const test::Snapshot elsewhere_before = test::snapshot(elsewhere, test::Times::compared);

    struct Case {
        std::string name;
        void (*make)(const fs::path& package, const fs::path& secret);
        std::string path;                            // the problem's path in check's report
        std::string told;                            // what the problem's message holds
        bool error;                                  // an error that stops the bundle, or a warning
        std::map<std::string, std::string> shipped;  // entries the archive holds, with their bytes
    };
    const std::string device = "is reserved on Windows for a device (";
    const std::vector<Case> cases = {
        {"a link to a file outside",
         [](const fs::path& p, const fs::path& s) { fs::create_symlink(s, p / "notes.txt"); },
         "notes.txt",
         "A link to " + host::to_utf8(secret) + ", outside the package: the archive takes",
         false,
         {{"clock/notes.txt", "not the package's\n"}}},
        {"a relative link to a link outside",
         [](const fs::path& p, const fs::path& s) {
             fs::create_symlink(s, p.parent_path() / "hop");
             fs::create_directories(p / "res");
             fs::create_symlink("../../hop", p / "res" / "again.txt");
         },
         "res/again.txt",
         "A link to " + host::to_utf8(secret),
         false,
         {{"clock/res/again.txt", "not the package's\n"}}},
        {"a backslash",
         [](const fs::path& p, const fs::path&) { write_file(p / "back\\..\\..\\evil.txt", "x"); },
         "back\\..\\..\\evil.txt",
         "The name holds a backslash, which unpackers on Windows read as a folder separator; "
         "rename it",
         true,
         {}},
        {"a control character in a folder's name",
         [](const fs::path& p, const fs::path&) { write_file(p / "r\x1b[2Js" / "a.txt", "x"); },
         "r\\x1B[2Js",
         "The folder's name holds a control character (\\x1B); rename it",
         true,
         {}},
        {"a device name with an extension",
         [](const fs::path& p, const fs::path&) { write_file(p / "aux.py", "A = 1\n"); },
         "aux.py",
         "The name " + device + "aux), whatever the extension; rename it",
         false,
         {{"clock/aux.mpy", ""}}},
        {"a trailing dot",
         [](const fs::path& p, const fs::path&) { write_file(p / "name.", "n"); },
         "name.",
         "The name ends in a dot or a space, which Windows drops from a name",
         false,
         {{"clock/name.", "n"}}},
        {"a colon",
         [](const fs::path& p, const fs::path&) { write_file(p / "a:b.txt", "ab"); },
         "a:b.txt",
         "The name holds :, which Windows does not allow in a name",
         false,
         {{"clock/a:b.txt", "ab"}}},
        {"a subfolder everyone may write to",
         [](const fs::path& p, const fs::path&) {
             write_file(p / "lib" / "x.txt", "x");
             ::chmod((p / "lib").c_str(), 0757);
         },
         "lib",
         "The folder may be changed by other users (every user may write to it): one could swap "
         "a file in it for a link while a run reads it",
         false,
         {{"clock/lib/x.txt", "x"}}},
        {"a sticky package folder its group may write to",
         [](const fs::path& p, const fs::path&) {
             // A group of no user's: not the owner's own.
             if (::chown(p.c_str(), static_cast<uid_t>(-1), 54321) != 0) {
                 return;
             }
             ::chmod(p.c_str(), 01775);
         },
         "",
         "The package folder may be changed by other users (its group gid 54321 may write to it)",
         false,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path package = temp / c.name / "clock";
        write_file(package / "__init__.py", "X = 1\n");
        write_file(package / "manifest.yml", std::string(test::clock_manifest));
        c.make(package, secret);
        if (c.path.empty() && ::geteuid() != 0) {
            continue;  // only the superuser can give the folder a group of no one's
        }
        const test::Snapshot before = test::snapshot(package, test::Times::compared);

        const ToolRun check = kpa_bundler({"check", "--json", host::to_qstring(package)});
        EXPECT_EQ(check.exit_code, c.error ? 1 : 0) << check.err;
        const QJsonObject report = json_of(check.out).object();
        std::vector<std::string> problems;
        for (const QJsonValue& item : report[c.error ? "errors" : "warnings"].toArray()) {
            problems.push_back(item["path"].toString().toStdString() + ": " +
                               item["message"].toString().toStdString());
        }
        ASSERT_EQ(problems.size(), 1U) << check.out;
        EXPECT_TRUE(problems[0].starts_with(c.path + ": " + c.told)) << problems[0];
        EXPECT_EQ(report[c.error ? "warnings" : "errors"].toArray().size(), 0) << check.out;
        // Escaped, never the raw bytes: a name cannot drive the terminal.
        EXPECT_EQ(check.out.find('\x1b'), std::string::npos);

        const fs::path archive = temp / c.name / "clock.kpa";
        const ToolRun bundled =
            kpa_bundler({"bundle", host::to_qstring(package), "-o", host::to_qstring(archive)});
        const std::string line = "kpa-bundler: " + std::string(c.error ? "error: " : "warning: ") +
                                 (c.path.empty() ? "" : c.path + ": ") + c.told;
        EXPECT_NE(bundled.err.find(line), std::string::npos) << bundled.err;
        EXPECT_EQ(bundled.err.find('\x1b'), std::string::npos);
        EXPECT_EQ(test::snapshot(package, test::Times::compared), before);
        if (c.error) {
            EXPECT_EQ(bundled.exit_code, 1);
            EXPECT_EQ(bundled.out, "");
            EXPECT_FALSE(fs::exists(archive));
            continue;
        }
        ASSERT_EQ(bundled.exit_code, 0) << bundled.err;
        const std::map<std::string, std::string> files = test::archive_files(archive);
        for (const auto& [name, bytes] : c.shipped) {
            ASSERT_TRUE(files.contains(name)) << name;
            if (!bytes.empty()) {
                EXPECT_EQ(files.at(name), bytes);
            }
        }
    }
    EXPECT_EQ(test::snapshot(elsewhere, test::Times::compared), elsewhere_before);
#endif
}

// The README's CI step, run as written by a shell in a fresh clone of a repository holding the
// package: no dist/ yet, the tool found on PATH.
TEST(CommandLine, TheReadmesCiStepRunsAsWrittenOnAFreshCheckout) {
    const QString bash = QStandardPaths::findExecutable("bash");
    const QString git = QStandardPaths::findExecutable("git");
    if (bash.isEmpty() || git.isEmpty()) {
        GTEST_SKIP() << "bash or git is not on PATH: the README's CI step cannot run";
    }
    const std::string readme = test::read_file(host::from_utf8(KPA_README));
    const std::size_t step = readme.find("A CI step");
    ASSERT_NE(step, std::string::npos) << "the README has no CI step";
    const std::size_t start = readme.find("```sh\n", step);
    const std::size_t end = readme.find("```", start + 6);
    ASSERT_NE(end, std::string::npos);
    const std::string script = readme.substr(start + 6, end - start - 6);

    TempDir temp;
    const fs::path checkout = temp / "checkout";
    write_file(checkout / "clock" / "__init__.py", "X = 1\n");
    write_file(checkout / "clock" / "manifest.yml", std::string(test::clock_manifest));
    QProcessEnvironment environment = test::headless_environment(
        {{"GIT_CONFIG_NOSYSTEM", "1"}, {"HOME", host::to_qstring(temp.path())}});
    const auto shell = [&](const QStringList& arguments) {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(host::to_qstring(checkout));
        process.start(bash, arguments);
        if (!process.waitForFinished(120000)) {
            process.kill();
            process.waitForFinished();
        }
        return std::make_pair(
            process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardError().toStdString());
    };
    const auto [committed, commit_errors] =
        shell({"-ec",
               "git init -q && git add . && git -c user.name=ci -c user.email=ci@invalid "
               "commit -qm package"});
    ASSERT_EQ(committed, 0) << commit_errors;
    ASSERT_FALSE(fs::exists(checkout / "dist"));

    const fs::path program = fs::absolute(host::from_utf8(KPA_BUNDLER));
    environment.insert("PATH", host::to_qstring(program.parent_path()) + QDir::listSeparator() +
                                   environment.value("PATH"));
    const auto [status, errors] = shell({"-ec", QString::fromStdString(script)});
    EXPECT_EQ(status, 0) << script << errors;
    EXPECT_TRUE(read_archive(checkout / "dist" / "clock.kpa").intact) << errors;
    EXPECT_EQ(json_of(test::read_file(checkout / "clock.json"))["archive"].toString(),
              host::to_qstring(checkout / "dist" / "clock.kpa"));
}

// On a real terminal (a pty of util-linux's script) bundle shows one progress line, written over
// in place and wiped before the summary.
TEST(CommandLine, BundleOnATerminalShowsOneProgressLineAndWipesIt) {
    const QString script = QStandardPaths::findExecutable("script");
    if (script.isEmpty()) {
        GTEST_SKIP() << "script (util-linux) is not on PATH: no terminal to run bundle on";
    }
    TempDir temp;
    const fs::path package = temp / "clock";
    write_file(package / "__init__.py", "X = 1\n");
    write_file(package / "manifest.yml", std::string(test::clock_manifest));
    for (int i = 0; i < 12; ++i) {
        write_file(package / "lib" / ("m" + std::to_string(i) + ".py"), "A = 1\n");
    }
    const fs::path archive = temp / "c.kpa";
    const auto quoted = [](const fs::path& path) { return "'" + host::to_utf8(path) + "'"; };
    const std::string command = quoted(fs::absolute(host::from_utf8(KPA_BUNDLER))) + " bundle " +
                                quoted(package) + " -o " + quoted(archive);
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("DISPLAY");
    process.setProcessEnvironment(environment);
    process.start(script, {"-qec", QString::fromStdString(command), "/dev/null"});
    ASSERT_TRUE(process.waitForFinished(120000));
    const std::string shown = process.readAllStandardOutput().toStdString();
    EXPECT_EQ(process.exitCode(), 0) << shown;
    const std::string wipe = "\r\x1b[K";
    EXPECT_NE(shown.find(wipe + "compiling 1/"), std::string::npos) << shown;
    EXPECT_NE(shown.find(wipe + "saving 1/"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("------save------"), std::string::npos) << shown;
    // The line wiped last, the notices and the summary follow on lines of their own.
    const std::string after = shown.substr(shown.rfind(wipe) + wipe.size());
    EXPECT_TRUE(after.starts_with("kpa-bundler: ")) << shown;
    EXPECT_NE(after.find(host::to_utf8(archive) + ": 15 entries"), std::string::npos) << shown;
}

}  // namespace
}  // namespace kpa::console

namespace kpa::console {
namespace {

// Where the tool keeps its own files (the key, the settings, the cache): inside the package they
// would ship in the next archive, so every command refuses the folder, and nothing ships.
TEST(CommandLine, TheToolsOwnFoldersInsideThePackageAreRefused) {
    for (const QString variable : {"XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
        SCOPED_TRACE(variable.toStdString());
        TempDir temp;
        const fs::path package = temp / "clock";
        write_file(package / "__init__.py", "X = 1\n");
        write_file(package / "manifest.yml", std::string(test::clock_manifest));
        write_file(package / "state" / "kpa-bundler" / "journal-key", "secret");
        const fs::path archive = temp / "clock.kpa";
        const std::string refusal = "kpa-bundler: error: The tool keeps its own files in " +
                                    host::to_utf8(package / "state") + " (" +
                                    variable.toStdString() + "), inside the package folder";
        for (const QStringList& arguments :
             {QStringList{"bundle", host::to_qstring(package), "-o", host::to_qstring(archive)},
              QStringList{"check", host::to_qstring(package)},
              QStringList{"list", host::to_qstring(package)}}) {
            SCOPED_TRACE(arguments.front().toStdString());
            const ToolRun run = kpa_bundler(arguments, test::compiler_base(),
                                            {{variable, host::to_qstring(package / "state")}});
            EXPECT_EQ(run.exit_code, 1) << run.err;
            EXPECT_NE(run.err.find(refusal), std::string::npos) << run.err;
        }
        EXPECT_FALSE(fs::exists(archive));
    }
}

// A name that holds an escape sequence is printed escaped by every command, so that it cannot
// drive the terminal; the JSON forms stay valid.
TEST(CommandLine, EscapeSequencesInNamesArePrintedEscaped) {
    TempDir temp;
    const std::string escape = "\x1B]0;pwned\x07";
    const fs::path parent = temp / host::from_utf8("in" + escape);
    const fs::path package = parent / "clock";
    write_file(package / "__init__.py", "X = 1\n");
    write_file(package / "manifest.yml", std::string(test::clock_manifest));
    write_file(package / host::from_utf8("a" + escape + ".txt"), "x");
    for (const QStringList& arguments :
         {QStringList{"bundle", host::to_qstring(package), "-o",
                      host::to_qstring(temp / "clock.kpa")},
          QStringList{"check", host::to_qstring(package)},
          QStringList{"list", host::to_qstring(package)},
          QStringList{"restore", host::to_qstring(package)},
          QStringList{"check", host::to_qstring(package), "--json"},
          QStringList{"list", host::to_qstring(package), "--json"}}) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const ToolRun run = kpa_bundler(arguments);
        for (const std::string& printed : {run.out, run.err}) {
            EXPECT_EQ(printed.find('\x1B'), std::string::npos) << printed;
            EXPECT_EQ(printed.find('\x07'), std::string::npos) << printed;
        }
        const bool json = arguments.contains("--json");
        // Within JSON, the backslash of the escape is escaped in turn.
        EXPECT_NE((run.out + run.err).find(json ? "\\\\x1B]0;pwned" : "\\x1B]0;pwned\\x07"),
                  std::string::npos)
            << run.out << run.err;
        if (json) {
            QJsonParseError error;
            QJsonDocument::fromJson(QByteArray::fromStdString(run.out), &error);
            EXPECT_EQ(error.error, QJsonParseError::NoError) << run.out;
        }
    }
}

// A bidirectional override or a line separator in a name is printed as \uXXXX, so that it cannot
// reorder or break the line that names it; JSON, for programs, keeps the real character.
TEST(CommandLine, LayoutControlsInNamesArePrintedEscaped) {
    TempDir temp;
    const std::string name = "b\u202Eyp\u2028.py";
    const fs::path package = temp / "clock";
    write_file(package / "__init__.py", "X = 1\n");
    write_file(package / "manifest.yml", std::string(test::clock_manifest));
    write_file(package / host::from_utf8(name), "def (\n");
    for (const QStringList& arguments :
         {QStringList{"bundle", host::to_qstring(package), "-o",
                      host::to_qstring(temp / "clock.kpa")},
          QStringList{"check", host::to_qstring(package)},
          QStringList{"list", host::to_qstring(package)},
          QStringList{"list", host::to_qstring(package), "--json"}}) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const ToolRun run = kpa_bundler(arguments);
        const std::string printed = run.out + run.err;
        if (arguments.contains("--json")) {
            EXPECT_NE(run.out.find("b\u202Eyp"), std::string::npos) << run.out;
            continue;
        }
        EXPECT_NE(printed.find("b\\u202Eyp\\u2028."), std::string::npos) << printed;
        EXPECT_EQ(printed.find("\u202E"), std::string::npos) << printed;
        EXPECT_EQ(printed.find("\u2028"), std::string::npos) << printed;
    }
}

}  // namespace
}  // namespace kpa::console
