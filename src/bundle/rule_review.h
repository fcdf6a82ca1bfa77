#pragma once

#include <string>
#include <vector>

#include "bundle/bundle_plan.h"
#include "bundle/problem.h"
#include "manifest/manifest_value.h"

// What the manifest's files section does that its writer may not have meant, each told with how to
// write what was meant: a section that cannot be used, entries that match nothing, entries that
// take or drop files beyond themselves (entries match the start of a path's text), and entries
// written as patterns, which are matched as text.
namespace kpa::bundle {

// The warnings about `manifest`'s files section for `plan`, made with it; none without a section.
std::vector<Problem> review_file_rules(const manifest::ManifestValue& manifest,
                                       const BundlePlan& plan);

// Whether an include entry of `manifest` names the file at `source` (its path in the package)
// itself, not through a folder or `.` that holds it.
bool included_by_name(const manifest::ManifestValue& manifest, const std::string& source);

// Why the archive of `plan` would lack the package's initialiser, naming the rule that leaves it
// out; empty when it holds it or the package has none.
std::string initialiser_left_out(const manifest::ManifestValue& manifest, const BundlePlan& plan);

}  // namespace kpa::bundle
