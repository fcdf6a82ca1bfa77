#pragma once

#include "console/arguments.h"

// `list` and `check` given an archive instead of a package folder.
// The archives are read in memory, never unpacked to disk; their modules never run.
namespace kpa::console {

// Every entry: name, size, compressed size and time as stored.
Result list_archive_command(const Invocation& invocation);

// What check_archive finds: errors and warnings on standard error (or in the JSON), the modules'
// versions and the manifest module's constants on standard output.
Result check_archive_command(const Invocation& invocation);

// Whether a command that takes a package folder or an archive was given an archive: a file, or
// a name ending in .kpa that is not a folder.
bool names_archive(const std::filesystem::path& operand);

}  // namespace kpa::console
