#pragma once
// What stands at a place in a folder, and the errors of reaching it: shared by the confined folder
// and the host operations it is built from.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "host/error.h"

namespace kpa::host {

// What stands at a place itself: a link is a link, never what it leads to.
struct EntryFacts {
    enum class Kind { none, regular, folder, link, other };
    Kind kind = Kind::none;
    std::uint32_t owner = 0;  // the numeric user id
    std::uint32_t group = 0;
    std::filesystem::perms permissions = std::filesystem::perms::none;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified{};
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// What failed ("Cannot delete PATH: Permission denied"), with the system's reason on its own.
class FolderError : public Error {
public:
    FolderError(const std::string& message, std::string reason)
        : Error(message), reason_(std::move(reason)) {}
    const std::string& reason() const { return reason_; }

private:
    std::string reason_;
};

// A path below the folder that cannot be reached without following a link, or through a component
// that is not a folder: the message names the component.
class OutOfReach : public FolderError {
public:
    explicit OutOfReach(const std::string& message) : FolderError(message, message) {}
};

}  // namespace kpa::host
