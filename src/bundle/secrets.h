#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// What looks like a secret among the files a package would ship: keys and credentials a user
// rarely means to publish. A certificate alone is public and is none.
namespace kpa::bundle {

// What the file name `name` (one component) says it holds, "an environment file", or nothing.
std::optional<std::string> secret_by_name(std::string_view name);

// Whether `bytes` hold the start of a private-key block ("-----BEGIN ... PRIVATE KEY-----").
bool holds_private_key(std::string_view bytes);

// Whether bytes given piece by piece hold a private-key block, one that straddles two pieces too.
class PrivateKeyScan {
public:
    void add(std::string_view piece);
    bool found() const { return found_; }

private:
    std::string window_;
    bool found_ = false;
};

// Whether the file open as `file` holds a private-key block, read from where it stands to its end;
// false when it cannot be read on.
bool stream_holds_private_key(std::FILE* file);

// Whether the regular file at `path` holds a private-key block; false for what cannot be read
// (reported elsewhere) and for anything but a regular file, which is never opened.
bool file_holds_private_key(const std::filesystem::path& path);

}  // namespace kpa::bundle
