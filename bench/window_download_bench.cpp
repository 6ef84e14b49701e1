// The engine's download of one file under the launcher window: the real
// dialog, shown, with its WindowSystem carrying every progress report to the
// progress bar and the labels while the download runs on a worker thread.
// Run it with QT_QPA_PLATFORM=offscreen in an empty folder (Start writes
// wm.opt there).
//
//   window_download_bench [--detail=on|off] PORT USER PASSWORD REMOTE LOCAL
//
// --detail=on (the default) feeds the window the progress detail (bytes done
// of the total, behind its speed and time left) on every move of the bar, as
// the engine does; where the engine does not send it itself, it is made here
// from the bar's position. --detail=off keeps every detail from the window:
// the same run without the feature, to compare with.
//
// Prints "download_s=... cpu_s=... bar_changes=..." on stderr; exit 0 when the file arrived
// whole and the window then closed.
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "bench_download.h"
#include "quenautopatchdlg.h"

namespace {

// Stands between the engine and the window: passes every call on, and feeds
// or withholds the progress detail. Called on the worker thread only.
class DetailFeedOps final : public quen::WindowOps {
public:
    DetailFeedOps(quen::WindowOps& window, bool feed, std::string name)
        : window_(window), feed_(feed), name_(std::move(name)) {}

    void enable(int id, bool enabled) override { window_.enable(id, enabled); }
    void setText(int id, std::string_view text) override { window_.setText(id, text); }
    void setRange(int id, std::uint16_t lower, std::uint16_t upper) override {
        if (id == quen::kProgressBarId) upperKb_ = upper;
        window_.setRange(id, lower, upper);
    }
    void setRange32(int id, std::int32_t lower, std::int32_t upper) override {
        if (id == quen::kProgressBarId) upperKb_ = upper;
        window_.setRange32(id, lower, upper);
    }
    void setPos(int id, std::int32_t position) override {
        window_.setPos(id, position);
        if (!feed_ || engineFeeds_ || id != quen::kProgressBarId) return;
        quen::ProgressDetail detail;
        detail.phase = quen::ProgressDetail::Phase::kDownload;
        detail.name = name_;
        detail.done = std::int64_t(position) * 1024;
        detail.total = std::int64_t(upperKb_) * 1024;
        window_.progressDetail(detail);
    }
    void messageBox(int owner, std::string_view text, std::string_view title) override {
        window_.messageBox(owner, text, title);
    }
    void requestClose(int id) override { window_.requestClose(id); }
    void progressDetail(const quen::ProgressDetail& detail) override {
        if (!feed_) return;
        engineFeeds_ = true;
        window_.progressDetail(detail);
    }
    // The run is over: the window hides the detail.
    void finish() {
        if (feed_) window_.progressDetail(quen::ProgressDetail{});
    }

private:
    quen::WindowOps& window_;
    const bool feed_;
    const std::string name_;
    bool engineFeeds_ = false;
    std::int64_t upperKb_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    bool feedDetail = true;
    int first = 1;
    if (argc > 1 && std::strncmp(argv[1], "--detail=", 9) == 0) {
        feedDetail = std::strcmp(argv[1] + 9, "off") != 0;
        first = 2;
    }
    quen::bench::DownloadJob job;
    if (!quen::bench::ParseJob(argc, argv, first, job)) {
        std::fprintf(stderr,
                     "usage: window_download_bench [--detail=on|off] PORT USER PASSWORD REMOTE "
                     "LOCAL\n");
        return 2;
    }
    QApplication app(argc, argv);
    CQuenAutoPatchDlg dlg;
    dlg.OnInitDialog();

    std::thread worker;
    std::atomic<bool> ok{false};
    double seconds = 0, cpuSeconds = 0;
    DetailFeedOps ops(*dlg.windowSystem(), feedDetail, job.remote);
    const quen::WorkerContext fed = quen::MakeWorkerContext(ops);
    dlg.setWorkerStarter([&](std::shared_ptr<const quen::WorkerContext> context) {
        worker = std::thread([&, context] {
            ok = quen::bench::RunDownload(job, fed, seconds, cpuSeconds);
            ops.finish();
            // Waits until the window has applied everything and closed.
            context->windowHandle.requestClose();
        });
        return worker.get_id();
    });

    // Counts the progress bar's and the detail's visible changes, to show that
    // both are live.
    long changes = 0, detailChanges = 0;
    if (auto* bar = qobject_cast<QProgressBar*>(dlg.GetDlgItem(quen::kProgressBarId)))
        QObject::connect(bar, &QProgressBar::valueChanged, [&changes] { ++changes; });
    struct CountPaints : QObject {
        long* count;
        bool eventFilter(QObject*, QEvent* event) override {
            *count += event->type() == QEvent::Paint;
            return false;
        }
    } countPaints;
    countPaints.count = &detailChanges;
    dlg.detailLabel()->installEventFilter(&countPaints);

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
    std::fprintf(stderr, "download_s=%.4f cpu_s=%.4f bar_changes=%ld detail_paints=%ld\n", seconds,
                 cpuSeconds, changes, detailChanges);
    return ok ? 0 : 1;
}
