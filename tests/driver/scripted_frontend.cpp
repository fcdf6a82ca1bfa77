#include "driver/scripted_frontend.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <fstream>

#include "bundle/error.h"
#include "bundle/paths.h"

namespace kpa::test {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// One line per call, flushed at once, so the log is complete even if the run dies later.
void log_event(const std::filesystem::path& file, const QJsonObject& event) {
    if (file.empty()) {
        return;
    }
    std::ofstream out(file, std::ios::binary | std::ios::app);
    const QByteArray line = QJsonDocument(event).toJson(QJsonDocument::Compact);
    out.write(line.constData(), line.size());
    out.put('\n');
    out.flush();
    if (!out) {
        throw bundle::Error("Cannot write the events file " + bundle::to_utf8(file));
    }
}

QJsonObject notice(const char* op, const std::string& title, const std::string& text) {
    return {{"op", op}, {"title", q(title)}, {"text", q(text)}};
}

}  // namespace

std::filesystem::path ScriptedFrontend::choose_folder(const std::string& title) {
    log_event(settings_.events_file, {{"op", "choose_folder"}, {"title", q(title)}});
    return settings_.folder.value_or(std::filesystem::path());
}

std::filesystem::path ScriptedFrontend::choose_save_path(
    const std::string& title, const std::string& default_extension,
    const std::vector<bundle::FileType>& file_types, const std::string& initial_file) {
    QJsonArray types;
    for (const bundle::FileType& type : file_types) {
        types.append(QJsonArray{q(type.label), q(type.pattern)});
    }
    log_event(settings_.events_file, {{"op", "choose_save_path"},
                                      {"title", q(title)},
                                      {"default_extension", q(default_extension)},
                                      {"file_types", types},
                                      {"initial_file", q(initial_file)}});
    if (!settings_.save) {
        return {};
    }
    std::filesystem::path answer = *settings_.save;
    // As a real save chooser does for a name typed without an extension.
    if (!answer.has_extension() && !default_extension.empty()) {
        answer += bundle::from_utf8(default_extension);
    }
    return answer;
}

void ScriptedFrontend::show_warning(const std::string& title, const std::string& text) {
    log_event(settings_.events_file, notice("show_warning", title, text));
}

void ScriptedFrontend::show_info(const std::string& title, const std::string& text) {
    log_event(settings_.events_file, notice("show_info", title, text));
}

void ScriptedFrontend::show_error(const std::string& title, const std::string& text) {
    log_event(settings_.events_file, notice("show_error", title, text));
}

// Logged under the help window's name and title, as the desktop shows it.
void ScriptedFrontend::show_manifest_help(const std::string& message_text) {
    log_event(settings_.events_file, notice("show_custom_messagebox", "Warning", message_text));
}

}  // namespace kpa::test
