#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "bundle/frontend.h"
#include "bundle/problem.h"
#include "console/progress_line.h"
#include "console/terminal_text.h"

namespace kpa::console {

// The run's front-end on the command line: the answers are given beforehand and every notice is
// one message on `notices` (standard error), "kpa-bundler: error: ...", "kpa-bundler: warning:
// ..." or "kpa-bundler: note: ...". It never waits for anyone. The run's warning notices end it
// without an archive (a refused folder, a missing initialiser), so here they are errors.
class ConsoleFrontend final : public bundle::Frontend {
public:
    // `terminal`: whether `notices` is a terminal, where a progress line is shown.
    ConsoleFrontend(std::filesystem::path folder, std::filesystem::path output,
                    std::ostream& notices, bool terminal = false)
        : folder_(std::move(folder)),
          output_(std::move(output)),
          notices_(notices),
          progress_(notices, terminal) {}

    void start() override {}
    std::filesystem::path choose_folder(const std::string& title) override;
    // The archive path given on the command line, as it is: a script names its file exactly. Asked
    // again (the path was refused), there is no one to answer: none.
    std::filesystem::path choose_save_path(const std::string& title,
                                           const std::string& default_extension,
                                           const std::vector<bundle::FileType>& file_types,
                                           const std::string& initial_file,
                                           const std::filesystem::path& initial_folder) override;
    std::filesystem::path given_save_path() const override { return output_; }
    bool makes_save_folders() const override { return true; }
    void show_warning(const std::string& title, const std::string& text) override;
    void show_info(const std::string& title, const std::string& text) override;
    void show_error(const std::string& title, const std::string& text) override;
    // Each as "kpa-bundler: note: ...".
    void show_notes(const std::vector<bundle::Problem>& notes) override;
    // The text, which ends in "please visit: ", followed by the page's address.
    void show_custom_messagebox(const std::string& message_text) override;
    // Quiet by default: one progress line on a terminal, nothing elsewhere. Verbose, the archive
    // writer's own lines say what is being done instead.
    void begin_progress(const std::string& title) override;
    void update_progress(const std::string& current_file, std::size_t done,
                         std::size_t total) override;
    void end_progress() override { progress_.clear(); }
    // The standard output holds the command's result alone: the run's lines go with the notices,
    // and only when verbose; the compiler's diagnostics always.
    void show_output(const std::string& text) override {
        if (verbose_) {
            pass_on(text);
        }
    }
    void show_diagnostics(const std::string& text) override { pass_on(text); }
    void set_verbose(bool verbose) { verbose_ = verbose; }
    // --jobs; 0 when not given.
    unsigned compile_jobs() const override { return compile_jobs_; }
    void set_compile_jobs(unsigned jobs) { compile_jobs_ = jobs; }
    bool uses_compile_cache() const override { return compile_cache_; }
    void set_compile_cache(bool used) { compile_cache_ = used; }

    // Each on its own line, as `check` says it: a secret is an error unless --allow-secrets is
    // given. A secret stops the run, and so does any warning under --strict.
    std::optional<std::string> show_package_warnings(
        const std::vector<bundle::Problem>& secrets,
        const std::vector<bundle::Problem>& warnings) override;
    void set_strict(bool strict) { strict_ = strict; }
    void set_allow_secrets(bool allow) { allow_secrets_ = allow; }
    // Every problem, as `check` lists them; the end the run then tells is the command's failure,
    // already shown.
    void show_package_errors(const std::vector<bundle::Problem>& errors,
                             const std::vector<bundle::Problem>& secrets,
                             const std::vector<bundle::Problem>& warnings) override;

    // What the inspection found, as far as the run told it.
    const std::vector<bundle::Problem>& errors() const { return errors_; }
    const std::vector<bundle::Problem>& secrets() const { return secrets_; }
    const std::vector<bundle::Problem>& warnings() const { return warnings_; }
    const std::vector<bundle::Problem>& notes() const { return notes_; }

    // The compile stage passes the compiler's lines on to the standard error as they come.
    bool shows_compiler_output() const override { return true; }

    // The text of the first error told, without the program's prefix; empty while none was.
    const std::string& first_problem() const { return first_problem_; }

private:
    void say(const std::string& kind, const std::string& text);
    // The compiler's own lines, and the archive writer's, which name the package's files.
    void pass_on(const std::string& text) {
        progress_.clear();
        notices_ << terminal_text(text);
        notices_.flush();
    }

    std::filesystem::path folder_;
    std::filesystem::path output_;
    bool output_taken_ = false;
    std::ostream& notices_;
    ProgressLine progress_;
    bool verbose_ = false;
    // Progress stages begun: the first compiles, those after it save the archive.
    unsigned stages_ = 0;
    std::string first_problem_;
    // Set once every problem has been listed: the end told after them is not shown again.
    bool problems_listed_ = false;
    bool strict_ = false;
    bool allow_secrets_ = false;
    std::vector<bundle::Problem> errors_;
    std::vector<bundle::Problem> secrets_;
    std::vector<bundle::Problem> warnings_;
    std::vector<bundle::Problem> notes_;
    unsigned compile_jobs_ = 0;
    bool compile_cache_ = true;
};

}  // namespace kpa::console
