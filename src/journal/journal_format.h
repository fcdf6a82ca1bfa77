#pragma once

#include <QByteArray>
#include <string>

#include "journal/journal.h"

// The journal as bytes: compact JSON, every path and added text kept as its bytes (base64), with
// a version field the reader insists on. Signing is journal_trust.cpp's.
namespace kpa::journal {

QByteArray serialise_journal(const Journal& journal);

// Throws Error saying what is wrong: not JSON, another version, a field missing, a path that
// leaves the package folder, an archive file that is not one the tool writes.
Journal parse_journal(const std::string& bytes);

}  // namespace kpa::journal
