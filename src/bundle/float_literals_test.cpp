#include "bundle/float_literals.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace kpa::bundle {
namespace {

std::string literals_of(std::string_view source) {
    std::string found;
    for (const FloatLiteral& literal : float_literals(source)) {
        found += std::to_string(literal.line) + ":" + literal.text + " ";
    }
    return found;
}

TEST(FloatLiterals, FindsFloatsAndTheirLinesOutsideTextsAndComments) {
    struct Case {
        const char* what;
        std::string source;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"plain forms", "a = 928.0\nb = .5 + 1. + 1e5 + 2E-3 + 1_000.5",
         "1:928.0 2:.5 2:1. 2:1e5 2:2E-3 2:1_000.5 "},
        {"integers and imaginary numbers", "a = 1 + 0x1e5 + 0o17 + 0b1 + 1j + 1.5j + 2e3J + 1_000",
         ""},
        {"names with digits and attributes", "x1e5 = a.b + f(2).c", ""},
        {"in a call and a slice", "f(2.5)[1:.25]", "1:2.5 1:.25 "},
        {"comment", "a = 1 # 928.0\nb = 2.5", "2:2.5 "},
        {"texts", "a = '928.0' + \"1.5\" + 'it\\'s 2.0'\nb = 3.5", "2:3.5 "},
        {"prefixed texts and f-strings", "a = rb'1.5' + f\"{2.5}\" + Rb'\\'' + u'3.5'\nb = 4.5",
         "2:4.5 "},
        {"triple quotes span lines", "'''\n1.5\n'''\n\"\"\"x\"\n\"\"\" ; b = 2.5", "5:2.5 "},
        {"line ends of every kind", "a = 1.5\r\nb = 2.5\rc = 3.5\n\\\nd = 4.5",
         "1:1.5 2:2.5 3:3.5 5:4.5 "},
        {"a text left open ends at its line", "a = 'x\nb = 2.5", "2:2.5 "},
        {"non-ASCII names", "größe1e5 = 1.5", "1:1.5 "},
        {"exponent without digits is a name", "a = 1e + 2.e-", "1:2. "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(literals_of(c.source), c.expected) << c.what;
    }
}

// A .mpy file (version 6) holding `objects` after two names, one of the module's own and one of
// the runtime's.
std::string mpy_with(const std::string& objects, std::size_t count) {
    return std::string("M\x06\x00\x1f", 4) + "\x02" + static_cast<char>(count) +
           std::string("\x08t.py\x00", 6) + "\x0f" + objects + "\x82\x24rest of the code";
}

std::string float_object(const std::string& text) {
    return "\x08" + std::string(1, static_cast<char>(text.size())) + text;
}

const std::string every_kind = std::string("\x00\x01\x02\x03\x04", 5) +
                               std::string("\x05\x01s\x00", 4) + std::string("\x06\x00\x00", 3) +
                               "\x07\x03" + "123" + float_object("927.9999999999999") + "\x09\x02" +
                               "1j" + "\x0a\x03" + float_object("1.5") + "\x0a\x01" +
                               float_object("2.5") + std::string("\x05\x01t\x00", 4);

TEST(MpyFloatConstants, ReadsEveryKindOfConstantAndKeepsTheFloats) {
    const auto floats = mpy_float_constants(mpy_with(every_kind, 11));
    ASSERT_TRUE(floats.has_value());
    EXPECT_EQ(*floats, (std::vector<std::string>{"927.9999999999999", "1.5", "2.5"}));
}

TEST(MpyFloatConstants, RefusesOtherFilesAndOnesCutShort) {
    const std::string whole = mpy_with(every_kind, 11);
    const std::size_t constants_end = whole.find("\x82\x24rest");
    for (std::size_t length = 0; length < constants_end; ++length) {
        EXPECT_FALSE(mpy_float_constants(whole.substr(0, length))) << length;
    }
    std::string version_5 = whole;
    version_5[1] = 5;
    EXPECT_FALSE(mpy_float_constants(version_5));
    EXPECT_FALSE(mpy_float_constants(mpy_with("\x0b\x00", 1))) << "unknown kind";
    EXPECT_FALSE(mpy_float_constants(
        std::string("M\x06\x00\x1f\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f\x00", 16)))
        << "a count beyond any size";
    std::string deep;
    for (int level = 0; level < 100; ++level) {
        deep += "\x0a\x01";
    }
    EXPECT_FALSE(mpy_float_constants(mpy_with(deep + float_object("1.5"), 1))) << "nesting";
}

TEST(FloatValue, ReadsAsAnExactParserDoes) {
    const double infinity = std::numeric_limits<double>::infinity();
    EXPECT_EQ(float_value("928.0"), 928.0);
    EXPECT_EQ(float_value("1_000.5"), 1000.5);
    EXPECT_EQ(float_value("5e-324"), 5e-324);
    EXPECT_EQ(float_value("1e400"), infinity);
    EXPECT_EQ(float_value("1.797693134862316e+308"), infinity);
    EXPECT_EQ(float_value("1e-400"), 0.0);
    EXPECT_EQ(float_value("inf"), infinity);
    EXPECT_FALSE(float_value(""));
    EXPECT_FALSE(float_value("1.5x"));
}

TEST(ChangedFloatLiterals, NamesTheLiteralsTheCompiledFileHoldsOtherwise) {
    const std::string source =
        "A = 928.0\n"
        "B = 0.5\n"
        "C = -41.0\n"
        "D = 1.7976931348623157e+308\n"
        "E = 1e23\n"
        "F = 3.25  # its constant is far from any other\n";
    const std::string mpy =
        mpy_with(float_object("927.9999999999999") + float_object("0.5") +
                     float_object("41.00000000000001") + float_object("1.797693134862316e+308") +
                     float_object("9.999999999999999e+22"),
                 5);
    const std::vector<ChangedFloat> changed = changed_float_literals(source, mpy);
    ASSERT_EQ(changed.size(), 3U);
    EXPECT_EQ(changed[0].literal.line, 1);
    EXPECT_EQ(changed[0].literal.text, "928.0");
    EXPECT_EQ(changed[0].stored, "927.9999999999999");
    EXPECT_EQ(changed[1].literal.line, 3);
    EXPECT_EQ(changed[1].stored, "41.00000000000001");
    EXPECT_EQ(changed[2].literal.line, 4);
    EXPECT_EQ(changed[2].stored, "1.797693134862316e+308");
    EXPECT_EQ(changed_float_note(changed[0]),
              "The compiled file holds 927.9999999999999 for the float 928.0 (the carried compiler "
              "does not keep it exactly); write float('928.0') to keep it exact");

    EXPECT_TRUE(changed_float_literals(source, "not an mpy file").empty());
}

}  // namespace
}  // namespace kpa::bundle
