/*
 * Compares a loaded manifest with the layout the tool reads and collects findings in passes, which
 * also fixes their order. The list from `missing_fields` steers the middle passes: a stray or
 * misspelled key is matched against fields that are still missing, so a field already present in
 * its section raises no suggestion. `near_name` makes those matches by means of `edit_distance`.
 * The last pass is independent of this and tests with `is_module_name` the name each attribute
 * would get. The manifest itself is read, not changed, and nothing is kept between calls.
 */
#include "manifest/manifest_review.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "manifest/manifest.h"
#include "manifest/manifest_module.h"
#include "manifest/utf8_text.h"
#include "texts/texts.h"

namespace kpa::manifest {

namespace {

constexpr std::string_view application = "application";
constexpr std::string_view requirements = "system_requirements";
// The top-level keys that count as known. A key listed here is skipped by the spelling pass, and a
// near miss of it is answered with the listed name.
constexpr std::array<std::string_view, 4> sections = {application, requirements, "attributes",
                                                      "files"};

// Where a field usually stands: both sections are read, the manifest documentation shows these.
std::string_view home_of(std::string_view field) {
    // `||` binds tighter than `?:`, so either of the two names selects requirements.
    return field == "minimum_version" || field == "compatible_devices" ? requirements : application;
}

// Empty means null, an empty text or an empty list. Other values, such as 0, false or a mapping
// without entries, count as given.
bool is_empty(const ManifestValue& value) {
    if (std::holds_alternative<Null>(value.value)) {
        return true;
    }
    if (const auto* text = std::get_if<std::string>(&value.value)) {
        return text->empty();
    }
    if (const auto* list = std::get_if<Sequence>(&value.value)) {
        return list->items.empty();
    }
    return false;
}

// A key as a message shows it: control characters escaped.
std::string shown(const std::string& text) {
    std::string result;
    for (const char c : readable_bytes(text)) {
        if (c == '\n') {
            // The cast is needed because a plain `char` may be signed: a UTF-8 byte such as 0xC3
            // would then be negative, count as below 0x20 and be escaped. A tab, 0x09, becomes
            // `\x09`: the high four bits pick the first digit and the low four the second.
            result += "\\n";
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            static constexpr char digits[] = "0123456789ABCDEF";
            const auto byte = static_cast<unsigned char>(c);
            result += std::string("\\x") + digits[byte >> 4] + digits[byte & 0xF];
        } else {
            result += c;
        }
    }
    return result;
}

// The keys of a mapping that are texts, in order.
std::vector<std::string> text_keys(const ManifestValue* node) {
    // A null node and a node that is no mapping both give an empty list, so callers can pass the
    // result of `find_key` unchecked. Keys of other kinds are skipped, and a repeated key is
    // listed as often as it occurs.
    std::vector<std::string> keys;
    const auto* mapping = node == nullptr ? nullptr : std::get_if<Mapping>(&node->value);
    if (mapping == nullptr) {
        return keys;
    }
    for (const ManifestEntry& entry : mapping->entries) {
        if (const auto* text = std::get_if<std::string>(&entry.key.value)) {
            keys.push_back(*text);
        }
    }
    return keys;
}

// The name of `candidates` that `key` looks like a slip of: one edit away, two for names longer
// than six letters.
std::optional<std::string_view> near_name(const std::string& key,
                                          const std::vector<std::string_view>& candidates) {
    // The first candidate within range wins, not the closest, so the order of the candidates
    // matters. The view returned is the candidate's own, so it stays usable as long as the
    // candidate's text does.
    for (const std::string_view candidate : candidates) {
        // `version` has seven letters and allows two edits, so `verison` matches: swapped letters
        // cost two. `name` allows one, so `nam` matches and `nmae` does not. A distance of 0 is no
        // slip and is passed over.
        const std::size_t allowed = candidate.size() > 6 ? 2 : 1;
        const std::size_t distance = edit_distance(ascii_lower(key), std::string(candidate));
        if (distance > 0 && distance <= allowed) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::string listed(const std::vector<std::string_view>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Two names give `a and b`, three give `a, b and c`. The test for the first place comes
        // before the test for the last, so a single name gets no separator.
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + std::string(names[i]);
    }
    return text;
}

// The identifier a key was meant to be: what MicroPython cannot read as part of one, an `_`.
std::string as_name(const std::string& name) {
    std::string result;
    // Works on bytes: all bytes of a non-ASCII character are 0x80 or above and are kept, so the
    // character stays whole.
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        const bool part = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '_' || byte >= 0x80;
        result += part ? c : '_';
    }
    // Covers the two cases that are left: an empty text becomes `_`, and a leading digit gets one
    // in front, as in `1.5`, then `1_5`, then `_1_5`. The result thus passes `is_module_name`.
    if (result.empty() || (result[0] >= '0' && result[0] <= '9')) {
        result.insert(0, "_");
    }
    return result;
}

}  // namespace

// Keeps one row of the usual table: after round i, `row[j]` is the distance from the first i bytes
// of `a` to the first j bytes of `b`. The first row is 0, 1, 2 and so on, since an empty text
// needs j insertions.
std::size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Saved before the cell is overwritten, because it is the diagonal neighbour of the
            // next column. In the minimum, `row[j]` is still the old row, while `row[j - 1]`
            // already belongs to the new one.
            const std::size_t above = row[j];
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

bool is_module_name(const std::string& name) {
    const auto starts = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
               static_cast<unsigned char>(c) >= 0x80;
    };
    // The test for empty must come first, as `front` may not be called on an empty string. `2024`
    // fails here on its digit, while `REFRESH-RATE` fails further down on the hyphen.
    if (name.empty() || !starts(name.front())) {
        return false;
    }
    return std::all_of(name.begin(), name.end(),
                       [&](char c) { return starts(c) || (c >= '0' && c <= '9'); });
}

