/*
 * Checks the way from a manifest file to a verdict on its required fields. `load_manifest` is
 * tested on real files, both for the tree it builds and for the start of its error messages.
 * `validate_manifest` and `missing_fields` are tested on trees built in memory, so their cases do
 * not depend on the parser. The two follow the same rule, a field counts when its key stands in
 * application or system_requirements, and differ in reporting: the first stops at one field, the
 * second lists them all.
 */
#include "manifest/manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/paths.h"
#include "manifest/manifest_value_test_util.h"
#include "support/failure_of.h"
#include "support/test_support.h"

namespace kpa::manifest {
namespace {

using namespace value_builders;

using test::failure_of;

TEST(LoadManifest, ReadsTheFileIntoATreeInDocumentOrder) {
    const kpa::test::TempDir temp;
    const std::filesystem::path path = temp / host::from_utf8("my app ü 'x'/manifest.yml");
    // The entries sit close to the borders between types. Unquoted 1.0 is a number, while quoted
    // "1.0" and the three-part 1.0.0 are texts. `name:` without a value is null, and yes, no, on
    // and off are read as booleans just like true and false.
    kpa::test::write_file(path,
                          "application:\n"
                          "  name:\n"
                          "  version: 1.0\n"
                          "  description: \"1.0\"\n"
                          "system_requirements:\n"
                          "  minimum_version: 2\n"
                          "  compatible_devices: [pico, 1.0.0]\n"
                          "attributes:\n"
                          "  flags: [yes, no, on, off, true, false]\n"
                          "  titre: Horloge à aiguilles\n");
    EXPECT_EQ(
        load_manifest(path),
        mapping({
            {text("application"), mapping({{text("name"), null()},
                                           {text("version"), real(1.0)},
                                           {text("description"), text("1.0")}})},
            {text("system_requirements"),
             mapping({{text("minimum_version"), integer("2")},
                      {text("compatible_devices"), sequence({text("pico"), text("1.0.0")})}})},
            {text("attributes"),
             mapping({{text("flags"), sequence({boolean(true), boolean(false), boolean(true),
                                                boolean(false), boolean(true), boolean(false)})},
                      {text("titre"), text("Horloge à aiguilles")}})},
        }));
}

TEST(LoadManifest, FailuresStartWithThePathAsGiven) {
    const kpa::test::TempDir temp;
    const std::filesystem::path folder = temp / host::from_utf8("dossier é");
    const std::string shown = host::to_utf8(folder);
    std::filesystem::create_directories(folder);
    // UTF-16 text of `a: 1` with its byte order mark. The length of 10 is given because the text
    // is full of zero bytes. The literal is split so that escapes do not swallow the next
    // character: `\xFE` followed by `a` would read on as a longer hex number, and `\0` followed by
    // `1` as an octal one.
    kpa::test::write_file(folder / "utf16.yml", std::string("\xFF\xFE"
                                                            "a\0:\0 \0"
                                                            "1\0",
                                                            10));
    // The second line is indented below `name: x`, so it continues that value, and a colon is not
    // allowed there. It stands after two spaces and three letters, hence column 6 in the expected
    // message.
    kpa::test::write_file(folder / "broken.yml", "name: x\n  bad: [\n");
    kpa::test::write_file(folder / "empty.yml", "");

    // Only the start is compared, because the reason at the end of the message comes from the
    // system and differs between hosts. The path must appear as it was passed in, without being
    // shortened or escaped.
    EXPECT_TRUE(failure_of(load_manifest, folder / "missing.yml")
                    .starts_with(shown + "/missing.yml: cannot be opened: "))
        << failure_of(load_manifest, folder / "missing.yml");
    // A folder given as the file must fail in the same words as a missing file, not load as an
    // empty manifest.
    EXPECT_TRUE(failure_of(load_manifest, folder).starts_with(shown + ": cannot be opened: "))
        << failure_of(load_manifest, folder);
    EXPECT_TRUE(
        failure_of(load_manifest, folder / "utf16.yml")
            .starts_with(shown + "/utf16.yml: line 1, column 1: the file is not UTF-8 text"))
        << failure_of(load_manifest, folder / "utf16.yml");
    EXPECT_TRUE(failure_of(load_manifest, folder / "broken.yml")
                    .starts_with(shown + "/broken.yml: line 2, column 6: mapping values are not "
                                         "allowed"))
        << failure_of(load_manifest, folder / "broken.yml");
    // An empty file is no failure here. It loads as null, and the tests below show that this null
    // root is then reported as lacking its fields.
    EXPECT_EQ(load_manifest(folder / "empty.yml"), null());
}

TEST(ValidateManifest, ReportsTheFirstMissingFieldOnly) {
    const std::string help = "For the content and required fields of manifest.yml, please visit: ";
    // Builds the full expected pair, so the cases compare the exact message and not just the
    // field's name. A valid manifest pairs true with an empty message.
    const auto missing = [&help](const std::string& field) {
        return std::pair<bool, std::string>{false,
                                            "Missing required field: " + field + ".\n" + help};
    };
    const std::pair<bool, std::string> valid{true, ""};
    struct Case {
        std::string name;
        ManifestValue manifest;
        std::pair<bool, std::string> expected;
    };
    // Puts minimum_version and compatible_devices under application, away from their usual
    // section. This must be valid, because a field may stand in either of the two.
    const ManifestValue all_in_application = mapping(
        {{text("application"), mapping({{text("name"), text("Clock")},
                                        {text("description"), text("A clock")},
                                        {text("version"), real(1.0)},
                                        {text("minimum_version"), integer("2")},
                                        {text("compatible_devices"), sequence({text("pico")})}})}});
    // The fields are looked for in a fixed order: name, description, version, minimum_version,
    // compatible_devices. The middle cases fill in one more field at a time, so the reported one
    // moves along this order. The later cases hold a name that must not count: in other letter
    // case, under attributes, inside a list, or as the value of a key that is not text.
    const std::vector<Case> cases = {
        {"all five in application", all_in_application, valid},
        {"split over both sections, null values count",
         mapping(
             {{text("application"), mapping({{text("name"), null()}, {text("version"), null()}})},
              {text("system_requirements"), mapping({{text("compatible_devices"), null()},
                                                     {text("description"), text("d")},
                                                     {text("minimum_version"), integer("1")}})}}),
         valid},
        {"second field missing",
         mapping({{text("application"), mapping({{text("name"), text("n")}})}}),
         missing("description")},
        {"third missing, and the fourth and fifth too",
         mapping({{text("system_requirements"),
                   mapping({{text("name"), text("n")}, {text("description"), text("d")}})}}),
         missing("version")},
        {"fourth missing",
         mapping({{text("application"), mapping({{text("name"), text("n")},
                                                 {text("description"), text("d")},
                                                 {text("version"), text("1")}})}}),
         missing("minimum_version")},
        {"fifth missing",
         mapping({{text("application"), mapping({{text("name"), text("n")},
                                                 {text("description"), text("d")},
                                                 {text("version"), text("1")},
                                                 {text("minimum_version"), text("1")}})}}),
         missing("compatible_devices")},
        {"Name is not name", mapping({{text("application"), mapping({{text("Name"), text("n")}})}}),
         missing("name")},
        {"a field under attributes only",
         mapping({{text("attributes"), mapping({{text("name"), text("n")}})}}), missing("name")},
        {"empty file (null root)", null(), missing("name")},
        {"root is a sequence", sequence({text("name")}), missing("name")},
        {"sections are not mappings",
         mapping({{text("application"), sequence({mapping({{text("name"), text("n")}})})},
                  {text("system_requirements"), text("name")}}),
         missing("name")},
        {"null sections",
         mapping({{text("application"), null()}, {text("system_requirements"), null()}}),
         missing("name")},
        {"a key that is not text",
         mapping({{text("application"), mapping({{integer("1"), text("name")}})}}),
         missing("name")},
    };
    // The trace adds the case's name to a failure, since the line number is the same for the whole
    // table.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validate_manifest(c.manifest), c.expected);
    }
}

TEST(MissingFields, NamesEveryMissingFieldInTheirOrder) {
    using Fields = std::vector<std::string_view>;
    // Taken from `required_fields` itself, so the null root expects whatever that list holds. The
    // other cases spell the names out and thereby pin the order.
    const Fields all(required_fields.begin(), required_fields.end());
    struct Case {
        std::string name;
        ManifestValue manifest;
        Fields expected;
    };
    // In the second case version is null under application and description stands under
    // system_requirements. Both count as present, so three names are left, and they come in the
    // order of the required fields whatever section is searched. An empty compatible_devices list
    // counts as present too; judging values is left to `review_manifest`.
    const std::vector<Case> cases = {
        {"empty file (null root)", null(), all},
        {"three missing, split over both sections",
         mapping({{text("application"), mapping({{text("version"), null()}})},
                  {text("system_requirements"), mapping({{text("description"), text("d")}})}}),
         {"name", "minimum_version", "compatible_devices"}},
        {"none missing",
         mapping({{text("system_requirements"),
                   mapping({{text("name"), text("n")},
                            {text("description"), text("d")},
                            {text("version"), text("1")},
                            {text("minimum_version"), integer("1")},
                            {text("compatible_devices"), sequence({})}})}}),
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(missing_fields(c.manifest), c.expected);
    }
}

}  // namespace
}  // namespace kpa::manifest
