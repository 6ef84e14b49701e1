// The whole launcher in one process under Qt's offscreen platform: the real
// window with its WindowSystem, Start pressed with the mouse, and the real
// update worker on its own thread against real FTP servers from Debian.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ftp_server.h"
#include "patch_scenario.h"
#include "quenautopatchdlg.h"
#include "temp_install_dir.h"

namespace quen::testing {
namespace {

constexpr int kRunLimitMs = 120000;

// What the window showed at one moment.
struct Frame {
    QString status;
    QString percent;
    int value = 0;
    int maximum = 0;
    bool startEnabled = false;
    bool operator==(const Frame&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Frame& f) {
    return out << f.status.toStdString() << " | " << f.percent.toStdString() << " | " << f.value
               << "/" << f.maximum << (f.startEnabled ? " | Start on" : " | Start off");
}

Frame Look(const CQuenAutoPatchDlg& dlg) {
    const auto* bar = qobject_cast<QProgressBar*>(dlg.GetDlgItem(kProgressBarId));
    return {qobject_cast<QLabel*>(dlg.GetDlgItem(kStatusLabelId))->text(),
            qobject_cast<QLabel*>(dlg.GetDlgItem(kPercentLabelId))->text(), bar->value(),
            bar->maximum(), dlg.GetDlgItem(kStartButtonId)->isEnabled()};
}

// Looks at the window every few milliseconds from the GUI thread's event
// loop, as the player would, and keeps each picture that differs from the
// one before.
class Sampler {
public:
    explicit Sampler(const CQuenAutoPatchDlg& dlg) : dlg_(dlg) {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const Frame now = Look(dlg_);
            if (frames.empty() || !(frames.back() == now)) frames.push_back(now);
        });
        timer_.start(2);
    }
    std::vector<Frame> frames;

private:
    const CQuenAutoPatchDlg& dlg_;
    QTimer timer_;
};

// What a message box showed, seen while it was open.
struct SeenBox {
    QString title;
    QString text;
    bool ownedByWindow = false;
    bool okOnly = false;
    bool startEnabled = true;
};

// Finds a message box among the top-level widgets and presses its OK. The
// box runs its own event loop on the GUI thread, so the search runs from a
// timer, which that loop serves too.
class BoxAnswerer {
public:
    explicit BoxAnswerer(const CQuenAutoPatchDlg& dlg) : dlg_(dlg) {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(widget);
                if (!box || !box->isVisible()) continue;
                seen.push_back({box->windowTitle(), box->text(), box->parentWidget() == &dlg_,
                                box->standardButtons() == QMessageBox::Ok,
                                dlg_.GetDlgItem(kStartButtonId)->isEnabled()});
                QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
                return;
            }
        });
        timer_.start(10);
    }
    std::vector<SeenBox> seen;

private:
    const CQuenAutoPatchDlg& dlg_;
    QTimer timer_;
};

// Every change of a control's enabled state, in order.
class EnabledChanges : public QObject {
public:
    explicit EnabledChanges(QWidget& control) : control_(control) {
        control_.installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::EnabledChange) states.push_back(control_.isEnabled());
        return false;
    }
    std::vector<bool> states;

private:
    QWidget& control_;
};

void PressStart(CQuenAutoPatchDlg& dlg) {
    QTest::mouseClick(dlg.GetDlgItem(kStartButtonId), Qt::LeftButton);
}

// The worker holds the window's operations while it runs; once it has let
// go of them, it has returned.
bool WorkerEnded(const CQuenAutoPatchDlg& dlg, int limitMs = 30000) {
    return QTest::qWaitFor([&] { return dlg.windowSystem().use_count() == 1; }, limitMs);
}

std::string Utf8(const QString& text) { return text.toStdString(); }

// Whatever the percentage label read, as a number; -1 for anything else.
int PercentOf(const QString& text) {
    if (!text.startsWith(QStringLiteral("完成%"))) return -1;
    bool ok = false;
    const int value = text.mid(3).toInt(&ok);
    return ok ? value : -1;
}

