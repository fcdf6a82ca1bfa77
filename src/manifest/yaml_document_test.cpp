/*
 * Exercises parse_yaml_document from text to result. Successful cases compare the whole value tree
 * with one put together by the value builders, so the order of entries and the type of each scalar
 * count as well. Failing cases compare the start of the message, which includes the line and
 * column. The last tests take the depth and alias bounds from both sides: documents that must be
 * refused, and one with many aliases that must load in full.
 */
#include "manifest/yaml_document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manifest/manifest_value_test_util.h"
#include "support/failure_of.h"

namespace kpa::manifest {
namespace {

using namespace value_builders;

// The fixed source name is the "test.yml: " that the expected messages begin with. With a single
// parameter the function can be handed to failure_of.
ManifestValue parse(const std::string& text) { return parse_yaml_document(text, "test.yml"); }

using test::failure_of;

// The plain 1.0 becomes a number, while the quoted 'b' takes the untyped path and stays text.
TEST(YamlDocument, MappingsKeepDocumentOrderAndEmptyValuesAreNull) {
    EXPECT_EQ(parse("version: 1.0\nname:\nbuild: ~\nflags: [a, 'b']\n"),
              mapping({{text("version"), real(1.0)},
                       {text("name"), null()},
                       {text("build"), null()},
                       {text("flags"), sequence({text("a"), text("b")})}}));
    // For a key without a value the parser reports an empty plain scalar, which resolves to null.
    EXPECT_EQ(parse("? key\n"), mapping({{text("key"), null()}}));
    // Keys are typed by the same rules as values, so these three become an integer, a null and a
    // timestamp instead of texts.
    EXPECT_EQ(parse("{1: one, ~: none, 2001-12-14: day}"),
              mapping({{integer("1"), text("one")},
                       {null(), text("none")},
                       {timestamp("2001-12-14"), text("day")}}));
}

TEST(YamlDocument, DocumentsWithoutContentLoadAsNull) {
    // Two paths must agree: the empty, comment-only and blank inputs give no document at all,
    // while the ones with --- give a document whose scalar is null.
    for (const std::string text : {"", "# only a comment\n", "---\n", "--- ~\n", "\n\n"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse(text), null());
    }
    EXPECT_EQ(parse("--- 5\n...\n"), integer("5"));
    // The literal is split because the a would otherwise be read as one more hex digit of the last
    // escape. The input also covers CR LF line ends.
    EXPECT_EQ(parse("\xEF\xBB\xBF"
                    "a: 1\r\nb: 2\r\n"),
              mapping({{text("a"), integer("1")}, {text("b"), integer("2")}}));
}

TEST(YamlDocument, AliasesCopyTheirAnchorsNode) {
    EXPECT_EQ(parse("base: &b {x: 1}\ncopy: *b\nlist: [&s v, *s]\n"),
              mapping({{text("base"), mapping({{text("x"), integer("1")}})},
                       {text("copy"), mapping({{text("x"), integer("1")}})},
                       {text("list"), sequence({text("v"), text("v")})}}));
    // A redefined anchor: an alias names the latest node with that anchor.
    EXPECT_EQ(parse("- &a 1\n- *a\n- &a 2\n- *a\n"),
              sequence({integer("1"), integer("1"), integer("2"), integer("2")}));
}

// In the list case the second mapping is laid down first, which gives b: 2, c: 2, a: 1, b: 1 and
// then the explicit c: 3, d: 4. Repeats keep the first place and take the later value, hence the
// order b, c, a, d with b at 1 and c at 3.
TEST(YamlDocument, MergeKeysAddEntriesExplicitKeysWin) {
    // A mapping: merged entries come first, explicit keys keep their value.
    EXPECT_EQ(
        parse("base: &b {x: 1, y: 1}\nthis:\n  y: 2\n  <<: *b\n  z: 2\n"),
        mapping({{text("base"), mapping({{text("x"), integer("1")}, {text("y"), integer("1")}})},
                 {text("this"), mapping({{text("x"), integer("1")},
                                         {text("y"), integer("2")},
                                         {text("z"), integer("2")}})}}));
    // A list: of two merged mappings the earlier wins.
    EXPECT_EQ(parse("<<: [{a: 1, b: 1}, {b: 2, c: 2}]\nc: 3\nd: 4\n"),
              mapping({{text("b"), integer("1")},
                       {text("c"), integer("3")},
                       {text("a"), integer("1")},
                       {text("d"), integer("4")}}));
    // A merged mapping that merged itself.
    EXPECT_EQ(
        parse("a: &a {x: 1}\nb: &b {<<: *a, y: 2}\nc: {<<: *b}\n"),
        mapping({{text("a"), mapping({{text("x"), integer("1")}})},
                 {text("b"), mapping({{text("x"), integer("1")}, {text("y"), integer("2")}})},
                 {text("c"), mapping({{text("x"), integer("1")}, {text("y"), integer("2")}})}}));
    // Only a plain `<<` merges.
    EXPECT_EQ(parse("\"<<\": {a: 1}\n"),
              mapping({{text("<<"), mapping({{text("a"), integer("1")}})}}));
    // The tag alone makes the merge key, whatever its text, so x does not appear in the result.
    EXPECT_EQ(parse("!!merge x: {a: 1}\n"), mapping({{text("a"), integer("1")}}));
}

// 1, 1.0, true and 0x1 share the identity i1, while the quoted '1' has s1. The entry therefore
// keeps its first key, the integer 1, and ends with the last value, e.
TEST(YamlDocument, RepeatedKeyKeepsTheLaterValueAtTheFirstPlace) {
    EXPECT_EQ(parse("a: 1\nb: 2\na: 3\n"),
              mapping({{text("a"), integer("3")}, {text("b"), integer("2")}}));
    // As a dictionary holds them: 1, 1.0 and true are one key; "1" is another.
    EXPECT_EQ(parse("{1: a, '1': b, 1.0: c, true: d, 0x1: e}"),
              mapping({{integer("1"), text("e")}, {text("1"), text("b")}}));
    // Set items pass through the same removal of repeats as mapping keys.
    EXPECT_EQ(parse("!!set {a, b, a}"), set({text("a"), text("b")}));
}

TEST(YamlDocument, FailuresNameTheProblemAndItsPosition) {
    struct Case {
        std::string text;
        std::string message_start;  // after "test.yml: "
    };
    // Lines and columns count from 1, and a problem with a tagged scalar is placed at its tag: in
    // "a: !!int 1.5" that is column 4. Problems with an entry are placed at the entry, so the x in
    // "a: !!omap [x]" is at column 12.
    const std::vector<Case> cases = {
        // Not YAML.
        {"a: 1\nb:\n  c: d: e\n", "line 3, column 7: mapping values are not allowed"},
        {"name: \"abc\n",
         "line 2, column 1: found unexpected end of stream (while scanning a "
         "quoted scalar at line 1, column 7)"},
        {"a:\n  - 1\n - 2\n", "line 3, column 2: did not find expected key"},
        {"k: [1, 2\n", "line 2, column 1: did not find expected ',' or ']'"},
        {"a: 1\n...\nb: 2\n", "line 3, column 1: did not find expected <document start>"},
        // Not UTF-8, or not text; the column counts characters.
        {"a: 1\nb: \xC3\xA9\xFF\n",
         "line 2, column 5: the file is not UTF-8 text (invalid "
         "leading UTF-8 octet 0xFF)"},
        {"\xFF\xFE"
         "a",
         "line 1, column 1: the file is not UTF-8 text"},
        {"a: \xC3(\n",
         "line 1, column 5: the file is not UTF-8 text (invalid trailing UTF-8 "
         "octet 0x28)"},
        {"a: b\x01\n", "line 1, column 5: control characters are not allowed (U+0001)"},
        // A second document.
        {"a: 1\n---\nb: 2\n", "line 2, column 1: expected a single document, but found another"},
        {"a: 1\n...\n--- b\n", "line 3, column 1: expected a single document"},
        // Tags.
        {"a: !foo x\n", "line 1, column 4: unknown tag !foo"},
        {"- !!python/object:os.system x\n",
         "line 1, column 3: unknown tag "
         "!!python/object:os.system"},
        {"a: !<tag:example.com,2000:app> {}\n",
         "line 1, column 4: unknown tag "
         "tag:example.com,2000:app"},
        {"a: !!int [1]\n", "line 1, column 4: the tag !!int needs a scalar, not a sequence"},
        {"a: !!seq x\n", "line 1, column 4: the tag !!seq needs a sequence, not a scalar"},
        {"a: !!set [x]\n", "line 1, column 4: the tag !!set needs a mapping, not a sequence"},
        {"a: !!map\n", "line 1, column 4: the tag !!map needs a mapping, not a scalar"},
        {"a: !!int 1.5\n", "line 1, column 4: invalid integer \"1.5\" for the tag !!int"},
        {"a: !!int 0x_\n", "line 1, column 4: invalid integer"},
        {"a: !!float abc\n", "line 1, column 4: invalid float"},
        // Texts a C library reads as numbers, which are no YAML floats.
        {"a: !!float 'nan(1)'\n", "line 1, column 4: invalid float \"nan(1)\""},
        {"a: !!float infinity\n", "line 1, column 4: invalid float"},
        {"a: !!float 0x1p3\n", "line 1, column 4: invalid float"},
        {"a: !!float ' 1'\n", "line 1, column 4: invalid float"},
        {"a: !!bool y\n", "line 1, column 4: invalid boolean"},
        {"a: !!null x\n", "line 1, column 4: invalid null"},
        {"a: !!timestamp 2001-02-30\n", "line 1, column 4: invalid timestamp"},
        {"a: !!binary \"not base64!\"\n",
         "line 1, column 4: the !!binary value is not valid "
         "base64"},
        {"a: !!binary YWJ\n", "line 1, column 4: the !!binary value is not valid base64"},
        {"a: !!omap [x]\n", "line 1, column 12: an entry of !!omap must be a mapping of one key"},
        {"a: !!pairs [{x: 1, y: 2}]\n", "line 1, column 13: an entry of !!pairs must be"},
        // Aliases.
        {"a: *nothing\n", "line 1, column 4: found undefined alias *nothing"},
        {"a: *later\nb: &later 1\n", "line 1, column 4: found undefined alias *later"},
        // Keys the generated module could not hold.
        {"? [1, 2]\n: x\n", "line 1, column 3: a mapping key must be a scalar, not a sequence"},
        {"{{a: 1}: 2}\n", "line 1, column 2: a mapping key must be a scalar, not a mapping"},
        {"a: &m {x: 1}\n*m : 2\n",
         "line 2, column 1: a mapping key must be a scalar, not a "
         "mapping"},
        // Merges of what is not a mapping.
        {"<<: 5\n", "line 1, column 5: expected a mapping or list of mappings for merging"},
        {"<<: [{a: 1}, 2]\n",
         "line 1, column 14: expected a mapping for merging, but found a "
         "scalar"},
        // An integer too long to convert.
        {"n: " + std::string(5000, '7') + "\n",
         "line 1, column 4: integer has more than 4300 "
         "digits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string message = failure_of(parse, c.text);
        // Comparing the start alone lets a case leave out the tail of a long message.
        EXPECT_TRUE(message.starts_with("test.yml: " + c.message_start)) << message;
    }
}

// Each input is small or quick to build but would cause deep recursion, endless expansion or a
// huge tree if it were followed. The expected positions show that parsing stops where the bound is
// crossed, not at the end of the text.
TEST(YamlDocument, GuardsStopHostileDocuments) {
    struct Case {
        std::string name;
        std::string text;
        std::string message_start;
    };
    std::string block_nesting;
    for (int level = 0; level < 1500; ++level) {
        block_nesting += std::string(level, ' ') + "-\n";
    }
    std::string laughs = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    // Each list from b to i names the previous one nine times. Starting from nine strings in a,
    // the last would expand to 9 to the power of 9, or 387420489 strings.
    for (char level = 'b'; level <= 'i'; ++level) {
        const std::string previous(1, static_cast<char>(level - 1));
        laughs += std::string(1, level) + ": &" + level + " [";
        for (int i = 0; i < 9; ++i) {
            laughs += (i == 0 ? "*" : ", *") + previous;
        }
        laughs += "]\n";
    }
    const std::vector<Case> cases = {
        {"deep flow nesting", std::string(100000, '[') + std::string(100000, ']'),
         "line 1, column 1001: the document nests deeper than 1000 levels"},
        {"deep block nesting", block_nesting,
         "line 1001, column 1001: the document nests deeper than 1000 levels"},
        {"deep through an alias",
         "a: &a " + std::string(600, '[') + std::string(600, ']') +
             "\nb: " + std::string(600, '[') + "*a" + std::string(600, ']') + "\n",
         "line 2, column 604: the alias *a makes the document nest deeper than 1000 levels"},
        {"alias to its own sequence", "&a [*a]",
         "line 1, column 5: the alias *a refers to a "
         "collection that contains it"},
        {"alias to its own mapping", "top: &t\n  inner: {self: *t}\n",
         "line 2, column 17: the alias *t refers to a collection that contains it"},
        {"billion laughs", laughs,
         "line 6, column 24: the aliases expand the document beyond 16 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = failure_of(parse, c.text);
        EXPECT_TRUE(message.starts_with("test.yml: " + c.message_start)) << message;
    }
}

// Guards against a bound that refuses ordinary reuse of anchors. The nine copies come to about
// 9000 small values.
TEST(YamlDocument, AliasesWithinTheBoundsLoadFully) {
    // Nine aliases to a 999-item list: well below the expansion bound.
    std::string text = "base: &b [";
    for (int i = 0; i < 999; ++i) {
        text += (i == 0 ? "" : ", ") + std::to_string(i);
    }
    text += "]\ncopies: [*b, *b, *b, *b, *b, *b, *b, *b, *b]\n";
    const ManifestValue loaded = parse(text);
    // A reference into loaded, which must stay alive while copies is used.
    const auto& copies = std::get<Sequence>(find_key(loaded, "copies")->value).items;
    // Stops the test here if the count is wrong, because the lines below index the ninth copy.
    ASSERT_EQ(copies.size(), 9U);
    EXPECT_EQ(copies[8], *find_key(loaded, "base"));
    // The numbers run from 0 to 998, so this is the last item and shows that the copy was not cut
    // short.
    EXPECT_EQ(std::get<Sequence>(copies[8].value).items[998], integer("998"));
}

}  // namespace
}  // namespace kpa::manifest
