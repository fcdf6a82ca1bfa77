#pragma once

#include <string>
#include <string_view>

#include "manifest/manifest_value.h"

// YAML 1.1 scalars: the implicit typing of plain scalars and the conversions of the standard
// scalar tags, as the common YAML 1.1 safe loaders resolve them. Both throw Error holding only the
// problem ("invalid integer ..."): the caller knows the file and the position and adds them.
namespace kpa::manifest {

inline constexpr std::string_view yaml_tag_prefix = "tag:yaml.org,2002:";

// The value of an untagged plain scalar: null, boolean, integer, float, timestamp or text.
ManifestValue resolve_plain_scalar(std::string_view text);

// True when `tag` (as the parser reports it, e.g. "tag:yaml.org,2002:int") is a scalar tag that
// construct_tagged_scalar converts.
bool is_scalar_tag(std::string_view tag);

// The value of a scalar carrying the scalar tag `tag` (one that is_scalar_tag accepts).
ManifestValue construct_tagged_scalar(std::string_view tag, std::string_view text);

// `tag` as a user writes it: "!!int" for the standard tags, else unchanged.
std::string display_tag(std::string_view tag);

}  // namespace kpa::manifest
