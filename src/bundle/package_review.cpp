/*
 * Hands back the inspection's warnings, all of them and in order.
 */
#include "bundle/package_review.h"

#include <vector>

namespace kpa::bundle {

std::vector<Problem> warnings_before_bundling(const Inspection& inspection) {
    return inspection.warnings;
}

}  // namespace kpa::bundle
