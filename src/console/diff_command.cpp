/*
 * Compares two archives and returns the difference as a Result, either one JSON object or text
 * tables with a before and an after column. diff_archives does the comparing; the helpers here
 * turn its optional digests and values into cells or JSON, where a missing side becomes a dash,
 * "(not set)" or null. Warnings and read failures go to the standard error, and the result is
 * handed back as text for the caller to print. The top folders are compared here and tested beside
 * diff.identical() in both forms.
 */
#include "console/diff_command.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <iostream>
#include <string>

#include "console/command_result.h"
#include "console/problem_output.h"
#include "console/terminal_text.h"
#include "contents/archive_diff.h"
#include "host/error.h"
#include "host/paths.h"
#include "manifest/utf8_text.h"

namespace kpa::console {

namespace {

namespace fs = std::filesystem;
using contents::Change;
using host::to_utf8;
using manifest::shown_text;

std::string change_word(Change change) {
    switch (change) {
        case Change::added:
            return "added";
        case Change::removed:
            return "removed";
        case Change::changed:
            return "changed";
    }
    // Reached only by a value outside the three enumerators. With no default case, a compiler can
    // warn when a new enumerator is left out above.
    return {};
}

// Characters as a terminal shows them, so that columns line up with non-ASCII names.
std::size_t width_of(const std::string& text) {
    // Counts the bytes that do not continue a UTF-8 sequence, which gives one per code point: "é"
    // is C3 A9, and A9 & C0 is 80, so it counts as 1.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

std::string padded(const std::string& text, std::size_t width) {
    const std::size_t length = width_of(text);
    // The lengths are compared before subtracting because both are unsigned: a text wider than the
    // column would otherwise wrap round to a huge count.
    return text + std::string(length < width ? width - length : 0, ' ');
}

// Rows of cells in columns as wide as their widest cell.
std::string table(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        // Rows may differ in length: the list grows to the longest row so far, new columns
        // starting at 0, and never shrinks.
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], width_of(row[i]));
        }
    }
    std::string text;
    for (const auto& row : rows) {
        std::string line = " ";
        for (std::size_t i = 0; i < row.size(); ++i) {
            // The last cell is not padded, so padding leaves no spaces at the line's end. Lines
            // are indented by two spaces and columns stand at least two apart: beside "removed",
            // "added" gets two spaces of padding and two of gap.
            line += " " + (i + 1 == row.size() ? row[i] : padded(row[i], widths[i]) + " ");
        }
        text += line + "\n";
    }
    return text;
}

std::string describe(const std::optional<contents::EntryDigest>& digest) {
    if (!digest) {
        return "-";
    }
    // Gives, for example, "120 bytes, sha256 " and the first 12 characters of the digest; the JSON
    // form carries it whole. An empty digest stands for contents that could not be read, and the
    // size is shown all the same.
    return std::to_string(digest->size) + " bytes" +
           (digest->sha256.empty() ? std::string(", unreadable")
                                   : ", sha256 " + digest->sha256.substr(0, 12));
}

QJsonValue json_digest(const std::optional<contents::EntryDigest>& digest) {
    if (!digest) {
        // Null stands for an entry that this side does not have; one that is there but unreadable
        // is an object with its size and a null sha256.
        return QJsonValue::Null;
    }
    return QJsonObject{
        {"size", static_cast<qint64>(digest->size)},
        {"sha256", digest->sha256.empty() ? QJsonValue(QJsonValue::Null)
                                          : QJsonValue(json_string(digest->sha256))}};
}

QJsonValue json_value(const std::optional<std::string>& value) {
    return value ? QJsonValue(json_string(shown_text(*value))) : QJsonValue(QJsonValue::Null);
}

// What a reader of the difference should know about an archive check would refuse.
void warn_of_errors(const fs::path& path, const contents::ArchiveReport& report) {
    // Only a warning: the comparison goes on and the exit status stays as it is.
    if (!report.errors.empty()) {
        std::cerr << "kpa-bundler: warning: " << terminal_text(shown_text(to_utf8(path))) << ": "
                  << report.errors.size() << (report.errors.size() == 1 ? " problem" : " problems")
                  << " (kpa-bundler check names them)\n";
    }
}

}  // namespace

Result diff_command(const Invocation& invocation, const fs::path& first) {
    contents::ArchiveDiff diff;
    try {
        diff = contents::diff_archives(first, invocation.second);
    } catch (const host::Error& failure) {
        // The message is said on the standard error and also carried in the Result, from which
        // run_command_line makes the JSON failure under --json.
        say_error(failure.what());
        return failed(bundle::Problem{failure.what(), {}, {}, {}, {}});
    }
    warn_of_errors(first, diff.before);
    warn_of_errors(invocation.second, diff.after);
    std::cerr.flush();
    // A difference in its own right: with no entry or constant changed, a new top folder still
    // makes "identical" false and prints its table.
    const bool renamed = diff.before.top_folder != diff.after.top_folder;

    if (invocation.json) {
        QJsonArray entries;
        for (const contents::EntryChange& change : diff.entries) {
            entries.append(QJsonObject{{"change", json_string(change_word(change.change))},
                                       {"name", json_string(shown_text(change.name))},
                                       {"before", json_digest(change.before)},
                                       {"after", json_digest(change.after)}});
        }
        QJsonArray constants;
        for (const contents::ConstantChange& change : diff.constants) {
            constants.append(QJsonObject{{"name", json_string(shown_text(change.name))},
                                         {"before", json_value(change.before)},
                                         {"after", json_value(change.after)}});
        }
        // All four keys are written each time, so a reader finds an empty array rather than a
        // missing key when nothing of a kind changed.
        const QJsonObject object{
            {"identical", diff.identical() && !renamed},
            {"top_folder", QJsonObject{{"before", json_string(shown_text(diff.before.top_folder))},
                                       {"after", json_string(shown_text(diff.after.top_folder))}}},
            {"entries", entries},
            {"constants", constants},
        };
        return {exit_done, json_text(QJsonDocument(object)), {}};
    }

    const std::string before_name = shown_text(to_utf8(first.filename()));
    const std::string after_name = shown_text(to_utf8(invocation.second.filename()));
    // Equality is told in words because the sections below are each left out when they have
    // nothing to show.
    if (diff.identical() && !renamed) {
        return {
            0, "no differences: the same entries with the same contents, the same constants\n", {}};
    }
    std::string text;
    if (renamed) {
        // The empty first column has width 0 but keeps its gap, so this table is indented by four
        // spaces instead of two.
        text += "top folder:\n" + table({{"", before_name, after_name},
                                         {"", shown_text(diff.before.top_folder) + "/",
                                          shown_text(diff.after.top_folder) + "/"}});
    }
    if (!diff.entries.empty()) {
        std::vector<std::vector<std::string>> rows = {{"", "entry", before_name, after_name}};
        for (const contents::EntryChange& change : diff.entries) {
            rows.push_back({change_word(change.change), shown_text(change.name),
                            describe(change.before), describe(change.after)});
        }
        text += "entries:\n" + table(rows);
    }
    if (!diff.constants.empty()) {
        std::vector<std::vector<std::string>> rows = {{"constant", before_name, after_name}};
        for (const contents::ConstantChange& change : diff.constants) {
            rows.push_back({shown_text(change.name),
                            change.before ? shown_text(*change.before) : "(not set)",
                            change.after ? shown_text(*change.after) : "(not set)"});
        }
        text += "manifest constants:\n" + table(rows);
    }
    return {exit_done, text, {}};
}

}  // namespace kpa::console
