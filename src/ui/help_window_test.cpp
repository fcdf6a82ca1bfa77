/*
 * Tests the help window on an offscreen user interface: its look, its layout, its link and the
 * ways to close it. Most window tests show a HelpWindow directly and process events before they
 * measure or click. The closing tests go through show_custom_messagebox, which blocks, so their
 * checks run in a callback set up beforehand. The position arithmetic is tested without a window.
 */
#include "ui/help_window.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QUrl>
#include <QWindow>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ui/ui.h"
#include "ui/ui_test_helpers.h"

namespace kpa::ui {
namespace {

const std::string missing_manifest_text =
    "Missing manifest.yml.\nFor the content and required fields of manifest.yml, please visit: ";

// Stands in for the browser: counts what the desktop was asked to open.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    // Kept in order and with repeats, so that a test can count the clicks that came through.
    std::vector<QUrl> opened;
public slots:
    // Has to be a slot, since setUrlHandler finds it by the name "open".
    void open(const QUrl& url) { opened.push_back(url); }
};

class HelpWindowTest : public ::testing::Test {
protected:
    // Widgets need a running application object, so this comes before a test makes its window.
    void SetUp() override { test::start_offscreen_user_interface(); }
};

TEST_F(HelpWindowTest, HasItsTitleFixedSizeTextsAndLook) {
    HelpWindow window(missing_manifest_text);
    window.show();
    QCoreApplication::processEvents();

    EXPECT_EQ(window.windowTitle(), "Warning");
    // Having no parent makes it a window of its own, not a part of the hidden main window.
    EXPECT_TRUE(window.isWindow());
    EXPECT_EQ(window.parentWidget(), nullptr);
    EXPECT_EQ(window.size(), QSize(300, 150));
    // Equal minimum and maximum sizes are what keep a user from resizing it.
    EXPECT_EQ(window.minimumSize(), QSize(300, 150));
    EXPECT_EQ(window.maximumSize(), QSize(300, 150));

    EXPECT_EQ(window.message_label().text().toStdString(), missing_manifest_text);
    EXPECT_EQ(window.message_label().textFormat(), Qt::PlainText);
    EXPECT_TRUE(window.message_label().wordWrap());
    EXPECT_EQ(window.message_label().width(), 280);

    EXPECT_EQ(window.link_label().text(), "Manifest.yml Requirements");
    EXPECT_EQ(window.link_label().palette().color(window.link_label().foregroundRole()),
              QColor(Qt::blue));
    EXPECT_EQ(window.link_label().cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(window.ok_button().text(), "OK");
}

TEST_F(HelpWindowTest, StacksItsWidgetsCentredWithTheirPadding) {
    HelpWindow window(missing_manifest_text);
    window.show();
    QCoreApplication::processEvents();

    const QRect message = window.message_label().geometry();
    const QRect link = window.link_label().geometry();
    const QRect button = window.ok_button().geometry();
    EXPECT_EQ(message.top(), 5);
    // QRect::bottom is the last row inside the rectangle, so 1 is added to reach the first row
    // below it. The 5 and 4 are the message's and the link's paddings.
    EXPECT_EQ(link.top(), message.bottom() + 1 + 5 + 4);
    EXPECT_EQ(button.top(), link.bottom() + 1 + 4 + 5);
    for (const QRect& widget : {message, link, button}) {
        // The message, 280 wide, starts at (300 - 280) / 2 = 10.
        EXPECT_EQ(widget.left(), (300 - widget.width()) / 2);
    }
}

TEST_F(HelpWindowTest, LongMessageDoesNotGrowTheWindow) {
    std::string long_text;
    // Sixty sentences of 44 characters make 2640, far more than the window has room for.
    for (int i = 0; i < 60; ++i) {
        long_text += "Missing required field: compatible_devices. ";
    }
    HelpWindow window(long_text);
    window.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(window.size(), QSize(300, 150));
    EXPECT_EQ(window.message_label().width(), 280);
}

TEST_F(HelpWindowTest, EachLeftClickOnTheLinkOpensTheDocumentationPage) {
    UrlRecorder browser;
    // Sends https addresses to the recorder, so that the test does not start a real browser.
    QDesktopServices::setUrlHandler("https", &browser, "open");
    HelpWindow window(missing_manifest_text);
    window.show();
    QCoreApplication::processEvents();

    // Neither the wrong button on the link nor the right button on the wrong label may open the
    // page.
    QTest::mouseClick(&window.link_label(), Qt::RightButton);
    QTest::mouseClick(&window.message_label(), Qt::LeftButton);
    EXPECT_TRUE(browser.opened.empty());

    QTest::mouseClick(&window.link_label(), Qt::LeftButton);
    QTest::mouseClick(&window.link_label(), Qt::LeftButton);
    // The handler is registered for the whole process, so it is removed before the recorder goes
    // out of scope.
    QDesktopServices::unsetUrlHandler("https");

    const QUrl page(QStringLiteral("https://" KPA_DOCS_HOST
                                   "/developer/guides/publishing-guide/manifest_file"));
    EXPECT_EQ(manifest_help_url(), page.toString().toStdString());
    // Two clicks give two entries: the link stays active after its first use, and the window stays
    // open.
    EXPECT_EQ(browser.opened, (std::vector<QUrl>{page, page}));
    EXPECT_TRUE(window.isVisible());
}

TEST(CentredPosition, HalvesAreRoundedDown) {
    struct Case {
        QSize screen, window;
        QPoint expected;
    };
    for (const Case& c :
         {Case{{800, 600}, {300, 150}, {250, 225}}, Case{{1366, 768}, {300, 150}, {533, 309}},
          Case{{1001, 767}, {301, 151}, {350, 308}}}) {
        // The odd sizes show the rounding: 1001 and 301 give 500 - 150 = 350, and 767 and 151 give
        // 383 - 75 = 308.
        EXPECT_EQ(centred_position(c.screen, c.window), c.expected)
            << c.screen.width() << "x" << c.screen.height();
    }
}

// show_custom_messagebox blocks until the window is closed, whichever way it is closed.
struct Closer {
    const char* name;
    std::function<void(HelpWindow&)> close;
};
// Makes GoogleTest print a closer by its name instead of its raw bytes.
void PrintTo(const Closer& closer, std::ostream* out) { *out << closer.name; }

// Takes SetUp from HelpWindowTest, so the user interface is started for these cases too.
class ShowCustomMessagebox : public HelpWindowTest, public ::testing::WithParamInterface<Closer> {};

TEST_P(ShowCustomMessagebox, ShowsTheWindowCentredAndReturnsWhenItIsClosed) {
    bool inspected = false;
    // Has to be set up before the call below, which does not return until the callback has closed
    // the window.
    test::when_shown<HelpWindow>([&](HelpWindow& window) {
        inspected = true;
        EXPECT_EQ(window.message_label().text().toStdString(), missing_manifest_text);
        EXPECT_EQ(window.parentWidget(), nullptr);
        const QSize screen = window.screen()->size();
        EXPECT_EQ(window.pos(), QPoint(screen.width() / 2 - 150, screen.height() / 2 - 75));
        GetParam().close(window);
    });
    show_custom_messagebox(missing_manifest_text);

    // Without this the test would pass even if the callback had never run and its checks had been
    // skipped.
    EXPECT_TRUE(inspected);
    // Closing is not enough: no help window may be left among the application's top-level windows.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        EXPECT_EQ(dynamic_cast<HelpWindow*>(widget), nullptr);
    }
}

// The first argument is empty, so the suite gets no prefix, and the last one names each case after
// its closer. GoogleTest wants such names unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    , ShowCustomMessagebox,
    ::testing::Values(
        Closer{"OkButton",
               [](HelpWindow& window) { QTest::mouseClick(&window.ok_button(), Qt::LeftButton); }},
        Closer{"WindowManager", [](HelpWindow& window) { window.windowHandle()->close(); }},
        Closer{"EnterKey", [](HelpWindow& window) { QTest::keyClick(&window, Qt::Key_Return); }},
        Closer{"EscapeKey", [](HelpWindow& window) { QTest::keyClick(&window, Qt::Key_Escape); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kpa::ui

#include "help_window_test.moc"
