/*
 * Carries out list and check for an archive, and decides whether an operand is one. Both commands
 * read the archive through the contents library, turn a host::Error into one failed result, and
 * otherwise build the whole output as a string in the Result they return. With --json everything,
 * findings included, goes into that string; without it, check writes its findings to standard
 * error first and returns only the summary. Names and messages taken from the archive pass through
 * shown_text before they are printed.
 */
#include "console/archive_commands.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <iostream>
#include <map>
#include <string>
#include <system_error>

#include "console/command_result.h"
#include "console/problem_output.h"
#include "console/terminal_text.h"
#include "contents/archive_check.h"
#include "host/error.h"
#include "host/paths.h"
#include "manifest/utf8_text.h"
#include "texts/texts.h"

namespace kpa::console {

namespace {

namespace fs = std::filesystem;
using host::to_utf8;
using manifest::shown_text;

// `text` padded with blanks to `width` characters (counting UTF-8 sequences as one).
std::string padded(const std::string& text, std::size_t width) {
    const auto length =
        static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
            // UTF-8 continuation bytes look like 10xxxxxx and are not counted: "ü" is C3 BC, where
            // C3 counts and BC does not, so it takes one column.
            return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        }));
    // The subtraction is unsigned, so it is done only when the text is shorter than the width;
    // longer text comes out whole.
    return text + std::string(length < width ? width - length : 0, ' ');
}

// Counts bytes, not characters, which is enough for the numbers and ASCII headings it is given.
std::string right_aligned(const std::string& text, std::size_t width) {
    return std::string(text.size() < width ? width - text.size() : 0, ' ') + text;
}

// The "path" key is left out for a finding about the archive as a whole, which has no entry.
QJsonObject json_problem(const contents::Finding& finding) {
    QJsonObject item{{"message", json_string(shown_text(finding.message))}};
    if (!finding.entry.empty()) {
        item["path"] = json_string(shown_text(finding.entry));
    }
    return item;
}

QJsonArray json_findings(const std::vector<contents::Finding>& findings) {
    QJsonArray array;
    for (const contents::Finding& finding : findings) {
        array.append(json_problem(finding));
    }
    return array;
}

// One line on standard error, such as "kpa-bundler: error: clock/x: message"; without an entry the
// message follows the level directly.
void tell(const char* level, const contents::Finding& finding) {
    std::cerr << "kpa-bundler: " << level << ": "
              << terminal_text((finding.entry.empty() ? "" : shown_text(finding.entry) + ": ") +
                               shown_text(finding.message))
              << "\n";
}

// The archive could not be read at all: told, and the failure for --json.
Result unreadable(const host::Error& failure) {
    say_error(failure.what());
    return failed(bundle::Problem{failure.what(), {}, {}, {}, {}});
}

std::string archive_name(const fs::path& path) { return shown_text(to_utf8(path.filename())); }

}  // namespace

bool names_archive(const fs::path& operand) {
    std::error_code error;
    // The overload with an error code does not throw: a path that is missing gives a status for
    // which exists is false, and the name then decides.
    const fs::file_status status = fs::status(operand, error);
    if (fs::is_directory(status)) {
        return false;
    }
    // A missing "x.kpa" therefore counts as an archive, so that the user is told about an archive
    // that cannot be read and not about a package folder.
    return fs::exists(status) || to_utf8(operand.filename()).ends_with(texts::archive_extension);
}

Result list_archive_command(const Invocation& invocation) {
    std::vector<contents::ArchiveEntry> entries;
    try {
        // Opening and reading the entries share one handler, so a failure in either gives no
        // partial list.
        entries = contents::ArchiveReader(invocation.folder).entries();
    } catch (const host::Error& failure) {
        return unreadable(failure);
    }
    Result result{exit_done, {}, {}};
    if (invocation.json) {
        QJsonArray array;
        // QJsonValue has a constructor for signed 64-bit numbers but none for unsigned ones, hence
        // the casts of the sizes.
        for (const contents::ArchiveEntry& entry : entries) {
            array.append(
                QJsonObject{{"name", json_string(shown_text(entry.name))},
                            {"size", static_cast<qint64>(entry.size)},
                            {"compressed_size", static_cast<qint64>(entry.compressed_size)},
                            {"time", json_string(entry.time)}});
        }
        result.output = json_text(QJsonDocument(array));
        return result;
    }
    // The widths 10, 12 and 19 must match those of the rows below. 19 is the length of a time such
    // as "2023-11-14 22:13:20".
    result.output = right_aligned("size", 10) + right_aligned("compressed", 12) + "  " +
                    padded("time", 19) + "  name\n";
    for (const contents::ArchiveEntry& entry : entries) {
        // The name comes last and is not padded, so a long one cannot push other columns out of
        // line.
        result.output += right_aligned(std::to_string(entry.size), 10) +
                         right_aligned(std::to_string(entry.compressed_size), 12) + "  " +
                         padded(entry.time, 19) + "  " + shown_text(entry.name) + "\n";
    }
    return result;
}

