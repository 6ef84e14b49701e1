// The real launcher on a bare X server (Xvfb, no window manager): it opens
// centred, painted, with the black ring round its picture (the screenshot is
// kept next to the test as xvfb-launcher.png); and Start pressed with the
// mouse runs a whole update against a real FTP server (xvfb-updating.png).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ftp_server.h"
#include "patch_scenario.h"
#include "temp_install_dir.h"

extern char** environ;

namespace quen::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A child process, killed and reaped when it goes out of scope.
class Child {
public:
    // `errorLog`, when given, receives the child's standard error.
    Child(std::vector<std::string> argv, std::vector<std::string> extraEnv,
          const std::string& errorLog = {}) {
        std::vector<std::string> env(extraEnv);
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (!errorLog.empty()) {
                const int fd = ::open(errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd >= 0) ::dup2(fd, 2);
            }
            std::vector<char*> args, envp;
            for (auto& a : argv) args.push_back(a.data());
            for (auto& e : env) envp.push_back(e.data());
            args.push_back(nullptr);
            envp.push_back(nullptr);
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
    }
    ~Child() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool running() {
        if (exited_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            status_ = status;
        }
        return !exited_;
    }
    // Waits for the end; the exit status, or -1 at the deadline.
    int wait(std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        while (running() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return exited_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
};

template <typename Predicate>
bool PollUntil(Predicate done, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// Xvfb on the first free display number from a per-process start, with a
// white root window so that the launcher's black ring stands out.
class Xvfb {
public:
    Xvfb() {
        for (int n = 200 + ::getpid() % 500, tries = 0; tries < 30; ++n, ++tries) {
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
            if (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock") ||
                std::filesystem::exists(socket))
                continue;
            auto server = std::make_unique<Child>(
                std::vector<std::string>{"/usr/bin/Xvfb", ":" + std::to_string(n), "-screen", "0",
                                         "1024x768x24", "-nolisten", "tcp", "-wr"},
                std::vector<std::string>{});
            if (PollUntil([&] { return std::filesystem::exists(socket) || !server->running(); },
                          std::chrono::seconds(15)) &&
                server->running()) {
                display_ = ":" + std::to_string(n);
                server_ = std::move(server);
                return;
            }
        }
    }
    const std::string& display() const { return display_; }

private:
    std::unique_ptr<Child> server_;
    std::string display_;
};

// For builds with ThreadSanitizer. Debian's Qt is not instrumented, so its
// own threads (X event queue, D-Bus) draw reports that no suppression can
// single out; they leave the exit status alone, and the launcher's log is
// searched for reports that touch the update worker instead.
const char* const kTsanOptions =
    "TSAN_OPTIONS=exitcode=0:ignore_noninstrumented_modules=1:suppressions=" QUEN_TSAN_SUPPRESSIONS;

// The race reports in a log that involve the update worker or the window's
// side of its calls.
std::vector<std::string> WorkerRaceReports(const std::string& log) {
    std::vector<std::string> reports;
    const std::string separator = "==================";
    for (std::size_t at = log.find(separator); at != std::string::npos;) {
        const std::size_t next = log.find(separator, at + separator.size());
        const std::string report = log.substr(at, next == std::string::npos ? next : next - at);
        if (report.find("ThreadSanitizer") != std::string::npos &&
            (report.find("UpdateThreadProc") != std::string::npos ||
             report.find("StartUpdateThread") != std::string::npos ||
             report.find("WindowSystem") != std::string::npos))
            reports.push_back(report);
        at = next == std::string::npos ? next : next + separator.size();
    }
    return reports;
}

QImage Grab(const Xvfb& x, const std::filesystem::path& file) {
    Child grab({QUEN_SCREEN_GRAB, file.string()},
               {"DISPLAY=" + x.display(), "QT_QPA_PLATFORM=xcb", kTsanOptions});
    if (grab.wait(std::chrono::seconds(30)) != 0) return {};
    return QImage(QString::fromStdString(file.string())).convertToFormat(QImage::Format_RGB32);
}

TEST(XvfbLauncherTest, OpensCentredAndPaintedOnABareXServer) {
    if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    Xvfb x;
    ASSERT_FALSE(x.display().empty()) << "no free display for Xvfb";
    TempInstallDir dir;
    dir.write("QuenVerInfoServ.ver", "left over\n");
    // Nothing listens on the update server's port; the window never gets
    // that far unless Start is pressed.
    dir.write("QuenAutoPatch.ini", "[server]\naddress = 127.0.0.1\nport = 1\n");

    Child launcher({QUEN_LAUNCHER}, {"DISPLAY=" + x.display(), "QT_QPA_PLATFORM=xcb"});
    const QImage artwork = QImage(QUEN_ARTWORK).convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(artwork.size(), QSize(800, 468));

    // 1024x768 screen, 800x468 window: top left corner at (112,150).
    const QPoint origin(112, 150);
    const auto shotFile = dir.path() / "shot.png";
    QImage shot;
    const bool painted = PollUntil(
        [&] {
            if (!launcher.running()) return false;
            shot = Grab(x, shotFile);
            return !shot.isNull() &&
                   shot.pixel(origin + QPoint(100, 200)) == artwork.pixel(100, 200);
        },
        std::chrono::seconds(60));
    if (!shot.isNull()) shot.save(QStringLiteral(QUEN_ARTIFACT_DIR "/xvfb-launcher.png"));
    ASSERT_TRUE(painted) << "the launcher never showed its picture at the centre of the screen";
    EXPECT_TRUE(launcher.running());
    ASSERT_EQ(shot.size(), QSize(1024, 768));

    const QRgb black = qRgb(0, 0, 0), white = qRgb(255, 255, 255);
    for (int i = 0; i < 800; ++i) {
        ASSERT_EQ(shot.pixel(origin + QPoint(i, 0)), black) << i;
        ASSERT_EQ(shot.pixel(origin + QPoint(i, 467)), black) << i;
        ASSERT_EQ(shot.pixel(origin + QPoint(i, -1)), white) << i;
        ASSERT_EQ(shot.pixel(origin + QPoint(i, 468)), white) << i;
    }
    for (int i = 0; i < 468; ++i) {
        ASSERT_EQ(shot.pixel(origin + QPoint(0, i)), black) << i;
        ASSERT_EQ(shot.pixel(origin + QPoint(799, i)), black) << i;
        ASSERT_EQ(shot.pixel(origin + QPoint(-1, i)), white) << i;
        ASSERT_EQ(shot.pixel(origin + QPoint(800, i)), white) << i;
    }
    int same = 0, samples = 0;
    for (int y = 45; y < 420; y += 25)
        for (int x0 = 5; x0 < 790; x0 += 25, ++samples)
            same += shot.pixel(origin + QPoint(x0, y)) == artwork.pixel(x0, y);
    EXPECT_EQ(same, samples);  // nothing is drawn over the landscape
    EXPECT_FALSE(dir.exists("QuenVerInfoServ.ver"));
}

// The mouse presses Start through the X server (xdotool); the patch arrives
// from a slowed-down pyftpdlib while the screen is photographed; then the
// game starts and the program ends by itself.
TEST(XvfbLauncherTest, StartPressedWithTheMousePatchesStartsTheGameAndExits) {
    if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    if (!std::filesystem::exists("/usr/bin/xdotool")) GTEST_SKIP() << "xdotool is not installed";
    Xvfb x;
    ASSERT_FALSE(x.display().empty()) << "no free display for Xvfb";
    PatchScenario scenario;
    scenario.mapBytes = 384 * 1024;
    FtpServer server(FtpServerKind::kPyftpdlib, PatchScenario::kUser, PatchScenario::kPassword,
                     96 * 1024);
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    scenario.Serve(server);
    TempInstallDir dir;
    PatchScenario::WriteOldInstallation(dir, server.port());

    const std::string errorLog = QUEN_ARTIFACT_DIR "/xvfb-updating-stderr.log";
    Child launcher({QUEN_LAUNCHER}, {"DISPLAY=" + x.display(), "QT_QPA_PLATFORM=xcb", kTsanOptions},
                   errorLog);
    const QImage artwork = QImage(QUEN_ARTWORK).convertToFormat(QImage::Format_RGB32);
    const QPoint origin(112, 150);
    const auto shotFile = dir.path() / "shot.png";
    QImage before;
    ASSERT_TRUE(PollUntil(
        [&] {
            if (!launcher.running()) return false;
            before = Grab(x, shotFile);
            return !before.isNull() &&
                   before.pixel(origin + QPoint(100, 200)) == artwork.pixel(100, 200);
        },
        std::chrono::seconds(60)))
        << "the launcher never showed its window";

    // The middle of Start (710,428 80x33) on the screen.
    const QPoint start = origin + QPoint(750, 444);
    Child click({"/usr/bin/xdotool", "mousemove", std::to_string(start.x()),
                 std::to_string(start.y()), "click", "1"},
                {"DISPLAY=" + x.display()});
    ASSERT_EQ(click.wait(std::chrono::seconds(30)), 0) << "xdotool failed";

    // While the archive arrives: the bar filled part way, the status line
    // changed from what it showed at start-up.
    const QRgb filled = qRgb(0, 0, 128);
    const QRect status(origin + QPoint(10, 435), QSize(250, 20));
    auto changed = [&](const QImage& shot) {
        for (int y = status.top(); y <= status.bottom(); ++y)
            for (int x0 = status.left(); x0 <= status.right(); ++x0)
                if (shot.pixel(x0, y) != before.pixel(x0, y)) return true;
        return false;
    };
    QImage during;
    const bool watched = PollUntil(
        [&] {
            if (!launcher.running()) return false;
            const QImage shot = Grab(x, shotFile);
            if (shot.isNull() || !launcher.running()) return false;
            during = shot;
            return shot.pixel(origin + QPoint(6, 457)) == filled &&
                   shot.pixel(origin + QPoint(448, 457)) != filled && changed(shot);
        },
        std::chrono::seconds(60));
    if (!during.isNull()) during.save(QStringLiteral(QUEN_ARTIFACT_DIR "/xvfb-updating.png"));
    EXPECT_TRUE(watched) << "no screenshot showed the download under way";

    // The game starts and the launcher ends by itself.
    EXPECT_EQ(launcher.wait(std::chrono::seconds(120)), 0);
    EXPECT_TRUE(PatchScenario::GameStarted(dir));
    scenario.ExpectPatched(dir);
    EXPECT_EQ(dir.read("wm.opt"), std::string("0\r\r\n0"));
    std::ifstream log(errorLog);
    const std::vector<std::string> races =
        WorkerRaceReports({std::istreambuf_iterator<char>(log), {}});
    EXPECT_TRUE(races.empty()) << races.front();
}

}  // namespace
}  // namespace quen::testing
