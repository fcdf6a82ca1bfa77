// Floats through the real program and the real compiler: the manifest's floats reach MicroPython
// bit for bit, and `check` and `bundle` note the package's own float literals the compiler changes.

#include <QProcessEnvironment>
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "host/paths.h"
#include "support/test_support.h"

namespace kpa::console {
namespace {

namespace fs = std::filesystem;
using test::ProcessResult;

// kpa-bundler with `arguments`, finding the compiler where a run from the build tree does, with
// no display.
ProcessResult kpa_bundler(const QStringList& arguments) {
    // Starts from the caller's environment and takes out the display variables and
    // SOURCE_DATE_EPOCH, the usual way to fix a build's timestamps, so that the machine's own
    // settings for them do not reach the run.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "SOURCE_DATE_EPOCH"}) {
        environment.remove(name);
    }
    return test::run_process(host::from_utf8(KPA_BUNDLER), arguments, test::compiler_base(), 120000,
                             environment);
}

// The manifest's floats, each as the YAML text it is written with; a constant's expected floats
// are those texts read by the C library, sorted as the device sorts what it finds in the value.
struct FloatConstant {
    // As written in manifest.yml, in lower case; the device shows the constant under the same name
    // in capitals.
    std::string key;
    std::string yaml;                  // the value as written in manifest.yml
    std::vector<std::string> numbers;  // the float texts inside it
};

// Hand-picked cases first, among them the largest finite double, the smallest above zero, negative
// zero and floats nested in lists, keys, sets and pairs. Two sweeps follow, 2001 whole numbers and
// 200 hundredths, which makes 2215 constants with the 14 above.
std::vector<FloatConstant> float_constants() {
    std::vector<FloatConstant> constants = {
        {"version", "928.0", {"928.0"}},
        {"minimum_version", "41.0", {"41.0"}},
        {"compatible_devices",
         "[57.68, 1.7976931348623157e+308]",
         {"57.68", "1.7976931348623157e+308"}},
        {"refresh", "57.68", {"57.68"}},
        {"largest", "1.7976931348623157e+308", {"1.7976931348623157e+308"}},
        {"negative", "-41.0", {"-41.0"}},
        {"negative_zero", "-0.0", {"-0.0"}},
        {"seventeen_digits", "0.30000000000000004", {"0.30000000000000004"}},
        {"smallest", "5.0e-324", {"5.0e-324"}},
        {"exponent", "6.02214076e+23", {"6.02214076e+23"}},
        {"list", "[928.0, [41.0, 0.1], text]", {"928.0", "41.0", "0.1"}},
        {"mapping", "{928.0: 57.68, nested: {x: 41.0}}", {"928.0", "57.68", "41.0"}},
        {"set", "!!set {928.0, 57.68}", {"928.0", "57.68"}},
        {"pairs", "!!pairs [{a: 928.0}, {b: 41.0}]", {"928.0", "41.0"}},
    };
    for (int whole = 0; whole <= 2000; ++whole) {
        // The text is built from the integer, so no float formatting takes part. The letter before
        // the number makes the key a valid Python name and keeps w1 apart from d1 of the next
        // sweep.
        const std::string number = std::to_string(whole) + ".0";
        constants.push_back({"w" + std::to_string(whole), number, {number}});
    }
    for (int hundredths = 0; hundredths < 200; ++hundredths) {
        char number[8];
        // Whole part and hundredths are printed as integers: 157 gives "1.57" and 5 gives "0.05".
        // The longest text has four characters, which fits the buffer with its terminator.
        std::snprintf(number, sizeof number, "%d.%02d", hundredths / 100, hundredths % 100);
        constants.push_back({"d" + std::to_string(hundredths), number, {number}});
    }
    return constants;
}

// Builds the line that the device script prints for a constant: its name, then the bytes of each
// double in hex. For minimum_version, 41.0, that is "MINIMUM_VERSION 0000000000804440", lowest
// byte first as struct's '<d' packs it.
std::string expected_line(const std::string& name, const std::vector<std::string>& numbers) {
    std::vector<std::string> hex;
    for (const std::string& number : numbers) {
        // Bytes are compared rather than numbers, so that -0.0 is told from 0.0, which == would
        // take as equal, and a change in the last bit shows.
        hex.push_back(test::packed_double_hex(std::strtod(number.c_str(), nullptr)));
    }
    // Sorted as hex text, not by value, just as the script sorts its own list; a set or dict on
    // the device need not keep the order of the YAML.
    std::sort(hex.begin(), hex.end());
    std::string line = name;
    for (const std::string& h : hex) {
        line += " " + h;
    }
    return line;
}

std::map<std::string, std::string> lines_by_name(const std::string& output) {
    std::map<std::string, std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        // Keyed by the first word. A line without a space is its own key, since substr with npos
        // takes all of it.
        lines[line.substr(0, line.find(' '))] = line;
    }
    return lines;
}

