#include "ui/progress_window.h"

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <chrono>
#include <string>

#include "gtest/gtest.h"
#include "ui/ui.h"
#include "ui/ui_test_helpers.h"

namespace kpa::ui {
namespace {

// The work's time is the test's own clock, moved on only by the test: no real time passes.
class ProgressTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::start_offscreen_user_interface();
        set_progress_clock([this] { return now_; });
    }
    void TearDown() override {
        end_progress();
        set_progress_clock({});
    }
    void pass(std::chrono::milliseconds time) { now_ += time; }
    // Past the delay, the next update opens the window.
    void begin_long_work() {
        begin_progress("Bundling clock\u2026");
        pass(progress_delay + std::chrono::milliseconds(1));
    }

private:
    std::chrono::steady_clock::time_point now_{};
};

ProgressWindow* visible_progress_window() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* window = dynamic_cast<ProgressWindow*>(widget); window && window->isVisible()) {
            return window;
        }
    }
    return nullptr;
}

// Up to the delay itself no window opens; the first update past it opens one.
TEST_F(ProgressTest, QuickWorkShowsNoWindow) {
    begin_progress("Bundling clock\u2026");
    update_progress("app.py", 0, 3);
    pass(progress_delay);
    update_progress("icon.png", 1, 3);
    EXPECT_EQ(visible_progress_window(), nullptr);
    pass(std::chrono::milliseconds(1));
    update_progress("lib/a.py", 2, 3);
    EXPECT_NE(visible_progress_window(), nullptr);
    end_progress();
    EXPECT_EQ(visible_progress_window(), nullptr);
}

// The delay counts from the work's own beginning, not from an earlier work's.
TEST_F(ProgressTest, EachWorkHasItsOwnDelay) {
    begin_long_work();
    end_progress();
    begin_progress("Bundling clock\u2026");
    update_progress("app.py", 0, 3);
    EXPECT_EQ(visible_progress_window(), nullptr);
}

TEST_F(ProgressTest, LongWorkShowsTitleFileAndCountUntilItEnds) {
    begin_long_work();
    update_progress("lib/app.py", 3, 10);

    ProgressWindow* window = visible_progress_window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->title_label().text(), QString::fromUtf8("Bundling clock\u2026"));
    EXPECT_EQ(window->file_label().text(), "lib/app.py");
    EXPECT_EQ(window->count_label().text(), "3 of 10 files");
    EXPECT_EQ(window->bar().value(), 3);
    EXPECT_EQ(window->bar().maximum(), 10);
    EXPECT_EQ(window->parentWidget(), nullptr);

    update_progress("lib/util.py", 4, 10);
    EXPECT_EQ(visible_progress_window(), window);
    EXPECT_EQ(window->count_label().text(), "4 of 10 files");

    end_progress();
    EXPECT_EQ(visible_progress_window(), nullptr);
}

TEST_F(ProgressTest, NoticeTakesTheWindowAwayBeforeItOpens) {
    begin_long_work();
    update_progress("app.py", 1, 2);
    ASSERT_NE(visible_progress_window(), nullptr);

    bool progress_was_gone = false;
    test::when_shown<QMessageBox>([&](QMessageBox& box) {
        progress_was_gone = visible_progress_window() == nullptr;
        box.accept();
    });
    show_error("Error", "Error converting app.py");
    EXPECT_TRUE(progress_was_gone);

    // Updates after the notice belong to no stage and open nothing.
    update_progress("more.py", 2, 2);
    EXPECT_EQ(visible_progress_window(), nullptr);
}

// Cancel is heard at the next update, and only for the work it was pressed in.
TEST_F(ProgressTest, CancelIsHeardUntilTheWorkEnds) {
    begin_long_work();
    update_progress("app.py", 1, 3);
    ProgressWindow* window = visible_progress_window();
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(progress_cancelled());

    QTest::mouseClick(&window->cancel_button(), Qt::LeftButton);
    update_progress("icon.png", 2, 3);
    EXPECT_TRUE(progress_cancelled());

    end_progress();
    begin_progress("Bundling clock\u2026");
    EXPECT_FALSE(progress_cancelled());
}

// The package's names are shown as they are, on one line and in their own direction.
TEST_F(ProgressTest, NamesFromThePackageAreShownEscaped) {
    begin_progress("Bundling a\nb\xE2\x80\xAE\u2026");
    pass(progress_delay + std::chrono::milliseconds(1));
    update_progress("lib/<b>x</b>\n.py", 1, 2);
    ProgressWindow* window = visible_progress_window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->title_label().text().toStdString(), "Bundling a\\x0Ab\\u202E\u2026");
    EXPECT_EQ(window->file_label().text().toStdString(), "lib/<b>x</b>\\x0A.py");
    EXPECT_EQ(window->file_label().textFormat(), Qt::PlainText);
}

}  // namespace
}  // namespace kpa::ui