// The patch run as the player sees it: the window opened modally, Start
// pressed, the archive arriving slowly enough to watch the status, the
// percentage and the bar move; the extraction; the game started and the
// dialog ended by the worker's close request.
TEST(LauncherEndToEnd, PatchRunShowsLiveProgressThenStartsTheGameAndEndsTheDialog) {
    PatchScenario scenario;
    scenario.mapBytes = 256 * 1024;
    scenario.soundBytes = 96 * 1024 * 1024;
    FtpServer server(FtpServerKind::kPyftpdlib, PatchScenario::kUser, PatchScenario::kPassword,
                     128 * 1024);
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    scenario.Serve(server);
    const int sizeKb = PatchScenario::SizeKb(server.root() / PatchScenario::kArchiveName);
    ASSERT_GE(sizeKb, 256);

    TempInstallDir dir;
    PatchScenario::WriteOldInstallation(dir, server.port());
    CQuenAutoPatchDlg dlg;
    Sampler sampler(dlg);

    // Start is pressed once the window is on the screen; the watchdog only
    // ends a run that hangs.
    bool pressed = false, timedOut = false;
    QTimer presser;
    QObject::connect(&presser, &QTimer::timeout, [&] {
        if (!dlg.isVisible() || !dlg.windowHandle() || !dlg.windowHandle()->isExposed()) return;
        presser.stop();
        PressStart(dlg);
        pressed = true;
    });
    presser.start(10);
    QTimer::singleShot(kRunLimitMs, &dlg, [&] {
        timedOut = true;
        dlg.reject();
    });

    const int result = dlg.DoModal();
    ASSERT_FALSE(timedOut) << "the run never ended the dialog; last: " << Look(dlg);
    // What the window showed when the close request ended it, applied in the
    // same turn of the event loop as the close.
    sampler.frames.push_back(Look(dlg));
    EXPECT_TRUE(pressed);
    EXPECT_EQ(result, QDialog::Rejected);
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_TRUE(dlg.windowSystem()->detached());

    // What the window went through.
    const QString downloading =
        QStringLiteral("下更%1 大小:%2KB").arg(PatchScenario::kArchiveName).arg(sizeKb);
    const QString extracting = QStringLiteral("正在解壓中...");
    const QString finished = QStringLiteral("解壓完畢正在啟動遊戲...");
    std::vector<QString> statuses;
    std::vector<int> percents;  // from the archive's download on
    bool partway = false;
    for (const Frame& f : sampler.frames) {
        SCOPED_TRACE(::testing::Message() << f);
        if (statuses.empty() || statuses.back() != f.status) statuses.push_back(f.status);
        if (f.status == downloading) {
            EXPECT_EQ(f.maximum, sizeKb);
            partway = partway || (f.value > 0 && f.value < sizeKb);
        }
        if (std::find(statuses.begin(), statuses.end(), downloading) == statuses.end()) continue;
        EXPECT_FALSE(f.startEnabled);
        const int percent = PercentOf(f.percent);
        EXPECT_GE(percent, 0);
        if (percents.empty() || percents.back() != percent) percents.push_back(percent);
    }
    std::string seen;
    for (const QString& s : statuses) seen += Utf8(s) + "\n";
    SCOPED_TRACE("statuses seen:\n" + seen);
    const auto at = [&](const QString& s) {
        return std::find(statuses.begin(), statuses.end(), s) - statuses.begin();
    };
    ASSERT_LT(at(downloading), std::ptrdiff_t(statuses.size()));
    ASSERT_LT(at(extracting), std::ptrdiff_t(statuses.size()));
    EXPECT_LT(at(downloading), at(extracting));
    EXPECT_EQ(statuses.back(), finished);
    EXPECT_TRUE(partway) << "the bar never showed a part of the archive";
    // The percentage climbs through the download and no step goes back.
    ASSERT_GE(percents.size(), 3u);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(percents.back(), 100);
    EXPECT_GE(
        std::count_if(percents.begin(), percents.end(), [](int p) { return p > 0 && p < 100; }), 2);
    // Ends showing the extraction done: every entry, Start still off.
    // (An archive with a large entry gives the bar a finer range, so that it
    // moves inside that entry too: full is its maximum.)
    const Frame last = Look(dlg);
    EXPECT_EQ(last,
              (Frame{finished, QStringLiteral("完成%100"), last.maximum, last.maximum, false}));
    EXPECT_EQ(last.maximum % 3, 0) << "a whole number of steps for each of the 3 entries";

    EXPECT_TRUE(WorkerEnded(dlg));
    EXPECT_TRUE(PatchScenario::GameStarted(dir));
    scenario.ExpectPatched(dir);
    EXPECT_EQ(dir.read("wm.opt"), std::string("0\r\r\n0"));
}

