#include "manifest/python_literal.h"

#include <gtest/gtest.h>

#include <limits>

#include "manifest/manifest_value_test_util.h"

namespace kpa::manifest {
namespace {

using namespace value_builders;
constexpr auto top = LiteralContext::top;
constexpr auto nested = LiteralContext::nested;

struct Case {
    const char* what;
    ManifestValue value;
    LiteralContext context;
    std::string expected;
};

TEST(FormatManifestValue, EveryKindInBothContexts) {
    const double infinity = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {
        // Texts and their quoting.
        {"apostrophe at top", text("It's"), top, R"('It\'s')"},
        {"apostrophe nested", text("It's"), nested, R"("It's")"},
        {"apostrophe in a list", sequence({text("It's")}), top, R"(["It's"])"},
        {"double quotes", text(R"(say "hi")"), nested, R"('say "hi"')"},
        {"both quotes nested", text(R"(It's "x")"), nested, R"('It\'s "x"')"},
        {"both quotes at top", text(R"(It's "x")"), top, R"('It\'s "x"')"},
        {"backslash", text(R"(C:\dir\n)"), top, R"('C:\\dir\\n')"},
        {"tab, line feed, carriage return", text("a\tb\nc\rd"), top, R"('a\tb\nc\rd')"},
        {"empty text", text(""), nested, "''"},
        {"ordinary space", text("a b"), top, "'a b'"},
        {"control characters", text("\x01\x1f\x7f"), top, R"('\x01\x1f\x7f')"},
        {"C1 control", text("\u0085"), top, R"('\x85')"},
        {"no-break space", text("a\u00a0b"), top, R"('a\xa0b')"},
        {"ideographic space", text("\u3000"), top, R"('\u3000')"},
        {"zero-width space", text("a\u200bb"), top, R"('a\u200bb')"},
        {"leading byte order mark", text("\ufeffa"), top, R"('\ufeffa')"},
        {"line and paragraph separators", text("\u2028\u2029"), top, R"('\u2028\u2029')"},
        {"private use", text("\ue000"), top, R"('\ue000')"},
        {"private use beyond U+FFFF", text("\U000f0000"), top, R"('\U000f0000')"},
        {"unassigned", text("\u0378"), top, R"('\u0378')"},
        {"format character beyond U+FFFF", text("\U000e0001"), top, R"('\U000e0001')"},
        {"printable beyond U+FFFF", text("\U0001f600"), top, "'\U0001f600'"},
        {"non-ASCII letters", text("grüße, 日本, Ωμέγα"), top, "'grüße, 日本, Ωμέγα'"},

        // Numbers and constants.
        {"zero", integer("0"), top, "0"},
        {"negative integer", integer("-31"), top, "-31"},
        {"big integer", integer("-123456789012345678901234567890"), nested,
         "-123456789012345678901234567890"},
        {"0.0001", real(0.0001), top, "float('0.0001')"},
        {"1e-05", real(1e-05), top, "float('1e-05')"},
        {"1e+15", real(1e15), top, "float('1000000000000000.0')"},
        {"1e+16", real(1e16), top, "float('1e+16')"},
        {"1.5e+16", real(1.5e16), top, "float('1.5e+16')"},
        {"2.0", real(2.0), top, "float('2.0')"},
        {"zero float", real(0.0), top, "float('0.0')"},
        {"negative zero", real(-0.0), top, "float('-0.0')"},
        {"0.1", real(0.1), nested, "float('0.1')"},
        {"17 digits", real(0.1 + 0.2), top, "float('0.30000000000000004')"},
        {"123456.789", real(123456.789), top, "float('123456.789')"},
        {"small negative", real(-2.5e-7), top, "float('-2.5e-07')"},
        {"1e+100", real(1e100), top, "float('1e+100')"},
        {"largest double", real(1.7976931348623157e308), top, "float('1.7976931348623157e+308')"},
        {"smallest subnormal", real(5e-324), top, "float('5e-324')"},
        {"infinity", real(infinity), top, "float('inf')"},
        {"negative infinity", real(-infinity), nested, "float('-inf')"},
        {"NaN", real(std::numeric_limits<double>::quiet_NaN()), top, "float('nan')"},
        {"infinities in a list", sequence({real(infinity), real(-infinity)}), top,
         "[float('inf'), float('-inf')]"},
        {"true", boolean(true), top, "True"},
        {"false", boolean(false), nested, "False"},
        {"null", null(), top, "None"},

        // Collections.
        {"empty sequence", sequence({}), top, "[]"},
        {"empty mapping", mapping({}), nested, "{}"},
        {"sequence", sequence({text("a"), integer("1"), null(), boolean(true)}), top,
         "['a', 1, None, True]"},
        {"nested mapping",
         mapping({{text("k"), sequence({integer("1"), mapping({{text("n"), null()}})})},
                  {text("It's"), mapping({})},
                  {integer("2"), sequence({})}}),
         top, R"({'k': [1, {'n': None}], "It's": {}, 2: []})"},

        // The kinds beyond YAML's core ones.
        {"timestamp", timestamp("2024-05-01"), top, "'2024-05-01'"},
        {"timestamp with time", timestamp("2001-12-14t21:59:43.10-05:00"), nested,
         "'2001-12-14t21:59:43.10-05:00'"},
        {"binary",
         binary(std::string("\x00\xff"
                            "ab'\\\n\t\x7f",
                            9)),
         top, R"(b'\x00\xffab\'\\\n\t\x7f')"},
        {"binary with an apostrophe nested", binary("It's"), nested, R"(b"It's")"},
        {"UTF-8 bytes stay escaped", binary("\xc3\xbc"), top, R"(b'\xc3\xbc')"},
        {"empty binary", binary(""), top, "b''"},
        {"set", set({integer("1"), text("a")}), top, "{1, 'a'}"},
        {"empty set", set({}), top, "set()"},
        {"pairs", pairs({{text("a"), integer("1")}, {text("b"), integer("2")}}), top,
         "[('a', 1), ('b', 2)]"},
        {"ordered map", pairs({{text("It's"), real(1.5)}}, true), top,
         R"([("It's", float('1.5'))])"},
        {"empty pairs", pairs({}), top, "[]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_manifest_value(c.value, c.context), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace kpa::manifest
