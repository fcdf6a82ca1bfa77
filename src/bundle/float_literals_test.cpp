/*
 * Checks the path from Python source to a note about a float the compiler altered: literals are
 * found in the source, number constants are read out of an .mpy file, and the two are compared.
 * The .mpy inputs are put together byte by byte by mpy_with and float_object, so no compiler runs
 * here. The probe test covers the step between, where each literal's text is paired with the
 * constant compiled from it.
 */
#include "bundle/float_literals.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

namespace kpa::bundle {
namespace {

std::string literals_of(std::string_view source) {
    std::string found;
    for (const FloatLiteral& literal : float_literals(source)) {
        found +=
            std::to_string(literal.line) + ":" + literal.text + (literal.imaginary ? "i " : " ");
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
        {"integers, and imaginary numbers of every form",
         "a = 1 + 0x1e5 + 0o17 + 0b1 + 1j + 1.5j + 2e3J + 1_000", "1:1ji 1:1.5ji 1:2e3Ji "},
        {"names with digits and attributes", "x1e5 = a.b + f(2).c", ""},
        {"in a call and a slice", "f(2.5)[1:.25]", "1:2.5 1:.25 "},
        {"comment", "a = 1 # 928.0\nb = 2.5", "2:2.5 "},
        {"texts", "a = '928.0' + \"1.5\" + 'it\\'s 2.0'\nb = 3.5", "2:3.5 "},
        {"prefixed texts", "a = rb'1.5' + Rb'\\'' + u'3.5' + b'{2.5}'\nb = 4.5", "2:4.5 "},
        {"f-string fields are code, their specs and text are not",
         "a = f\"1.5 {2.5} {{3.5}} {x:.2f} {y!r:>4.5} {d['k']:{w}.{p}} {z[1:6.5]}\"",
         "1:2.5 1:6.5 "},
        {"f-string fields with nesting", "a = rf'{(lambda: 1.5)()}\\d' + F\"{f'{2.5j}'}\"",
         "1:1.5 1:2.5ji "},
        {"triple-quoted f-string fields span lines", "a = f'''{\n1.5\n}'''\nb = 2.5",
         "2:1.5 4:2.5 "},
        {"an f-string left open ends at its line", "a = f'{1.5\nb = 2.5", "1:1.5 2:2.5 "},
        {"triple quotes span lines", "'''\n1.5\n'''\n\"\"\"x\"\n\"\"\" ; b = 2.5", "5:2.5 "},
        {"line ends of every kind", "a = 1.5\r\nb = 2.5\rc = 3.5\n\\\nd = 4.5",
         "1:1.5 2:2.5 3:3.5 5:4.5 "},
        {"a text left open ends at its line", "a = 'x\nb = 2.5", "2:2.5 "},
        {"non-ASCII names", "größe1e5 = 1.5", "1:1.5 "},
        {"exponent without digits is a name", "a = 1e + 2.e-", "1:2. "},
        {"misplaced underscores make no literal", "a = 1._5 + 1__0.5 + 1_.5 + 2.5e_3 + 1_0.2_5",
         "1:2.5 1:1_0.2_5 "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(literals_of(c.source), c.expected) << c.what;
    }
}

// A .mpy file (version 6) holding `objects` after two names, one of the module's own and one of
// the runtime's.
std::string mpy_with(const std::string& objects, std::size_t count) {
    // The explicit lengths keep the zero bytes, at which a plain C string would end. The count is
    // written as a single byte, so it has to stay small.
    return std::string("M\x06\x00\x1f", 4) + "\x02" + static_cast<char>(count) +
           std::string("\x08t.py\x00", 6) + "\x0f" + objects + "\x82\x24rest of the code";
}

// The length is one byte between the kind and the text: "1.5" becomes 08 03 and then its three
// characters.
std::string float_object(const std::string& text) {
    return "\x08" + std::string(1, static_cast<char>(text.size())) + text;
}

// Eleven objects at the top level; the last is a tuple of three that holds another tuple. "\x03"
// and "123" are separate pieces because a hex escape would take the digits after it as its own.
const std::string every_kind = std::string("\x00\x01\x02\x03\x04", 5) +
                               std::string("\x05\x01s\x00", 4) + std::string("\x06\x00\x00", 3) +
                               "\x07\x03" + "123" + float_object("927.9999999999999") + "\x09\x02" +
                               "1j" + "\x0a\x03" + float_object("1.5") + "\x0a\x01" +
                               float_object("2.5") + std::string("\x05\x01t\x00", 4);

TEST(MpyNumberConstants, ReadsEveryKindOfConstantAndKeepsFloatsAndComplexes) {
    const auto numbers = mpy_number_constants(mpy_with(every_kind, 11));
    ASSERT_TRUE(numbers.has_value());
    // Nested tuples are read in stored order, so 1.5 comes before the 2.5 one level deeper, and
    // the 123 object is left out.
    EXPECT_EQ(*numbers, (std::vector<std::string>{"927.9999999999999", "1j", "1.5", "2.5"}));
}

TEST(MpyNumberConstants, RefusesOtherFilesAndOnesCutShort) {
    const std::string whole = mpy_with(every_kind, 11);
    // The cuts stop where the constants end, so each prefix lacks at least one byte of the header,
    // names or constants. The code after them is not needed to read the numbers.
    const std::size_t constants_end = whole.find("\x82\x24rest");
    for (std::size_t length = 0; length < constants_end; ++length) {
        EXPECT_FALSE(mpy_number_constants(whole.substr(0, length))) << length;
    }
    std::string version_5 = whole;
    version_5[1] = 5;
    EXPECT_FALSE(mpy_number_constants(version_5));
    EXPECT_FALSE(mpy_number_constants(mpy_with("\x0b\x00", 1))) << "unknown kind";
    // The huge number stands where mpy_with writes the count of names.
    EXPECT_FALSE(mpy_number_constants(
        std::string("M\x06\x00\x1f\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f\x00", 16)))
        << "a count beyond any size";
    // A hundred tuples, each holding the next, around one float. The nesting is well formed, so
    // its depth alone is the reason to refuse it.
    std::string deep;
    for (int level = 0; level < 100; ++level) {
        deep += "\x0a\x01";
    }
    EXPECT_FALSE(mpy_number_constants(mpy_with(deep + float_object("1.5"), 1))) << "nesting";
}

TEST(FloatValue, ReadsAsAnExactParserDoes) {
    const double infinity = std::numeric_limits<double>::infinity();
    EXPECT_EQ(float_value("928.0"), 928.0);
    EXPECT_EQ(float_value("1_000.5"), 1000.5);
    EXPECT_EQ(float_value("5e-324"), 5e-324);
    EXPECT_EQ(float_value("1e400"), infinity);
    // The largest double is about 1.7976931348623157e+308. This shorter text lies far enough above
    // it to round to infinity, which is how a changed literal can overflow.
    EXPECT_EQ(float_value("1.797693134862316e+308"), infinity);
    // Too small a number still has a value, zero; only text that is not wholly a number gives
    // none.
    EXPECT_EQ(float_value("1e-400"), 0.0);
    EXPECT_EQ(float_value("inf"), infinity);
    EXPECT_FALSE(float_value(""));
    EXPECT_FALSE(float_value("1.5x"));
}

TEST(ChangedFloatLiterals, JudgesEachLiteralByWhatTheCompilerMakesOfItsOwnText) {
    // The minus sign of C is not part of its literal, so 41.0 is what gets looked up. E compiles
    // to itself and is not reported.
    const std::string source =
        "A = 0.72\n"
        "B = 0.7199999999999999\n"
        "C = -41.0 + 41.0j\n"
        "D = 1.7976931348623157e+308\n"
        "E = 0.5\n"
        "if False:\n"
        "    F = 0.7200000000000001\n"
        "G = 3.25\n";
    // What the carried compiler makes of each text, and what it kept of this module: 0.72 is
    // stored as the very value B is written with, and F never reached the module.
    const std::map<std::string, std::string> compiled = {
        {"0.72", "0.7199999999999999"},
        {"0.7199999999999999", "0.7199999999999998"},
        {"41.0", "41.00000000000001"},
        {"41.0j", "41.00000000000001j"},
        {"1.7976931348623157e+308", "1.797693134862316e+308"},
        {"0.5", "0.5"},
        {"0.7200000000000001", "0.72"},
    };
    // The seven constants leave out 0.72, what F would compile to, so F is not reported. 0x12 is
    // 18, the length of the complex text.
    const std::string mpy = mpy_with(
        float_object("0.7199999999999999") + float_object("0.7199999999999998") +
            float_object("41.00000000000001") + "\x09\x12" + "41.00000000000001j" +
            float_object("1.797693134862316e+308") + float_object("0.5") + float_object("3.25"),
        7);
    const std::vector<ChangedFloat> changed = changed_float_literals(source, mpy, compiled);
    std::string found;
    for (const ChangedFloat& one : changed) {
        found += std::to_string(one.literal.line) + ":" + one.literal.text + "=" + one.stored + " ";
    }
    // B is reported although its exact text is among the constants: that one came from A, and B's
    // own text compiles to 0.7199999999999998.
    EXPECT_EQ(found,
              "1:0.72=0.7199999999999999 2:0.7199999999999999=0.7199999999999998 "
              "3:41.0=41.00000000000001 3:41.0j=41.00000000000001j "
              "4:1.7976931348623157e+308=1.797693134862316e+308 ")
        << "nothing is said of G, whose text was not compiled";
    EXPECT_TRUE(changed_float_literals(source, "not an mpy file", compiled).empty());

    // Stops the test here on a wrong count, since the checks below index into the list.
    ASSERT_EQ(changed.size(), 5U);
    EXPECT_EQ(changed_float_note(changed[0]),
              "The compiled file holds 0.7199999999999999 for the float 0.72 (the carried "
              "compiler does not keep it exactly); write float('0.72') to keep it exact");
    // The advice drops the j, because float() takes only the real number and complex() puts it in
    // the imaginary place.
    EXPECT_EQ(changed_float_note(changed[3]),
              "The compiled file holds 41.00000000000001j for the imaginary number 41.0j (the "
              "carried compiler does not keep it exactly); write complex(0, float('41.0')) to "
              "keep it exact");
}

TEST(LiteralProbe, ReadsWhatTheCompilerMadeOfEachTextInOrder) {
    const std::vector<std::string> texts = {"0.72", "41.0j", "1_000.5"};
    // The comma after each text makes even a single literal a tuple, so the compiled constants can
    // be read back by position.
    EXPECT_EQ(literal_probe(texts), "P = (\n0.72,\n41.0j,\n1_000.5,\n)\n");
    const std::string tuple = std::string("\x0a\x03") + float_object("0.7199999999999999") +
                              "\x09\x12" + "41.00000000000001j" + float_object("1000.5");
    // The module holds one constant, the tuple of three. Its items are matched to the texts by
    // position, and the keys keep the source's spelling: 1_000.5 maps to 1000.5.
    const auto compiled = probed_literals(texts, mpy_with(tuple, 1));
    ASSERT_TRUE(compiled);
    EXPECT_EQ(*compiled, (std::map<std::string, std::string>{{"0.72", "0.7199999999999999"},
                                                             {"41.0j", "41.00000000000001j"},
                                                             {"1_000.5", "1000.5"}}));
    // With fewer constants than texts, matching by position would be wrong, so there is no result
    // at all.
    EXPECT_FALSE(probed_literals(texts, mpy_with(std::string("\x0a\x01") + float_object("1.5"), 1)))
        << "one constant for three texts";
    EXPECT_FALSE(probed_literals(texts, "not an mpy file"));
}

}  // namespace
}  // namespace kpa::bundle
