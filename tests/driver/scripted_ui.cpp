/*
 * Carries out the user interface's calls with no screen: each dialogue call becomes one line in
 * the events file, and the two choosers then answer from the settings. Those settings are one
 * object shared by the whole process, so configure has to run before the calls it is meant to
 * affect. Starting the interface and reporting progress do nothing and leave no trace in the log.
 */
#include "driver/scripted_ui.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <fstream>

#include "bundle/error.h"
#include "bundle/paths.h"
#include "ui/ui.h"

namespace kpa::ui {
namespace {

// Built on first use. Until configure is called it names no events file and holds no answers, so
// nothing is logged and both choosers return an empty path.
scripted::Settings& settings() {
    static scripted::Settings value;
    return value;
}

QString q(const std::string& text) { return QString::fromStdString(text); }

// One line per call, flushed at once, so the log is complete even if the run dies later.
void log_event(const QJsonObject& event) {
    const auto& file = settings().events_file;
    if (file.empty()) {
        return;
    }
    std::ofstream out(file, std::ios::binary | std::ios::app);
    // Compact JSON escapes the line breaks inside strings, so a notice of several lines still
    // takes one line of the log.
    const QByteArray line = QJsonDocument(event).toJson(QJsonDocument::Compact);
    out.write(line.constData(), line.size());
    out.put('\n');
    out.flush();
    // Checked once, after the flush: an earlier failure to open or write leaves the stream failed
    // until here.
    if (!out) {
        throw bundle::Error("Cannot write the events file " + bundle::to_utf8(file));
    }
}

void log_notice(const char* op, const std::string& title, const std::string& text) {
    log_event({{"op", op}, {"title", q(title)}, {"text", q(text)}});
}

}  // namespace

namespace scripted {
// Copies the settings over all the earlier ones, so the caller's object need not outlive the call.
void configure(const Settings& value) { settings() = value; }
}  // namespace scripted

void start_user_interface() {}

// Progress is not part of the dialogue the log records.
void begin_progress(const std::string& /*title*/) {}
void update_progress(const std::string& /*current_file*/, std::size_t /*done*/,
                     std::size_t /*total*/) {}
void end_progress() {}

std::filesystem::path choose_folder(const std::string& title) {
    log_event({{"op", "choose_folder"}, {"title", q(title)}});
    return settings().folder.value_or(std::filesystem::path());
}

std::filesystem::path choose_save_path(const std::string& title,
                                       const std::string& default_extension,
                                       const std::vector<FileType>& file_types,
                                       const std::string& initial_file) {
    QJsonArray types;
    for (const FileType& type : file_types) {
        types.append(QJsonArray{q(type.label), q(type.pattern)});
    }
    log_event({{"op", "choose_save_path"},
               {"title", q(title)},
               {"default_extension", q(default_extension)},
               {"file_types", types},
               {"initial_file", q(initial_file)}});
    if (!settings().save) {
        return {};
    }
    // Works on a copy, so the extension added below never reaches the settings and a repeated
    // question gets the same answer.
    std::filesystem::path answer = *settings().save;
    // As a real save chooser does for a name typed without an extension.
    if (!answer.has_extension() && !default_extension.empty()) {
        answer += bundle::from_utf8(default_extension);
    }
    return answer;
}

void show_warning(const std::string& title, const std::string& text) {
    log_notice("show_warning", title, text);
}

void show_info(const std::string& title, const std::string& text) {
    log_notice("show_info", title, text);
}

void show_error(const std::string& title, const std::string& text) {
    log_notice("show_error", title, text);
}

// The call brings no title, so a fixed one gives its event the same fields as the other notices.
void show_custom_messagebox(const std::string& message_text) {
    log_notice("show_custom_messagebox", "Warning", message_text);
}

}  // namespace kpa::ui
