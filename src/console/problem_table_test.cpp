// What the tool tells of a package, through the real program: for each tree, `check --json`,
// `bundle --json` and the desktop run (the scripted dialogs) must find the same errors, secrets
// and warnings, in the same order, and end alike, so that the three can never drift apart.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/package_review.h"
#include "driver/driver_run.h"
#include "gtest/gtest.h"
#include "host/paths.h"
#include "support/test_support.h"
#include "support/zip_reader.h"
#include "texts/texts.h"

namespace kpa::console {
namespace {

namespace fs = std::filesystem;
using host::to_qstring;

using Lines = std::vector<std::string>;

struct Row {
    const char* name;
    std::function<void(const fs::path& package)> make;
    // Each "path: message" (the message's first line), in order.
    Lines errors = {};
    Lines secrets = {};
    Lines warnings = {};
    // The sources that do not compile, in order: `check` names them all, a bundle ends at the
    // first.
    Lines failing_sources = {};
    std::string package_name = "clock";
    std::map<QString, QString> environment = {};
    // Given to `check` and `bundle` both.
    QStringList options = {};
    // Archive entries, below the package's name, that must not be there.
    Lines left_out = {};
    // The last line of the first failing source's message, in `check` and in `bundle --json`.
    std::string compile_hint = {};
    // The line the first failing source's error names, in `check` and in `bundle --json`.
    std::optional<int> failing_line = std::nullopt;
    // Each "path:line: message" note, in order, of `check` and of `bundle`.
    Lines notes = {};
    // What MicroPython prints running `device_code` with the archive `bundle` made unpacked on its
    // import path (nothing there when the row stops): what the device makes of the problems.
    std::string device_code = {};
    std::string device_output = {};
};

std::string manifest_with(const std::string& extra) {
    return std::string(test::clock_manifest) + extra;
}

void make_clock(const fs::path& package, const std::string& manifest_extra = {}) {
    write_file(package / "__init__.py", "from . import app\n");
    write_file(package / "manifest.yml", manifest_with(manifest_extra));
    write_file(package / "app.py", "def tick():\n    return 1\n");
    write_file(package / "lib" / "fmt.py", "def two(n):\n    return '%02d' % n\n");
}

const std::string secret_advice =
    ": leave it out with the manifest's files section, or give --allow-secrets if it is meant to "
    "ship";
const std::string prefix_why =
    " (an entry matches every path that starts with its text, not only itself and what is in it)";

std::string empty_field(const std::string& field, const std::string& section) {
    return "manifest.yml: The required field " + field + " under " + section +
           " has no value (it is empty or null), and the device reads it as that; give it one";
}

std::string attribute_error(const std::string& key, const std::string& name,
                            const std::string& meant) {
    return "manifest.yml: The attribute key " + key +
           " is not a name the device can import: the manifest module would read \"" + name +
           " = ...\" as another statement; use letters, digits and _ only, not a digit first, as " +
           meant;
}

// Each statement the manifest module would hold for a refused attribute key, run on the device.
const std::string refused_key_statements =
    "for line in ['A.B = 1', 'A[0] = 2', 'A, B = 3', 'X = Y = 4', 'A\\nB = 5', '2FAST = 6']:\n"
    "    try:\n"
    "        exec(line)\n"
    "        print(line.replace('\\n', ' ') + ': runs')\n"
    "    except Exception as e:\n"
    "        print(line.replace('\\n', ' ') + ': ' + type(e).__name__)\n";

const std::string float_source =
    "import struct\n"
    "def h(x):\n"
    "    return struct.pack('<d', x).hex()\n"
    "A = 0.72\n"
    "B = 0.7199999999999999\n"
    "S = f\"{h(928.0)}\"\n"
    "J = 41.0j\n"
    "K = 0.5 + 2.5j\n"
    "if False:\n"
    "    D = 0.7200000000000001\n";

std::string float_note(int line, const std::string& stored, const std::string& written,
                       const std::string& source = "consts.py") {
    return source + ":" + std::to_string(line) + ": The compiled file holds " + stored +
           " for the float " + written +
           " (the carried compiler does not keep it exactly); write float('" + written +
           "') to keep it exact";
}

// Each literal as the device holds it: the noted ones a unit away from what they are written as,
// the others exact.
std::string float_device_output() {
    const auto hex = [](double value) { return test::packed_double_hex(value); };
    return hex(std::nextafter(0.72, 0.0)) + " " + hex(std::nextafter(0.7199999999999999, 0.0)) +
           " " + hex(std::nextafter(928.0, 0.0)) + " " + hex(std::nextafter(41.0, 42.0)) + " " +
           hex(0.5) + " " + hex(2.5) + "\n";
}

const std::vector<Row> rows = {
    {.name = "ExcludeWithoutIncludeShipsTheSecret",
     .make =
         [](const fs::path& p) {
             make_clock(p, "files:\n  exclude: [.env]\n");
             write_file(p / ".env", "TOKEN=secret\n");
         },
     .secrets = {".env: Looks like a secret (an environment file)" + secret_advice},
     .warnings = {"manifest.yml: The files section's exclude has no effect without an include, "
                  "so every file goes into the archive: to take everything but these, add "
                  "`include: [.]`"}},
    {.name = "IncludeDotTakesEverythingButTheExcluded",
     .make =
         [](const fs::path& p) {
             make_clock(p, "files:\n  include: [.]\n  exclude: [.env]\n");
             write_file(p / ".env", "TOKEN=secret\n");
         },
     .left_out = {".env"}},
    {.name = "PrivateKeyByContentButNotACertificate",
     .make =
         [](const fs::path& p) {
             make_clock(p);
             write_file(p / "certs" / "device.pem",
                        "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
             write_file(p / "certs" / "notes.txt",
                        "mine:\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\n");
         },
     .secrets = {"certs/notes.txt: Looks like a secret (a private key)" + secret_advice}},
    {.name = "SecretsByName",
     .make =
         [](const fs::path& p) {
             make_clock(p);
             for (const char* name : {".env.local", "id_ed25519", ".netrc", "wifi.p12"}) {
                 write_file(p / "keys" / name, "x");
             }
             write_file(p / "keys" / "id_ed25519.pub", "ssh-ed25519 AAAA");
         },
     .secrets = {"keys/.env.local: Looks like a secret (an environment file)" + secret_advice,
                 "keys/.netrc: Looks like a secret (a file of login credentials)" + secret_advice,
                 "keys/id_ed25519: Looks like a secret (a private SSH key)" + secret_advice,
                 "keys/wifi.p12: Looks like a secret (a key file)" + secret_advice}},
    {.name = "SecretNamedByAnIncludeEntryShips",
     .make =
         [](const fs::path& p) {
             make_clock(p, "files:\n  include: [__init__.py, app.py, lib, tls/device.key]\n");
             write_file(p / "tls" / "device.key", "-----BEGIN EC PRIVATE KEY-----\n");
         },
     .warnings = {"tls/device.key: Looks like a secret (a key file), and the files section's "
                  "include list names it: it ships"}},
    {.name = "EntriesThatTakeOrDropFilesBeyondThemselves",
     .make =
         [](const fs::path& p) {
             make_clock(p, "files:\n  include: [__init__.py, a.py, lib]\n  exclude: [lib/tests]\n");
             write_file(p / "a.py", "A = 1\n");
             write_file(p / "a.py.bak", "A = 0\n");
             write_file(p / "ab.mpy", "M");
             write_file(p / "lib2" / "y.mpy", "M");
             write_file(p / "lib" / "tests" / "test_fmt.py", "T = 1\n");
             write_file(p / "lib" / "tests_helpers.py", "H = 1\n");
         },
     .warnings =
         {"manifest.yml: The include entry \"a.py\" also takes a.py.bak, ab.mpy and app.py" +
              prefix_why + ": leave them out with `exclude: [a.py.bak, ab.mpy, app.py]`",
          "manifest.yml: The include entry \"lib\" also takes lib2/y.mpy" + prefix_why +
              ": leave them out with `exclude: [lib2/y.mpy]`",
          "manifest.yml: The exclude entry \"lib/tests\" also leaves out "
          "lib/tests_helpers.py" +
              prefix_why + ": rename them, or leave out what is meant file by file"}},
    {.name = "PatternEntryMatchesAsTextAndLeavesOutTheInitialiser",
     .make = [](const fs::path& p) { make_clock(p, "files:\n  include: [\"*.py\"]\n"); },
     .errors = {"manifest.yml: The files section leaves out __init__.py (no include entry takes "
                "it): the archive would lack __init__.mpy, and the device could not import the "
                "package; add __init__.py to the include list"},
     .warnings = {"manifest.yml: The include entry \"*.py\" holds *, which is matched as text: "
                  "patterns are not supported; name the files and folders themselves, or take "
                  "every file with `include: [.]`"}},
    {.name = "ExcludedInitialiserIsNamedWithItsRule",
     .make = [](const fs::path& p) { make_clock(p, "files:\n  include: [.]\n  exclude: [__]\n"); },
     .errors = {"manifest.yml: The files section leaves out __init__.py (the exclude entry "
                "\"__\" leaves it out): the archive would lack __init__.mpy, and the device could "
                "not import the package; add __init__.py to the include list"},
     .warnings = {"manifest.yml: The exclude entry \"__\" also leaves out __init__.py" +
                  prefix_why + ": rename them, or leave out what is meant file by file"}},
    {.name = "FolderNameNotImportableFailsBothUnderStrict",
     .make = [](const fs::path& p) { make_clock(p); },
     .warnings = {"The folder's name \"2048-clock\" is not a Python identifier: the application "
                  "cannot be imported under it"},
     .package_name = "2048-clock",
     .options = {"--strict"}},
    {.name = "SourceDateEpochNotANumber",
     .make = [](const fs::path& p) { make_clock(p); },
     .errors = {"SOURCE_DATE_EPOCH must be a whole number of seconds since 1970-01-01, not "
                "\"abc\""},
     .environment = {{"SOURCE_DATE_EPOCH", "abc"}}},
    {.name = "TwoMissingFields",
     .make =
         [](const fs::path& p) {
             make_clock(p);
             write_file(p / "manifest.yml",
                        "application:\n  name: Clock\n"
                        "system_requirements:\n  minimum_version: 3\n  compatible_devices: [a]\n");
         },
     .errors = {"manifest.yml: Missing required field: description",
                "manifest.yml: Missing required field: version"}},
    {.name = "EmptyRequiredValues",
     .make =
         [](const fs::path& p) {
             make_clock(p);
             write_file(p / "manifest.yml",
                        "application:\n  name:\n  description: \"\"\n  version:\n"
                        "system_requirements:\n  minimum_version: ~\n  compatible_devices: []\n");
         },
     .warnings = {empty_field("name", "application"), empty_field("description", "application"),
                  empty_field("version", "application"),
                  empty_field("minimum_version", "system_requirements"),
                  empty_field("compatible_devices", "system_requirements")}},
    {.name = "MisspelledKeys",
     .make =
         [](const fs::path& p) {
             make_clock(p);
             write_file(p / "manifest.yml",
                        "aplication:\n  x: 1\n"
                        "application:\n  name: Clock\n  descripton: A clock\n  version: 1\n"
                        "system_requirements:\n  minimum_version: 3\n  compatibel_devices: [a]\n");
         },
     .errors = {"manifest.yml: Missing required field: description",
                "manifest.yml: Missing required field: compatible_devices"},
     .warnings = {"manifest.yml: The top-level key aplication is not read: did you mean "
                  "application?",
                  "manifest.yml: The key descripton under application is no required field: did "
                  "you mean description under application?",
                  "manifest.yml: The key compatibel_devices under system_requirements is no "
                  "required field: did you mean compatible_devices under system_requirements?"}},
    {.name = "FieldsAtTheTopLevel",
     .make =
         [](const fs::path& p) {
             make_clock(p);
             write_file(p / "manifest.yml",
                        "name: Clock\ndescription: A clock\nversion: 1\nminimum_version: 3\n"
                        "compatible_devices: [a]\n");
         },
     .errors = {"manifest.yml: Missing required field: name",
                "manifest.yml: Missing required field: description",
                "manifest.yml: Missing required field: version",
                "manifest.yml: Missing required field: minimum_version",
                "manifest.yml: Missing required field: compatible_devices"},
     .warnings = {"manifest.yml: The required fields name, description, version, minimum_version "
                  "and compatible_devices stand at the top level, where they are not read: put "
                  "them under application or system_requirements, as in"}},
    {.name = "AttributeKeysThatAreNoNames",
     .make =
         [](const fs::path& p) {
             make_clock(p);
             write_file(
                 p / "manifest.yml",
                 manifest_with("  a.b: 1\n  a[0]: 2\n  'a, b': 3\n  'x = y': 4\n"
                               "  \"a\\nb\": 5\n  2fast: 6\n  \u00e9t\u00e9_2: 7\n  _ok: 8\n"));
         },
     .errors = {attribute_error("a.b", "A.B", "a_b"), attribute_error("a[0]", "A[0]", "a_0_"),
                attribute_error("a, b", "A, B", "a__b"), attribute_error("x = y", "X = Y", "x___y"),
                attribute_error("a\\nb", "A\\nB", "a_b"),
                attribute_error("2fast", "2FAST", "_2fast")},
     .device_code = refused_key_statements,
     .device_output = "A.B = 1: NameError\nA[0] = 2: NameError\nA, B = 3: TypeError\n"
                      "X = Y = 4: runs\nA B = 5: NameError\n2FAST = 6: SyntaxError\n"},
    {.name = "FloatTagWithATextThatIsNoFloat",
     .make =
         [](const fs::path& p) {
             make_clock(p);
             write_file(p / "manifest.yml", manifest_with("  x: !!float 'nan(1)'\n"));
         },
     .errors = {"manifest.yml: invalid float \"nan(1)\" for the tag !!float"},
     // Nor is it one to the device.
     .device_code = "try:\n    float('nan(1)')\nexcept ValueError:\n    print('no float')\n",
     .device_output = "no float\n"},
    {.name = "WhatTheDeviceWouldNotSee",
     .make =
         [](const fs::path& p) {
             make_clock(p);
             write_file(p / "lib" / "fmt.mpy", "M\x06 an old build");
             write_file(p / "manifest.mpy", "M\x06 an old module");
             write_file(p / "bom.py", "\xEF\xBB\xBFX = 1\n");
             write_file(p / "python-ecosys" / "req.py", "R = 1\n");
             write_file(p / "shared" / "util.py", "U = 1\n");
             fs::create_directory_symlink("shared", p / "linked");
         },
     .warnings = {"manifest.mpy: The package's own manifest.mpy does not ship: the manifest "
                  "module compiled from manifest.yml takes its place in the archive; rename it if "
                  "the application imports it",
                  "bom.py: Starts with a byte order mark, which the device takes as part of its "
                  "first name (\\ufeff before it): save it as UTF-8 without a byte order mark",
                  "lib/fmt.mpy: The package's own lib/fmt.mpy does not ship: lib/fmt.py compiled "
                  "takes its place in the archive; delete one of them",
                  "python-ecosys: The folder's name \"python-ecosys\" is not a Python "
                  "identifier: the modules in it cannot be imported through it; rename it",
                  "linked: A link to the folder shared, which bundling does not follow: none of "
                  "its files is in the archive; put the folder itself in the package"},
     // The generated module and the compiled fmt.py ship, not the package's own .mpy files; the
     // byte order mark is part of the first name; the linked folder is not there.
     .device_code = "import clock\n"
                    "from clock import manifest, bom\n"
                    "from clock.lib import fmt\n"
                    "print(manifest.NAME, fmt.two(3), 'X' in dir(bom), '\\ufeffX' in dir(bom))\n"
                    "try:\n"
                    "    import clock.linked.util\n"
                    "except ImportError:\n"
                    "    print('no linked')\n",
     .device_output = "Clock 03 False True\nno linked\n"},
    {.name = "IncludeEntryInsideALinkedFolder",
     .make =
         [](const fs::path& p) {
             make_clock(p, "files:\n  include: [__init__.py, app.py, lib, linked/util.py]\n");
             write_file(p / "shared" / "util.py", "U = 1\n");
             fs::create_directory_symlink("shared", p / "linked");
         },
     .warnings = {"linked: A link to the folder shared, which bundling does not follow: none of "
                  "its files is in the archive; put the folder itself in the package",
                  "manifest.yml: The include entry \"linked/util.py\" of the files section "
                  "matches no file"},
     .device_code = "try:\n    import clock.linked.util\nexcept ImportError:\n"
                    "    print('no linked')\n",
     .device_output = "no linked\n"},
    {.name = "FloatNotesForEachLiteralTheDeviceSeesChanged",
     .make =
         [](const fs::path& p) {
             make_clock(p);
             write_file(p / "consts.py", float_source);
         },
     .notes = {float_note(4, "0.7199999999999999", "0.72"),
               float_note(5, "0.7199999999999998", "0.7199999999999999"),
               float_note(6, "927.9999999999999", "928.0"),
               "consts.py:7: The compiled file holds 41.00000000000001j for the imaginary number "
               "41.0j (the carried compiler does not keep it exactly); write complex(0, "
               "float('41.0')) to keep it exact"},
     .device_code = "from clock import consts as c\n"
                    "print(c.h(c.A), c.h(c.B), c.S, c.h(c.J.imag), c.h(c.K.real), c.h(c.K.imag))\n",
     .device_output = float_device_output()},
    {.name = "CaseAndUnicodeFormTwins",
     .make =
         [](const fs::path& p) {
             make_clock(p);
             write_file(p / "App.py", "A = 1\n");
             write_file(p / "caf\xC3\xA9.txt", "nfc");
             write_file(p / "cafe\xCC\x81.txt", "nfd");
         },
     .warnings =
         {"app.py: clock/App.mpy and clock/app.mpy differ only in case: where names are "
          "compared so (Windows, macOS) one replaces the other when the archive is "
          "unpacked; rename one",
          "caf\xC3\xA9.txt: clock/cafe\xCC\x81.txt and clock/caf\xC3\xA9.txt are one name in "
          "two Unicode forms (NFC and NFD): where names are compared so (Windows, macOS) "
          "one replaces the other when the archive is unpacked; rename one"}},
    {.name = "TwoFailingSources",
     .make =
         [](const fs::path& p) {
             make_clock(p);
             write_file(p / "lib" / "one.py", "x = 1\ny = = 2\n");
             write_file(p / "lib" / "two.py", "def f(:\n");
         },
     .failing_sources = {"lib/one.py", "lib/two.py"}},
    {.name = "InitialiserFailsOnTheUsersLine",
     .make =
         [](const fs::path& p) {
             make_clock(p);
             write_file(p / "__init__.py", "from . import app\ny = = 2\n");
         },
     .failing_sources = {"__init__.py"},
     .failing_line = 2},
    {.name = "InitialiserSyntaxTheCarriedCompilerLacksOnTheUsersLine",
     .make =
         [](const fs::path& p) {
             make_clock(p);
             write_file(p / "__init__.py", "from . import app\nprint(f\"got {app!r:>4}\")\n");
         },
     .failing_sources = {"__init__.py"},
     .compile_hint = "line 2 uses an f-string conversion (!r, !s or !a), which this compiler does "
                     "not know: write {repr(x)} for {x!r} and {str(x)} for {x!s}",
     .failing_line = 2},
    {.name = "InitialiserFloatNotesOnTheUsersLines",
     .make =
         [](const fs::path& p) {
             make_clock(p);
             write_file(p / "__init__.py", "from . import app\nA = 0.72\n");
         },
     .notes = {float_note(2, "0.7199999999999999", "0.72", "__init__.py")}},
    {.name = "SyntaxTheCarriedCompilerLacks",
     .make =
         [](const fs::path& p) {
             make_clock(p);
             write_file(p / "lib" / "face.py", "x = 1\nprint(f\"got {x!r:>4}\")\n");
         },
     .failing_sources = {"lib/face.py"},
     .compile_hint = "line 2 uses an f-string conversion (!r, !s or !a), which this compiler does "
                     "not know: write {repr(x)} for {x!r} and {str(x)} for {x!s}"},
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

std::string first_line(const QString& text) { return text.section('\n', 0, 0).toStdString(); }

Lines notes_of(const QJsonValue& notes) {
    Lines lines;
    for (const QJsonValue& item : notes.toArray()) {
        lines.push_back(item["path"].toString().toStdString() + ":" +
                        std::to_string(item["line"].toInt()) + ": " +
                        item["message"].toString().toStdString());
    }
    return lines;
}

// The notes a run printed, without the program's name before each.
Lines printed_notes(const std::string& err) {
    constexpr std::string_view prefix = "kpa-bundler: note: ";
    Lines lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(prefix)) {
            lines.push_back(line.substr(prefix.size()));
        }
    }
    return lines;
}

Lines lines_of(const QJsonValue& problems) {
    Lines lines;
    for (const QJsonValue& item : problems.toArray()) {
        const std::string path = item["path"].toString().toStdString();
        lines.push_back((path.empty() ? "" : path + ": ") + first_line(item["message"].toString()));
    }
    return lines;
}

// A line's message without the path before it (no path holds a blank).
std::string message_of(const std::string& line) {
    const std::size_t colon = line.find(": ");
    return colon == std::string::npos || line.substr(0, colon).find(' ') != std::string::npos
               ? line
               : line.substr(colon + 2);
}

QJsonObject json_of(const std::string& text) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

class ProblemTable : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        for (const fs::path& folder : {tmp_, home_, out_}) {
            fs::create_directories(folder);
        }
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "SOURCE_DATE_EPOCH"}) {
            environment_.remove(name);
        }
        environment_.insert("TMPDIR", to_qstring(tmp_));
        environment_.insert("HOME", to_qstring(home_));
        environment_.insert("XDG_CONFIG_HOME", to_qstring(home_ / "config"));
        environment_.insert("XDG_STATE_HOME", to_qstring(home_ / "state"));
        for (const auto& [name, value] : GetParam().environment) {
            environment_.insert(name, value);
        }
    }

    test::ProcessResult kpa_bundler(const QStringList& arguments) {
        return test::run_process(host::from_utf8(KPA_BUNDLER), arguments, test::compiler_base(),
                                 120000, environment_);
    }

    TempDir temp_;
    fs::path tmp_ = temp_ / "tmp";
    fs::path home_ = temp_ / "home";
    fs::path out_ = temp_ / "out";
    QProcessEnvironment environment_ = QProcessEnvironment::systemEnvironment();
};

