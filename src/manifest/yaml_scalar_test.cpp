/*
 * Checks scalar typing through the whole document parser: each case is written as the one item of
 * a YAML sequence, loaded with parse_yaml_document and compared with an expected value. That way
 * quoting, block scalars and tags take the same path as in a real document. One table covers
 * untagged scalars, the other the standard tags, and both run through expect_loads, so a new case
 * is one more row.
 */
#include "manifest/yaml_scalar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "manifest/manifest_value_test_util.h"
#include "manifest/yaml_document.h"

namespace kpa::manifest {
namespace {

using namespace value_builders;

// One row of a table. Lines of `written` after the first need their own indent, as in "|\n  12",
// because only the first one follows the dash.
struct Case {
    std::string written;  // a YAML node as it stands after "- "
    ManifestValue expected;
};

// The value `written` loads as, read as the one item of a sequence.
ManifestValue load_item(const std::string& written) {
    // The added newline ends the last line of the item, which is why the block scalar "|\n  12"
    // loads as "12\n".
    const ManifestValue document = parse_yaml_document("- " + written + "\n", "test.yml");
    const auto* items = std::get_if<Sequence>(&document.value);
    // Guards the front() below, which needs an item, and catches text that the parser splits into
    // more than one.
    if (items == nullptr || items->items.size() != 1) {
        // The ASSERT macros need a function that returns void, so the failure is recorded here and
        // a default value returned; the remaining cases still run.
        ADD_FAILURE() << "not one item";
        return {};
    }
    return items->items.front();
}

void expect_loads(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // Adds the YAML text to each failure message, since the line number alone would be the
        // same for every row.
        SCOPED_TRACE(c.written);
        const ManifestValue loaded = load_item(c.written);
        const auto* expected_number = std::get_if<double>(&c.expected.value);
        // NaN is unequal to itself, so comparing for equality would fail even on a right result.
        // It is enough that the loaded value is a double and also NaN.
        if (expected_number != nullptr && std::isnan(*expected_number)) {
            const auto* number = std::get_if<double>(&loaded.value);
            EXPECT_TRUE(number != nullptr && std::isnan(*number));
        } else {
            EXPECT_EQ(loaded, c.expected);
        }
    }
}

TEST(YamlScalar, PlainScalarsAreTypedByTheYaml11Rules) {
    const double inf = std::numeric_limits<double>::infinity();
    // Most groups pair accepted spellings with near misses that have to stay text. The long
    // integers lie beyond 64 bits: 18446744073709551616 is 2^64, and twenty hex F digits are 2^80
    // - 1, so they fail if a machine integer creeps into the conversion. "1.0e+400" and "1.0e-400"
    // cover both ends of the double's range, and "2000-02-29" beside "2001-02-29" covers the leap
    // year rule.
    expect_loads({
        // Null.
        {"~", null()},
        {"null", null()},
        {"Null", null()},
        {"NULL", null()},
        {"", null()},
        {"nULL", text("nULL")},
        // Booleans: three spellings of each word, and nothing shorter.
        {"yes", boolean(true)},
        {"Yes", boolean(true)},
        {"YES", boolean(true)},
        {"no", boolean(false)},
        {"No", boolean(false)},
        {"NO", boolean(false)},
        {"true", boolean(true)},
        {"True", boolean(true)},
        {"TRUE", boolean(true)},
        {"false", boolean(false)},
        {"False", boolean(false)},
        {"FALSE", boolean(false)},
        {"on", boolean(true)},
        {"On", boolean(true)},
        {"ON", boolean(true)},
        {"off", boolean(false)},
        {"Off", boolean(false)},
        {"OFF", boolean(false)},
        {"y", text("y")},
        {"n", text("n")},
        {"Y", text("Y")},
        {"yES", text("yES")},
        // Integers, kept as canonical decimal text.
        {"2", integer("2")},
        {"0", integer("0")},
        {"-0", integer("0")},
        {"+12", integer("12")},
        {"0b1010", integer("10")},
        {"-0b101", integer("-5")},
        {"017", integer("15")},
        {"-017", integer("-15")},
        {"0x1F", integer("31")},
        {"0x1f", integer("31")},
        {"1_000", integer("1000")},
        {"0_", integer("0")},
        {"1:30", integer("90")},
        {"-1:30", integer("-90")},
        {"1:30:00", integer("5400")},
        {"18446744073709551616", integer("18446744073709551616")},
        {"-0x10000000000000000", integer("-18446744073709551616")},
        {"0xFFFFFFFFFFFFFFFFFFFF", integer("1208925819614629174706175")},
        {"08", text("08")},
        {"0X1F", text("0X1F")},
        {"0o17", text("0o17")},
        {"0x_", text("0x_")},
        {"0b_", text("0b_")},
        {"1:60", text("1:60")},
        {"1,000", text("1,000")},
        // Floats need a dot.
        {"1.0", real(1.0)},
        {"1.", real(1.0)},
        {".5", real(0.5)},
        {"-1.5", real(-1.5)},
        {"1.5e+3", real(1500.0)},
        {"1_000.5", real(1000.5)},
        {"190:20:30.15", real(685230.15)},
        {".inf", real(inf)},
        {"-.Inf", real(-inf)},
        {"+.INF", real(inf)},
        {".NaN", real(std::numeric_limits<double>::quiet_NaN())},
        {"1.0e+400", real(inf)},
        {"1.0e-400", real(0.0)},
        {"1e5", text("1e5")},
        {"1.5e5", text("1.5e5")},
        {"1.0.0", text("1.0.0")},
        {".", text(".")},
        {"-.5", text("-.5")},
        {".nan1", text(".nan1")},
        // Timestamps keep their text; a date that does not exist is text.
        {"2001-12-14", timestamp("2001-12-14")},
        {"2001-12-14t21:59:43.10-05:00", timestamp("2001-12-14t21:59:43.10-05:00")},
        {"2001-12-14 21:59:43.10 -5", timestamp("2001-12-14 21:59:43.10 -5")},
        {"2001-12-14 21:59:43Z", timestamp("2001-12-14 21:59:43Z")},
        {"2000-02-29", timestamp("2000-02-29")},
        {"2001-02-29", text("2001-02-29")},
        {"2001-12-14 24:00:00", text("2001-12-14 24:00:00")},
        {"2001-1-1", text("2001-1-1")},
        // Not typed: quoted and block scalars, the non-specific tag, merge and value keys
        // outside a key.
        {"\"1.0\"", text("1.0")},
        {"'yes'", text("yes")},
        {"\"~\"", text("~")},
        {"''", text("")},
        {"|\n  12", text("12\n")},
        {"! 12", text("12")},
        {"<<", text("<<")},
        {"=", text("=")},
        {"1.0 beta", text("1.0 beta")},
        {"héllo wörld", text("héllo wörld")},
    });
}

TEST(YamlScalar, StandardTagsConvertTheirValues) {
    // Several rows differ from the untagged result on purpose: "1e5", "yEs" and "2001-1-1" are
    // text without a tag and converted with one, and quoted text is converted too. "1:30.5" is 1 *
    // 60 + 30.5 = 90.5. The collection tags at the end are not among those is_scalar_tag accepts.
    // Their rows fix the treatment of repeats and order: the set {b, a, b} keeps one b and stays
    // in written order, while !!pairs keeps both entries for a.
    expect_loads({
        {"!!str 12", text("12")},
        {"!!str", text("")},
        {"!!str yes", text("yes")},
        {"!!int \"0x1F\"", integer("31")},
        {"!!int '-1_000'", integer("-1000")},
        {"!<tag:yaml.org,2002:int> 7", integer("7")},
        {"!!float 1", real(1.0)},
        {"!!float 1e5", real(100000.0)},
        {"!!float -2.5E-3", real(-0.0025)},
        {"!!float 1_000.5", real(1000.5)},
        {"!!float 1:30.5", real(90.5)},
        {"!!float .NaN", real(std::numeric_limits<double>::quiet_NaN())},
        {"!!float \"-.inf\"", real(-std::numeric_limits<double>::infinity())},
        {"!!bool \"Off\"", boolean(false)},
        {"!!bool yEs", boolean(true)},
        {"!!null ''", null()},
        {"!!null ~", null()},
        {"!!binary \"aGVsbG8=\"", binary("hello")},
        {"!!binary |\n  aGVs\n  bG8=", binary("hello")},
        {"!!binary ''", binary("")},
        {"!!timestamp '2001-12-14'", timestamp("2001-12-14")},
        {"!!timestamp 2001-1-1", timestamp("2001-1-1")},
        {"!!seq [1]", sequence({integer("1")})},
        {"!!map {a: 1}", mapping({{text("a"), integer("1")}})},
        {"!!set {b, a, b}", set({text("b"), text("a")})},
        {"!!set {}", set({})},
        {"!!omap [{b: 1}, {a: 2}]",
         pairs({{text("b"), integer("1")}, {text("a"), integer("2")}}, true)},
        {"!!pairs [{a: 1}, {a: 2}]",
         pairs({{text("a"), integer("1")}, {text("a"), integer("2")}}, false)},
    });
}

}  // namespace
}  // namespace kpa::manifest
