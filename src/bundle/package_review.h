#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/bundle_plan.h"
#include "bundle/outcome.h"
#include "bundle/problem.h"
#include "host/host.h"
#include "manifest/manifest_value.h"

// What a package folder is, read once before anything in it changes: its manifest, the plan of
// its bundle, and every problem that stops the bundle or should not ship. The run, `check` and
// `list` all start here; each front-end shows the results its own way.
namespace kpa::bundle {

struct Inspection {
    std::optional<manifest::ManifestValue> manifest;  // none when it is missing or cannot be read
    // The manifest.yml it was loaded from: the one file of that name the run reads.
    std::optional<host::FileIdentity> manifest_identity;
    BundlePlan plan;              // with the manifest's rules, or none without it
    std::vector<Problem> errors;  // what stops the bundle or would make it fail
    // Files that would ship and look like secrets (keys, credentials): they stop the bundle unless
    // the user says they are meant to ship.
    std::vector<Problem> secrets;
    std::vector<Problem> warnings;  // what should not ship, or rules that do nothing
    // Those of the warnings about what the run meets in the folder itself (a link that leaves the
    // package, a name that does not travel, a folder others may write to), the package folder's
    // own among them.
    std::vector<Problem> run_warnings;
    // How the run ends on the first error, as it tells it; none when there is no error.
    std::optional<Outcome> refusal;
};

// Reads the package folder `folder_path`; changes nothing and compiles nothing. Never throws for
// what it finds in the folder.
Inspection inspect_package(const std::filesystem::path& folder_path);

// What keeps one component of an archive entry's name from being unpacked as it is everywhere.
struct NameFault {
    // An error: an unpacker would read the name as something else (a backslash, a control
    // character); otherwise a warning that Windows cannot take it.
    bool breaks = false;
    std::string reason;  // "holds a backslash, ..."
};

// Every fault of `name`, one component of an entry's name (UTF-8); none when it travels.
std::vector<NameFault> name_faults(std::string_view name);

// Why users other than `user` may write to a folder with `access`, or nothing: a write bit for
// everyone, or for a group that is not the owner's own, or an owner who is neither `user` nor the
// superuser.
std::optional<std::string> others_may_write(const host::FolderAccess& access, std::uint32_t user);

// What the run tells before it bundles, and goes on: every warning `check` gives, in its order, so
// that the two judge alike.
std::vector<Problem> warnings_before_bundling(const Inspection& inspection);

// Whether `name` can be imported as a package: an ASCII Python identifier that is not a keyword.
bool is_package_name(const std::string& name);

}  // namespace kpa::bundle
