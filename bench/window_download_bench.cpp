// The engine's download of one file under the launcher window: the real
// dialog, shown, with its WindowSystem carrying every progress report to the
// progress bar and the labels while the download runs on a worker thread.
// Run it with QT_QPA_PLATFORM=offscreen in an empty folder (Start writes
// wm.opt there).
//
//   window_download_bench PORT USER PASSWORD REMOTE LOCAL
//
// Prints "download_s=... cpu_s=... bar_changes=..." on stderr; exit 0 when the file arrived
// whole and the window then closed.
#include <QApplication>
#include <QLabel>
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
    double seconds = 0, cpuSeconds = 0;
    dlg.setWorkerStarter([&](std::shared_ptr<const quen::WorkerContext> context) {
        worker = std::thread([&, context] {
            ok = quen::bench::RunDownload(job, *context, seconds, cpuSeconds);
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
    // The first paint of the window and of its first CJK text (the font
    // fallback is loaded then) happen before a player can press Start: they
    // are done before the download, not counted in it.
    if (auto* label = qobject_cast<QLabel*>(dlg.GetDlgItem(quen::kStatusLabelId)))
        label->setText(QStringLiteral("正在連接服務器..."));
    if (auto* label = qobject_cast<QLabel*>(dlg.GetDlgItem(quen::kPercentLabelId)))
        label->setText(QStringLiteral("完成%0"));
    dlg.repaint();
    QTimer::singleShot(0, &dlg, [&dlg] { dlg.OnBnClickedStart(); });
    app.exec();
    if (worker.joinable()) worker.join();
    std::fprintf(stderr, "download_s=%.4f cpu_s=%.4f bar_changes=%ld\n", seconds, cpuSeconds,
                 changes);
    return ok ? 0 : 1;
}