TEST_P(ProblemTable, CheckBundleAndTheDesktopJudgeAlike) {
    const Row& row = GetParam();
    const fs::path package = temp_ / row.package_name;
    row.make(package);
    const test::Snapshot before = test::snapshot(package);
    const fs::path archive = out_ / "clock.kpa";
    const bool strict = row.options.contains("--strict");
    const bool stops = !row.errors.empty() || !row.secrets.empty() ||
                       !row.failing_sources.empty() || (strict && !row.warnings.empty());

    const test::ProcessResult check =
        kpa_bundler(QStringList{"check", to_qstring(package), "--json"} + row.options);
    const QJsonObject report = json_of(check.out);
    Lines check_errors = row.errors;
    for (const std::string& source : row.failing_sources) {
        check_errors.push_back(source + ": Does not compile:");
    }
    EXPECT_EQ(lines_of(report["errors"]), check_errors) << check.out;
    EXPECT_EQ(lines_of(report["secrets"]), row.secrets) << check.out;
    EXPECT_EQ(lines_of(report["warnings"]), row.warnings) << check.out;
    EXPECT_EQ(notes_of(report["notes"]), row.notes) << check.out;
    EXPECT_EQ(check.exit_code, stops ? 1 : 0) << check.err;
    if (row.failing_line) {
        EXPECT_EQ(report["errors"][0]["line"].toInt(), *row.failing_line) << check.out;
        EXPECT_TRUE(report["errors"][0]["message"].toString().contains(
            QString::fromStdString(", line " + std::to_string(*row.failing_line) + "\n")))
            << check.out;
    }

    const test::ProcessResult bundled = kpa_bundler(
        QStringList{"bundle", to_qstring(package), "-o", to_qstring(archive), "--json"} +
        row.options);
    const QJsonObject summary = json_of(bundled.out);
    EXPECT_EQ(bundled.exit_code, stops ? 1 : 0) << bundled.err;
    EXPECT_EQ(fs::exists(archive), !stops);
    // Every problem of the inspection at once; the compile ends at the first failing source.
    EXPECT_EQ(lines_of(summary["errors"]), row.errors) << bundled.out;
    EXPECT_EQ(lines_of(summary["secrets"]), row.secrets) << bundled.out;
    EXPECT_EQ(lines_of(summary["warnings"]), row.warnings) << bundled.out;
    EXPECT_EQ(notes_of(summary["notes"]), row.notes) << bundled.out;
    EXPECT_EQ(printed_notes(bundled.err), row.notes) << bundled.err;
    if (row.failing_line) {
        EXPECT_EQ(summary["error"]["line"].toInt(), *row.failing_line) << bundled.out;
        EXPECT_TRUE(summary["error"]["message"].toString().contains(
            QString::fromStdString(", line " + std::to_string(*row.failing_line) + "\n")))
            << bundled.out;
    }
    if (row.errors.empty() && !row.failing_sources.empty()) {
        const QJsonValue failure = summary["error"];
        EXPECT_EQ(failure["path"].toString().toStdString(), row.failing_sources.front())
            << bundled.out;
        // The compiler's lines, not the compiler program's path.
        EXPECT_TRUE(failure["message"].toString().startsWith(QString::fromStdString(
            "Error converting " + row.failing_sources.front() + ":\nTraceback")))
            << bundled.out;
        if (!row.compile_hint.empty()) {
            EXPECT_TRUE(failure["message"].toString().endsWith(
                QString::fromStdString("\n" + row.compile_hint)))
                << bundled.out;
            EXPECT_TRUE(report["errors"][0]["message"].toString().endsWith(
                QString::fromStdString("\n" + row.compile_hint)))
                << check.out;
        }
    }
    const fs::path unpacked = temp_ / "unpacked";
    if (!stops) {
        const test::ProcessResult unzip = test::run_process(
            "python3",
            {"-c", "import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])",
             to_qstring(archive), to_qstring(unpacked)});
        EXPECT_EQ(unzip.exit_code, 0) << unzip.err;
        const std::vector<std::string> names = test::read_zip(archive).names();
        EXPECT_GT(names.size(), 4u);
        for (const std::string& name : row.left_out) {
            EXPECT_EQ(std::count(names.begin(), names.end(), row.package_name + "/" + name), 0)
                << name;
        }
        fs::remove(archive);
    }
    EXPECT_EQ(test::snapshot(package), before);
    if (!row.device_code.empty()) {
        fs::create_directories(unpacked);
        const test::ProcessResult device = test::run_micropython(row.device_code, {}, {unpacked});
        EXPECT_EQ(device.exit_code, 0) << device.err;
        EXPECT_EQ(device.out, row.device_output) << device.err;
    }

    // The desktop: the first error in its own notice, or one notice of every secret and warning
    // that asks whether to bundle anyway (by default not when a secret is listed).
    const test::DriverRun run = test::run_driver(temp_ / "events.jsonl", package, archive,
                                                 test::compiler_base(), environment_);
    EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
    ASSERT_GE(run.events.size(), 2u) << run.process.err;
    const QJsonObject& shown = run.events[1];
    const std::string text = shown["text"].toString().toStdString();
    if (!row.errors.empty()) {
        EXPECT_NE(text.find(message_of(row.errors.front())), std::string::npos) << text;
        EXPECT_EQ(run.events.size(), 2u);
    } else if (!row.secrets.empty() || !row.warnings.empty()) {
        EXPECT_EQ(shown["op"], "ask_bundle_anyway");
        std::string listed;
        for (const Lines* lines : {&row.secrets, &row.warnings}) {
            for (const std::string& line : *lines) {
                listed += "\n" + bundle::without_shipping_advice(line);
            }
        }
        EXPECT_EQ(text, std::string(texts::package_warnings_intro) + listed + "\n\n" +
                            std::string(row.secrets.empty() ? texts::package_warnings_advice
                                                            : texts::package_secrets_advice));
        EXPECT_EQ(shown["default"].toString().toStdString(), row.secrets.empty()
                                                                 ? texts::bundle_anyway_button
                                                                 : texts::cancel_bundling_button);
        if (!row.secrets.empty()) {
            EXPECT_EQ(run.events.size(), 2u) << "the run went on after Cancel bundling";
        }
    }
    if (row.errors.empty() && row.secrets.empty() && !row.failing_sources.empty()) {
        const std::string failure = run.events.back()["text"].toString().toStdString();
        EXPECT_TRUE(failure.starts_with(std::string(texts::converting_failed) +
                                        row.failing_sources.front()))
            << failure;
    }
    // The notes in one notice of their own, as the command line gives them.
    std::string noted;
    for (const QJsonObject& event : run.events) {
        if (event["op"] == "show_info" &&
            event["title"] == QString::fromStdString(std::string(texts::note_title))) {
            noted = event["text"].toString().toStdString();
        }
    }
    std::string expected_notes;
    for (const std::string& note : row.notes) {
        expected_notes += (expected_notes.empty() ? "" : "\n") + note;
    }
    EXPECT_EQ(noted, expected_notes);
    const bool desktop_bundles =
        row.errors.empty() && row.secrets.empty() && row.failing_sources.empty();
    EXPECT_EQ(fs::exists(archive), desktop_bundles);
    EXPECT_EQ(test::snapshot(package), before);
}

INSTANTIATE_TEST_SUITE_P(Trees, ProblemTable, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kpa::console
