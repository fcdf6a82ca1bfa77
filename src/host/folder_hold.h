#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

// A folder that a process holds while it works in it, so that another can tell it from one a
// killed process left: while one hold of a folder lives, no other is given. POSIX: an flock on
// the folder. Windows: the folder open with no sharing of deletion.
namespace kpa::host {

class FolderHold {
public:
    // A hold of `folder` itself (never through a link); none when another process holds it or it
    // cannot be opened.
    static std::optional<FolderHold> take(const std::filesystem::path& folder);
    ~FolderHold();
    FolderHold(FolderHold&& other) noexcept;
    FolderHold& operator=(FolderHold&& other) noexcept;
    FolderHold(const FolderHold&) = delete;
    FolderHold& operator=(const FolderHold&) = delete;

private:
    explicit FolderHold(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = -1;
};

}  // namespace kpa::host