// The same window against both Debian servers.
class LauncherAgainst : public ::testing::TestWithParam<FtpServerKind> {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server_.Start(error)) << error;
        server_.Put("QuenVerInfo.ver", PatchScenario::kNewVersion);
        server_.Put(PatchScenario::kArchiveName, Archive());
    }
    // A fresh installation at the old version, and the window opened in it.
    void Open(const std::string& password = PatchScenario::kPassword) {
        dlg_.reset();
        dir_.reset();
        dir_ = std::make_unique<TempInstallDir>();
        PatchScenario::WriteOldInstallation(*dir_, server_.port(), password);
        dlg_ = std::make_unique<CQuenAutoPatchDlg>();
        dlg_->OnInitDialog();
        dlg_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg_.get()));
    }
    bool Closed() {
        return QTest::qWaitFor([&] { return !dlg_->isVisible(); }, kRunLimitMs);
    }
    const std::string& Archive() {
        if (archive_.empty()) {
            TempInstallDir scratch;
            scenario_.WriteArchive(scratch.path() / "a.zip");
            archive_ = scratch.read("a.zip");
        }
        return archive_;
    }
    void TearDown() override {
        if (dlg_) {
            EXPECT_TRUE(WorkerEnded(*dlg_));
        }
    }

    FtpServer server_{GetParam(), PatchScenario::kUser, PatchScenario::kPassword};
    PatchScenario scenario_;
    std::string archive_;
    std::unique_ptr<TempInstallDir> dir_;
    std::unique_ptr<CQuenAutoPatchDlg> dlg_;
};

TEST_P(LauncherAgainst, UpToDateShowsTheCheckDoneStartsTheGameAndCloses) {
    server_.Put("QuenVerInfo.ver", "1.0.2\r\nnothing new\r\n");
    Open();
    EnabledChanges start(*dlg_->GetDlgItem(kStartButtonId));
    PressStart(*dlg_);
    ASSERT_TRUE(Closed()) << Look(*dlg_);
    EXPECT_EQ(dlg_->result(), QDialog::Rejected);
    // Start is enabled again just before the game starts.
    EXPECT_EQ(Look(*dlg_), (Frame{QStringLiteral("檢查完畢，正在啟動遊戲！"),
                                  QStringLiteral("完成%100"), 100, 100, true}));
    EXPECT_EQ(start.states, (std::vector<bool>{false, true}));
    EXPECT_TRUE(PatchScenario::GameStarted(*dir_));
    EXPECT_EQ(dir_->read("QuenVerInfo.ver"), PatchScenario::kOldVersion);
    EXPECT_EQ(dir_->read("game/client.cfg"), "version=1.0.2\n");
    EXPECT_FALSE(dir_->exists("QuenVerInfoServ.ver"));
    EXPECT_FALSE(dir_->exists(PatchScenario::kArchiveName));
}

TEST_P(LauncherAgainst, PatchRunPatchesStartsTheGameAndCloses) {
    Open();
    PressStart(*dlg_);
    ASSERT_TRUE(Closed()) << Look(*dlg_);
    EXPECT_EQ(Look(*dlg_), (Frame{QStringLiteral("解壓完畢正在啟動遊戲..."),
                                  QStringLiteral("完成%100"), 3, 3, false}));
    EXPECT_TRUE(PatchScenario::GameStarted(*dir_));
    scenario_.ExpectPatched(*dir_);
}

