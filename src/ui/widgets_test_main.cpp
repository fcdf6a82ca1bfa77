#include <QApplication>

#include "gtest/gtest.h"

// Widget tests run on Qt's offscreen platform, with one application object for the whole run
// that goes before Qt's own globals do.
int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
