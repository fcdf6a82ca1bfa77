/*
 * Joins KPA_DOCS_HOST and a fixed path into the manifest help link.
 */
#include "bundle/frontend.h"

namespace kpa::bundle {

std::string manifest_help_url() {
    return std::string("https://") + KPA_DOCS_HOST +
           "/developer/guides/publishing-guide/manifest_file";
}

}  // namespace kpa::bundle