std::vector<ManifestFinding> review_manifest(const ManifestValue& manifest) {
    std::vector<ManifestFinding> findings;
    const std::vector<std::string_view> missing = missing_fields(manifest);
    const auto is_missing = [&](std::string_view field) {
        return std::find(missing.begin(), missing.end(), field) != missing.end();
    };

    // The value the module takes: the application's, else the system requirements'.
    for (const std::string_view field : required_fields) {
        // The first section that has the field decides, and the `break` stops there whether or not
        // its value is empty. A null name under application is therefore reported even if
        // system_requirements holds a filled one, because the module takes the null.
        for (const std::string_view section : {application, requirements}) {
            const ManifestValue* node = find_key(manifest, section);
            const ManifestValue* value = node == nullptr ? nullptr : find_key(*node, field);
            if (value == nullptr) {
                continue;
            }
            if (is_empty(*value)) {
                findings.push_back({"The required field " + std::string(field) + " under " +
                                        std::string(section) +
                                        " has no value (it is empty or null), and the device "
                                        "reads it as that; give it one",
                                    false});
            }
            break;
        }
    }

    std::vector<std::string_view> missing_names(missing.begin(), missing.end());
    // Fields written at the top level, where neither section reads them.
    std::vector<std::string_view> at_top;
    for (const std::string& key : text_keys(&manifest)) {
        const auto field = std::find(missing.begin(), missing.end(), key);
        if (field != missing.end()) {
            // Stores the view held in `missing`, not one of `key`, whose string is gone when the
            // loop ends.
            at_top.push_back(*field);
        }
    }
    if (!at_top.empty()) {
        std::string layout;
        // Both section headings are printed, even one without a field below it, to show the full
        // layout. For `name` alone the text is `application:`, then `  name: ...`, then
        // `system_requirements:`.
        for (const std::string_view section : {application, requirements}) {
            layout += "\n" + std::string(section) + ":";
            for (const std::string_view field : at_top) {
                if (home_of(field) == section) {
                    layout += "\n  " + std::string(field) + ": ...";
                }
            }
        }
        findings.push_back({"The required field" + std::string(at_top.size() == 1 ? " " : "s ") +
                                listed(at_top) +
                                " stand at the top level, where they are not read: put them "
                                "under application or system_requirements, as in" +
                                layout,
                            false});
    }
    for (const std::string& key : text_keys(&manifest)) {
        if (std::find(sections.begin(), sections.end(), key) != sections.end() ||
            std::find(at_top.begin(), at_top.end(), key) != at_top.end()) {
            continue;
        }
        const std::vector<std::string_view> section_names(sections.begin(), sections.end());
        // Sections are tried before fields, and a key gets one suggestion at most. `atributes` is
        // one edit from `attributes`; `verson` leads to `version` if that field is missing,
        // together with the section where it usually stands.
        if (const auto section = near_name(key, section_names)) {
            findings.push_back({"The top-level key " + shown(key) + " is not read: did you mean " +
                                    std::string(*section) + "?",
                                false});
        } else if (const auto field = near_name(key, missing_names)) {
            findings.push_back({"The top-level key " + shown(key) + " is not read: did you mean " +
                                    std::string(*field) + " under " + std::string(home_of(*field)) +
                                    "?",
                                false});
        }
    }
    for (const std::string_view section : {application, requirements}) {
        for (const std::string& key : text_keys(find_key(manifest, section))) {
            // The suggestion names the section the key already stands in, not the field's usual
            // one, since both sections are read. Renaming the key in place is enough.
            if (const auto field = near_name(key, missing_names); field && is_missing(*field)) {
                findings.push_back({"The key " + shown(key) + " under " + std::string(section) +
                                        " is no required field: did you mean " +
                                        std::string(*field) + " under " + std::string(section) +
                                        "?",
                                    false});
            }
        }
    }

    // Each key is one line `NAME = value` of the module: a name MicroPython does not read as one
    // identifier makes that line another statement, which compiles and fails on the device.
    const ManifestValue* attributes = find_key(manifest, "attributes");
    if (const auto* mapping =
            attributes == nullptr ? nullptr : std::get_if<Mapping>(&attributes->value)) {
        for (const ManifestEntry& entry : mapping->entries) {
            // The test is made on the name as the module would carry it, not on the key as
            // written, since that is what the device has to read.
            const std::string name = attribute_name(entry.key);
            if (is_module_name(name)) {
                continue;
            }
            const auto* written = std::get_if<std::string>(&entry.key.value);
            // The message quotes the key as the writer typed it; a key that is no text, such as 1,
            // is shown by its name instead. The proposed name starts from the same form, so
            // `refresh-rate` leads to `refresh_rate`. This is the one kind of finding marked as an
            // error.
            const std::string key = written != nullptr ? *written : name;
            findings.push_back(
                {std::string(texts::attribute_key_prefix) + shown(key) +
                     " is not a name the device can import: the manifest module would read \"" +
                     shown(name) +
                     " = ...\" as another statement; use letters, digits and _ only, not a "
                     "digit first, as " +
                     shown(as_name(key)),
                 true});
        }
    }
    return findings;
}

}  // namespace kpa::manifest
