// gtest main for the window's tests: one QApplication for the whole run, on
// Qt's offscreen platform unless the caller chose another.
#include <gtest/gtest.h>

#include <QApplication>

#include "skin_font.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QApplication::setFont(quen::DialogFont());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
