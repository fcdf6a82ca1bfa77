/*
 * Plays whole bundling runs in this process on throwaway package folders and compares the
 * front-end events they log with what each package should bring about. A table of cases gives the
 * files, the chooser's answer and a function that works out the expected events. The parameterised
 * test writes the files, takes a snapshot, asks for the expected events, runs, then compares the
 * events and the folder. Packages that pass the start-up checks are held only to showing none of
 * those checks' notices. A separate test covers how a package's file name is taken from its
 * folder.
 */
#include "bundle/run.h"

#include <QJsonObject>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "driver/driver_run.h"
#include "driver/in_process_run.h"
#include "gtest/gtest.h"
#include "host/paths.h"
#include "manifest/manifest.h"
#include "support/event_log.h"
#include "support/fake_compiler.h"
#include "support/test_support.h"
#include "texts/texts.h"

namespace kpa::bundle {
namespace {

namespace fs = std::filesystem;
using test::describe;

// Held as a std::string so that the expected help texts can be joined to it with `+`.
const std::string see_documentation(texts::see_documentation);

// The size is passed along because a string_view need not end in a null character.
QString q(std::string_view text) { return QString::fromUtf8(text.data(), text.size()); }

// The event each run must log first, even when the chooser is cancelled; the test checks it apart
// from a case's `expected`.
QJsonObject choose_folder_event() {
    return {{"op", "choose_folder"}, {"title", q(texts::choose_folder_title)}};
}
QJsonObject warning_event(const std::string& text) {
    return {{"op", "show_warning"}, {"title", q(texts::warning_title)}, {"text", q(text)}};
}
QJsonObject help_event(const std::string& text) {
    return {{"op", "show_custom_messagebox"},
            {"title", q(texts::help_window_title)},
            {"text", q(text)}};
}
QJsonObject error_event(const std::string& text) {
    return {{"op", "show_error"}, {"title", q(texts::error_title)}, {"text", q(text)}};
}

// What the run says of a manifest the loader rejects.
std::string load_error_text(const fs::path& manifest_path) {
    // The loader itself supplies the wording, so the test need not repeat a parser's message: the
    // expected text is the fixed prefix followed by what() of the same failure on the same file.
    try {
        manifest::load_manifest(manifest_path);
    } catch (const std::exception& error) {
        return std::string(texts::cannot_read_manifest) + error.what();
    }
    // Marks the test as failed without ending it; the empty text is returned only to complete the
    // function.
    ADD_FAILURE() << "the loader accepted " << host::to_utf8(manifest_path);
    return {};
}

using test::DriverRun;

// A notice of the start-up checks, which no run that passes them may show.
bool is_check_notice(const QJsonObject& event) {
    // The help window counts by its op alone. Warnings must match a whole text, since a passing
    // run may show other ones, and a load error is matched by its prefix because the loader's
    // message follows it.
    const QString op = event["op"].toString();
    const QString text = event["text"].toString();
    return op == "show_custom_messagebox" ||
           (op == "show_warning" &&
            (text == q(texts::no_folder_selected) || text == q(texts::missing_initialiser))) ||
           (op == "show_error" && text.startsWith(q(texts::cannot_read_manifest)));
}

// Designated initialisers must follow the order of these fields. `cancel` and `chosen` may be left
// out, but `expected` may not: calling an empty std::function throws.
struct Case {
    // Becomes part of the GoogleTest name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    std::map<std::string, std::string> files;  // a name ending in / is a folder
    // When true the driver gets no folder at all, and `chosen` is not called.
    bool cancel = false;
    // The package folder -> the events after choose_folder; none when the checks pass.
    std::function<std::optional<std::vector<QJsonObject>>(const fs::path&)> expected;
    // The path the chooser answers with, from the package folder.
    std::function<fs::path(const fs::path&)> chosen = [](const fs::path& package) {
        return package;
    };
};
// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The list is captured by value, as the returned function outlives the parameter.
auto events(std::vector<QJsonObject> list) {
    return [list](const fs::path&) { return std::optional(list); };
}
// An empty optional is not an empty list: it lifts the exact comparison, while an empty list would
// demand that nothing follows the folder choice.
const auto passes = [](const fs::path&) { return std::optional<std::vector<QJsonObject>>(); };
const auto missing_field = [](const char* field) {
    return events(
        {help_event(std::string(texts::missing_field_prefix) + field + ".\n" + see_documentation)});
};
// Reads the manifest from disk, so it works only once the case's files are written.
const auto load_error = [](const fs::path& package) {
    return std::optional(
        std::vector<QJsonObject>{error_event(load_error_text(package / "manifest.yml"))});
};

// The start-up checks of a whole run, in this process with the in-process compiler.
class RunStart : public ::testing::TestWithParam<Case> {};

TEST_P(RunStart, ReportsAndLeavesThePackageFolderAsItWas) {
    const Case& c = GetParam();
    TempDir temp;
    // Spaces, quotes and non-ASCII letters in the folder name go through the whole run in each
    // case.
    const fs::path package = temp / "Uhr – ü 'q' app";
    fs::create_directories(package);
    for (const auto& [name, bytes] : c.files) {
        if (name.ends_with('/')) {
            fs::create_directories(package / host::from_utf8(name));
        } else {
            test::write_file(package / host::from_utf8(name), bytes);
        }
    }
    // Taken before the expected events are worked out, so a change made by that step would show up
    // as well as one made by the run.
    const test::Snapshot before = test::snapshot(package);
    const std::optional<std::vector<QJsonObject>> expected = c.expected(package);

    test::FakeCompiler compiler;
    // The event log lies beside the package folder, not in it, or it would upset the snapshot
    // comparison.
    const DriverRun run = test::run_in_process(
        {temp / "events.jsonl", c.cancel ? std::nullopt : std::optional(c.chosen(package)),
         std::nullopt},
        compiler);

    // Runs that end in a notice are held to exit code 0 too, the one with the uncaught error
    // included.
    EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
    EXPECT_FALSE(run.process.crashed);
    // Fatal, because front() on an empty list is undefined.
    ASSERT_FALSE(run.events.empty()) << run.process.err;
    EXPECT_EQ(run.events.front(), choose_folder_event());
    const std::vector<QJsonObject> after_choice(run.events.begin() + 1, run.events.end());
    if (expected) {
        // Compares number, order and content, so a second notice after the expected one fails the
        // case.
        EXPECT_EQ(after_choice, *expected) << describe(run.events);
        EXPECT_EQ(run.process.out, "");
    } else {
        // What follows passed checks is not pinned down here; no further event at all would
        // satisfy this loop too.
        for (const QJsonObject& event : after_choice) {
            EXPECT_FALSE(is_check_notice(event)) << describe(run.events);
        }
    }
    EXPECT_EQ(test::snapshot(package), before);
}

// The empty first argument leaves the names without a prefix, as in
// RunStart.ReportsAndLeavesThePackageFolderAsItWas/ChooserCancelled. The manifest cases fix that
// one missing field is told at a time (name before version), that a key without a value counts as
// present, and that version may stand under system_requirements.
INSTANTIATE_TEST_SUITE_P(
    , RunStart,
    ::testing::Values(
        Case{.name = "ChooserCancelled",
             .files = {{"__init__.py", ""}, {"manifest.yml", test::clock_manifest}},
             .cancel = true,
             .expected = events({warning_event(std::string(texts::no_folder_selected))})},
        Case{.name = "NoInitialiserAtTheTop",
             .files = {{"manifest.yml", test::clock_manifest},
                       {"app.py", "x = 1\n"},
                       {"lib/__init__.py", ""}},
             .expected = events({warning_event(std::string(texts::missing_initialiser))})},
        Case{.name = "NoManifestGetsTheHelpWindow",
             .files = {{"__init__.py", ""}, {"app.py", "x = 1\n"}},
             .expected = events({help_event(std::string(texts::missing_manifest) + ".\n" +
                                            see_documentation)})},
        Case{.name = "CompiledInitialiserPassesTheInitialiserCheck",
             .files = {{"__init__.mpy", "M\x06"}},
             .expected = events({help_event(std::string(texts::missing_manifest) + ".\n" +
                                            see_documentation)})},
        Case{.name = "ManifestOnlyInASubfolder",
             .files = {{"__init__.py", ""}, {"config/manifest.yml", test::clock_manifest}},
             .expected = events({help_event(std::string(texts::missing_manifest) + ".\n" +
                                            see_documentation)})},
        Case{.name = "MissingVersionAndNameReportsName",
             .files = {{"__init__.py", ""},
                       {"manifest.yml",
                        "application:\n  description: A clock\n"
                        "system_requirements:\n  minimum_version: 3\n"
                        "  compatible_devices: [a]\n"}},
             .expected = missing_field("name")},
        Case{.name = "FieldOnlyUnderAttributesIsMissing",
             .files = {{"__init__.py", ""},
                       {"manifest.yml",
                        "application:\n  name: Clock\n  description: A clock\n  version: 1\n"
                        "system_requirements:\n  minimum_version: 3\n"
                        "attributes:\n  compatible_devices: [a]\n"}},
             .expected = missing_field("compatible_devices")},
        Case{.name = "EmptyManifestReportsName",
             .files = {{"__init__.py", ""}, {"manifest.yml", ""}},
             .expected = missing_field("name")},
        Case{.name = "UnparsableManifest",
             .files = {{"__init__.py", ""}, {"manifest.yml", "application:\n  name: [Clock\n"}},
             .expected = load_error},
        Case{.name = "ManifestNotUtf8",
             .files = {{"__init__.py", ""}, {"manifest.yml", "application:\n  name: \xff\xfe\n"}},
             .expected = load_error},
        Case{.name = "ManifestIsAFolder",
             .files = {{"__init__.py", ""}, {"manifest.yml/", ""}},
             .expected = load_error},
        // The chosen path cannot even be examined: the run's top level reports the error.
        Case{.name = "UncaughtErrorIsShown",
             .files = {{"__init__.py", ""}, {"manifest.yml", test::clock_manifest}},
             .expected =
                 [](const fs::path& package) {
                     // A 300-character name is beyond the 255 that common file systems allow, so
                     // examining it is an error and not merely "not found". The path goes down to
                     // `__init__.py` because the exception's text usually names the path, and it
                     // must equal the one the run reports.
                     const fs::path too_long = package / std::string(300, 'x') / "__init__.py";
                     std::string description;
                     try {
                         // The overload without an error_code is the one that throws.
                         static_cast<void>(fs::exists(too_long));
                         ADD_FAILURE() << "a 300-character name was examined";
                     } catch (const fs::filesystem_error& error) {
                         description = error.what();
                     }
                     return std::optional(std::vector<QJsonObject>{error_event(description)});
                 },
             .chosen = [](const fs::path& package) { return package / std::string(300, 'x'); }},
        Case{.name = "ValidPackagePasses",
             .files = {{"__init__.py", "import app\n"},
                       {"manifest.yml", test::clock_manifest},
                       {"app.py", "x = 1\n"}},
             .expected = passes},
        Case{.name = "CompiledInitialiserAndFieldsAcrossSectionsPass",
             .files = {{"__init__.mpy", "M\x06"},
                       {"manifest.yml",
                        "application:\n  name:\n  description: A clock\n"
                        "system_requirements:\n  version: '1.0'\n  minimum_version: 3\n"
                        "  compatible_devices: [a]\n"}},
             .expected = passes}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PackageFileName, IsTheLastComponentOfTheFolder) {
    EXPECT_EQ(package_file_name("/home/me/clock"), "clock");
    // With a trailing slash, std::filesystem's own filename() is empty, so this form needs its own
    // check.
    EXPECT_EQ(package_file_name("/home/me/clock/"), "clock");
    EXPECT_EQ(package_file_name(host::from_utf8("/home/me/Uhr – ü 'q'")), "Uhr – ü 'q'");
}

}  // namespace
}  // namespace kpa::bundle
