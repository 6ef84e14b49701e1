// What the window shows beside the bar while data moves (sizes, speed, time
// left, entries), what it tells screen readers, and how the keyboard and the
// bar behave during a run.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <atomic>
#include <chrono>
#include <thread>

#include "progress_detail_text.h"
#include "window_test_support.h"

namespace quen::testing {
namespace {

using namespace std::chrono_literals;
using Phase = ProgressDetail::Phase;
constexpr std::int64_t kMiB = 1024 * 1024;

ProgressDetail Download(std::int64_t done, std::int64_t total, std::int64_t resumedFrom = 0,
                        std::string_view name = "1.0.3.zip") {
    ProgressDetail detail;
    detail.phase = Phase::kDownload;
    detail.name = name;
    detail.done = done;
    detail.total = total;
    detail.resumedFrom = resumedFrom;
    return detail;
}

QImage Shot(QWidget* widget) {
    return widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// A shown window whose detail runs on a clock the test moves.
class DetailTest : public ::testing::Test, public WindowFixture {
protected:
    void SetUp() override {
        open();
        dlg->setDetailClock([this] { return now; });
        show();
    }
    const WorkerContext& context() const { return dlg->windowSystem()->context(); }
    QLabel* detail() const { return dlg->detailLabel(); }
    // The worker reports `d` at `at` seconds on the test's clock; the window
    // then reads the feed as its timer would.
    QString Report(double at, const ProgressDetail& d) {
        now = TransferRate::Clock::time_point(
            std::chrono::duration_cast<TransferRate::Clock::duration>(
                std::chrono::duration<double>(at)));
        context().progressBar.progressDetail(d);
        dlg->detailPresenter()->refresh();
        return detail()->isVisible() ? detail()->text() : QString();
    }
    TransferRate::Clock::time_point now{};
};

TEST_F(DetailTest, ShowsMegabytesSpeedAndTimeLeftAveragedOverSeconds) {
    EXPECT_FALSE(detail()->isVisible());
    EXPECT_EQ(Report(0, Download(0, 100 * kMiB)), "0.0 / 100.0 MB\n計算速度中");
    EXPECT_EQ(Report(1, Download(10 * kMiB, 100 * kMiB)), "10.0 / 100.0 MB\n10.0 MB/s 剩餘 0:09");
    EXPECT_EQ(Report(2, Download(20 * kMiB, 100 * kMiB)), "20.0 / 100.0 MB\n10.0 MB/s 剩餘 0:08");
    // A second without data: the speed is the average, not the last chunk's.
    EXPECT_EQ(Report(3, Download(20 * kMiB, 100 * kMiB)), "20.0 / 100.0 MB\n6.7 MB/s 剩餘 0:12");
    // Tenths of a megabyte; below a megabyte a second, kilobytes.
    EXPECT_EQ(Report(8, Download(25 * kMiB + 5 * kMiB / 100, 100 * kMiB)),
              "25.0 / 100.0 MB\n1.0 MB/s 剩餘 1:15");
    EXPECT_EQ(Report(13, Download(27 * kMiB, 100 * kMiB)), "27.0 / 100.0 MB\n399 KB/s 剩餘 3:08");
    EXPECT_EQ(detail()->accessibleName(), "傳輸詳情：27.0 / 100.0 MB，399 KB/s 剩餘 3:08");
}

TEST_F(DetailTest, ResumedDownloadCountsOnlyThisRunsBytesAndEachFileStartsOver) {
    // 60 MiB were on disk from an earlier run.
    EXPECT_EQ(Report(0, Download(60 * kMiB, 100 * kMiB, 60 * kMiB)), "60.0 / 100.0 MB\n計算速度中");
    EXPECT_EQ(Report(1, Download(65 * kMiB, 100 * kMiB, 60 * kMiB)),
              "65.0 / 100.0 MB\n5.0 MB/s 剩餘 0:07");
    EXPECT_EQ(Report(2, Download(70 * kMiB, 100 * kMiB, 60 * kMiB)),
              "70.0 / 100.0 MB\n5.0 MB/s 剩餘 0:06");
    // The next file has its own speed, from its own first bytes.
    EXPECT_EQ(Report(2.5, Download(0, 2 * kMiB, 0, "1.0.4.zip")), "0.0 / 2.0 MB\n計算速度中");
    // Size unknown: what is done and the speed, no time left.
    EXPECT_EQ(Report(3, Download(0, 0, 0, "x.bin")), "0.0 MB\n計算速度中");
    EXPECT_EQ(Report(4, Download(3 * kMiB, 0, 0, "x.bin")), "3.0 MB\n3.0 MB/s");
}

TEST_F(DetailTest, ExtractionShowsEntriesAndIdleHidesIt) {
    ProgressDetail extract;
    extract.phase = Phase::kExtract;
    extract.name = "1.0.3.zip";
    extract.done = 12;
    extract.total = 2007;
    EXPECT_EQ(Report(0, extract), "已解壓 12 / 2007 項");
    EXPECT_EQ(Report(0.1, ProgressDetail{}), "");
    EXPECT_FALSE(detail()->isVisible());
    // A run that ends (Start enabled again) hides a detail left standing.
    EXPECT_EQ(Report(1, Download(1, 10)), "0.0 / 0.0 MB\n計算速度中");
    context().startButton.enable(true);
    EXPECT_FALSE(detail()->isVisible());
}

// The longest figures still fit the room between the labels.
TEST_F(DetailTest, LongestTextsFitBetweenTheLabels) {
    const QFontMetrics metrics(detail()->font());
    for (const char* line : {"99999.9 / 99999.9 MB", "999.9 MB/s 剩餘 9:59",
                             "1023 KB/s 剩餘 99:59:59", "已解壓 99999 / 99999 項", "計算速度中"})
        EXPECT_LE(metrics.horizontalAdvance(QString::fromUtf8(line)), detail()->width()) << line;
    EXPECT_EQ(FormatTimeLeft(1e9), "99:59:59");
    const QRect room = detail()->geometry();
    for (int id : {kStatusLabelId, kPercentLabelId, kProgressBarId, kStartButtonId})
        EXPECT_FALSE(room.intersects(dlg->GetDlgItem(id)->geometry())) << id;
    EXPECT_GE(room.top(), 423);  // on the black band
}

// Every pixel outside the detail's room is what the window shows without it,
// and once idle the window is exactly as before.
TEST_F(DetailTest, LeavesEveryOtherPixelUnchangedAndVanishesWhenIdle) {
    context().statusLabel.setText("下更1.0.3.zip 大小:102400KB");
    context().percentLabel.setText("完成%25");
    context().progressBar.setRange32(0, 102400);
    context().progressBar.setPos(25600);
    dlg->windowSystem()->flush();
    const QImage off = Shot(dlg.get());

    Report(0, Download(0, 100 * kMiB));
    Report(1, Download(25 * kMiB, 100 * kMiB));
    const QImage on = Shot(dlg.get());
    const QRect room = detail()->geometry();
    int differing = 0, white = 0;
    for (int y = 0; y < off.height(); ++y)
        for (int x = 0; x < off.width(); ++x) {
            if (room.contains(x, y)) {
                white += qGray(on.pixel(x, y)) > 230;
                EXPECT_TRUE(qGray(off.pixel(x, y)) == 0) << x << "," << y;
                continue;
            }
            differing += on.pixel(x, y) != off.pixel(x, y);
        }
    EXPECT_EQ(differing, 0);
    EXPECT_GT(white, 60);  // the figures are there, white on the band

    Report(2, ProgressDetail{});
    EXPECT_TRUE(Shot(dlg.get()) == off);
}

// Reports from a worker wake the window by themselves; it repaints the detail
// a few times a second, whatever the rate of the reports.
TEST_F(DetailTest, WorkerReportsAreShownAtAFewRefreshesASecond) {
    dlg->setDetailClock([] { return TransferRate::Clock::now(); });
    int changes = 0;
    struct Count : QObject {
        int* changes;
        bool eventFilter(QObject*, QEvent* event) override {
            *changes += event->type() == QEvent::Paint;
            return false;
        }
    } count;
    count.changes = &changes;
    detail()->installEventFilter(&count);

    std::atomic<bool> stop{false};
    QElapsedTimer elapsed;
    elapsed.start();
    std::thread worker([&] {
        for (std::int64_t done = 0; !stop; done += 4096)
            context().progressBar.progressDetail(Download(done, std::int64_t(1) << 40));
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return detail()->isVisible(); }, 10000));
    QTest::qWait(1200);
    stop = true;
    worker.join();
    const qint64 ms = elapsed.elapsed();
    EXPECT_GE(changes, 2);
    EXPECT_LE(changes, ms / ProgressDetailPresenter::kRefreshMs + 3) << ms << " ms";

    context().progressBar.progressDetail(ProgressDetail{});
    EXPECT_TRUE(QTest::qWaitFor([&] { return !detail()->isVisible(); }, 10000));
}

// Names, descriptions and roles a screen reader gets from each control.
TEST_F(DetailTest, EveryControlHasAChineseAccessibleNameRoleAndDescription) {
    struct Case {
        int id;
        QAccessible::Role role;
        QString name;
    };
    const Case cases[] = {
        {kStartButtonId, QAccessible::Button, "開始"},
        {kCloseButtonId, QAccessible::Button, "關閉"},
        {kStatusLabelId, QAccessible::StaticText, "狀態：初始化完成"},
        {kPercentLabelId, QAccessible::StaticText, "完成百分比"},
        {kProgressBarId, QAccessible::ProgressBar, "更新進度"},
        {kTitleLabelId, QAccessible::StaticText, "標題：DovaV1.01"},
    };
    auto chinese = [](const QString& text) {
        return std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= 0x4e00; });
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        QAccessibleInterface* control =
            QAccessible::queryAccessibleInterface(dlg->GetDlgItem(c.id));
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->role(), c.role);
        EXPECT_EQ(control->text(QAccessible::Name), c.name);
        EXPECT_TRUE(chinese(control->text(QAccessible::Description)))
            << control->text(QAccessible::Description).toStdString();
    }
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(dlg.get());
    EXPECT_EQ(window->text(QAccessible::Name), "DovaV1.01");
    EXPECT_TRUE(chinese(window->text(QAccessible::Description)));
    QAccessibleInterface* detailAccess = QAccessible::queryAccessibleInterface(detail());
    EXPECT_EQ(detailAccess->role(), QAccessible::StaticText);
    EXPECT_TRUE(chinese(detailAccess->text(QAccessible::Description)));

    // The labels' names and the bar's value follow the run.
    context().statusLabel.setText("正在連接服務器...");
    context().percentLabel.setText("完成%40");
    context().progressBar.setRange32(0, 1000);
    context().progressBar.setPos(400);
    dlg->windowSystem()->flush();
    EXPECT_EQ(QAccessible::queryAccessibleInterface(dlg->GetDlgItem(kStatusLabelId))
                  ->text(QAccessible::Name),
              "狀態：正在連接服務器...");
    EXPECT_EQ(QAccessible::queryAccessibleInterface(dlg->GetDlgItem(kPercentLabelId))
                  ->text(QAccessible::Name),
              "完成百分比：完成%40");
    QAccessibleValueInterface* value =
        QAccessible::queryAccessibleInterface(dlg->GetDlgItem(kProgressBarId))->valueInterface();
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->currentValue().toInt(), 400);
    EXPECT_EQ(value->maximumValue().toInt(), 1000);
}

