/*
 * Tests the bridge that carries a worker thread's calls on its WorkerContext to the window on the
 * GUI thread. RecordingTarget stands in for the window and logs each applied operation as a
 * string, so a test can compare the exact sequence the window would see; the later tests use a
 * real dialog from WindowFixture. The cases cover queued updates collapsing while keeping their
 * order around blocking calls (enable, message box, close), calls from the GUI thread applying at
 * once, calls after detach doing nothing and releasing waiting workers, the detail feed's
 * wake-ups, and a worker that outlives its window.
 */
#include "window_system.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QFontInfo>
#include <QLabel>
#include <QProgressBar>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "window_test_support.h"

namespace quen::testing {
namespace {

// Records what the window system asks of the window, on the GUI thread.
class RecordingTarget : public QObject, public WindowTarget {
public:
    // Each operation in the order the target received it, with the control id in decimal, e.g.
    // "text 1004 正在下載".
    std::vector<std::string> calls;
    // Optional hook, run after the box is logged and while applyMessageBox is still running.
    std::function<void()> onMessageBox;

    void applyEnable(int id, bool on) override {
        calls.push_back("enable " + std::to_string(id) + (on ? " 1" : " 0"));
    }
    void applyText(int id, const QString& text) override {
        calls.push_back("text " + std::to_string(id) + " " + text.toStdString());
    }
    void applyRange(int id, int lo, int hi) override {
        calls.push_back("range " + std::to_string(id) + " " + std::to_string(lo) + " " +
                        std::to_string(hi));
    }
    void applyPos(int id, int pos) override {
        calls.push_back("pos " + std::to_string(id) + " " + std::to_string(pos));
    }
    void applyMessageBox(const QString& text, const QString& title) override {
        calls.push_back("box " + title.toStdString() + " | " + text.toStdString());
        if (onMessageBox) onMessageBox();
    }
    void applyClose() override { calls.push_back("close"); }
    void applyDetailWake() override { calls.push_back("detail"); }
};

using Calls = std::vector<std::string>;

// A thousand setPos and percent calls from the worker reach the window as one "pos 1001 1000" and
// one "text 1005 完成%100" (the last i is 1000, and 1000 / 10 = 100), yet they land before the
// blocking enable that follows them.
TEST(WindowSystemTest, CoalescesUpdatesButKeepsTheirOrderWithSynchronousCalls) {
    RecordingTarget target;
    auto system = WindowSystem::Create(&target, &target);
    const WorkerContext& context = system->context();

    // The worker reports a whole download while the GUI thread is busy
    // elsewhere: nothing reaches the window until it runs again.
    std::promise<void> reported;
    auto worker = std::async(std::launch::async, [&] {
        context.statusLabel.setText("正在下載");
        context.progressBar.setRange32(0, 1000);
        for (int i = 0; i <= 1000; ++i) {
            context.progressBar.setPos(i);
            context.percentLabel.setText("完成%" + std::to_string(i / 10));
        }
        reported.set_value();
        // enable blocks the worker until the GUI thread has applied it, and the queued updates
        // before it are applied first; the message box that follows blocks the same way.
        context.startButton.enable(true);  // applies everything before it first
        context.statusLabel.setText("正在解壓中...");
        context.progressBar.setRange32(0, 3);
        context.progressBar.setPos(3);
        context.windowHandle.messageBox("解壓失敗", "提示！");
        context.percentLabel.setText("after the box");
    });
    // The GUI thread has not run meanwhile, so nothing has reached the window.
    reported.get_future().wait();
    // The test thread has been blocked on the future, so no event loop turn has run and every
    // queued update is still waiting.
    EXPECT_TRUE(target.calls.empty());
    // The worker can only get past its blocking enable and message box while the GUI thread runs
    // here, so its finishing shows that waiting served those calls.
    ASSERT_TRUE(WaitReady(worker));
    ASSERT_TRUE(QTest::qWaitFor([&] { return target.calls.size() >= 10; }, 5000));

    // The ten entries keep the worker's order: the queued updates collapsed, the synchronous calls
    // in place, and the text sent after the box last.
    EXPECT_EQ(target.calls, (Calls{"text 1004 正在下載", "range 1001 0 1000", "pos 1001 1000",
                                   "text 1005 完成%100", "enable 1000 1", "text 1004 正在解壓中...",
                                   "range 1001 0 3", "pos 1001 3", "box 提示！ | 解壓失敗",
                                   "text 1005 after the box"}));
}

// On the GUI thread even a queued kind of call such as setText reaches the target before the call
// returns.
TEST(WindowSystemTest, SynchronousCallsFromTheGuiThreadRunAtOnce) {
    RecordingTarget target;
    auto system = WindowSystem::Create(&target, &target);
    system->context().statusLabel.setText("queued");
    system->context().startButton.enable(false);
    EXPECT_EQ(target.calls, (Calls{"text 1004 queued", "enable 1000 0"}));
    // A close request made on the GUI thread is applied at once as well.
    system->context().windowHandle.requestClose();
    EXPECT_EQ(target.calls.back(), "close");
}

TEST(WindowSystemTest, AfterDetachEveryCallIsHarmlessAndWaitingWorkersAreReleased) {
    RecordingTarget target;
    auto system = WindowSystem::Create(&target, &target);
    const WorkerContext& context = system->context();

    // A worker waits for the GUI thread, which never gets to it before the
    // window goes.
    context.statusLabel.setText("never shown");
    // The queued text is never served, so this enable cannot return until detach releases it.
    auto waiting = std::async(std::launch::async, [&] { context.startButton.enable(true); });
    // A timeout after 100 ms shows the worker really is blocked on the GUI thread.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    system->detach();
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);

