#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "bundle/bundle_plan.h"
#include "compiler/compiler.h"

// The run's import line on top of the package's __init__.py: the compiler is given it and counts
// its lines, while the user knows only their own. The bundle and `check` compile the same text and
// tell of it alike.
namespace kpa::bundle {

// What goes first in the copy of the package's top __init__.py that is compiled: the line that
// imports the manifest module, with the host's line break.
std::string initialiser_preface();

// Whether `entry` is that __init__.py.
bool takes_preface(const PlanEntry& entry);

// How many lines `preface` puts on top of the user's text.
int preface_lines(std::string_view preface);

// `result` of compiling a copy that begins with `preface`, told of the user's text: every
// ", line N" of its words and the line it names counted without the preface's lines.
void to_user_lines(compiler::CompileResult& result, std::string_view preface);

// The hint on syntax the carried compiler lacks for line `line` of the user's text in `copy`,
// which begins with `preface` (the user's text alone when it does not); none when there is none,
// or the copy cannot be read again.
std::optional<std::string> user_syntax_hint(const std::filesystem::path& copy,
                                            std::optional<int> line, std::string_view preface);

}  // namespace kpa::bundle