class WindowKeyboardTest : public ::testing::Test, public WindowFixture {
protected:
    void SetUp() override {
        open();
        show();
        dlg->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
    }
    QWidget* start() const { return dlg->GetDlgItem(kStartButtonId); }
    QWidget* close() const { return dlg->GetDlgItem(kCloseButtonId); }
};

// Enter or Space on the focused Start starts a run; the focus does not pass to
// Close, so a second key does not end the launcher; it is back on Start when
// the run ends.
TEST_F(WindowKeyboardTest, KeysOnStartStartARunAndNeverReachClose) {
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
        SCOPED_TRACE(key);
        start()->setFocus(Qt::TabFocusReason);
        ASSERT_EQ(QApplication::focusWidget(), start());
        const int before = starts;
        QTest::keyClick(start(), key);
        EXPECT_EQ(starts, before + 1);
        EXPECT_FALSE(start()->isEnabled());
        EXPECT_NE(QApplication::focusWidget(), close());
        // Keys go where a player's would: to the focus, or else to the window.
        for (Qt::Key next : {Qt::Key_Space, Qt::Key_Return}) {
            QWidget* focus = QApplication::focusWidget();
            QTest::keyClick(focus ? focus : dlg.get(), next);
        }
        EXPECT_TRUE(dlg->isVisible());
        EXPECT_EQ(starts, before + 1);
        startedWith->startButton.enable(true);
        EXPECT_EQ(QApplication::focusWidget(), start());
    }
}

