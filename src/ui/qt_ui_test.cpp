/*
 * Drives the real choosers and notices on Qt's offscreen platform and checks both what they show
 * and what the blocking calls behind them return. A test first queues a handler with when_shown,
 * then makes the blocking call; the handler runs inside that call's event loop, inspects the
 * dialog and closes it. Queued after the call, it would come too late. Handlers that mainly
 * inspect also set a flag, checked at the end, since a call that opened no dialog would skip their
 * checks.
 */
#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <algorithm>
#include <filesystem>
#include <string>

#include "gtest/gtest.h"
#include "host/paths.h"
#include "support/test_support.h"
#include "ui/main_window.h"
#include "ui/qt_frontend.h"
#include "ui/ui.h"
#include "ui/ui_test_helpers.h"

namespace kpa::ui {
namespace {

namespace fs = std::filesystem;

class QtUiTest : public ::testing::Test {
protected:
    void SetUp() override { test::start_offscreen_user_interface(); }
};

const std::vector<FileType> kpa_files{{"KPA files", "*.kpa"}};

std::filesystem::path choose_kpa_path() {
    return choose_save_path("Save bundled file", ".kpa", kpa_files, "clock.kpa");
}

// Presses the chooser's Save or Choose button, as the user would.
void press_accept(QFileDialog& dialog) {
    // A folder chooser is not in save mode, so its accept button is the standard Open one,
    // whatever its label says.
    const auto button = dialog.acceptMode() == QFileDialog::AcceptSave ? QDialogButtonBox::Save
                                                                       : QDialogButtonBox::Open;
    // The button box is found by the object name Qt gives it inside its own dialog, as is the name
    // field below; a native platform dialog has no such children.
    dialog.findChild<QDialogButtonBox*>("buttonBox")->button(button)->click();
}

// Types `name` into the chooser's file name field in `folder` and accepts.
void type_and_accept(QFileDialog& dialog, const fs::path& folder, const QString& name) {
    dialog.setDirectory(host::to_qstring(folder));
    dialog.findChild<QLineEdit*>("fileNameEdit")->setText(name);
    press_accept(dialog);
}

TEST_F(QtUiTest, MainWindowStaysHiddenAndOnTopOnlyUntilTheEventLoopIsIdle) {
    QMainWindow* window = main_window();
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(window->isVisible());
    // The hint has to be checked before events are processed, since one pass of the event loop
    // already clears it.
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));

    QCoreApplication::processEvents();
    EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_FALSE(window->isVisible());
}

TEST_F(QtUiTest, FolderChooserIsModalOnTheMainWindowAndCancelReturnsEmpty) {
    bool inspected = false;
    test::when_shown<QFileDialog>([&](QFileDialog& dialog) {
        inspected = true;
        EXPECT_EQ(dialog.windowTitle(), "Select folder to bundle");
        EXPECT_EQ(dialog.fileMode(), QFileDialog::Directory);
        EXPECT_TRUE(dialog.testOption(QFileDialog::ShowDirsOnly));
        EXPECT_EQ(dialog.parentWidget(), main_window());
        EXPECT_TRUE(dialog.isModal());
        dialog.reject();
    });
    EXPECT_EQ(choose_folder("Select folder to bundle"), fs::path());
    EXPECT_TRUE(inspected);
}

TEST_F(QtUiTest, FolderChooserReturnsTheChosenFolder) {
    TempDir temp;
    // The space and the non-ASCII letter show that a name survives the trip from path to Qt string
    // and back.
    const fs::path package = temp / "my clock ü";
    fs::create_directories(package);
    test::when_shown<QFileDialog>(
        [&](QFileDialog& dialog) { type_and_accept(dialog, temp.path(), "my clock ü"); });
    EXPECT_EQ(choose_folder("Select folder to bundle"), package);
}

