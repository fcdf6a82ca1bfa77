/*
 * Plays the user's part in a run: each dialogue call is appended to the events file as it comes,
 * and the choosers and the question are answered from the settings. The save chooser, the
 * information notice and the progress hold share one wait, which a stop signal ends early.
 * Progress updates drive the two interventions in mid-run, the hold and the cancel. The cancel
 * only sets a flag, which the run sees when it calls cancel_requested.
 */
#include "driver/scripted_frontend.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <fstream>

#include "host/error.h"
#include "host/host.h"
#include "host/paths.h"
#include "texts/texts.h"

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
    // File streams do not throw by default, so this one check after the flush catches a failed
    // open, write or flush alike.
    if (!out) {
        throw host::Error("Cannot write the events file " + host::to_utf8(file));
    }
}

// A wait of 0 returns at once; a longer one looks for the signal about every 5 ms.
void wait_unless_stopped(int milliseconds) {
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < milliseconds && host::stop_signal() == 0) {
        QThread::msleep(5);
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
    const std::vector<bundle::FileType>& file_types, const std::string& initial_file,
    const std::filesystem::path& initial_folder) {
    QJsonArray types;
    for (const bundle::FileType& type : file_types) {
        types.append(QJsonArray{q(type.label), q(type.pattern)});
    }
    log_event(settings_.events_file, {{"op", "choose_save_path"},
                                      {"title", q(title)},
                                      {"default_extension", q(default_extension)},
                                      {"file_types", types},
                                      {"initial_file", q(initial_file)},
                                      {"initial_folder", q(host::to_utf8(initial_folder))}});
    wait_unless_stopped(save_delay_ms_);
    // The question is already logged, but a stopped one uses up no answer: saves_asked_ stays as
    // it was.
    if (host::stop_signal() != 0) {
        return {};
    }
    const std::size_t asked = saves_asked_++;
    // With two later saves, questions 0, 1 and 2 are answered and question 3 is cancelled, since 3
    // > 2. Without save every question is cancelled, whatever later_saves holds.
    if (!settings_.save || asked > settings_.later_saves.size()) {
        return {};
    }
    std::filesystem::path answer = asked == 0 ? *settings_.save : settings_.later_saves[asked - 1];
    // As a real save chooser does for a name typed without an extension.
    if (!answer.has_extension() && !default_extension.empty()) {
        // += adds neither a separator nor a dot, so "out" and ".x" give "out.x", where /= would
        // give a file inside "out".
        answer += host::from_utf8(default_extension);
    }
    return answer;
}

void ScriptedFrontend::show_warning(const std::string& title, const std::string& text) {
    log_event(settings_.events_file, notice("show_warning", title, text));
}

void ScriptedFrontend::show_info(const std::string& title, const std::string& text) {
    log_event(settings_.events_file, notice("show_info", title, text));
    wait_unless_stopped(info_delay_ms_);
}

void ScriptedFrontend::show_error(const std::string& title, const std::string& text) {
    log_event(settings_.events_file, notice("show_error", title, text));
}

bool ScriptedFrontend::ask_bundle_anyway(const std::string& title, const std::string& text,
                                         bool cancel_by_default) {
    QJsonObject event = notice("ask_bundle_anyway", title, text);
    event["default"] = QString::fromStdString(std::string(
        cancel_by_default ? texts::cancel_bundling_button : texts::bundle_anyway_button));
    // With no answer set the default button wins: cancel_by_default true gives false, logged as
    // the cancel button.
    const bool answer = settings_.bundle_anyway.value_or(!cancel_by_default);
    event["answer"] = QString::fromStdString(
        std::string(answer ? texts::bundle_anyway_button : texts::cancel_bundling_button));
    log_event(settings_.events_file, event);
    return answer;
}

// Logged under the help window's name and title, as the desktop shows it.
void ScriptedFrontend::show_custom_messagebox(const std::string& message_text) {
    log_event(settings_.events_file, notice("show_custom_messagebox", "Warning", message_text));
}

void ScriptedFrontend::update_progress(const std::string& /*current_file*/, std::size_t /*done*/,
                                       std::size_t /*total*/) {
    ++files_seen_;
    ++stage_files_;
    if (hold_ && stages_ == hold_->stage && stage_files_ == hold_->file) {
        // Opening the stream creates the file. That comes before the wait, so a test that sees the
        // marker knows the run has reached this point.
        std::ofstream(hold_->marker, std::ios::binary).flush();
        // Bounded, so that a test that never sends its signal still ends.
        wait_unless_stopped(120000);
    }
    // files_seen_ runs on across stages, while stage_files_ starts again with each. With
    // cancel_after_ at 2, the third update cancels; cancelled_ then stays set and keeps later
    // updates from logging it again.
    if (cancel_after_ && files_seen_ > *cancel_after_ && !cancelled_) {
        cancelled_ = true;
        log_event(settings_.events_file, {{"op", "cancel"}});
    }
}

bool ScriptedFrontend::cancel_requested() { return cancelled_; }

}  // namespace kpa::test
