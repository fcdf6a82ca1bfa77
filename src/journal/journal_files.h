#pragma once

#include <filesystem>
#include <string>

#include "host/confined_folder.h"
#include "host/paths.h"
#include "texts/texts.h"

// What the library's parts share of the journal's files and of how they name what they find.
namespace kpa::journal {

// The journal and its temporary, relative to the package folder.
inline const std::filesystem::path journal_name = host::from_utf8(texts::journal_file);
inline const std::filesystem::path temp_name = host::from_utf8(texts::journal_temp_file);

using Kind = host::EntryFacts::Kind;

// What an entry is, in words: "a link", "a folder", "nothing"...
std::string kind_text(const host::EntryFacts& facts);

// The journal and its temporary in `folder`.
std::filesystem::path journal_path(const std::filesystem::path& folder);
std::filesystem::path temp_path(const std::filesystem::path& folder);

// An entry of the package by its path in it, with slashes; the empty path is the folder itself.
std::string name_in(const std::filesystem::path& relative);

}  // namespace kpa::journal
