#include "quenautopatch.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "quenautopatchdlg.h"
#include "skin_font.h"

CQuenAutoPatchApp theApp;

CQuenAutoPatchApp::CQuenAutoPatchApp() = default;

void CQuenAutoPatchApp::InitInstance(int& argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setFont(quen::DialogFont());
    // Quit only through the end of the dialog.
    QApplication::setQuitOnLastWindowClosed(false);

    CQuenAutoPatchDlg dlg;
    dlg.DoModal();

    // Nothing is torn down: a worker may still be running, and it must not
    // outlive the objects it reports to.
    std::fflush(nullptr);
    std::_Exit(0);
}
