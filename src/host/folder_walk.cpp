/*
 * Walks a folder tree with an explicit stack instead of recursion, so depth costs heap and not
 * call stack. Each folder popped is offered to leave_out, listed in full, sorted if asked, and
 * handed to visit; only then are its subfolders pushed. What visit does to the tree therefore
 * cannot change the listing already taken of that folder.
 */
#include "host/folder_walk.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "host/error.h"
#include "host/paths.h"

namespace kpa::host {

namespace fs = std::filesystem;

namespace {

struct Pending {
    fs::path folder;
    std::string relative;
};

void sort_by_name(std::vector<fs::path>& paths) {
    // Each name is made once, not at every comparison.
    std::vector<std::pair<std::string, fs::path>> named;
    named.reserve(paths.size());
    for (fs::path& path : paths) {
        // The name is taken before the path is moved from, as braces or separate statements would
        // be needed to rely on any other order.
        named.emplace_back(to_utf8(path.filename()), std::move(path));
    }
    std::sort(named.begin(), named.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < named.size(); ++i) {
        paths[i] = std::move(named[i].second);
    }
}

}  // namespace

void walk_top_down(const fs::path& root, UnlistableFolder unlistable,
                   const std::function<bool(const fs::path&)>& leave_out,
                   const std::function<void(const WalkedFolder&)>& visit, WalkOrder order,
                   const UnlistableReport& passed_over) {
    std::vector<Pending> pending{{root, {}}};
    while (!pending.empty()) {
        Pending current = std::move(pending.back());
        pending.pop_back();
        if (leave_out && leave_out(current.folder)) {
            continue;
        }
        WalkedFolder walked{current.folder, current.relative, {}, {}};
        std::vector<fs::path> subfolders;
        std::error_code error;
        for (fs::directory_iterator it(current.folder, error), end; !error && it != end;
             it.increment(error)) {
            std::error_code kind_error;
            // is_directory follows links, so a link to a folder gets past this test and needs
            // is_symlink to set it apart.
            if (!it->is_directory(kind_error)) {
                walked.files.push_back(it->path());
            } else if (!it->is_symlink(kind_error)) {
                subfolders.push_back(it->path());
            } else {
                walked.folder_links.push_back(it->path());
            }
        }
        // An error midway drops the entries already gathered: visit never sees a partly listed
        // folder, and its subfolders are not pushed.
        if (error) {
            if (unlistable == UnlistableFolder::fail) {
                throw Error("Cannot read the folder " + to_utf8(current.folder) + ": " +
                            error.message());
            }
            if (passed_over) {
                passed_over(current.folder, error.message());
            }
            continue;
        }
        if (order == WalkOrder::by_name) {
            sort_by_name(walked.files);
            sort_by_name(walked.folder_links);
            sort_by_name(subfolders);
        }
        visit(walked);
        // Last pushed is first walked: the subfolders go in reverse to come out in their order.
        for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) {
            // Below "lib/", a subfolder "a" gets "lib/a/".
            pending.push_back({*it, current.relative + to_utf8(it->filename()) + "/"});
        }
    }
}

}  // namespace kpa::host