// A failed run: its message box, owned by the window and answered by the
// test; Start comes back only once the box is gone; the window stays, the
// installation is as it was. Once the fault is mended, a second press
// patches, starts the game and closes.
TEST_P(LauncherAgainst, FailureShowsItsBoxReenablesStartAndASecondPressCompletes) {
    const std::string truncated = Archive().substr(0, Archive().size() - 40);
    const int truncatedKb = int(truncated.size() / 1024);
    struct Case {
        const char* name;
        const char* password;
        std::optional<std::string> archive;  // none: not on the server
        const char* title;
        const char* text;
        QString statusLeft;  // what the window keeps showing
        bool serverVersionLeft;
        bool archiveLeft;
    };
    const Case cases[] = {
        {"wrong password", "secret13", Archive(), "提示", "連接服務器失敗，管理員賬號密碼錯誤",
         QStringLiteral("正在連接服務器..."), false, false},
        {"archive missing on the server", PatchScenario::kPassword, std::nullopt, "提示",
         "下載文件發生異常!", QStringLiteral("下更QuenVerInfo.ver 大小:0KB"), true, false},
        {"broken archive", PatchScenario::kPassword, truncated, "提示！", "解壓縮更新文件發生異常",
         QStringLiteral("下更%1 大小:%2KB").arg(PatchScenario::kArchiveName).arg(truncatedKb), true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto archivePath = server_.root() / PatchScenario::kArchiveName;
        std::filesystem::remove(archivePath);
        if (c.archive) server_.Put(PatchScenario::kArchiveName, *c.archive);
        Open(c.password);
        EnabledChanges start(*dlg_->GetDlgItem(kStartButtonId));
        {
            BoxAnswerer answerer(*dlg_);
            PressStart(*dlg_);
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    return !answerer.seen.empty() && dlg_->GetDlgItem(kStartButtonId)->isEnabled();
                },
                kRunLimitMs))
                << Look(*dlg_);
            ASSERT_EQ(answerer.seen.size(), 1u);
            const SeenBox& box = answerer.seen.front();
            EXPECT_EQ(Utf8(box.title), c.title);
            EXPECT_EQ(Utf8(box.text), c.text);
            EXPECT_TRUE(box.ownedByWindow);
            EXPECT_TRUE(box.okOnly);
            EXPECT_FALSE(box.startEnabled) << "Start came back before the box was answered";
        }
        EXPECT_TRUE(WorkerEnded(*dlg_));
        EXPECT_EQ(start.states, (std::vector<bool>{false, true}));
        EXPECT_TRUE(dlg_->isVisible());
        EXPECT_EQ(Look(*dlg_).status, c.statusLeft);
        PatchScenario::ExpectUnpatched(*dir_);
        EXPECT_EQ(dir_->exists("QuenVerInfoServ.ver"), c.serverVersionLeft);
        // Never at the top of the installation; in the launcher's folder only
        // what may be continued (a whole archive that does not unpack is not).
        EXPECT_FALSE(dir_->exists(PatchScenario::kArchiveName));
        EXPECT_EQ(dir_->exists(std::string(".quenautopatch/") + PatchScenario::kArchiveName),
                  c.archiveLeft);

        // Mended: the right password, the right archive on the server.
        PatchScenario::WriteSettings(*dir_, server_.port());
        server_.Put(PatchScenario::kArchiveName, Archive());
        BoxAnswerer unexpected(*dlg_);
        PressStart(*dlg_);
        ASSERT_TRUE(Closed()) << Look(*dlg_);
        EXPECT_TRUE(unexpected.seen.empty());
        EXPECT_EQ(start.states, (std::vector<bool>{false, true, false}));
        EXPECT_TRUE(PatchScenario::GameStarted(*dir_));
        scenario_.ExpectPatched(*dir_);
        EXPECT_TRUE(WorkerEnded(*dlg_));
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, LauncherAgainst,
                         ::testing::Values(FtpServerKind::kPyftpdlib, FtpServerKind::kProftpd),
                         [](const auto& info) { return std::string(FtpServerName(info.param)); });

}  // namespace
}  // namespace quen::testing