Result check_archive_command(const Invocation& invocation) {
    contents::ArchiveReport report;
    try {
        report = contents::check_archive(invocation.folder);
    } catch (const host::Error& failure) {
        return unreadable(failure);
    }
    // Errors always fail the check, warnings only with --strict: one warning and no error gives
    // exit_done without it and exit_problem with it.
    const bool failing = !report.errors.empty() || (invocation.strict && !report.warnings.empty());
    Result result{failing ? exit_problem : exit_done, {}, {}};
    if (invocation.json) {
        QJsonArray modules;
        for (const contents::CompiledModule& module : report.modules) {
            modules.append(QJsonObject{{"name", json_string(shown_text(module.entry))},
                                       {"version", json_string(module.version)}});
        }
        // "secrets" and "notes" are present but always empty for an archive.
        QJsonObject object{
            {"errors", json_findings(report.errors)},
            {"secrets", QJsonArray{}},
            {"warnings", json_findings(report.warnings)},
            {"notes", QJsonArray{}},
            {"archive", json_string(shown_text(to_utf8(fs::absolute(invocation.folder))))},
            {"entries", static_cast<qint64>(report.entries.size())},
            {"top_folder", json_string(shown_text(report.top_folder))},
            {"modules", modules},
        };
        // The key is missing when the report has no constants at all, and an empty array when it
        // has a list with nothing in it.
        if (report.constants) {
            QJsonArray constants;
            for (const contents::ModuleConstant& constant : *report.constants) {
                constants.append(QJsonObject{{"name", json_string(shown_text(constant.name))},
                                             {"value", json_string(shown_text(constant.value))}});
            }
            object["constants"] = constants;
        }
        result.output = json_text(QJsonDocument(object));
        return result;
    }
    for (const contents::Finding& finding : report.errors) {
        tell("error", finding);
    }
    for (const contents::Finding& finding : report.warnings) {
        tell("warning", finding);
    }
    // The findings are out before the summary is handed back for standard output.
    std::cerr.flush();

    // Counts modules per version. The map sorts its keys as text, so "10" would come before "6".
    std::map<std::string, std::size_t> versions;
    for (const contents::CompiledModule& module : report.modules) {
        ++versions[module.version];
    }
    std::string text =
        "top folder: " +
        (report.top_folder.empty() ? std::string("(none)") : shown_text(report.top_folder) + "/") +
        "\nentries: " + std::to_string(report.entries.size()) + "\n";
    for (const auto& [version, count] : versions) {
        text += ".mpy version " + version + ": " + std::to_string(count) +
                (count == 1 ? " module\n" : " modules\n");
    }
    // The heading appears even for an empty list; only a report without constants leaves the
    // section out.
    if (report.constants) {
        text += "manifest constants:\n";
        for (const contents::ModuleConstant& constant : *report.constants) {
            text += "  " + shown_text(constant.name) + " = " + shown_text(constant.value) + "\n";
        }
    }
    // Gives "1 error", "2 errors" and also "0 errors".
    const auto count = [](std::size_t n, const std::string& word) {
        return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
    };
    // As soon as either list has something, both counts are shown, as in "clock.kpa: 0 errors, 1
    // warning".
    text += archive_name(invocation.folder) + ": " +
            (report.errors.empty() && report.warnings.empty()
                 ? std::string("no problems")
                 : count(report.errors.size(), "error") + ", " +
                       count(report.warnings.size(), "warning")) +
            "\n";
    result.output = text;
    return result;
}

}  // namespace kpa::console
