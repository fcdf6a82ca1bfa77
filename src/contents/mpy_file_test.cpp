// The decoder against .mpy files the carried compiler really makes from the generated manifest
// module, and against bytes no compiler made.
#include "contents/mpy_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "contents/mpy_static_qstrs.h"
#include "host/error.h"
#include "host/paths.h"
#include "manifest/manifest_module.h"
#include "manifest/manifest_value_test_util.h"
#include "manifest/python_literal.h"
#include "manifest/utf8_text.h"
#include "support/test_support.h"

namespace kpa::contents {

// GoogleTest finds this through the namespace of its argument, so it must stay beside
// ModuleConstant and outside the unnamed namespace. With it, a failed comparison lists assignments
// instead of raw bytes.
void PrintTo(const ModuleConstant& constant, std::ostream* out) {
    *out << constant.name << " = " << constant.value;
}

namespace {

namespace fs = std::filesystem;
using namespace manifest::value_builders;
using manifest::ManifestEntry;
using manifest::ManifestValue;

// `source` compiled by the carried compiler; the .mpy file's bytes.
std::string compiled(const std::string& source) {
    test::TempDir dir;
    const fs::path path = dir / "manifest.py";
    test::write_file(path, source);
    const test::ProcessResult result =
        test::run_process(test::mpy_cross_program(), {host::to_qstring(path)});
    // An ASSERT cannot be used in a function that returns a value, so the test goes on after a
    // failure here; the compiler's errors and the source are printed to explain what follows.
    EXPECT_EQ(result.exit_code, 0) << result.err << source;
    return test::read_file(dir / "manifest.mpy");
}

// The spelling expected of a value that stands alone on the right of an assignment, from the same
// formatter the decoder quotes with.
std::string top(const ManifestValue& value) {
    return manifest::format_manifest_value(value, manifest::LiteralContext::top);
}

// Takes a manifest all the way round: written as a module, compiled, decoded, and compared with
// what went in. The comparison covers order as well as names and values.
TEST(ModuleConstants, GeneratedModuleReadsBackAsWritten) {
    const double infinity = std::numeric_limits<double>::infinity();
    const std::string long_text(300, 'x');
    struct Case {
        // Used twice: as the attribute's name in the manifest and, in upper case, as the constant
        // expected back.
        std::string key;
        ManifestValue value;
        std::string shown;  // empty: as the generator writes it
    };
    // Floats need their expected text spelled out, because the source holds a call such as
    // float('928.0') and the decoder shows 928.0. The integers around 1073741824, which is 2 to
    // the power of 30, lie on both sides of what 31 signed bits can hold, so both the inline form
    // and the constant objects are used.
    const std::vector<Case> cases = {
        {"text", text("Clock"), ""},
        {"long_text", text(long_text), ""},  // a constant object, not a name
        {"apostrophe", text("It's"), ""},
        {"control", text("bell\x07 esc\x1b tab\t \u0085 grüße"), ""},
        {"static_name", text("print"), ""},  // a name MicroPython numbers itself
        {"empty", text(""), ""},
        {"small", integer("3"), ""},
        {"negative", integer("-5"), ""},
        {"inline", integer("1073741823"), ""},
        {"beyond_inline", integer("1073741824"), ""},
        {"negative_inline", integer("-1073741824"), ""},
        {"big", integer("123456789012345678901234567890"), ""},
        {"negative_big", integer("-98765432109876543210"), ""},
        {"whole_float", real(928.0), "928.0"},
        {"float", real(0.1), "0.1"},
        {"tiny_float", real(1e-05), "1e-05"},
        {"negative_zero", real(-0.0), "-0.0"},
        {"infinity", real(-infinity), "-inf"},
        {"nan", real(std::nan("")), "nan"},
        {"yes", boolean(true), ""},
        {"no", boolean(false), ""},
        {"nothing", null(), ""},
        {"list", sequence({text("a"), text("It's"), integer("2"), real(41.0), null()}),
         "['a', \"It's\", 2, 41.0, None]"},
        {"empty_list", sequence({}), ""},
        {"dict", mapping({{text("x"), integer("1")}, {text("y"), sequence({boolean(false)})}}), ""},
        {"empty_dict", mapping({}), ""},
        {"nested", sequence({mapping({{text("k"), sequence({sequence({})})}})}), ""},
        {"set", set({integer("1"), integer("2")}), ""},
        {"empty_set", set({}), ""},
        {"pairs", pairs({{text("a"), integer("1")}}), ""},
        {"binary", binary(std::string("\x00\xff'", 3)), ""},
        {"version", text("2.0.0"), ""},  // an attribute named like a field: the later one wins
    };
    std::vector<ManifestEntry> attributes;
    for (const Case& item : cases) {
        attributes.push_back({text(item.key), item.value});
    }
    const ManifestValue manifest = mapping({
        {text("application"), mapping({{text("name"), text("Clock")},
                                       {text("description"), text("A clock")},
                                       {text("version"), text("1.2.0")}})},
        {text("system_requirements"),
         mapping({{text("minimum_version"), integer("3")},
                  {text("compatible_devices"), sequence({text("a"), text("b")})}})},
        {text("attributes"), ManifestValue{manifest::Mapping{attributes}}},
    });
    const std::string source = manifest::format_manifest_module(manifest, "\n");

    // VERSION is assigned twice, first 1.2.0 from the application and later 2.0.0 from the
    // attributes. The decoder replaces the value but keeps the place, so the later text is
    // expected in third position.
    std::vector<ModuleConstant> expected = {{"NAME", "'Clock'"},
                                            {"DESCRIPTION", "'A clock'"},
                                            {"VERSION", "'2.0.0'"},
                                            {"MINIMUM_VERSION", "3"},
                                            {"COMPATIBLE_DEVICES", "['a', 'b']"}};
    for (const Case& item : cases) {
        // Already in the list above; adding it again would expect a second entry that the decoder
        // never makes.
        if (item.key != "version") {
            expected.push_back({manifest::upper_case(item.key),
                                item.shown.empty() ? top(item.value) : item.shown});
        }
    }
    EXPECT_EQ(module_constants(compiled(source)), expected) << source;
}

// Every name of the fixed table, as the compiler numbers them: a wrong or missing name shows.
TEST(ModuleConstants, StaticNamesAreThoseTheCompilerNumbers) {
    // All names go into one list, so a single compilation checks the whole table. The decoder
    // finds a name by its position there: if two entries were swapped, the two texts would come
    // back swapped.
    std::vector<ManifestValue> names;
    std::string shown = "[";
    for (const std::string_view name : static_qstrs()) {
        names.push_back(text(std::string(name)));
        // A length of 1 means only the opening bracket is there yet, so the first name gets no
        // comma before it.
        shown += (shown.size() == 1 ? "" : ", ") +
                 manifest::format_manifest_value(names.back(), manifest::LiteralContext::nested);
    }
    const ManifestValue list{manifest::Sequence{names}};
    const std::string mpy = compiled("ALL = " + top(list) + "\n");
    // The extra parentheses keep the macro from splitting the braced list at its comma.
    EXPECT_EQ(module_constants(mpy), (std::vector<ModuleConstant>{{"ALL", shown + "]"}}));
}

TEST(ModuleConstants, RefusesWhatIsNotAModuleOfConstants) {
    // Small, yet it uses a text, an inline integer, a list and a call, so the damage below reaches
    // several paths of the decoder.
    const std::string good = compiled("NAME = 'Clock'\nSIZE = [1, float('2.5')]\n");
    // Every truncation and every single corrupted byte: an Error or some constants, never a crash
    // or a hang.
    for (std::size_t length = 0; length < good.size(); ++length) {
        EXPECT_THROW(module_constants(good.substr(0, length)), host::Error) << length;
    }
    // The fixed seed makes the same sequence on each run, so a failing round can be repeated.
    std::mt19937 random(30);
    for (int round = 0; round < 2000; ++round) {
        std::string bad = good;
        // May write the value that was already there; that does no harm, since a good result is
        // accepted as well as an Error.
        bad[random() % bad.size()] = static_cast<char>(random() % 256);
        try {
            // Only the way it ends matters, so the result is dropped. Any exception other than
            // host::Error leaves the loop and fails the test.
            module_constants(bad);
        } catch (const host::Error&) {
        }
    }
    // All four compile, so it is the decoder that must refuse them. A plain call such as open('f')
    // would be shown as text; the second source fails at the method call on X, and the last at the
    // addition.
    for (const std::string source : {"import os\n", "X = open('f')\nY = X.read()\n",
                                     "def f():\n    pass\n", "X = 1 + len('a')\n"}) {
        EXPECT_THROW(module_constants(compiled(source)), host::Error) << source;
    }
}

// Reading the header is looser than reading constants: version 5 is accepted here, though
// module_constants would refuse it.
TEST(MpyHeader, ReadsVersionAndRefusesOtherFiles) {
    struct Case {
        std::string bytes;
        std::string version;  // empty: refused
        int arch = 0;
    };
    // The lengths are given where a header contains a zero byte, which would otherwise end the
    // string early. In the third byte, 0x01 is sub-version 1, while 0x0c leaves the sub-version 0
    // and gives architecture 3.
    const std::vector<Case> cases = {
        {std::string("M\x06\x00\x1f", 4), "6"},
        {std::string("M\x06\x01\x1f", 4), "6.1"},
        {std::string("M\x05\x00\x1f", 4), "5"},
        {std::string("M\x06\x0c\x1f", 4), "6", 3},
        {"", ""},
        {"M\x06", ""},
        {"PK\x03\x04", ""},
        {"print('hello')\n", ""},
    };
    for (const Case& item : cases) {
        if (item.version.empty()) {
            EXPECT_THROW(read_mpy_header(item.bytes), host::Error) << item.bytes;
            continue;
        }
        const MpyHeader header = read_mpy_header(item.bytes);
        EXPECT_EQ(version_text(header), item.version);
        EXPECT_EQ(header.native_arch, item.arch);
    }
    // Checks the fourth byte on a file from the real compiler, as the headers above are written by
    // hand.
    EXPECT_EQ(read_mpy_header(compiled("X = 1\n")).small_int_bits, 31);
}

}  // namespace
}  // namespace kpa::contents