TEST_F(QtUiTest, FolderChooserOpensBesideTheLastPackageWithItChosen) {
    TempDir temp;
    const fs::path last = temp / "last ü";
    fs::create_directories(last);
    // A second entry, so that getting `last` back below shows it was chosen and not just the only
    // one there.
    fs::create_directories(temp / "other");
    const fs::path home = temp / "home";
    // A last package splits into its parent, where the chooser opens, and its name, which is
    // chosen there: temp/"last ü" gives temp and "last ü".
    EXPECT_EQ(folder_chooser_start(last, home), (FolderChooserStart{temp.path(), "last ü"}));
    // With no last package, or one no longer on disk, the start is `home` with nothing chosen,
    // even though `home` is not created here.
    EXPECT_EQ(folder_chooser_start({}, home), (FolderChooserStart{home, {}}));
    EXPECT_EQ(folder_chooser_start(temp / "since removed", home), (FolderChooserStart{home, {}}));
    // The root exists but has no name to choose, so it is opened itself.
    EXPECT_EQ(folder_chooser_start("/", home), (FolderChooserStart{"/", {}}));

    // Choose, pressed at once, takes the package chosen.
    test::when_shown<QFileDialog>([&](QFileDialog& dialog) {
        EXPECT_EQ(host::to_path(dialog.directory().absolutePath()), temp.path());
        press_accept(dialog);
    });
    EXPECT_EQ(choose_folder("Select folder to bundle", temp.path(), "last ü"), last);
}

TEST_F(QtUiTest, SaveChooserHasItsSettingsAndCancelReturnsEmpty) {
    bool inspected = false;
    test::when_shown<QFileDialog>([&](QFileDialog& dialog) {
        inspected = true;
        EXPECT_EQ(dialog.windowTitle(), "Save bundled file");
        EXPECT_EQ(dialog.acceptMode(), QFileDialog::AcceptSave);
        // Qt drops the leading dot of a default suffix, so ".kpa" reads back as "kpa".
        EXPECT_EQ(dialog.defaultSuffix(), "kpa");
        EXPECT_EQ(dialog.nameFilters(), QStringList{"KPA files (*.kpa)"});
        EXPECT_FALSE(dialog.testOption(QFileDialog::DontConfirmOverwrite));
        EXPECT_EQ(dialog.findChild<QLineEdit*>("fileNameEdit")->text(), "clock.kpa");
        EXPECT_EQ(dialog.parentWidget(), main_window());
        EXPECT_TRUE(dialog.isModal());
        dialog.reject();
    });
    EXPECT_EQ(choose_kpa_path(), fs::path());
    EXPECT_TRUE(inspected);
}

TEST_F(QtUiTest, SaveChooserAddsTheDefaultExtensionToATypedName) {
    TempDir temp;
    test::when_shown<QFileDialog>(
        [&](QFileDialog& dialog) { type_and_accept(dialog, temp.path(), "bundle ü"); });
    EXPECT_EQ(choose_kpa_path(), temp / "bundle ü.kpa");
}

TEST_F(QtUiTest, SaveChooserAsksBeforeReplacingAFile) {
    TempDir temp;
    kpa::test::write_file(temp / "taken.kpa", "old");
    bool asked = false;
    test::when_shown<QFileDialog>([&](QFileDialog& dialog) {
        // The question opens while the accept click in type_and_accept is still running, in an
        // event loop of its own, so its handler has to be queued before that click.
        test::when_shown<QMessageBox>([&](QMessageBox& question) {
            asked = true;
            // Typed as "taken", the name gets its extension before the check for an existing file;
            // otherwise no question would come.
            EXPECT_TRUE(question.text().contains("taken.kpa"));
            question.button(QMessageBox::Yes)->click();
        });
        type_and_accept(dialog, temp.path(), "taken");
    });
    EXPECT_EQ(choose_kpa_path(), temp / "taken.kpa");
    EXPECT_TRUE(asked);
    // Choosing only yields a path: even after Yes the old contents stay.
    EXPECT_EQ(kpa::test::read_file(temp / "taken.kpa"), "old");
}

