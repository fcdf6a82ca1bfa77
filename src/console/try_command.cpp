/*
 * Tries a package's import in the sandbox and turns the outcome into a report and an exit code. An
 * archive goes straight to tried; a folder is first bundled into a scratch archive, which then
 * takes the same path. tried runs the sandbox and builds either the JSON or the text report, while
 * import_failure supplies the error for both the JSON and the line on stderr. Stops during the
 * import arrive as exceptions, stops during bundling as an outcome, and try_command handles both.
 */
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <iostream>
#include <string>
#include <system_error>

#include "bundle/bundle_plan.h"
#include "bundle/outcome.h"
#include "bundle/run.h"
#include "console/command_handlers.h"
#include "console/command_result.h"
#include "console/console_frontend.h"
#include "console/problem_output.h"
#include "host/error.h"
#include "host/host.h"
#include "host/interrupt.h"
#include "host/paths.h"
#include "manifest/utf8_text.h"
#include "texts/texts.h"
#include "tryout/tryout.h"

namespace kpa::console {

namespace {

namespace fs = std::filesystem;
using bundle::Problem;
using host::to_utf8;
using tryout::TryReport;

QString q(const std::string& text) { return QString::fromStdString(text); }

// What the package's code wrote, safe to show on a terminal: a control character (but a line
// break and a tab) as \x1B, bytes that are not UTF-8 as \xNN.
std::string shown(const std::string& text) {
    std::string safe;
    for (const char c : manifest::readable_bytes(text)) {
        const auto byte = static_cast<unsigned char>(c);
        // The unsigned copy matters: where char is signed, the bytes of a letter such as é are
        // negative and would pass for control characters.
        if ((byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7F) {
            static constexpr char digits[] = "0123456789ABCDEF";
            safe += "\\x";
            // The high four bits come first: 0x1B gives "1", then "B".
            safe += digits[byte >> 4];
            safe += digits[byte & 0xF];
        } else {
            safe += c;
        }
    }
    return safe;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        // The separator goes in front of a name once there is text, so none trails: machine and
        // neopixel give "machine, neopixel".
        text += (text.empty() ? "" : ", ") + name;
    }
    return text;
}

// A traceback ends with the exception itself, which is the line wanted here. Trailing line breaks
// go first, or the result would be empty.
std::string last_line(const std::string& text) {
    std::string trimmed = text;
    while (!trimmed.empty() && trimmed.back() == '\n') {
        trimmed.pop_back();
    }
    // With no line break left, rfind returns npos, and npos + 1 wraps to 0, so the whole text is
    // returned.
    return trimmed.substr(trimmed.rfind('\n') + 1);
}

// Why the import failed, in one line, with the package's file and line where the exception
// was raised (its innermost frame in the package).
Problem import_failure(const TryReport& report) {
    Problem problem{report.package + " does not import", {}, {}, {}, {}};
    if (report.traceback) {
        problem.message += ": " + last_line(report.traceback->text);
        // There is no break, so a later frame replaces an earlier one. A frame with candidates is
        // passed over because its file is ambiguous: if "face.py" could be lib/face.py or
        // ui/face.py, the problem points at the nearest outer frame whose file is certain, such as
        // __init__.py.
        for (const tryout::Frame& frame : report.traceback->frames) {
            if (frame.candidates.empty()) {
                problem.path = frame.file;
                problem.line = frame.line;
            }
        }
    } else if (!report.ended.empty()) {
        // Used only without a traceback, as when the time limit ends the import. If there is no
        // line break, substr takes the whole text.
        problem.message += ": " + report.ended.substr(0, report.ended.find('\n'));
    }
    if (!report.missing.empty()) {
        // The first detail after "does not import" follows a colon, a further one a semicolon.
        problem.message += (report.traceback || !report.ended.empty() ? "; " : ": ") +
                           std::string("it imports what is found nowhere: ") +
                           joined(report.missing);
    }
    return problem;
}

QJsonArray json_strings(const std::vector<std::string>& strings) {
    QJsonArray array;
    for (const std::string& text : strings) {
        array.append(q(text));
    }
    return array;
}

std::string json_report(const TryReport& report) {
    // The texts go in without shown, since JSON escapes control characters itself and a script
    // gets what the package wrote.
    QJsonObject object{
        {"package", q(report.package)},
        {"micropython", q(report.micropython)},
        {"imported", report.imported},
        {"needs_on_device", json_strings(report.needs_on_device)},
        {"missing", json_strings(report.missing)},
        {"output", q(report.output)},
    };
    if (report.traceback) {
        object["traceback"] = q(report.traceback->text);
        QJsonArray frames;
        for (const tryout::Frame& frame : report.traceback->frames) {
            QJsonObject item{{"path", q(frame.file)}, {"function", q(frame.function)}};
            if (frame.line) {
                item["line"] = *frame.line;
            }
            // The key is absent when the path is certain, so its presence tells a reader that the
            // path is only a shared name.
            if (!frame.candidates.empty()) {
                item["candidates"] = json_strings(frame.candidates);
            }
            frames.append(item);
        }
        object["frames"] = frames;
    }
    // The same import_failure feeds the stderr line in tried, so the two name the same cause and
    // place.
    if (!report.imported) {
        const Problem problem = import_failure(report);
        QJsonObject error{{"message", q(problem.message)}};
        if (!problem.path.empty()) {
            error["path"] = q(problem.path);
        }
        if (problem.line) {
            error["line"] = *problem.line;
        }
        object["error"] = error;
    }
    // Compact form keeps the report on one line, with the break added at the end.
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString() + "\n";
}

// Unlike json_report, this leaves out the package's own output, which tried has already written to
// stderr. The traceback and the ending pass through shown because the package's code can put any
// bytes in them.
std::string text_report(const TryReport& report) {
    const std::string on =
        report.micropython.empty() ? "MicroPython" : "MicroPython " + report.micropython;
    std::string text = report.package + ": " +
                       (report.imported ? "imported on " : "the import failed on ") + on +
                       " (WebAssembly port, in a sandbox)\n";
    if (report.traceback) {
        text += shown(report.traceback->text);
    }
    if (!report.ended.empty()) {
        text += shown(report.ended) + "\n";
    }
    if (!report.needs_on_device.empty()) {
        text += "needs on the device: " + joined(report.needs_on_device) + "\n";
    }
    if (!report.missing.empty()) {
        text +=
            "found nowhere (not in the package, in MicroPython or among the device's own "
            "modules): " +
            joined(report.missing) + "\n";
    }
    return text;
}

Result tried(const Invocation& invocation, const fs::path& archive) {
    tryout::Limits limits;
    // Zero stands for no limit given and keeps the default of tryout::Limits.
    if (invocation.time_limit != 0) {
        limits.time = std::chrono::seconds(invocation.time_limit);
    }
    const TryReport report = tryout::try_archive(archive, limits);
    // With --json the output is a field of the report instead.
    if (!report.output.empty() && !invocation.json) {
        std::cerr << shown(report.output);
        // Ends an unfinished line, so that the error below starts on its own.
        if (report.output.back() != '\n') {
            std::cerr << "\n";
        }
    }
    // The failure stays empty even when the import failed, because the report already tells of it;
    // the exit code and the error said below mark it.
    Result result{report.imported ? exit_done : exit_problem,
                  invocation.json ? json_report(report) : text_report(report),
                  {}};
    if (!report.imported) {
        const Problem problem = import_failure(report);
        // The message can quote the package's exception, so it is made displayable after describe
        // has put it together.
        say_error(shown(describe(problem)));
    }
    std::cerr.flush();
    return result;
}

// Says the message and returns it as a problem, so that stderr and the result carry the same
// words.
Problem told(const std::string& message) {
    say_error(message);
    return Problem{message, {}, {}, {}, {}};
}

// Follows the shell's convention for a process ended by a signal: SIGTERM, 15, gives 143.
Result stopped(int signal_number, const std::string& text) {
    say_line(text);
    return failed(Problem{text, {}, {}, {}, {}}, 128 + signal_number);
}

}  // namespace

Result try_command(const Invocation& invocation, const fs::path& given) {
    // From the start, so that a stop at any moment ends the sandbox and the temporary archive
    // goes; the bundle run takes it too.
    const host::StopSignals stop_signals;
    // With an error code, status does not throw; a path that is missing or cannot be examined is
    // neither file nor directory and reaches the message below.
    std::error_code error;
    const fs::file_status status = fs::status(given, error);
    if (fs::is_regular_file(status)) {
        try {
            return tried(invocation, fs::absolute(given));
        } catch (const host::Interrupted& stop) {
            return stopped(stop.signal_number(), "interrupted");
        }
    }
    if (!fs::is_directory(status)) {
        return failed(told(to_utf8(given) + (host::entry_exists(given)
                                                 ? ": neither an archive nor a package folder"
                                                 : ": no such archive or folder")));
    }
    // The folder bundled as `bundle` would, to an archive of its own elsewhere.
    const fs::path folder = bundle::real_package_folder(given);
    const fs::path temp = host::temp_folder();
    // Qt replaces the X's with random characters and removes the folder when scratch is destroyed.
    // It must therefore stay in scope until tried has returned; early returns and exceptions clean
    // up the same way.
    const QTemporaryDir scratch(host::to_qstring(temp / "kpa-try-XXXXXX"));
    if (!scratch.isValid()) {
        throw host::Error("Cannot make a temporary folder for the archive to try in " +
                          to_utf8(temp) + ": " + scratch.errorString().toStdString());
    }
    // Named after the package, as package_file_name gives it, inside the scratch folder.
    const fs::path archive =
        host::to_path(scratch.path()) /
        host::from_utf8(bundle::package_file_name(folder) + std::string(texts::archive_extension));
    ConsoleFrontend frontend(folder, archive, std::cerr);
    // The archive is tried here and deleted, never published: a secret in it goes nowhere.
    frontend.set_allow_secrets(true);
    const bundle::Outcome outcome = bundle::run_bundler(frontend);
    // No sandbox is started for a bundle that failed; the result takes its problem and exit status
    // from the bundling instead.
    if (!bundle::succeeded(outcome)) {
        if (outcome.end == bundle::RunEnd::interrupted) {
            say_line(std::string(interrupted_text));
        }
        return failed(failure_of(outcome, folder, frontend.first_problem()),
                      command_exit_status(outcome));
    }
    try {
        // The scratch archive still exists here and goes when this function returns, whether the
        // import ended or was stopped.
        return tried(invocation, archive);
    } catch (const host::Interrupted& stop) {
        return stopped(stop.signal_number(), std::string(interrupted_text));
    }
}

}  // namespace kpa::console
