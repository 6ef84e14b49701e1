#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "quenautopatchdlg.h"
#include "temp_install_dir.h"

namespace quen::testing {

// A launcher window in its own installation folder, initialised as at
// start-up but with the worker start replaced, so that no engine runs.
struct WindowFixture {
    TempInstallDir dir;
    std::unique_ptr<CQuenAutoPatchDlg> dlg;
    std::shared_ptr<const WorkerContext> startedWith;
    int starts = 0;

    // `files` are written before the window initialises.
    void open() {
        dlg = std::make_unique<CQuenAutoPatchDlg>();
        dlg->setWorkerStarter([this](std::shared_ptr<const WorkerContext> context) {
            startedWith = std::move(context);
            ++starts;
            return std::thread::id();
        });
        dlg->OnInitDialog();
    }
    void show() {
        dlg->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
    }
    template <typename T>
    T* item(int id) const {
        return qobject_cast<T*>(dlg->GetDlgItem(id));
    }
};

// Answers the next message box the window shows. The box runs its own event
// loop on the GUI thread, so it is answered from a timer in that loop: `look`
// sees it first, then OK is pressed.
class MessageBoxAnswerer {
public:
    explicit MessageBoxAnswerer(std::function<void(QMessageBox*)> look) : look_(std::move(look)) {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible()) return;
            timer_.stop();
            look_(box);
            ++answered;
            box->button(QMessageBox::Ok)->click();
        });
        timer_.start();
    }
    int answered = 0;

private:
    std::function<void(QMessageBox*)> look_;
    QTimer timer_;
};

// Waits for a worker's result while the GUI thread keeps handling events.
template <typename T>
bool WaitReady(std::future<T>& future, int timeoutMs = 10000) {
    return QTest::qWaitFor(
        [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        timeoutMs);
}

}  // namespace quen::testing
