/*
 * Builds the manifest page's address from the KPA_DOCS_HOST string literal.
 */
#include "ui/ui.h"

namespace kpa::ui {

std::string manifest_help_url() {
    return std::string("https://") + KPA_DOCS_HOST +
           "/developer/guides/publishing-guide/manifest_file";
}

}  // namespace kpa::ui
