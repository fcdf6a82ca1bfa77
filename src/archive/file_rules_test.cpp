/*
 * Checks the file rules with tables of cases, from resolving a manifest's lists down to the path
 * helpers underneath. The resolving test goes through the host's own path style and so runs only
 * where that is POSIX. The others pass the style as an argument or compare plain texts, and cover
 * the Windows forms on any host. The loops name the case in the failure trace and use non-fatal
 * checks, so one wrong case does not hide those after it.
 */
#include "archive/file_rules.h"

#include <gtest/gtest.h>

#include "host/paths.h"
#include "manifest/manifest_value_test_util.h"

namespace kpa::archive {
namespace {

using manifest::value_builders::sequence;
using manifest::value_builders::text;

// Builds a mapping in the order given. The entries are taken by value, so that the loop can move
// the nested values out instead of copying them.
manifest::ManifestValue mapping(
    std::vector<std::pair<const char*, manifest::ManifestValue>> entries) {
    manifest::Mapping result;
    for (auto& [key, value] : entries) {
        result.entries.push_back({text(key), std::move(value)});
    }
    return {std::move(result)};
}

// A manifest whose `files` section is `files`, beside the fields every manifest has.
manifest::ManifestValue with_files(manifest::ManifestValue files) {
    return mapping({{"application", mapping({{"name", text("Clock")}})}, {"files", files}});
}

// The folder need not exist, since resolving only works on the text. The `ë` takes the path
// through the conversion from UTF-8 and back, so a lossy conversion would show up in the expected
// paths.
const std::string work = "/home/zoë/clock/temp_mpy";

TEST(ResolveFileRules, JoinsNormalisesOrDropsTheRules) {
    // On Windows, making `work` absolute would put a drive before it and the separators would
    // become backslashes, so none of the expected texts could match.
    if (host::host_path_style() != host::PathStyle::posix) {
        GTEST_SKIP() << "the expected paths are written in the POSIX form";
    }
    using Paths = std::vector<std::string>;
    // `std::nullopt` stands for no rules at all, and `Paths{}` for a list that is there but empty;
    // the comparison tells the two apart.
    struct Case {
        const char* what;
        manifest::ManifestValue manifest;
        PathList include_paths;
        PathList exclude_paths;
    };
    // Entries are joined to `work` first and normalised after, so `../icon.png` removes `temp_mpy`
    // and lands beside it, while `lib/../app.py` comes back to `app.py` in the work folder.
    // Entries that normalise to the same path are both kept, as `./lib` and `lib/` show. In the
    // cases with an unusable exclude the include list is sound, yet both results are absent: a bad
    // list takes the good one with it.
    const Case cases[] = {
        {"no files section", mapping({{"application", mapping({})}}), std::nullopt, std::nullopt},
        {"empty include", with_files(mapping({{"include", sequence({})}})), Paths{}, Paths{}},
        {"include without exclude",
         with_files(mapping({{"include", sequence({text("app.py"), text("lib")})}})),
         Paths{work + "/app.py", work + "/lib"}, Paths{}},
        {"include and exclude",
         with_files(mapping({{"include", sequence({text("lib")})},
                             {"exclude", sequence({text("lib/test"), text("lib/x.py")})}})),
         Paths{work + "/lib"}, Paths{work + "/lib/test", work + "/lib/x.py"}},
        {"empty exclude list",
         with_files(mapping({{"include", sequence({text("lib")})}, {"exclude", sequence({})}})),
         Paths{work + "/lib"}, Paths{}},
        {"separators and dots go",
         with_files(
             mapping({{"include", sequence({text("./lib"), text("lib/"), text("a//b/./c/")})}})),
         Paths{work + "/lib", work + "/lib", work + "/a/b/c"}, Paths{}},
        {"absolute and parent entries",
         with_files(mapping({{"include", sequence({text("/opt/shared/x.py"), text("../icon.png"),
                                                   text("lib/../app.py")})}})),
         Paths{"/opt/shared/x.py", "/home/zoë/clock/icon.png", work + "/app.py"}, Paths{}},
        {"exclude without include", with_files(mapping({{"exclude", sequence({text("lib")})}})),
         std::nullopt, std::nullopt},
        {"exclude with an empty value",
         with_files(
             mapping({{"include", sequence({text("lib")})}, {"exclude", {manifest::Null{}}}})),
         std::nullopt, std::nullopt},
        {"include with an empty value", with_files(mapping({{"include", {manifest::Null{}}}})),
         std::nullopt, std::nullopt},
        {"include as a number", with_files(mapping({{"include", {manifest::Integer{"3"}}}})),
         std::nullopt, std::nullopt},
        {"include as a boolean", with_files(mapping({{"include", {true}}})), std::nullopt,
         std::nullopt},
        {"include as a text", with_files(mapping({{"include", text("lib")}})), std::nullopt,
         std::nullopt},
        {"include as a mapping", with_files(mapping({{"include", mapping({{"lib", text("x")}})}})),
         std::nullopt, std::nullopt},
        {"exclude as a text",
         with_files(mapping({{"include", sequence({text("lib")})}, {"exclude", text("lib/test")}})),
         std::nullopt, std::nullopt},
        {"an entry that is a number",
         with_files(mapping({{"include", sequence({text("lib"), {manifest::Integer{"7"}}})}})),
         std::nullopt, std::nullopt},
        {"an entry that is a boolean",
         with_files(
             mapping({{"include", sequence({text("lib")})}, {"exclude", sequence({{false}})}})),
         std::nullopt, std::nullopt},
        {"files as a list", with_files(sequence({text("lib")})), std::nullopt, std::nullopt},
        {"files as a text", with_files(text("lib")), std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [include_paths, exclude_paths] =
            resolve_file_rules(c.manifest, host::from_utf8(work));
        EXPECT_EQ(include_paths, c.include_paths);
        EXPECT_EQ(exclude_paths, c.exclude_paths);
    }
}

TEST(ShouldInclude, MatchesPlainTextPrefixesAndAlwaysTakesTheManifest) {
    struct Case {
        std::vector<std::string> include_paths;
        std::vector<std::string> exclude_paths;
        std::string file_path;
        bool taken;
    };
    // `app` matches by its text without `.py`, that is `/app` below the work folder, while `lib`
    // has no such ending and is compared whole.
    const std::string app = work + "/app.py";
    const std::string lib = work + "/lib";
    // The prefix has no boundary at a separator. Include `app.py` therefore takes `apple.mpy`, but
    // not `ap.mpy`, which ends before the prefix does. The same holds for excludes: `lib/test`
    // also leaves out `lib/tests/y.mpy`, and `secret.py` leaves out `secrets.txt`. With `{app,
    // lib}` the first include fails on `lib/test/x.mpy`, the second matches, and only then does
    // the exclude reject it.
    const Case cases[] = {
        // A source name stands for its compiled form and everything that begins the same way.
        {{app}, {}, work + "/app.mpy", true},
        {{app}, {}, work + "/apple.mpy", true},
        {{app}, {}, work + "/app_utils.mpy", true},
        {{app}, {}, work + "/app/screen.mpy", true},
        {{app}, {}, work + "/icon.png", false},
        {{app}, {}, work + "/ap.mpy", false},
        // The manifest's files, at any depth and with any exclude, and whatever ends like them.
        {{app}, {}, work + "/manifest.mpy", true},
        {{app}, {}, work + "/manifest.yml", true},
        {{work}, {work + "/manifest.mpy"}, work + "/manifest.mpy", true},
        {{app}, {}, work + "/lib/manifest.py", true},
        {{app}, {}, work + "/lib/mymanifest.mpy", true},
        {{app}, {}, work + "/docs/notmanifest.yml", true},
        {{work}, {work + "/lib"}, work + "/lib/manifest.yml", true},
        {{app}, {}, work + "/manifest.yaml", false},
        {{app}, {}, work + "/manifest.yml.bak", false},
        // Exclusion inside an include, also by plain text.
        {{lib}, {lib + "/test"}, lib + "/util.mpy", true},
        {{lib}, {lib + "/test"}, lib + "/test/x.mpy", false},
        {{lib}, {lib + "/test"}, lib + "/tests/y.mpy", false},
        {{lib}, {lib + "/test"}, work + "/library.mpy", true},
        {{work}, {work + "/secret.py"}, work + "/secret.mpy", false},
        {{work}, {work + "/secret.py"}, work + "/secrets.txt", false},
        {{app, lib}, {lib + "/test"}, lib + "/test/x.mpy", false},
        {{app, lib}, {}, lib + "/util.mpy", true},
        // Paths are compared as written: no case folding, no component matching.
        {{lib}, {}, work + "/Lib/util.mpy", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file_path);
        EXPECT_EQ(should_include(c.file_path, c.include_paths, c.exclude_paths), c.taken);
    }
    // The work folder in the Windows form.
    const std::string windows = "C:\\Users\\Zoë\\clock\\temp_mpy";
    // The manifest is taken although the only include is another file, because its name is tested
    // before the rules. The icon has no such name and does not begin with the `app` prefix.
    EXPECT_TRUE(should_include(windows + "\\lib\\manifest.yml", {windows + "\\app.py"}, {}));
    EXPECT_FALSE(should_include(windows + "\\icon.png", {windows + "\\app.py"}, {}));
}

TEST(NormalisePath, LexicalOnEveryHostsForm) {
    struct Case {
        host::PathStyle style;
        std::string path;
        std::string normal;
    };
    // In `C:\pkg\temp_mpy\..\..\..` two of the `..` remove the two folders and the third is
    // dropped at the root, which leaves the drive and its separator. The share case works alike:
    // `\\server\share` is the prefix, so neither `..` can remove any of it. In the POSIX style a
    // backslash is an ordinary character of a name and stays. An empty path becomes `.`, so the
    // result is never an empty text.
    const Case cases[] = {
        {host::PathStyle::posix, "/w/pkg/temp_mpy/./lib", "/w/pkg/temp_mpy/lib"},
        {host::PathStyle::posix, "/w//pkg///lib/", "/w/pkg/lib"},
        {host::PathStyle::posix, "/w/pkg/temp_mpy/../app.py", "/w/pkg/app.py"},
        {host::PathStyle::posix, "/../x", "/x"},
        {host::PathStyle::posix, "a/../../b", "../b"},
        {host::PathStyle::posix, "/", "/"},
        {host::PathStyle::posix, "", "."},
        {host::PathStyle::posix, "/w/back\\slash", "/w/back\\slash"},
        {host::PathStyle::windows, "C:/Users/Zoë/clock/temp_mpy/lib/",
         "C:\\Users\\Zoë\\clock\\temp_mpy\\lib"},
        {host::PathStyle::windows, "C:\\pkg\\temp_mpy\\.\\lib\\\\x", "C:\\pkg\\temp_mpy\\lib\\x"},
        {host::PathStyle::windows, "C:\\pkg\\temp_mpy\\..\\..\\..", "C:\\"},
        {host::PathStyle::windows, "\\\\server\\share\\pkg\\..\\x", "\\\\server\\share\\x"},
        {host::PathStyle::windows, "//server/share/pkg/./x/", "\\\\server\\share\\pkg\\x"},
        {host::PathStyle::windows, "\\\\server\\share\\..\\..", "\\\\server\\share\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(normalise_path(c.path, c.style), c.normal);
    }
}

TEST(JoinRulePath, AppendsUnlessAbsoluteOnEveryHostsForm) {
    struct Case {
        host::PathStyle style;
        std::string entry;
        std::string joined;
    };
    // Both bases are already normalised, so what changes in a result comes from the entry or from
    // the joining.
    const std::string posix_base = "/w/clock/temp_mpy";
    const std::string windows_base = "C:\\Users\\Zoë\\clock\\temp_mpy";
    // An empty entry gives the base itself, because the separator added in joining is dropped
    // again at the end. For `/lib` in the windows style the joined text has two separators in a
    // row, which collapse into one. `D:/other/x.py` has a drive followed by a separator, so it
    // replaces the base entirely and only its slashes are turned.
    const Case cases[] = {
        {host::PathStyle::posix, "lib/", posix_base + "/lib"},
        {host::PathStyle::posix, "./lib", posix_base + "/lib"},
        {host::PathStyle::posix, "", posix_base},
        {host::PathStyle::posix, "../icon.png", "/w/clock/icon.png"},
        {host::PathStyle::posix, "/opt/x.py", "/opt/x.py"},
        {host::PathStyle::windows, "lib/", windows_base + "\\lib"},
        {host::PathStyle::windows, "./lib/sub", windows_base + "\\lib\\sub"},
        {host::PathStyle::windows, "..\\icon.png", "C:\\Users\\Zoë\\clock\\icon.png"},
        {host::PathStyle::windows, "D:/other/x.py", "D:\\other\\x.py"},
        {host::PathStyle::windows, "\\\\server\\share\\x", "\\\\server\\share\\x"},
        // Without a drive a path is relative on Windows, so it is appended.
        {host::PathStyle::windows, "/lib", windows_base + "\\lib"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        // The base has to be in the style of the case: a Windows base split in the POSIX style
        // would count as a single name.
        const std::string& base = c.style == host::PathStyle::posix ? posix_base : windows_base;
        EXPECT_EQ(join_rule_path(base, c.entry, c.style), c.joined);
    }
}

}  // namespace
}  // namespace kpa::archive