struct Notice {
    const char* name;
    void (*show)(const std::string&, const std::string&);
    QMessageBox::Icon icon;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in Notice's namespace;
// without it a parameter is printed as raw bytes.
void PrintTo(const Notice& notice, std::ostream* out) { *out << notice.name; }

class Notices : public QtUiTest, public ::testing::WithParamInterface<Notice> {};

TEST_P(Notices, ShowIconTitleAndTextWordForWordWithOk) {
    // Neither markup nor mnemonics nor line breaks may be reinterpreted.
    const std::string text = "Error during bundling: <b>a & b</b>\n  C:\\temp\\x.kpa";
    bool inspected = false;
    test::when_shown<QMessageBox>([&](QMessageBox& box) {
        inspected = true;
        EXPECT_EQ(box.icon(), GetParam().icon);
        EXPECT_EQ(box.windowTitle(), "Some title");
        EXPECT_EQ(box.text().toStdString(), text);
        EXPECT_EQ(box.textFormat(), Qt::PlainText);
        EXPECT_EQ(box.standardButtons(), QMessageBox::Ok);
        EXPECT_EQ(box.parentWidget(), main_window());
        EXPECT_TRUE(box.isModal());
        box.button(QMessageBox::Ok)->click();
    });
    GetParam().show("Some title", text);
    EXPECT_TRUE(inspected);
}

// The notice of what should not ship: both buttons, the default one as asked, Escape cancels.
TEST_F(QtUiTest, BundleAnywayNoticeHasBothButtonsAndTheAskedDefault) {
    struct Case {
        bool cancel_by_default;
        const char* press;  // a button's text, or empty for Escape
        bool bundles;
    };
    // Each button is pressed once as the default, and "Bundle anyway" once more when it is not.
    // The last case has it as the default yet expects false: dismissing the notice does not take
    // the default.
    for (const Case& c : {Case{false, "Bundle anyway", true}, Case{true, "Cancel bundling", false},
                          Case{true, "Bundle anyway", true}, Case{false, "", false}}) {
        SCOPED_TRACE(std::string(c.press) + (c.cancel_by_default ? " (cancel default)" : ""));
        bool inspected = false;
        test::when_shown<QMessageBox>([&](QMessageBox& box) {
            inspected = true;
            EXPECT_EQ(box.icon(), QMessageBox::Warning);
            EXPECT_EQ(box.text(), "a & b\n.env: a secret");
            EXPECT_EQ(box.textFormat(), Qt::PlainText);
            std::vector<std::string> texts;
            QAbstractButton* pressed = nullptr;
            for (QAbstractButton* button : box.buttons()) {
                texts.push_back(button->text().toStdString());
                // An empty `press` matches no button, so `pressed` stays null and the box is
                // rejected below.
                if (button->text() == c.press) {
                    pressed = button;
                }
            }
            std::sort(texts.begin(), texts.end());
            EXPECT_EQ(texts, (std::vector<std::string>{"Bundle anyway", "Cancel bundling"}));
            ASSERT_NE(box.defaultButton(), nullptr);
            EXPECT_EQ(box.defaultButton()->text(),
                      c.cancel_by_default ? "Cancel bundling" : "Bundle anyway");
            if (pressed != nullptr) {
                pressed->click();
            } else {
                box.reject();
            }
        });
        EXPECT_EQ(ask_bundle_anyway("Warning", "a & b\n.env: a secret", c.cancel_by_default),
                  c.bundles);
        EXPECT_TRUE(inspected);
    }
}

// The lambda ends each test's name with the notice's own name, which must therefore be unique and
// free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(, Notices,
                         ::testing::Values(Notice{"Warning", show_warning, QMessageBox::Warning},
                                           Notice{"Info", show_info, QMessageBox::Information},
                                           Notice{"Error", show_error, QMessageBox::Critical}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kpa::ui
