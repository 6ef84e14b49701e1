// What every run of the worker does around the FTP exchange: the lock of the
// installation, the leftover server version file, unusable settings, whole
// version words, and a game script that cannot be run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_ftp_peer.h"
#include "loopback.h"
#include "peer_steps.h"
#include "recording_window.h"
#include "temp_install_dir.h"
#include "unique_fd.h"
#include "update_worker.h"

namespace quen {
namespace {

namespace fs = std::filesystem;
using testing::FakeFtpPeer;
using testing::FakeFtpSession;
using testing::GreetAndLogin;
using testing::RecordingWindow;
using testing::TempInstallDir;
using testing::WaitForFile;

constexpr const char* kVersionBox = "box 提示 | 版本文件不存在，請重新啟動登入器";
constexpr const char* kBusyBox = "box 提示 | 另一個更新正在進行中，請稍後再試";
constexpr const char* kNoScriptBox = "box 提示 | 找不到遊戲啟動檔 start.bat 或無法讀取，遊戲未啟動";
constexpr const char* kConnectBox = "box 提示 | 連接服務器失敗!";

// A port of 127.0.0.1 that listens and never accepts: a run that connected
// leaves its connection queued there.
class SilentListener {
public:
    SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd_.get(), 4) == 0 &&
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    std::uint16_t port() const { return port_; }
    bool connected() const {
        const UniqueFd accepted(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return static_cast<bool>(accepted);
    }

private:
    UniqueFd fd_;
    std::uint16_t port_ = 0;
};

// Holds the installation's lock as another launcher or the console would:
// its own open file description, flock'ed.
UniqueFd HoldLock() {
    fs::create_directory(".quenautopatch");
    UniqueFd fd(::open(".quenautopatch/lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) fd.reset();
    return fd;
}

bool LockIsFree() {
    const UniqueFd fd(::open(".quenautopatch/lock", O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

class WorkerRun : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.write("QuenVerInfo.ver", "1.0.2\n");
        dir_.write("start.bat", "echo started > started.txt\n");
    }

    // One run against a peer that logs in and serves `serverVersion` as the
    // server's version file.
    RunResult RunAgainst(const std::string& serverVersion,
                         RunMode mode = RunMode::kUpdateAndLaunch) {
        FakeFtpPeer peer([&](FakeFtpSession& s) {
            GreetAndLogin(s);
            s.ServeFile(serverVersion);
            s.WaitForClientClose();
        });
        dir_.write("QuenAutoPatch.ini", testing::LoopbackSettings(peer.port(), 5));
        return RunUpdate(window_->context(), RunOptions{mode});
    }

    std::vector<std::string> Boxes() const { return window_->callsStartingWith("box"); }
    bool Has(const std::string& call) const {
        const auto calls = window_->calls();
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
    // A failed run: its one box, then Start enabled, and no game.
    void ExpectFailedRun(const std::string& box) const {
        EXPECT_EQ(Boxes(), std::vector<std::string>{box});
        EXPECT_EQ(window_->calls().back(), "enable 1000 1");
        EXPECT_FALSE(Has("close 102"));
    }

    TempInstallDir dir_;
    std::unique_ptr<RecordingWindow> window_ = std::make_unique<RecordingWindow>();
};

// Whole version words: compared in full, read past a byte-order mark, refused
// with the version message when too long, not UTF-8 or holding a control.
struct WordCase {
    const char* name;
    std::string local;
    std::string server;
    RunResult result;
};

void PrintTo(const WordCase& c, std::ostream* out) { *out << c.name; }

class VersionWords : public WorkerRun, public ::testing::WithParamInterface<WordCase> {};

TEST_P(VersionWords, AreComparedWholeOrRefused) {
    const WordCase& c = GetParam();
    dir_.write("QuenVerInfo.ver", c.local);
    EXPECT_EQ(RunAgainst(c.server, RunMode::kCheckOnly), c.result);
    if (c.result == RunResult::kFailed)
        ExpectFailedRun(kVersionBox);
    else
        EXPECT_TRUE(Boxes().empty());
    EXPECT_EQ(dir_.read("QuenVerInfo.ver"), c.local);
}

const std::string k64(64, '7');

INSTANTIATE_TEST_SUITE_P(
    Words, VersionWords,
    ::testing::Values(
        WordCase{"differ_after_twelve", "1.0.2-hotfix1\r\n", "1.0.2-hotfix2\r\n",
                 RunResult::kUpdateAvailable},
        WordCase{"differ_in_the_last_of_64", k64 + "\n", k64.substr(0, 63) + "8\n",
                 RunResult::kUpdateAvailable},
        WordCase{"equal_64", k64 + "\n", k64 + "\r\n", RunResult::kUpToDate},
        WordCase{"local_mark",
                 "\xEF\xBB\xBF"
                 "1.0.3\r\n",
                 "1.0.3\r\n", RunResult::kUpToDate},
        WordCase{"server_mark", "1.0.3\n",
                 "\xEF\xBB\xBF"
                 "1.0.3\n",
                 RunResult::kUpToDate},
        WordCase{"chinese", "版本1.0.2\n", "版本1.0.3\n", RunResult::kUpdateAvailable},
        WordCase{"server_65_bytes", "1.0.2\n", k64 + "8\n", RunResult::kFailed},
        WordCase{"local_65_bytes", k64 + "8\n", "1.0.3\n", RunResult::kFailed},
        WordCase{"server_not_utf8", "1.0.2\n",
                 "1.0\xC0\xAF"
                 "3\n",
                 RunResult::kFailed},
        WordCase{"local_big5",
                 "\xAA\xA9\xA5\xBB"
                 "1.0.2\n",
                 "1.0.3\n", RunResult::kFailed},
        WordCase{"server_c1_control", "1.0.2\n", "1.0.3\xC2\x85\n", RunResult::kFailed}),
    [](const auto& info) { return std::string(info.param.name); });

// start.bat is checked before the run says the game starts: a run that
// cannot start it fails and enables Start again.
TEST_F(WorkerRun, MissingGameScriptFailsTheUpToDateRun) {
    for (const bool folderInItsPlace : {false, true}) {
        SCOPED_TRACE(folderInItsPlace ? "a folder named start.bat" : "no start.bat");
        fs::remove_all("start.bat");
        if (folderInItsPlace) fs::create_directory("start.bat");
        window_ = std::make_unique<RecordingWindow>();
        EXPECT_EQ(RunAgainst("1.0.2\n"), RunResult::kFailed);
        ExpectFailedRun(kNoScriptBox);
        EXPECT_FALSE(Has("text 1004 檢查完畢，正在啟動遊戲！"));
        EXPECT_FALSE(dir_.exists("QuenVerInfoServ.ver"));
        EXPECT_EQ(dir_.read("QuenVerInfo.ver"), "1.0.2\n");
    }
}

TEST_F(WorkerRun, UnreadableGameScriptFailsTheRun) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    ::chmod("start.bat", 0200);
    EXPECT_EQ(RunAgainst("1.0.2\n"), RunResult::kFailed);
    ExpectFailedRun(kNoScriptBox);
}

// One run per installation: while the lock is held elsewhere a run says so and
// touches nothing, not even the leftover server version file, and connects
// to no server.
TEST_F(WorkerRun, SecondRunWhileTheLockIsHeldTouchesNothing) {
    const UniqueFd held = HoldLock();
    ASSERT_TRUE(held);
    SilentListener server;
    dir_.write("QuenAutoPatch.ini", testing::LoopbackSettings(server.port(), 5));
    dir_.write("QuenVerInfoServ.ver", "1.0.3\n");
    EXPECT_EQ(RunUpdate(window_->context()), RunResult::kFailed);
    ExpectFailedRun(kBusyBox);
    EXPECT_FALSE(Has("text 1004 正在連接服務器..."));
    EXPECT_FALSE(server.connected());
    EXPECT_EQ(dir_.read("QuenVerInfoServ.ver"), "1.0.3\n");
    EXPECT_EQ(dir_.read("QuenVerInfo.ver"), "1.0.2\n");
}

TEST_F(WorkerRun, RunHoldsTheLockUntilItEnds) {
    std::promise<void> loggedIn;
    std::promise<void> secondDone;
    FakeFtpPeer peer([&](FakeFtpSession& s) {
        GreetAndLogin(s);
        loggedIn.set_value();
        secondDone.get_future().wait_for(std::chrono::seconds(10));
        s.ServeFile("1.0.2\n");
        s.WaitForClientClose();
    });
    dir_.write("QuenAutoPatch.ini", testing::LoopbackSettings(peer.port(), 20));
    RunResult first = RunResult::kFailed;
    std::thread firstRun(
        [&] { first = RunUpdate(window_->context(), RunOptions{RunMode::kCheckOnly}); });
    ASSERT_EQ(loggedIn.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    RecordingWindow second;
    EXPECT_EQ(RunUpdate(second.context(), RunOptions{RunMode::kCheckOnly}), RunResult::kFailed);
    secondDone.set_value();
    firstRun.join();
    EXPECT_EQ(second.callsStartingWith("box"), std::vector<std::string>{kBusyBox});
    EXPECT_EQ(first, RunResult::kUpToDate);
    EXPECT_TRUE(Boxes().empty());
    EXPECT_TRUE(LockIsFree());
}

// The lock lies in the launcher's own folder, made with the usual mode; it is
// free once the run ended, and the game it started does not hold it.
TEST_F(WorkerRun, LockIsFreeAfterTheRunAndNotInheritedByTheGame) {
    dir_.write("start.bat", "ls -l /proc/$$/fd > fds.txt\n");
    EXPECT_EQ(RunAgainst("1.0.2\n"), RunResult::kGameStarted);
    ASSERT_TRUE(WaitForFile(dir_, "fds.txt"));
    EXPECT_EQ(dir_.read("fds.txt").find(".quenautopatch"), std::string::npos)
        << dir_.read("fds.txt");

    struct stat folder {};
    ASSERT_EQ(::lstat(".quenautopatch", &folder), 0);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(folder.st_mode & 07777, 0755 & ~mask);
    EXPECT_TRUE(LockIsFree());
}

// Links planted at the launcher's folder or at its lock are removed, never
// followed: nothing is created or changed where they point.
TEST_F(WorkerRun, LinksAtTheFolderOrTheLockAreNotFollowed) {
    fs::create_directory("elsewhere");
    dir_.write("victim.txt", "keep");
    fs::create_directory_symlink("elsewhere", ".quenautopatch");
    EXPECT_EQ(RunAgainst("1.0.2\n", RunMode::kCheckOnly), RunResult::kUpToDate);
    EXPECT_TRUE(fs::is_empty("elsewhere"));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(".quenautopatch")));

    fs::remove(".quenautopatch/lock");
    fs::create_symlink("../victim.txt", ".quenautopatch/lock");
    EXPECT_EQ(RunAgainst("1.0.2\n", RunMode::kCheckOnly), RunResult::kUpToDate);
    EXPECT_EQ(dir_.read("victim.txt"), "keep");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(".quenautopatch/lock")));

    // A file in the folder's place is the launcher's own name too.
    fs::remove_all(".quenautopatch");
    dir_.write(".quenautopatch", "not a folder");
    EXPECT_EQ(RunAgainst("1.0.2\n", RunMode::kCheckOnly), RunResult::kUpToDate);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(".quenautopatch/lock")));
}

