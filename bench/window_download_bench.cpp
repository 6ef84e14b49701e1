// The engine's download of one file under the launcher window: the real
// dialog, shown, with its WindowSystem carrying every progress report to the
// progress bar and the labels while the download runs on a worker thread.
// Run it with QT_QPA_PLATFORM=offscreen in an empty folder (Start writes
// wm.opt there).
//
//   window_download_bench PORT USER PASSWORD REMOTE LOCAL
//
// Prints "download_s=... frames=..." on stderr; exit 0 when the file arrived
// whole and the window then closed.
#include <QApplication>
#include <QProgressBar>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "bench_download.h"
#include "quenautopatchdlg.h"

int main(int argc, char** argv) {
    quen::bench::DownloadJob job;
    if (!quen::bench::ParseJob(argc, argv, 1, job)) {
        std::fprintf(stderr, "usage: window_download_bench PORT USER PASSWORD REMOTE LOCAL\n");
        return 2;
    }
    QApplication app(argc, argv);
    CQuenAutoPatchDlg dlg;
    dlg.OnInitDialog();

    std::thread worker;
    std::atomic<bool> ok{false};
    double seconds = 0;
    dlg.setWorkerStarter([&](std::shared_ptr<const quen::WorkerContext> context) {
        worker = std::thread([&, context] {
            ok = quen::bench::RunDownload(job, *context, seconds);
            // Waits until the window has applied everything and closed.
            context->windowHandle.requestClose();
        });
        return worker.get_id();
    });

    // Counts the progress bar's visible changes, to show that progress is live.
    long changes = 0;
    if (auto* bar = qobject_cast<QProgressBar*>(dlg.GetDlgItem(quen::kProgressBarId)))
        QObject::connect(bar, &QProgressBar::valueChanged, [&changes] { ++changes; });

    dlg.show();
    QTimer::singleShot(0, &dlg, [&dlg] { dlg.OnBnClickedStart(); });
    app.exec();
    if (worker.joinable()) worker.join();
    std::fprintf(stderr, "download_s=%.4f bar_changes=%ld\n", seconds, changes);
    return ok ? 0 : 1;
}