    // After detach, every call returns without the GUI thread, including the message box and the
    // close request, which block before detach.
    auto late = std::async(std::launch::async, [&] {
        context.statusLabel.setText("late");
        context.progressBar.setRange(0, 100);
        context.progressBar.setPos(7);
        context.startButton.enable(true);
        context.windowHandle.messageBox("連接服務器失敗!", "提示");
        context.windowHandle.requestClose();
        context.progressBar.progressDetail({ProgressDetail::Phase::kDownload, "1.0.3.zip", 1, 2});
    });
    EXPECT_EQ(late.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The wait gives queued events a turn and flush forces any that remain; the target stays
    // empty, including the "never shown" text sent before detach.
    QTest::qWait(50);
    system->flush();
    EXPECT_TRUE(target.calls.empty());
}

// The detail comes with every move of the bar: it only wakes the window when
// the window has gone to sleep on an idle detail, and the latest figures wait
// in the feed.
TEST(WindowSystemTest, DetailWakesTheWindowOnlyAfterIdle) {
    RecordingTarget target;
    auto system = WindowSystem::Create(&target, &target);
    const WorkerContext& context = system->context();
    // Each report runs on its own thread, waits until it is done, then gives the GUI thread 20 ms
    // so that any wake it caused is applied.
    auto report = [&](ProgressDetail::Phase phase, std::int64_t done) {
        std::async(std::launch::async, [&] {
            context.progressBar.progressDetail({phase, "1.0.3.zip", done, 1000});
        }).wait();
        QTest::qWait(20);
    };
    report(ProgressDetail::Phase::kDownload, 1);
    report(ProgressDetail::Phase::kDownload, 2);
    // Two download reports wake the window once: the second finds it still awake, since nothing
    // had taken the first.
    EXPECT_EQ(target.calls, Calls{"detail"});
    // take returns the latest figures, done 2, not the first report's 1.
    EXPECT_EQ(system->detailFeed().take().done, 2);
    report(ProgressDetail::Phase::kIdle, 0);
    // Taking an idle detail lets the window go to sleep, so the next report must wake it again.
    EXPECT_EQ(system->detailFeed().take().phase, ProgressDetail::Phase::kIdle);
    report(ProgressDetail::Phase::kExtract, 3);
    // The extract report after idle gives the second wake.
    EXPECT_EQ(target.calls, (Calls{"detail", "detail"}));
    const auto extract = system->detailFeed().take();
    EXPECT_EQ(extract.phase, ProgressDetail::Phase::kExtract);
    EXPECT_EQ(extract.done, 3);
}

// Joins gtest with WindowFixture, which provides open, show, dlg and item.
class WindowWorkerTest : public ::testing::Test, public WindowFixture {};

// A worker's message box: owned by the window, with the Chinese text, OK
// only, and the worker waits until the player has answered it.
TEST_F(WindowWorkerTest, MessageBoxFromTheWorkerWaitsForThePlayer) {
    open();
    show();
    const WorkerContext& context = dlg->windowSystem()->context();
    std::atomic<bool> answered{false};
    // Returns whether the answer had been given by the time messageBox returned, which shows the
    // worker waited for the player.
    auto worker = std::async(std::launch::async, [&] {
        context.statusLabel.setText("正在連接服務器...");
        context.windowHandle.messageBox("連接服務器失敗!", "提示");
        const bool afterAnswer = answered.load();
        context.startButton.enable(true);
        return afterAnswer;
    });
    bool workerWaited = false;
    // Runs while the box is open: the status text sent before the box has already been applied,
    // and the worker's future is not yet ready.
    MessageBoxAnswerer answerer([&](QMessageBox* box) {
        EXPECT_EQ(box->parentWidget(), dlg.get());
        EXPECT_EQ(box->windowTitle(), "提示");
        EXPECT_EQ(box->text(), "連接服務器失敗!");
        EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
        EXPECT_TRUE(box->isModal());
        EXPECT_EQ(item<QLabel>(kStatusLabelId)->text(), "正在連接服務器...");
        EXPECT_TRUE(QFontInfo(box->font()).family().contains("CJK"));
        // The screenshots go to the artifact folder for a person to look at; no check reads them.
        box->grab().save(QStringLiteral(QUEN_ARTIFACT_DIR "/message-box-offscreen.png"));
        dlg->grab().save(QStringLiteral(QUEN_ARTIFACT_DIR "/window-with-status-offscreen.png"));
        workerWaited = worker.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
        answered = true;
    });
    ASSERT_TRUE(WaitReady(worker));
    // Exactly one box appeared and the answerer pressed it once.
    EXPECT_EQ(answerer.answered, 1);
    EXPECT_TRUE(workerWaited);
    EXPECT_TRUE(worker.get());
    EXPECT_TRUE(item<QAbstractButton>(kStartButtonId)->isEnabled());
}

TEST_F(WindowWorkerTest, WorkerCloseRequestEndsTheWindow) {
    open();
    show();
    const WorkerContext& context = dlg->windowSystem()->context();
    auto worker = std::async(std::launch::async, [&] {
        context.percentLabel.setText("完成%100");
        context.windowHandle.requestClose();
        context.statusLabel.setText("after the close");
    });
    // Waiting must serve the worker's blocking close request before the worker can finish.
    ASSERT_TRUE(WaitReady(worker));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dlg->isVisible(); }, 5000));
    EXPECT_FALSE(dlg->isVisible());
    // A close requested by the worker rejects the dialog.
    EXPECT_EQ(dlg->result(), QDialog::Rejected);
    // The text sent before the close request was applied.
    EXPECT_EQ(item<QLabel>(kPercentLabelId)->text(), "完成%100");
    QTest::qWait(50);
    // After 50 ms more of event loop, the status sent after the close request still has not been
    // applied.
    EXPECT_NE(item<QLabel>(kStatusLabelId)->text(), "after the close");
}