// Puts every constant into one manifest, bundles the package, unpacks the archive and lets
// MicroPython import it and print the floats it finds, then compares those lines with the expected
// ones in both directions.
TEST(ExactFloats, TheManifestsFloatsReachTheDeviceBitForBit) {
    const std::vector<FloatConstant> constants = float_constants();
    std::string manifest = "application:\n  name: Floats\n  description: Exact floats\n";
    std::string attributes = "attributes:\n";
    std::map<std::string, std::string> expected;
    for (const FloatConstant& constant : constants) {
        // These three go under application:, the others under attributes:. The two blocks are
        // gathered apart and joined only when the file is written, so the order of the constants
        // cannot split a block.
        const bool required = constant.key == "version" || constant.key == "minimum_version" ||
                              constant.key == "compatible_devices";
        (required ? manifest : attributes) += "  " + constant.key + ": " + constant.yaml + "\n";
        std::string name = constant.key;
        // toupper is defined only for values of unsigned char and EOF, hence the parameter's type.
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        expected[name] = expected_line(name, constant.numbers);
    }
    TempDir temp;
    const fs::path package = temp / "floats";
    // Left empty, yet the script reaches floats.manifest after a plain "import floats": the import
    // has to come from what the bundler adds to the initialiser.
    write_file(package / "__init__.py", "");
    write_file(package / "manifest.yml", manifest + attributes);
    const ProcessResult bundled = kpa_bundler(
        {"bundle", host::to_qstring(package), "-o", host::to_qstring(temp / "floats.kpa")});
    ASSERT_EQ(bundled.exit_code, 0) << bundled.err;

    const fs::path unpacked = temp / "unpacked";
    const ProcessResult unzip = test::run_process(
        test::python_program(),
        {"-c", "import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])",
         host::to_qstring(temp / "floats.kpa"), host::to_qstring(unpacked)});
    ASSERT_EQ(unzip.exit_code, 0) << unzip.err;
    // MicroPython looks for a .py before the .mpy, so a source left here would be imported instead
    // and the compiled floats would go untested.
    ASSERT_FALSE(fs::exists(unpacked / "floats" / "manifest.py"));
    ASSERT_TRUE(fs::exists(unpacked / "floats" / "manifest.mpy"));

    // Every float the value holds, keys and set items included, as the bytes of its double.
    const ProcessResult device = test::run_micropython(
        "import struct\n"
        "import floats\n"
        "def found(value, out):\n"
        "    if type(value) is float:\n"
        "        out.append(struct.pack('<d', value).hex())\n"
        "    elif type(value) in (list, tuple, set):\n"
        "        for item in value:\n"
        "            found(item, out)\n"
        "    elif type(value) is dict:\n"
        "        for key in value:\n"
        "            found(key, out)\n"
        "            found(value[key], out)\n"
        "for name in dir(floats.manifest):\n"
        "    if name.startswith('_'):\n"
        "        continue\n"
        "    out = []\n"
        "    found(getattr(floats.manifest, name), out)\n"
        "    if out:\n"
        "        out.sort()\n"
        "        print(' '.join([name] + out))\n",
        {}, {unpacked});
    ASSERT_EQ(device.exit_code, 0) << device.err;

    // The script skips names that start with an underscore and prints nothing for a value without
    // floats, such as the name and the description, so both maps should hold the same names.
    const std::map<std::string, std::string> arrived = lines_by_name(device.out);
    // Mismatches are collected so that a fault common to many constants gives one message with a
    // count and the first case, not thousands of failures.
    std::vector<std::string> wrong;
    for (const auto& [name, line] : expected) {
        const auto it = arrived.find(name);
        if (it == arrived.end() || it->second != line) {
            wrong.push_back("expected " + line + ", got " +
                            (it == arrived.end() ? std::string("nothing") : it->second));
        }
    }
    // The other direction: a float under a name that the manifest did not give is wrong too.
    for (const auto& [name, line] : arrived) {
        if (!expected.contains(name)) {
            wrong.push_back("not expected: " + line);
        }
    }
    // GoogleTest evaluates the streamed message only when the expectation fails, so front() is
    // never called on an empty list.
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << expected.size() << " wrong, first "
                               << wrong.front();
}

