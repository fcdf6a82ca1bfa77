// The generated module compiled by the real mpy-cross and imported on the real MicroPython.
#include <gtest/gtest.h>

#include <QString>
#include <bit>
#include <cstdint>
#include <limits>
#include <map>

#include "host/paths.h"
#include "manifest/manifest_module.h"
#include "manifest/manifest_value_test_util.h"
#include "support/test_support.h"

namespace kpa::manifest {
namespace {

namespace fs = std::filesystem;
using namespace value_builders;
using test::ProcessResult;

// One row drives three steps of the test below: `value` is put under `attributes`, the key is
// derived from `name`, and `check` is run on the device against the constant called `name` in the
// imported module.
struct Constant {
    std::string name;
    ManifestValue value;
    // A MicroPython expression that is True when `X`, the imported constant, is right.
    std::string check;
};

// Compares the double bit for bit, so -0.0 and the last digit count.
std::string same_double(double value) {
    // `<d` fixes eight little-endian bytes, so the hex text has to list them in that order. The
    // expression uses `struct`, which the test's script imports on its first line. A plain `==`
    // would not do, since -0.0 == 0.0 is True in Python.
    return "struct.pack('<d', X) == bytes.fromhex('" + test::packed_double_hex(value) + "')";
}

// The text as a join of chr() calls, independent of any literal syntax.
std::string same_text(const std::string& utf8) {
    std::string code_points;
    // `toUcs4` yields whole code points, so a character above U+FFFF becomes one number, not a
    // surrogate pair: U+1F600 gives `128512,`.
    for (const char32_t c : QString::fromStdString(utf8).toUcs4()) {
        // The comma after each number matters for a text of one character: `(65,)` is a tuple that
        // can be looped over, while `(65)` is a plain number. An empty text gives `()`, which
        // joins to ''.
        code_points += std::to_string(static_cast<std::uint32_t>(c)) + ",";
    }
    return "X == ''.join(chr(c) for c in (" + code_points + "))";
}

// The whole path is run here: the tree is written as a module, compiled, imported, and each
// constant is checked on the device. The checks avoid the syntax under test where they can, for
// example `chr(39)` for an apostrophe, so that a quoting mistake cannot hide in both sides.
TEST(ManifestModuleOnMicroPython, EveryKindImportsAsTheValueItCameFrom) {
    const double infinity = std::numeric_limits<double>::infinity();
    // Both quote marks stand in the text, so neither kind of quote can enclose it without an
    // escape. The rest mixes control characters, odd spaces, line separators, a private-use and an
    // unassigned code point, and characters above U+FFFF.
    const std::string awkward_text =
        "It's \"q\" \\ \t\n\r \x01\x7f \u0085 \u00a0 \u3000 \u200b \ufeff \u2028 \u2029 \ue000 "
        "\U000f0000 \u0378 \U000e0001 \U0001f600 grüße 日本";
    std::string all_bytes;
    // Built byte by byte because the first one is 0, where a string made from a plain C literal
    // would end. Values from 128 up keep their bit pattern through the cast, so the device must
    // see exactly `bytes(range(256))`.
    for (int byte = 0; byte < 256; ++byte) {
        all_bytes += static_cast<char>(byte);
    }

    // The big integers are checked through arithmetic, not by repeating the literal: 1234567890 *
    // 10 ** 20 + 12345678901234567890 is 123456789012345678901234567890. NaN is recognised by `X
    // != X`, and sets and NaN also have their type checked.
    const std::vector<Constant> constants = {
        {"TEXT", text(awkward_text), same_text(awkward_text)},
        {"APOSTROPHE", text("It's"), "X == \"It\" + chr(39) + \"s\""},
        {"EMPTY_TEXT", text(""), "X == ''"},
        {"INTEGER", integer("-31"), "X == -31"},
        {"BIG_INTEGER", integer("123456789012345678901234567890"),
         "X == 1234567890 * 10 ** 20 + 12345678901234567890"},
        {"NEGATIVE_BIG_INTEGER", integer("-98765432109876543210"),
         "X == -(9876543210 * 10 ** 10 + 9876543210)"},
        {"SMALL", real(0.0001), same_double(0.0001)},
        {"SMALLER", real(1e-05), same_double(1e-05)},
        {"BIG", real(1e16), same_double(1e16)},
        {"BIGGER", real(1.5e16), same_double(1.5e16)},
        {"WHOLE", real(2.0), same_double(2.0)},
        {"NEGATIVE_ZERO", real(-0.0), same_double(-0.0)},
        {"TENTH", real(0.1), same_double(0.1)},
        {"GOOGOL", real(1e100), same_double(1e100)},
        {"FRACTION", real(123456.789), same_double(123456.789)},
        {"NEGATIVE_TINY", real(-2.5e-7), same_double(-2.5e-7)},
        {"INFINITY", real(infinity), "X == float('inf') and X > 0"},
        {"NEGATIVE_INFINITY", real(-infinity), "X == float('-inf') and X < 0"},
        {"NOT_A_NUMBER", real(std::numeric_limits<double>::quiet_NaN()),
         "type(X) is float and X != X"},
        {"YES", boolean(true), "X is True"},
        {"NO", boolean(false), "X is False"},
        {"NOTHING", null(), "X is None"},
        {"EMPTY_SEQUENCE", sequence({}), "X == []"},
        {"EMPTY_MAPPING", mapping({}), "X == {}"},
        {"SEQUENCE",
         sequence({integer("1"), text("It's"), sequence({null(), mapping({})}),
                   mapping({{text("k"), sequence({real(2.5), real(-infinity)})}})}),
         "X == [1, 'It' + chr(39) + 's', [None, {}], {'k': [2.5, float('-inf')]}]"},
        {"MAPPING",
         mapping({{text("a"), integer("1")},
                  {text("It's"), sequence({boolean(true)})},
                  {integer("2"), text("two")},
                  {text("nested"), mapping({{text("deeper"), mapping({})}})}}),
         "X == {'a': 1, 'It' + chr(39) + 's': [True], 2: 'two', 'nested': {'deeper': {}}}"},
        {"TIMESTAMP", timestamp("2001-12-14t21:59:43.10-05:00"),
         "X == '2001-12-14t21:59:43.10-05:00'"},
        {"BINARY", binary(all_bytes), "X == bytes(range(256))"},
        {"BINARY_IN_A_LIST", sequence({binary("It's \"q\""), binary("It's")}),
         "X == [b'It' + bytes([39]) + b's \"q\"', b'It' + bytes([39]) + b's']"},
        {"SET", set({integer("1"), text("a"), real(2.5)}), "type(X) is set and X == {1, 'a', 2.5}"},
        {"EMPTY_SET", set({}), "type(X) is set and len(X) == 0"},
        {"PAIRS", pairs({{text("a"), integer("1")}, {text("b"), text("It's")}}),
         "X == [('a', 1), ('b', 'It' + chr(39) + 's')]"},
        {"ORDERED_MAP", pairs({{text("x"), null()}}, true), "X == [('x', None)]"},
        {"STRASSE", text("straße"), "X == 'stra' + chr(223) + 'e'"},
    };

    std::vector<ManifestEntry> attributes;
    for (const Constant& constant : constants) {
        // Keys as a developer would write them; the upper-casing is part of what is tested.
        const std::string key = constant.name == "STRASSE"
                                    ? "straße"
                                    : QString::fromStdString(constant.name).toLower().toStdString();
        attributes.push_back({text(key), constant.value});
    }
    const ManifestValue manifest = mapping({
        {text("application"), mapping({{text("name"), text("Clock")},
                                       {text("description"), text("A 'clock'")},
                                       {text("version"), real(1.0)}})},
        {text("system_requirements"),
         mapping({{text("minimum_version"), integer("2")},
                  {text("compatible_devices"), sequence({text("a"), text("b")})}})},
        {text("attributes"), ManifestValue{Mapping{attributes}}},
    });

    test::TempDir dir;
    // The parent folder has a space, quotes and a non-ASCII letter to try the path handling. The
    // package folder itself must stay a plain identifier, because the script imports it by name.
    const fs::path package = dir / host::from_utf8("my 'pkg' ü") / "clockapp";
    test::write_file(package / "__init__.py", "READY = True\n");
    // `__init__.py` has to exist before this call, which leaves a package without one alone. The
    // line it inserts is what makes `clockapp.manifest` available after a bare `import clockapp`.
    manifest_import_init(package);
    convert_yml_to_py(package / "manifest.py", manifest);
    for (const char* module : {"__init__", "manifest"}) {
        const fs::path source = package / (std::string(module) + ".py");
        const ProcessResult compiled =
            test::run_process(test::mpy_cross_program(), {host::to_qstring(source)});
        ASSERT_EQ(compiled.exit_code, 0) << compiled.err << test::read_file(source);
        // With the source gone, the import can be served by the compiled file alone; otherwise the
        // test could pass on the `.py` without trying the bytecode.
        fs::remove(source);
    }

    // READY shows that the initialiser's own code still runs after the inserted import. The other
    // five values of this first line come from the application and system_requirements sections.
    std::string code =
        "import struct\n"
        "import clockapp\n"
        "m = clockapp.manifest\n"
        "print(clockapp.READY, m.NAME == 'Clock', m.DESCRIPTION == 'A ' + chr(39) + 'clock' + "
        "chr(39), m.VERSION == 1.0, m.MINIMUM_VERSION == 2, m.COMPATIBLE_DEVICES == ['a', 'b'])\n";
    std::string expected = "True True True True True True\n";
    // The script and the expected output grow together, one line for each constant. YES, for
    // example, adds `X = m.YES` and `print('YES', X is True)` and expects `YES True`, so a wrong
    // value shows up under its own name.
    for (const Constant& constant : constants) {
        code +=
            "X = m." + constant.name + "\nprint('" + constant.name + "', " + constant.check + ")\n";
        expected += constant.name + " True\n";
    }
    const ProcessResult run = test::run_micropython(code, {package});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, expected);
}

// A Windows run writes CR LF where Linux writes LF; the archives stay byte-identical only while
// the compiler reads both as the same lines.
TEST(ManifestModuleOnMicroPython, EitherHostsLineBreakCompilesToTheSameBytecode) {
    // The last text holds line breaks of its own. They belong to the value, so they must reach the
    // bytecode unchanged whichever break ends the module's lines.
    const ManifestValue manifest =
        mapping({{text("application"),
                  mapping({{text("name"), text("Clock")}, {text("version"), real(1.5)}})},
                 {text("attributes"), mapping({{text("list"), sequence({text("a"), null()})},
                                               {text("text"), text("two\nlines\r")}})}});
    // The function and its `raise` stand below the inserted import line, so the bytecode has line
    // numbers to record. A CR LF counted as two lines would shift them and show up as a
    // difference.
    const std::string initialiser = "import sys\n\ndef f():\n    raise ValueError(1)\n";
    test::TempDir dir;
    std::map<std::string, std::string> compiled;
    // The LF run must come first: it fills `compiled`, and the CR LF run compares against it.
    for (const bool windows : {false, true}) {
        const fs::path package = dir / (windows ? "crlf" : "lf") / "clockapp";
        test::write_file(package / "__init__.py", initialiser);
        manifest_import_init(package, line_break(windows));
        convert_yml_to_py(package / "manifest.py", manifest, line_break(windows));
        for (const std::string module : {"__init__", "manifest"}) {
            const fs::path source = package / (module + ".py");
            const ProcessResult run =
                test::run_process(test::mpy_cross_program(), {host::to_qstring(source)});
            ASSERT_EQ(run.exit_code, 0) << run.err << test::read_file(source);
            const std::string bytes = test::read_file(package / (module + ".mpy"));
            if (windows) {
                // Proves that CR LF really reached the source. Without this, two LF files could be
                // compared and the test would pass without testing anything. In `__init__` the
                // inserted line is what brings the CR LF, as the initialiser's text uses LF in
                // both runs.
                ASSERT_NE(test::read_file(source).find("\r\n"), std::string::npos) << module;
                EXPECT_EQ(bytes, compiled[module]) << module;
            } else {
                compiled[module] = bytes;
            }
        }
    }
}

}  // namespace
}  // namespace kpa::manifest
