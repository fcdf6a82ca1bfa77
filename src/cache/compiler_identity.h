#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "cache/cache_store.h"

// What decides the bytes a compile gives, as the cache's keys hold it: a new compiler build, or a
// user's own compiler program, never meets an entry another one made.
namespace kpa::cache {

// The files the compiler at `program` loads: the program itself and, for the carried compiler
// (`carried`), the Node.js scripts beside it and the WebAssembly compiler's package files, found
// as Node.js finds them (node_modules in the program's folder or the nearest one above).
std::vector<std::filesystem::path> compiler_files(const std::filesystem::path& program,
                                                  bool carried);

// A digest of those files' names and bytes and, for the carried compiler, of the Node.js it runs
// on (its path, size and time). Throws Error when a file cannot be read.
Digest compiler_identity(const std::filesystem::path& program, bool carried);

// The key of `source` (its bytes as compiled) compiled by the compiler `identity` under the name
// it embeds in the output.
Digest source_key(const Digest& identity, std::string_view embedded_name, std::string_view source);

}  // namespace kpa::cache