TEST_F(WindowKeyboardTest, EnterOnCloseEndsTheWindow) {
    ASSERT_EQ(QApplication::focusWidget(), close());
    QTest::keyClick(close(), Qt::Key_Return);
    EXPECT_FALSE(dlg->isVisible());
}

// Close is small, but its focus is seen: a white dotted ring within its edge.
TEST_F(WindowKeyboardTest, CloseShowsAFocusMark) {
    ASSERT_TRUE(close()->hasFocus());
    const QImage focused = Shot(close());
    start()->setFocus(Qt::TabFocusReason);
    const QImage plain = Shot(close());
    int marked = 0;
    for (int y = 0; y < plain.height(); ++y)
        for (int x = 0; x < plain.width(); ++x)
            marked += focused.pixel(x, y) != plain.pixel(x, y) &&
                      focused.pixel(x, y) == qRgb(255, 255, 255);
    EXPECT_GE(marked, 12);
    // The face's middle is untouched.
    EXPECT_EQ(focused.pixel(8, 8), plain.pixel(8, 8));
}

// The bar as the screen has it (not a fresh rendering): a new range and a
// small position after a full bar shows a nearly empty bar.
TEST_F(WindowKeyboardTest, EveryRangeAndPositionChangeRepaintsTheBar) {
    const auto& context = dlg->windowSystem()->context();
    auto onScreen = [&] {
        QCoreApplication::processEvents();
        QTest::qWait(50);
        return dlg->screen()
            ->grabWindow(dlg->winId())
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
    };
    const QRgb navy = qRgb(0, 0, 128);
    context.progressBar.setRange32(0, 3000);
    context.progressBar.setPos(3000);
    dlg->windowSystem()->flush();
    EXPECT_EQ(onScreen().pixel(5 + 400, 457), navy);
    // Unpacking 2,007 entries starts.
    context.progressBar.setRange32(0, 2007);
    context.progressBar.setPos(0);
    context.progressBar.setPos(1);
    dlg->windowSystem()->flush();
    EXPECT_NE(onScreen().pixel(5 + 400, 457), navy);
    for (int pos : {1000, 2007}) {
        context.progressBar.setPos(pos);
        dlg->windowSystem()->flush();
        const int filled = 443 * pos / 2007;  // of the bar's 443 inner pixels
        const QImage shot = onScreen();
        EXPECT_EQ(shot.pixel(6 + filled - 1, 457), navy) << pos;
        if (filled < 443) {
            EXPECT_NE(shot.pixel(6 + filled + 1, 457), navy) << pos;
        }
    }
}

