/*
 * Checks the launcher dialog on its own through WindowFixture: where each control sits and whether
 * it shows, centring on the screen, texts and a font that covers the Chinese characters, stacking
 * and tab order, focus, the ways to close, and the painted pixels. Start is checked for its order
 * of steps: the button disabled, wm.opt written, then the worker started, which the tests replace
 * through setWorkerStarter or watch through the fixture's starts and startedWith, so no real
 * update runs. Other cases cover parsing wm.opt into the hidden controls and writing it back,
 * removing a leftover server version file at start-up, the progress bar's range and clamping, and
 * dragging the frameless window through its labels.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QFontInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <string>
#include <thread>
#include <vector>

#include "window_test_support.h"

namespace quen::testing {
namespace {

class WindowTest : public ::testing::Test, public WindowFixture {};

// Loads a picture from the resource prefix as RGB32, the same format the grabbed screenshots are
// converted to, so pixels compare directly.
QImage Artwork(const char* name) {
    return QImage(QStringLiteral(":/quenautopatch/") + QLatin1String(name))
        .convertToFormat(QImage::Format_RGB32);
}

TEST_F(WindowTest, EveryControlSitsAtItsPlace) {
    open();
    EXPECT_EQ(dlg->size(), QSize(800, 468));
    EXPECT_TRUE(dlg->windowFlags() & Qt::FramelessWindowHint);
    struct Place {
        int id;
        QRect rect;
        bool visible;
    };
    // Rectangles are in dialog coordinates; the last three controls exist but stay hidden.
    const Place places[] = {
        {kStartButtonId, {710, 428, 80, 33}, true},
        {kProgressBarId, {5, 456, 445, 3}, true},
        {kStatusLabelId, {10, 435, 250, 20}, true},
        {kPercentLabelId, {400, 435, 100, 20}, true},
        {kCloseButtonId, {780, 2, 17, 17}, true},
        {kTitleLabelId, {10, 8, 150, 20}, true},
        {kWebViewId, {400, 255, 390, 160}, false},
        {kResolutionListId, {522, 436, 90, 12}, false},
        {kModeCheckBoxId, {680, 440, 12, 12}, false},
    };
    // Visibility is only meaningful once the dialog itself is shown.
    show();
    for (const Place& place : places) {
        SCOPED_TRACE(place.id);
        QWidget* control = dlg->GetDlgItem(place.id);
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->geometry(), place.rect);
        EXPECT_EQ(control->isVisible(), place.visible);
    }
}

TEST_F(WindowTest, OpensCentredOnTheWorkArea) {
    open();
    show();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // The frame is centred exactly across; the client area is centred to within one pixel down.
    EXPECT_EQ(dlg->frameGeometry().center().x() - area.center().x(), 0);
    EXPECT_LE(std::abs(dlg->geometry().center().y() - area.center().y()), 1);
    EXPECT_EQ(dlg->geometry().size(), QSize(800, 468));
}

TEST_F(WindowTest, ShowsItsTextsInAChineseCapableFont) {
    open();
    EXPECT_EQ(dlg->windowTitle(), "DovaV1.01");
    EXPECT_EQ(item<QLabel>(kTitleLabelId)->text(), "DovaV1.01");
    EXPECT_EQ(item<QLabel>(kStatusLabelId)->text(), "初始化完成");
    // The percentage label starts as two spaces.
    EXPECT_EQ(item<QLabel>(kPercentLabelId)->text(), "  ");
    EXPECT_EQ(item<QAbstractButton>(kStartButtonId)->text(), "开始");
    EXPECT_FALSE(dlg->icon().isNull());
    EXPECT_EQ(dlg->windowIcon().availableSizes().value(0), QSize(48, 48));

    const QLabel* status = item<QLabel>(kStatusLabelId);
    EXPECT_TRUE(QFontInfo(status->font()).family().contains("CJK"))
        << QFontInfo(status->font()).family().toStdString();
    EXPECT_EQ(QFontInfo(status->font()).pixelSize(), 12);
    const QFontMetrics metrics(status->font());
    // A range-for over the array also yields its terminating zero, which the check below skips.
    for (const char32_t c : U"初始化完成正在連接服務器解壓中啟動遊戲提示完成")
        if (c) {
            EXPECT_TRUE(metrics.inFontUcs4(c)) << std::hex << unsigned(c);
        }
}

TEST_F(WindowTest, StackingAndTabOrderFollowTheLayoutSteps) {
    open();
    // Bottom to top: each control was raised when it was placed.
    const std::vector<int> expected = {kTitleLabelId,   kStartButtonId,    kCloseButtonId,
                                       kStatusLabelId,  kPercentLabelId,   kProgressBarId,
                                       kModeCheckBoxId, kResolutionListId, kWebViewId};
    std::vector<int> stack;
    // children() lists in stacking order, bottom first; only objects with a controlId property
    // count, so other children of the dialog are ignored.
    for (QObject* child : dlg->children()) {
        const QVariant id = child->property("controlId");
        if (id.isValid()) stack.push_back(id.toInt());
    }
    EXPECT_EQ(stack, expected);

    // Of the visible tab stops, Close comes before Start, and Start leads back
    // round to Close.
    show();
    QWidget* close = dlg->GetDlgItem(kCloseButtonId);
    QWidget* start = dlg->GetDlgItem(kStartButtonId);
    // After show, focus sits on Close; Tab moves it to Start, and Tab again wraps round to Close.
    EXPECT_EQ(QApplication::focusWidget(), close);
    QTest::keyClick(close, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), start);
    QTest::keyClick(start, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), close);
}

TEST_F(WindowTest, FocusStartsOnCloseAndEscapeEndsTheWindow) {
    open();
    // Focus is already set on Close when the dialog opens, before it is shown.
    EXPECT_EQ(dlg->focusWidget(), dlg->GetDlgItem(kCloseButtonId));
    show();
    dlg->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
    EXPECT_EQ(QApplication::focusWidget(), dlg->GetDlgItem(kCloseButtonId));
    // Escape rejects the dialog and detaches its window system, as Close does.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(dlg->result(), QDialog::Rejected);
    EXPECT_TRUE(dlg->windowSystem()->detached());
}

TEST_F(WindowTest, CloseButtonEndsTheWindow) {
    open();
    show();
    QTest::mouseClick(item<QAbstractButton>(kCloseButtonId), Qt::LeftButton);
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_TRUE(dlg->windowSystem()->detached());
}

TEST_F(WindowTest, StartDisablesTheButtonThenWritesOptionsThenStartsTheWorker) {
    open();
    show();
    auto* start = item<QAbstractButton>(kStartButtonId);
    std::vector<std::string> events;
    struct Watch : QObject {
        std::vector<std::string>* events;
        TempInstallDir* dir;
        // Records each enabled change together with whether wm.opt existed at that moment, so the
        // order of disabling and writing shows up in events.
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::EnabledChange)
                events->push_back(std::string(static_cast<QWidget*>(watched)->isEnabled()
                                                  ? "enabled"
                                                  : "disabled") +
                                  (dir->exists("wm.opt") ? " with wm.opt" : " without wm.opt"));
            return false;
        }
    } watch;
    watch.events = &events;
    watch.dir = &dir;
    start->installEventFilter(&watch);
    dlg->setWorkerStarter([&](std::shared_ptr<const WorkerContext> context) {
        events.push_back(std::string("worker") + (dir.exists("wm.opt") ? " with wm.opt" : "") +
                         (start->isEnabled() ? " enabled" : " disabled"));
        startedWith = std::move(context);
        // A default thread id stands for no thread, since nothing is started here.
        return std::thread::id();
    });

    QTest::mouseClick(start, Qt::LeftButton);
    // Expected order: Start disabled before wm.opt exists, then wm.opt written, then the worker
    // started while Start is still disabled.
    EXPECT_EQ(events,
              (std::vector<std::string>{"disabled without wm.opt", "worker with wm.opt disabled"}));
    EXPECT_EQ(dir.read("wm.opt"), std::string("0\r\r\n0"));

    // The worker gets the window's own context.
    ASSERT_TRUE(startedWith);
    // The worker receives the very context object the window system holds, not a separate one.
    EXPECT_EQ(startedWith.get(), &dlg->windowSystem()->context());
    EXPECT_EQ(startedWith->startButton.id(), kStartButtonId);
    EXPECT_EQ(startedWith->statusLabel.id(), kStatusLabelId);
    EXPECT_EQ(startedWith->percentLabel.id(), kPercentLabelId);
    EXPECT_EQ(startedWith->progressBar.id(), kProgressBarId);

    // A disabled Start ignores further presses until a run enables it.
    QTest::mouseClick(start, Qt::LeftButton);
    // Pressing the disabled button adds no event and starts no second worker.
    EXPECT_EQ(events.size(), 2u);
    // Called from the GUI thread, enable applies before it returns, so Start is enabled straight
    // away.
    startedWith->startButton.enable(true);
    EXPECT_TRUE(start->isEnabled());
}

// Opening removes the server's version file left from an earlier run and keeps the local one.
TEST_F(WindowTest, LeftoverServerVersionFileIsRemovedAtStart) {
    dir.write("QuenVerInfoServ.ver", "1.0.7\n");
    dir.write("QuenVerInfo.ver", "1.0.6\n");
    open();
    EXPECT_FALSE(dir.exists("QuenVerInfoServ.ver"));
    EXPECT_TRUE(dir.exists("QuenVerInfo.ver"));
}

// wm.opt as found at start-up, what the hidden controls then hold, and what
// Start writes back.
TEST_F(WindowTest, DisplayOptionsAreCarriedFromStartUpToStart) {
    struct Case {
        const char* name;
        std::optional<std::string> before;
        bool checked;
        QString selected;
        std::string after;
    };
    // Going by these cases, the checkbox is off only when the first token reads "0", and the
    // second token from 1 to 10 selects list entry value - 1 (10 gives "800*600"); anything else
    // selects nothing and is written back as 0, and "4xyz" still counts as 4.
    const Case cases[] = {
        {"no file", std::nullopt, false, "", "0\r\r\n0"},
        {"own form", "1\r\r\n5", true, "1366*768", "1\r\r\n5"},
        {"ten", "0\r\r\n10", false, "800*600", "0\r\r\n10"},
        {"zero", "0\r\r\n0", false, "", "0\r\r\n0"},
        {"eleven", "1\r\r\n11", true, "", "1\r\r\n0"},
        {"negative", "0\r\r\n-3", false, "", "0\r\r\n0"},
        {"letters", "0\r\r\nabc", false, "", "0\r\r\n0"},
        {"double zero", "00\r\r\n2", true, "1152*864", "1\r\r\n2"},
        {"word", "yes 3", true, "1280*768", "1\r\r\n3"},
        {"empty", "", true, "", "1\r\r\n0"},
        {"white space", " \r\n\t", true, "", "1\r\r\n0"},
        {"one line", "0 7", false, "1600*900", "0\r\r\n7"},
        {"number then letters", "0\r\r\n4xyz", false, "1280*800", "0\r\r\n4"},
        {"overlong tokens", "0000000000000\n0000000000009", true, "", "1\r\r\n0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempInstallDir caseDir;
        if (c.before) caseDir.write("wm.opt", *c.before);
        open();
        auto* list = item<QComboBox>(kResolutionListId);
        // Ten resolutions, from "1024*768" at index 0 to "800*600" at index 9.
        ASSERT_EQ(list->count(), 10);
        EXPECT_EQ(list->itemText(0), "1024*768");
        EXPECT_EQ(list->itemText(9), "800*600");
        EXPECT_EQ(item<QCheckBox>(kModeCheckBoxId)->isChecked(), c.checked);
        EXPECT_EQ(list->currentText(), c.selected);
        // No selection shows as index -1 and an empty current text.
        if (c.selected.isEmpty()) {
            EXPECT_EQ(list->currentIndex(), -1);
        }
        // Calling the handler directly writes wm.opt as "<0 or 1>\r\r\n<index>".
        dlg->OnBnClickedStart();
        EXPECT_EQ(caseDir.read("wm.opt"), c.after);
        // Destroys this case's dialog so that the next open builds a fresh one.
        dlg.reset();
    }
}

TEST_F(WindowTest, UnwritableOptionsFileStillStartsTheWorker) {
    // A directory named wm.opt can be neither read nor written as a file, yet Start still starts
    // the worker once.
    std::filesystem::create_directory(dir.path() / "wm.opt");
    open();
    EXPECT_FALSE(item<QCheckBox>(kModeCheckBoxId)->isChecked());
    dlg->OnBnClickedStart();
    EXPECT_EQ(starts, 1);
}

// What the window looks like: the picture with a black ring, the labels
// white, the status line's text on black.
TEST_F(WindowTest, PaintsThePictureRingLabelsAndButtons) {
    open();
    show();
    const QImage shot = dlg->grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(shot.size(), QSize(800, 468));
    shot.save(QStringLiteral(QUEN_ARTIFACT_DIR "/window-offscreen.png"));
    const QImage picture = Artwork("138.bmp");
    ASSERT_EQ(picture.size(), QSize(800, 468));

    // A one-pixel black ring runs round every edge of the 800 by 468 window.
    for (int x = 0; x < 800; ++x) {
        ASSERT_EQ(shot.pixel(x, 0), qRgb(0, 0, 0)) << x;
        ASSERT_EQ(shot.pixel(x, 467), qRgb(0, 0, 0)) << x;
    }
    for (int y = 0; y < 468; ++y) {
        ASSERT_EQ(shot.pixel(0, y), qRgb(0, 0, 0)) << y;
        ASSERT_EQ(shot.pixel(799, y), qRgb(0, 0, 0)) << y;
    }
    // Inside the ring, away from the controls, the picture as it is.
    for (const QPoint p : {QPoint(1, 1), QPoint(798, 1), QPoint(400, 36), QPoint(100, 200),
                           QPoint(575, 300), QPoint(700, 400), QPoint(1, 466)})
        EXPECT_EQ(shot.pixel(p), picture.pixel(p)) << p.x() << "," << p.y();
    // The picture itself: dark title strip, light rule, black band.
    EXPECT_GT(qGray(picture.pixel(400, 35)), 150);
    // The title strip is dark, the rule below it light, and the band under the status line black.
    EXPECT_LT(qGray(picture.pixel(400, 20)), 80);
    EXPECT_EQ(picture.pixel(300, 423), qRgb(0, 0, 0));

    // Counts the pixels that match across the rectangle, edges included: right and bottom are left
    // + width - 1 and top + height - 1.
    auto count = [&](QRect area, auto predicate) {
        int n = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x) n += predicate(shot.pixel(x, y));
        return n;
    };
    auto white = [](QRgb c) { return qRed(c) > 230 && qGreen(c) > 230 && qBlue(c) > 230; };
    auto black = [](QRgb c) { return c == qRgb(0, 0, 0); };
    // Status: white strokes on black, no grey edge pixels from blending.
    EXPECT_GT(count({10, 435, 250, 20}, white), 40);
    // Over 500 pure black pixels: the status text sits on a black background.
    EXPECT_GT(count({10, 435, 250, 20}, black), 500);
    // Title: white strokes straight on the title strip, which shows around them.
    const QRect title(10, 8, 150, 20);
    EXPECT_GT(count(title, white), 40);
    // Over 1000 pixels that are neither white nor black: the title label lets the strip show
    // through.
    EXPECT_GT(count(title, [&](QRgb c) { return !white(c) && !black(c); }), 1000);
    int same = 0;
    // Columns 120 to 159 on row 26, inside the title label but clear of its text, match the
    // picture exactly.
    for (int x = 120; x < 160; ++x) same += shot.pixel(x, 26) == picture.pixel(x, 26);
    EXPECT_EQ(same, 40);

    // Buttons: their pictures, centred; Start greyed while disabled.
    const QImage startFace = Artwork("135.bmp");
    const QImage closeFace = Artwork("134.bmp");
    // Each face is checked at a point offset from its button's top-left corner, e.g. Start's face
    // at (40, 5) appears at (750, 433).
    EXPECT_EQ(shot.pixel(710 + 40, 428 + 5), startFace.pixel(40, 5));
    EXPECT_EQ(shot.pixel(780 + 8, 2 + 8), closeFace.pixel(8, 8));
    item<QWidget>(kStartButtonId)->setEnabled(false);
    const QImage disabled = dlg->grab().toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_NE(disabled.pixel(710 + 40, 428 + 5), startFace.pixel(40, 5));
    const QRgb grey = disabled.pixel(710 + 40, 428 + 5);
    // Red and blue within 40 of each other show the disabled face drawn in a washed-out grey.
    EXPECT_LE(std::abs(qRed(grey) - qBlue(grey)), 40);
}

TEST_F(WindowTest, ProgressBarShowsItsRangeAndPositionWithoutText) {
    open();
    show();
    auto* bar = item<QProgressBar>(kProgressBarId);
    EXPECT_EQ(bar->minimum(), 0);
    EXPECT_EQ(bar->maximum(), 100);
    EXPECT_FALSE(bar->isTextVisible());
    const auto& context = dlg->windowSystem()->context();
    context.progressBar.setRange32(0, 1000);
    // From the GUI thread, flush makes sure the calls have reached the bar before it is read.
    context.progressBar.setPos(500);
    dlg->windowSystem()->flush();
    EXPECT_EQ(bar->maximum(), 1000);
    EXPECT_EQ(bar->value(), 500);
    const QImage shot = dlg->grab().toImage();
    // The middle row of the three is filled half way.
    EXPECT_EQ(shot.pixel(5 + 100, 457), qRgb(0, 0, 128));
    EXPECT_NE(shot.pixel(5 + 400, 457), qRgb(0, 0, 128));
    // Beyond the range: shown at its end.
    context.progressBar.setPos(5000);
    dlg->windowSystem()->flush();
    EXPECT_EQ(bar->value(), 1000);
}

TEST_F(WindowTest, LabelsLetThePressThroughToDragTheWindow) {
    open();
    show();
    EXPECT_TRUE(item<QWidget>(kStatusLabelId)->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_TRUE(item<QWidget>(kTitleLabelId)->testAttribute(Qt::WA_TransparentForMouseEvents));
    // The transparent labels give no child at their points, so a press there reaches the dialog
    // itself.
    EXPECT_EQ(dlg->childAt(20, 440), nullptr);
    EXPECT_EQ(dlg->childAt(20, 12), nullptr);
    EXPECT_EQ(dlg->childAt(750, 440), dlg->GetDlgItem(kStartButtonId));

    // Press on the status label and drag: the window follows (this platform
    // has no window manager move, so the window moves itself).
    const QPoint before = dlg->pos();
    // Moving 40 right and 30 down from the press point moves the window by the same (40, 30).
    QTest::mousePress(dlg.get(), Qt::LeftButton, {}, QPoint(20, 440));
    QMouseEvent move(QEvent::MouseMove, QPointF(60, 470), dlg->mapToGlobal(QPointF(60, 470)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(dlg.get(), &move);
    QTest::mouseRelease(dlg.get(), Qt::LeftButton, {}, QPoint(60, 470));
    EXPECT_EQ(dlg->pos() - before, QPoint(40, 30));
}

}  // namespace
}  // namespace quen::testing