// The player closes the window in the middle of a run that reports as fast as
// it can; the window object then goes away while the worker still reports.
TEST_F(WindowWorkerTest, ClosingDuringARunLeavesTheWorkerHarmless) {
    std::atomic<bool> stop{false};
    std::atomic<long> reports{0};
    std::thread worker;
    open();
    // The thread captures the shared context by value, so it stays alive after dlg.reset below
    // while the worker keeps reporting.
    dlg->setWorkerStarter([&](std::shared_ptr<const WorkerContext> context) {
        worker = std::thread([&stop, &reports, context] {
            context->statusLabel.setText("正在下載");
            context->progressBar.setRange32(0, 1 << 20);
            for (int i = 0; !stop; ++i) {
                // The mask keeps the position inside the range of 0 to 1 << 20: i = 1048577 gives
                // 1.
                context->progressBar.setPos(i & 0xFFFFF);
                context->percentLabel.setText("完成%" + std::to_string(i % 100));
                // Every 4096 iterations the worker makes a blocking call, so it waits on the GUI
                // thread again and again, including after the window has gone.
                if (i % 4096 == 0) context->startButton.enable(false);
                ++reports;
            }
            context->windowHandle.messageBox("too late", "提示");
            context->startButton.enable(true);
            context->windowHandle.requestClose();
        });
        return worker.get_id();
    });
    show();
    QTest::mouseClick(item<QAbstractButton>(kStartButtonId), Qt::LeftButton);
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return item<QLabel>(kStatusLabelId)->text() == "正在下載"; }, 5000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return reports > 20000; }, 10000));

    // Pressing Close hides the dialog straight away while the worker is still running.
    QTest::mouseClick(item<QAbstractButton>(kCloseButtonId), Qt::LeftButton);
    EXPECT_FALSE(dlg->isVisible());
    const long atClose = reports;
    dlg.reset();
    // 20000 more reports after the dialog object was destroyed show that the blocking enable calls
    // no longer wait on it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return reports > atClose + 20000; }, 10000));
    stop = true;
    worker.join();
    // Runs any events still posted by the worker now that both the dialog and the thread are gone.
    QApplication::processEvents();
}

}  // namespace
}  // namespace quen::testing