// The message box's one button, in the window's language.
TEST_F(WindowKeyboardTest, MessageBoxButtonReadsQueDing) {
    QString button;
    MessageBoxAnswerer answerer(
        [&](QMessageBox* box) { button = box->button(QMessageBox::Ok)->text(); });
    auto worker = std::async(std::launch::async, [&] {
        dlg->windowSystem()->context().windowHandle.messageBox("連接服務器失敗!", "提示");
    });
    ASSERT_TRUE(WaitReady(worker));
    EXPECT_EQ(answerer.answered, 1);
    EXPECT_EQ(button, "確定");
}

TEST(ProgressDetailText, FiguresAtTheirEdges) {
    struct Case {
        DetailFigures figures;
        const char* text;
    };
    const Case cases[] = {
        {{Phase::kIdle, 5, 10, 1.0}, ""},
        {{Phase::kDownload, 5, 10, 0.0}, "0.0 / 0.0 MB\n0 KB/s"},
        {{Phase::kDownload, 1023 * kMiB, 1024 * kMiB, 1024.0},
         "1023.0 / 1024.0 MB\n1 KB/s 剩餘 17:04"},
        {{Phase::kDownload, 0, 4 * kMiB, 1024.0 * 1024 * 2}, "0.0 / 4.0 MB\n2.0 MB/s 剩餘 0:02"},
        {{Phase::kDownload, 0, 3 * kMiB, 1024.0 * 1024 * 2}, "0.0 / 3.0 MB\n2.0 MB/s 剩餘 0:02"},
        {{Phase::kExtract, 0, 0, std::nullopt}, "已解壓 0 項"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatProgressDetail(c.figures), c.text) << c.text;
}

}  // namespace
}  // namespace quen::testing