bool holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(ExactFloats, CheckAndBundleNoteTheLiteralsTheCompilerChangesAndStrictStillPasses) {
    TempDir temp;
    const fs::path package = temp / "floats";
    write_file(package / "__init__.py", "READY = True\nHALF = 0.5\nRATE = 41.0\n");
    write_file(package / "app.py", "def now():\n    return 928.0\n");
    write_file(package / "half.py", "A = 0.5\n");
    // The same 928.0 as in app.py, but in the manifest, whose floats arrive exactly, so no note is
    // expected for it. The two-space indent has to match the block that clock_manifest ends in.
    write_file(package / "manifest.yml", std::string(test::clock_manifest) + "  rate: 928.0\n");
    const std::string rate_note =
        "kpa-bundler: note: __init__.py:3: The compiled file holds 41.00000000000001 for the "
        "float 41.0 (the carried compiler does not keep it exactly); write float('41.0') to keep "
        "it exact\n";
    const std::string now_note =
        "kpa-bundler: note: app.py:2: The compiled file holds 927.9999999999999 for the float "
        "928.0 (the carried compiler does not keep it exactly); write float('928.0') to keep it "
        "exact\n";

    // Notes are not warnings, so --strict still exits with 0. The standard error is compared
    // whole, so a note too many, for a 0.5 or for the manifest, fails the test as well.
    const ProcessResult check = kpa_bundler({"check", "--strict", host::to_qstring(package)});
    EXPECT_EQ(check.exit_code, 0) << check.err;
    EXPECT_EQ(check.err, rate_note + now_note);
    EXPECT_EQ(check.out, "floats: no problems, 2 notes\n");

    const ProcessResult json = kpa_bundler({"check", "--json", host::to_qstring(package)});
    EXPECT_EQ(json.exit_code, 0) << json.err;
    // Relies on QJsonObject writing its keys in sorted order, line before message before path. The
    // fragment begins at the array's opening bracket, so it also fixes which note comes first.
    EXPECT_TRUE(holds(json.out, R"("notes":[{"line":3,"message":"The compiled file holds )"))
        << json.out;
    EXPECT_TRUE(holds(json.out, R"("path":"app.py"})")) << json.out;

    // The initialiser is compiled with the import line at its top; the note names the user's line.
    const ProcessResult bundled = kpa_bundler(
        {"bundle", host::to_qstring(package), "-o", host::to_qstring(temp / "floats.kpa")});
    EXPECT_EQ(bundled.exit_code, 0) << bundled.err;
    std::string notes;
    std::istringstream err(bundled.err);
    for (std::string line; std::getline(err, line);) {
        // Only the note lines are compared, which leaves bundle free to write other lines to the
        // standard error. getline drops the line break, so it is put back to match the expected
        // text.
        if (line.starts_with("kpa-bundler: note: ")) {
            notes += line + "\n";
        }
    }
    EXPECT_EQ(notes, rate_note + now_note) << bundled.err;
}

}  // namespace
}  // namespace kpa::console
