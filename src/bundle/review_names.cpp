#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/review_checks.h"
#include "manifest/utf8_text.h"

namespace kpa::bundle {

namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

std::string hex_escape(unsigned char byte, const char* prefix) {
    return std::string(prefix) + hex_digits[byte >> 4] + hex_digits[byte & 0xF];
}

// The control character that starts `text` at `at` as a message shows it ("\x1B", "\u0085"):
// C0 controls and DEL are one byte, the C1 controls two in UTF-8. Empty for anything else.
std::string control_at(std::string_view text, std::size_t at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 || byte == 0x7F) {
        return hex_escape(byte, "\\x");
    }
    if (byte == 0xC2 && at + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[at + 1]);
        if (next >= 0x80 && next <= 0x9F) {
            return hex_escape(next, "\\u00");
        }
    }
    return {};
}

}  // namespace

std::string checks::shown_name(std::string_view name) { return manifest::shown_text(name); }

// Whether `lower` (lower-cased) is a device name of Windows, which no file there can have.
bool is_device_name(const std::string& lower) {
    if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") {
        return true;
    }
    if (!lower.starts_with("com") && !lower.starts_with("lpt")) {
        return false;
    }
    const std::string_view number = std::string_view(lower).substr(3);
    // The superscript digits count too: Windows takes them for 1, 2 and 3.
    return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\xC2\xB9" ||
           number == "\xC2\xB2" || number == "\xC2\xB3";
}

const std::string windows_forbidden = ":<>\"|?*";

std::vector<NameFault> name_faults(std::string_view name) {
    std::vector<NameFault> faults;
    if (name.find('\\') != std::string_view::npos) {
        faults.push_back(
            {true, "holds a backslash, which unpackers on Windows read as a folder separator"});
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (const std::string control = control_at(name, i); !control.empty()) {
            faults.push_back({true, "holds a control character (" + control + ")"});
            break;
        }
    }
    // Windows gives a device whatever follows the first dot: aux.py is the device too.
    std::string_view stem = name.substr(0, name.find('.'));
    while (stem.ends_with(' ')) {
        stem.remove_suffix(1);
    }
    if (is_device_name(manifest::ascii_lower(stem))) {
        faults.push_back({false, "is reserved on Windows for a device (" + std::string(stem) +
                                     "), whatever the extension"});
    }
    if (name.ends_with('.') || name.ends_with(' ')) {
        faults.push_back({false, "ends in a dot or a space, which Windows drops from a name"});
    }
    std::string forbidden;
    for (const char c : windows_forbidden) {
        if (name.find(c) != std::string_view::npos) {
            forbidden += std::string(forbidden.empty() ? "" : " ") + c;
        }
    }
    if (!forbidden.empty()) {
        faults.push_back(
            {false, "holds " + forbidden + ", which Windows does not allow in a name"});
    }
    return faults;
}

namespace checks {

namespace {

// `name`, one component of entry names, as `subject` ("The name") at `path` in the package.
void check_name_component(Findings& findings, const std::string& name, const std::string& path,
                          const std::string& subject) {
    for (const NameFault& fault : name_faults(name)) {
        Problem problem{
            subject + " " + fault.reason +
                (fault.breaks ? "; rename it" : "; rename it for the archive to unpack there"),
            shown_name(path),
            {},
            {},
            {}};
        if (fault.breaks) {
            const std::string told = (path.empty() ? "" : problem.path + ": ") + problem.message;
            findings.error(std::move(problem), {RunEnd::refused, told, {}});
        } else {
            findings.run_warning(std::move(problem));
        }
    }
}

}  // namespace

// The archive's names as an unpacker elsewhere reads them: only what ships counts.
void check_entry_names(Findings& findings) {
    const std::string& top = findings.inspection.plan.file_name;
    // A name that is not UTF-8 is already the plan's error.
    if (manifest::is_utf8(top)) {
        check_name_component(findings, top, {},
                             "The package folder's name \"" + shown_name(top) + "\"");
    }
    std::set<std::string> folders_seen;
    for (const PlanEntry& entry : findings.inspection.plan.entries) {
        if (!entry.shipped || entry.action == EntryAction::generated ||
            !entry.name.starts_with(top + "/")) {
            continue;
        }
        const std::string inner = entry.name.substr(top.size() + 1);
        std::size_t start = 0;
        for (std::size_t slash = inner.find('/'); slash != std::string::npos;
             start = slash + 1, slash = inner.find('/', start)) {
            const std::string folder_path = inner.substr(0, slash);
            if (folders_seen.insert(folder_path).second) {
                check_name_component(findings, inner.substr(start, slash - start), folder_path,
                                     "The folder's name");
            }
        }
        // The name the archive gives it (x.mpy for x.py), told by the file's own path.
        check_name_component(findings, inner.substr(start), entry.source, "The name");
    }
}

}  // namespace checks

}  // namespace kpa::bundle
