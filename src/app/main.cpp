#include <QApplication>

#include "bundle/run.h"

// The tool takes no arguments; every end of the run it handles exits with 0.
int main(int argc, char** argv) {
    QApplication application(argc, argv);
    kpa::bundle::main();
    return 0;
}
