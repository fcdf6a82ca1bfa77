#include "bundle/package_review.h"

#include <algorithm>
#include <vector>

namespace kpa::bundle {

std::vector<Problem> warnings_before_bundling(const Inspection& inspection) {
    std::vector<Problem> warnings;
    for (const Problem& warning : inspection.warnings) {
        // The folder's own name, which the user chose, is the one warning about no file in it
        // that the run leaves to `check`.
        const bool met_by_run =
            std::any_of(inspection.run_warnings.begin(), inspection.run_warnings.end(),
                        [&](const Problem& other) { return other.message == warning.message; });
        if (!warning.path.empty() || met_by_run) {
            warnings.push_back(warning);
        }
    }
    return warnings;
}

}  // namespace kpa::bundle