// A server version file left by an earlier run is gone once a run starts,
// even when this run fails before its own download; a link there is removed,
// not what it points to.
TEST_F(WorkerRun, LeftoverServerVersionFileIsRemovedAtTheStart) {
    dir_.write("QuenAutoPatch.ini", testing::LoopbackSettings(testing::FreePort(), 5));
    dir_.write("QuenVerInfoServ.ver", "1.0.3\n");
    EXPECT_EQ(RunUpdate(window_->context()), RunResult::kFailed);
    ExpectFailedRun(kConnectBox);
    EXPECT_FALSE(dir_.exists("QuenVerInfoServ.ver"));

    dir_.write("victim.txt", "keep");
    fs::create_symlink("victim.txt", "QuenVerInfoServ.ver");
    window_ = std::make_unique<RecordingWindow>();
    EXPECT_EQ(RunUpdate(window_->context()), RunResult::kFailed);
    EXPECT_FALSE(dir_.exists("QuenVerInfoServ.ver"));
    EXPECT_EQ(dir_.read("victim.txt"), "keep");
}

// Unusable settings: the message names the file, the line and the key, and
// nothing connects (not even to the port the file does name).
TEST_F(WorkerRun, UnusableSettingsStopTheRunBeforeConnecting) {
    SilentListener server;
    dir_.write("QuenAutoPatch.ini", "[server]\naddress = 127.0.0.1\nport = " +
                                        std::to_string(server.port()) + "\ntimeout = 0\n");
    EXPECT_EQ(RunUpdate(window_->context()), RunResult::kSettingsError);
    ExpectFailedRun(
        "box 提示 | 設定檔 QuenAutoPatch.ini 第 4 行：[server] timeout 的值超出範圍，須為 1 至 "
        "3600 的整數");
    EXPECT_FALSE(Has("text 1004 正在連接服務器..."));
    EXPECT_FALSE(server.connected());
}

}  // namespace
}  // namespace quen
