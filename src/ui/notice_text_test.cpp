// The desktop notices laid out from a problem's fields, under the real widgets: what the package
// names is shown as it is, never read as markup, and never breaks a line or turns the text around.

#include "ui/notice_text.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <QTextDocument>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "texts/texts.h"
#include "ui/qt_frontend.h"
#include "ui/ui_test_helpers.h"

namespace kpa::ui {
namespace {

// What the user reads of a rich-text notice.
std::string rendered(const QString& rich_text) {
    // QTextDocument parses the string as Qt's rich-text labels do, so a name taken for markup
    // would lose its tags here and fail the comparison.
    QTextDocument document;
    document.setHtml(rich_text);
    return document.toPlainText().toStdString();
}

TEST(NoticeText, NamesAndMessagesAreShownEscaped) {
    // Each row holds the raw bytes and what the two functions make of them; only the row with a
    // line break and a tab differs between name and message.
    struct Case {
        std::string text;
        std::string as_name;
        std::string as_message;
    };
    for (const Case& c : std::vector<Case>{
             {"<b>x</b>.py", "<b>x</b>.py", "<b>x</b>.py"},
             {"a\nb\tc.py", "a\\x0Ab\\x09c.py", "a\nb\tc.py"},
             {"\xE2\x80\xAEyp.txt", "\\u202Eyp.txt", "\\u202Eyp.txt"},  // right-to-left override
             {"\xE2\x81\xA6x\xE2\x80\xA8y", "\\u2066x\\u2028y", "\\u2066x\\u2028y"},
             {"\x1B[31mred\xC2\x85", "\\x1B[31mred\\u0085", "\\x1B[31mred\\u0085"},
             {"caf\xC3\xA9 \xFF.py", "caf\xC3\xA9 \\xFF.py", "caf\xC3\xA9 \\xFF.py"},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(shown_name(c.text).toStdString(), c.as_name);
        EXPECT_EQ(shown_message(c.text).toStdString(), c.as_message);
    }
}

// The frontend member is built before SetUp starts the user interface, so constructing it must not
// need a widget.
class DesktopNotice : public ::testing::Test {
protected:
    void SetUp() override { test::start_offscreen_user_interface(); }
    QtFrontend frontend;
};

// Every plain notice keeps its line breaks and escapes what would drive the layout.
TEST_F(DesktopNotice, APlainNoticeEscapesControlsButKeepsItsLines) {
    // Without this flag, a box that never opened would let the test pass with none of the
    // handler's expectations run.
    bool inspected = false;
    // Registered before show_info, which blocks in the box's own event loop until the click on OK
    // ends it.
    test::when_shown<QMessageBox>([&](QMessageBox& box) {
        inspected = true;
        EXPECT_EQ(box.textFormat(), Qt::PlainText);
        EXPECT_EQ(box.text().toStdString(), "Bundled as\\u202Eakp.x\n\\x1B[0m done");
        box.button(QMessageBox::Ok)->click();
    });
    // The literal is cut after \xAE because a hex escape takes every hex digit that follows, and
    // the first letter of "akp" would be one.
    frontend.show_info("Success",
                       "Bundled as\xE2\x80\xAE"
                       "akp.x\n\x1B[0m done");
    EXPECT_TRUE(inspected);
}

TEST_F(DesktopNotice, ACompileFailureNamesItsFileWithoutMarkupOrLineBreak) {
    // Name and message both hold markup and line breaks, but the break in the name becomes \x0A
    // while those in the message stay.
    const bundle::Problem problem{"Does not compile:\n  File \"<b>x</b>.py\", line 3\nSyntaxError",
                                  "lib/<b>x</b>\n.py", 3};
    bool inspected = false;
    test::when_shown<QMessageBox>([&](QMessageBox& box) {
        inspected = true;
        EXPECT_EQ(box.icon(), QMessageBox::Critical);
        EXPECT_EQ(box.windowTitle(), "Error");
        EXPECT_EQ(box.textFormat(), Qt::RichText);
        // The problem's line number is not added after the file here; the 3 that is read comes
        // from the message itself.
        EXPECT_EQ(rendered(box.text()),
                  "Error converting lib/<b>x</b>\\x0A.py: Does not compile:\n"
                  "  File \"<b>x</b>.py\", line 3\nSyntaxError");
        // The file stands out: the one bold part.
        EXPECT_TRUE(box.text().contains("<b>lib/&lt;b&gt;x&lt;/b&gt;\\x0A.py</b>"))
            << box.text().toStdString();
        box.button(QMessageBox::Ok)->click();
    });
    frontend.show_problem("Error", "Error converting ", problem);
    EXPECT_TRUE(inspected);
}

TEST_F(DesktopNotice, WhatShouldNotShipIsListedAsTheConsoleWordsItEscaped) {
    // The suffix is part of the message yet absent from the expected line: the notice leaves it
    // out and closes with the advice instead.
    const std::vector<bundle::Problem> secrets{
        {"Looks like a secret" + std::string(texts::secret_advice_suffix), "<b>x</b>.py"}};
    const std::vector<bundle::Problem> warnings{
        {"Is no part of an application", "notes\xE2\x80\xAEtxt.exe"}, {"A rule does nothing", ""}};
    const std::string expected = std::string(texts::package_warnings_intro) +
                                 "\n<b>x</b>.py: Looks like a secret"
                                 "\nnotes\\u202Etxt.exe: Is no part of an application"
                                 "\nA rule does nothing\n\n" +
                                 std::string(texts::package_secrets_advice);
    bool inspected = false;
    test::when_shown<QMessageBox>([&](QMessageBox& box) {
        inspected = true;
        EXPECT_EQ(box.textFormat(), Qt::RichText);
        EXPECT_EQ(rendered(box.text()), expected);
        ASSERT_NE(box.defaultButton(), nullptr);
        // Cancel is the default because there is a secret; with warnings alone it would be the
        // other button.
        EXPECT_EQ(box.defaultButton()->text().toStdString(), texts::cancel_bundling_button);
        box.defaultButton()->click();
    });
    EXPECT_EQ(frontend.show_package_warnings(secrets, warnings),
              std::optional<std::string>(texts::cancelled));
    EXPECT_TRUE(inspected);
}

TEST_F(DesktopNotice, NotesNameTheirFileAndLineAsTheConsoleDoes) {
    // Three shapes of prefix: none without a file, file and line where both are set, and the file
    // alone where the line is absent.
    const std::vector<bundle::Problem> notes{
        {"The compile cache was not used", ""},
        {"1.1 becomes 1.10000002", "lib/<i>a</i>.py", 3},
        {"0.1 becomes 0.100000001", "b\xE2\x80\xAE.py", std::nullopt},
    };
    bool inspected = false;
    test::when_shown<QMessageBox>([&](QMessageBox& box) {
        inspected = true;
        EXPECT_EQ(box.icon(), QMessageBox::Information);
        EXPECT_EQ(box.windowTitle().toStdString(), texts::note_title);
        EXPECT_EQ(box.textFormat(), Qt::RichText);
        EXPECT_EQ(rendered(box.text()),
                  "The compile cache was not used\n"
                  "lib/<i>a</i>.py:3: 1.1 becomes 1.10000002\n"
                  "b\\u202E.py: 0.1 becomes 0.100000001");
        box.button(QMessageBox::Ok)->click();
    });
    frontend.show_notes(notes);
    EXPECT_TRUE(inspected);
}

}  // namespace
}  // namespace kpa::ui
