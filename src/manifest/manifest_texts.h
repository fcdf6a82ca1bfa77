#pragma once

#include <string_view>

// The words the manifest's checks say to the user; the run's other words are in bundle/texts.h.
namespace kpa::bundle::texts {

inline constexpr std::string_view missing_field_prefix = "Missing required field: ";
// Ends with a blank: the help window's link stands right below it and ends the sentence.
inline constexpr std::string_view see_documentation =
    "For the content and required fields of manifest.yml, please visit: ";

}  // namespace kpa::bundle::texts
