// The main paths against real FTP servers from Debian (pyftpdlib, proftpd,
// vsftpd, pure-ftpd), each started on a free loopback port with a read-only
// account, and the console front-end end to end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "each_ftp_server.h"
#include "ftp_server.h"
#include "loopback.h"
#include "patch_extraction.h"
#include "pipelined_stager.h"
#include "recording_window.h"
#include "resume_record.h"
#include "temp_install_dir.h"
#include "update_worker.h"
#include "zip_fixtures.h"

extern char** environ;

namespace quen {
namespace {

using testing::FtpServer;
using testing::FtpServerKind;
using testing::RecordingWindow;
using testing::TempInstallDir;
using testing::WaitForFile;

const char* const kUser = "quen1";
const char* const kPassword = "secret12";
const std::string kLocalVersion = "1.0.2\n";

// A ZIP archive of one stored entry, so that the extracted file shows
// whether the download was byte-exact.
std::string ArchiveOf(const std::string& data) {
    return testing::BuildRawZip({testing::RawEntry::Stored("data/big.bin", data)});
}

std::string RandomBytes(std::size_t size) {
    std::mt19937 generator(12345);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(generator());
    return bytes;
}

// pure-ftpd answers a wrong password only after several seconds.
constexpr int kWrongPasswordTimeout = 30;

void WriteSettings(const TempInstallDir& dir, const std::string& address, std::uint16_t port,
                   const std::string& password, const std::string& user = kUser,
                   int timeoutSeconds = 10) {
    dir.write("QuenAutoPatch.ini",
              "[server]\naddress=" + address + "\nport=" + std::to_string(port) + "\nuser=" + user +
                  "\npassword=" + password + "\ntimeout=" + std::to_string(timeoutSeconds) + "\n");
}

class RealServer : public testing::EachFtpServer {
protected:
    void SetUp() override {
        StartServer(kUser, kPassword);
        if (!ServerReady()) return;
        dir_.write("QuenVerInfo.ver", kLocalVersion);
        dir_.write("start.bat", "echo started > started.txt\n");
        WriteSettings("127.0.0.1", kPassword);
    }

    // Settings for this test's server and account (vsftpd's is "anonymous").
    void WriteSettings(const std::string& address, const std::string& password,
                       int timeoutSeconds = 10) const {
        quen::WriteSettings(dir_, address, server_->port(), password, server_->user(),
                            timeoutSeconds);
    }

    void RunWorker() {
        const WorkerContext context = window_.context();
        EXPECT_EQ(UpdateThreadProc(&context), 0);
    }
    std::vector<std::string> Boxes() const { return window_.callsStartingWith("box"); }
    void ExpectFailedRun(const std::string& box) const {
        EXPECT_EQ(Boxes(), std::vector<std::string>{box});
        EXPECT_EQ(window_.calls().back(), "enable 1000 1");
        EXPECT_EQ(dir_.read("QuenVerInfo.ver"), kLocalVersion);
    }

    TempInstallDir dir_;
    RecordingWindow window_;
};

TEST_P(RealServer, UpToDateStartsTheGame) {
    server_->Put("QuenVerInfo.ver", "1.0.2\r\nrelease notes follow\r\n");
    // By host name this time.
    WriteSettings("localhost", kPassword);
    RunWorker();
    EXPECT_TRUE(Boxes().empty());
    EXPECT_EQ(window_.calls().back(), "close 102");
    EXPECT_TRUE(WaitForFile(dir_, "started.txt"));
    EXPECT_FALSE(dir_.exists("QuenVerInfoServ.ver"));
    EXPECT_EQ(dir_.read("QuenVerInfo.ver"), kLocalVersion);
}

TEST_P(RealServer, PatchPathDownloadsTheArchiveByteExactAndLeavesNothingBehind) {
    const std::string data = RandomBytes(3 * 1024 * 1024 + 517);
    const std::string archive = ArchiveOf(data);
    server_->Put("QuenVerInfo.ver", "1.0.3\n");
    server_->Put("1.0.3.zip", archive);
    // A game file that bears the archive's name is none of the launcher's.
    dir_.write("1.0.3.zip", "a game file");
    RunWorker();
    EXPECT_TRUE(Boxes().empty());
    EXPECT_EQ(window_.calls().back(), "close 102");
    EXPECT_TRUE(dir_.read("data/big.bin") == data) << "archive not byte-exact";
    EXPECT_EQ(dir_.read("1.0.3.zip"), "a game file");
    EXPECT_EQ(dir_.read("QuenVerInfo.ver"), "1.0.3\n");
    EXPECT_FALSE(dir_.exists(".quenautopatch/1.0.3.zip"));
    EXPECT_FALSE(dir_.exists(".quenautopatch/1.0.3.zip.resume"));

    const std::int32_t kb = std::int32_t(archive.size() / 1024);
    const auto calls = window_.calls();
    const auto status = std::find(calls.begin(), calls.end(),
                                  "text 1004 下更1.0.3.zip 大小:" + std::to_string(kb) + "KB");
    ASSERT_NE(status, calls.end()) << "the archive's size was not known (SIZE in ASCII mode?)";
    EXPECT_NE(std::find(calls.begin(), status, "range32 1001 0 " + std::to_string(kb)), status);
    std::string lastPos, lastPercent;
    for (auto it = status; it != calls.end(); ++it) {
        if (it->rfind("text 1004 正在解壓", 0) == 0) break;
        if (it->rfind("pos 1001", 0) == 0) lastPos = *it;
        if (it->rfind("text 1005", 0) == 0) lastPercent = *it;
    }
    EXPECT_EQ(lastPos, "pos 1001 " + std::to_string(kb));
    EXPECT_EQ(lastPercent, "text 1005 完成%100");
}

// A partial archive of an earlier run that stopped at 60 %, as a killed run
// leaves it: the file's first bytes and the record of the server's size and
// time. `serverTime` is the time the record holds.
class ResumeOnRealServer : public RealServer {
protected:
    void SetUp() override {
        RealServer::SetUp();
        if (!ServerReady()) return;
        data_ = RandomBytes(2 * 1024 * 1024 + 77);
        archive_ = ArchiveOf(data_);
        server_->Put("QuenVerInfo.ver", "1.0.3\n");
        server_->Put("1.0.3.zip", archive_);
        // The servers answer MDTM in UTC: 2026-01-01 00:00:00.
        const utimbuf times{kServerTime, kServerTime};
        ASSERT_EQ(::utime((server_->root() / "1.0.3.zip").c_str(), &times), 0);
    }
    void PlantPartial(const std::string& bytes, const std::string& time) const {
        dir_.write(".quenautopatch/1.0.3.zip", bytes.substr(0, partialSize()));
        ASSERT_TRUE(
            SaveResumeRecord(".quenautopatch/1.0.3.zip", {std::int64_t(archive_.size()), time}));
    }
    std::size_t partialSize() const { return archive_.size() * 6 / 10; }
    // The first progress detail of the archive: where its transfer started.
    std::string FirstArchiveDetail() const {
        for (const auto& line : window_.details())
            if (line.starts_with("download 1.0.3.zip")) return line;
        return {};
    }
    void ExpectInstalled() const {
        EXPECT_TRUE(Boxes().empty());
        EXPECT_EQ(window_.calls().back(), "close 102");
        EXPECT_TRUE(dir_.read("data/big.bin") == data_) << "not byte-exact";
        EXPECT_FALSE(dir_.exists(".quenautopatch/1.0.3.zip"));
    }

    static constexpr time_t kServerTime = 1767225600;
    std::string data_;
    std::string archive_;
};

TEST_P(ResumeOnRealServer, ContinuesWhereTheEarlierRunStopped) {
    PlantPartial(archive_, "20260101000000");
    RunWorker();
    ExpectInstalled();
    // The server agreed to REST: had it sent the whole file again, the
    // appended copy would not unpack. It sent the last 40 % only.
    const std::string from = std::to_string(partialSize());
    EXPECT_EQ(FirstArchiveDetail(), "download 1.0.3.zip " + from + "/" +
                                        std::to_string(archive_.size()) + " from " + from);
}

TEST_P(ResumeOnRealServer, FileReplacedOnTheServerStartsFromZero) {
    // The partial copy is of the archive as it was before it was replaced
    // (same size, another time).
    PlantPartial(std::string(archive_.size(), 'x'), "20251231235959");
    RunWorker();
    ExpectInstalled();
    EXPECT_EQ(FirstArchiveDetail(),
              "download 1.0.3.zip 0/" + std::to_string(archive_.size()) + " from 0");
}

INSTANTIATE_TEST_SUITE_P(Servers, ResumeOnRealServer,
                         ::testing::Values(FtpServerKind::kPyftpdlib, FtpServerKind::kProftpd,
                                           FtpServerKind::kVsftpd, FtpServerKind::kPureFtpd),
                         [](const auto& info) { return testing::FtpServerName(info.param); });

TEST_P(RealServer, MissingRemoteArchive) {
    server_->Put("QuenVerInfo.ver", "1.0.3\n");
    RunWorker();
    ExpectFailedRun("box 提示 | 下載文件發生異常!");
    EXPECT_FALSE(dir_.exists("1.0.3.zip"));
    EXPECT_FALSE(dir_.exists(".quenautopatch/1.0.3.zip"));
}

TEST_P(RealServer, WrongPassword) {
    server_->Put("QuenVerInfo.ver", "1.0.3\n");
    WriteSettings("127.0.0.1", "wrong123", kWrongPasswordTimeout);
    RunWorker();
    ExpectFailedRun("box 提示 | 連接服務器失敗，管理員賬號密碼錯誤");
    EXPECT_FALSE(dir_.exists("QuenVerInfoServ.ver"));
}

// The console front-end end to end: its lines, its exit code, and never the
// password.
struct CliResult {
    int exitCode = -1;
    std::string output;
};

CliResult RunCli() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char path[] = QUEN_CLI_PATH;
    char* argv[] = {path, nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, path, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    CliResult result;
    if (spawned != 0) {
        ::close(out[0]);
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        pollfd entry{out[0], POLLIN, 0};
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(&entry, 1, 200) <= 0) continue;
        char chunk[4096];
        const ssize_t got = ::read(out[0], chunk, sizeof chunk);
        if (got <= 0) break;
        result.output.append(chunk, std::size_t(got));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST_P(RealServer, ConsoleFrontEndStartsTheGame) {
    server_->Put("QuenVerInfo.ver", "1.0.2\n");
    const CliResult result = RunCli();
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output,
              "正在連接服務器...\n下更QuenVerInfo.ver 大小:0KB\n完成%0\n"
              "檢查完畢，正在啟動遊戲！\n完成%100\n");
    EXPECT_TRUE(WaitForFile(dir_, "started.txt"));
}

TEST_P(RealServer, ConsoleFrontEndReportsAFailedRun) {
    server_->Put("QuenVerInfo.ver", "1.0.2\n");
    WriteSettings("127.0.0.1", "wrong123", kWrongPasswordTimeout);
    const CliResult result = RunCli();
    EXPECT_EQ(result.exitCode, 1);
    // The message box goes to standard error, which this test does not read.
    EXPECT_EQ(result.output, "正在連接服務器...\n");
    EXPECT_EQ(result.output.find("wrong123"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Servers, RealServer,
                         ::testing::Values(FtpServerKind::kPyftpdlib, FtpServerKind::kProftpd,
                                           FtpServerKind::kVsftpd, FtpServerKind::kPureFtpd),
                         [](const auto& info) { return testing::FtpServerName(info.param); });

// Starts the console front-end and kills it (SIGKILL) once `partial` holds
// at least `atLeast` bytes. False when the download never got that far.
bool KillCliDuringDownload(const std::string& partial, std::uintmax_t atLeast) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char path[] = QUEN_CLI_PATH;
    char* argv[] = {path, nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, path, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    bool reached = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!reached && std::chrono::steady_clock::now() < deadline) {
        std::error_code ignored;
        const auto size = std::filesystem::file_size(partial, ignored);
        reached = !ignored && size >= atLeast;
        if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return reached;
}

// The bytes of each completed transfer of `name` in pyftpdlib's log.
std::vector<long> CompletedTransfers(const std::string& log, const std::string& name) {
    std::vector<long> bytes;
    std::size_t at = 0;
    while ((at = log.find("RETR ", at)) != std::string::npos) {
        const std::size_t end = log.find('\n', at);
        const std::string line = log.substr(at, end - at);
        at = end;
        const auto field = line.find("completed=1 bytes=");
        if (line.find(name) != std::string::npos && field != std::string::npos)
            bytes.push_back(std::atol(line.c_str() + field + 18));
    }
    return bytes;
}

// A 3 MiB archive for 1.0.3 from a pyftpdlib throttled to about 1 MiB/s,
// and an installation of 1.0.2 that points at it: a download that lasts long
// enough to be cut (the server sends in bursts of about a second's worth).
class SlowPatch : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server_.Start(error)) << error;
        server_.Put("QuenVerInfo.ver", "1.0.3\n");
        server_.Put("1.0.3.zip", archive_);
        dir_.write("QuenVerInfo.ver", kLocalVersion);
        dir_.write("start.bat", "echo started > started.txt\n");
        WriteSettings(dir_, "127.0.0.1", server_.port(), kPassword);
    }

    FtpServer server_{FtpServerKind::kPyftpdlib, kUser, kPassword, 1024 * 1024};
    const std::string data_ = RandomBytes(3 * 1024 * 1024);
    const std::string archive_ = ArchiveOf(data_);
    TempInstallDir dir_;
};

// A run killed at a random point of the archive's download; the next run
// continues it, and the server sends only the rest.
TEST_F(SlowPatch, AKilledRunIsContinuedByTheNext) {
    const unsigned seed = std::random_device{}();
    const std::size_t percent = 25 + seed % 36;
    SCOPED_TRACE("killed at " + std::to_string(percent) + " %");
    ASSERT_TRUE(KillCliDuringDownload(".quenautopatch/1.0.3.zip", archive_.size() * percent / 100));
    const auto partial = std::filesystem::file_size(".quenautopatch/1.0.3.zip");
    ASSERT_LT(partial, archive_.size());

    RecordingWindow window;
    const WorkerContext context = window.context();
    EXPECT_EQ(RunUpdate(context), RunResult::kGameStarted);
    EXPECT_TRUE(window.callsStartingWith("box").empty());
    EXPECT_TRUE(dir_.read("data/big.bin") == data_) << "not byte-exact";
    EXPECT_FALSE(dir_.exists(".quenautopatch/1.0.3.zip"));
    // What the killed run staged while its download ran is gone too.
    EXPECT_FALSE(dir_.exists(".quenautopatch/staging"));
    // The only completed transfer of the archive sent the rest, no more.
    EXPECT_EQ(CompletedTransfers(server_.Log(), "1.0.3.zip"),
              std::vector<long>{long(archive_.size() - partial)})
        << server_.Log();
}

// The server stops in the middle of the archive's download and comes back on
// the same port: the run's next attempt logs in again, continues with REST
// where the partial copy ends, and the archive ends byte-exact.
TEST_F(SlowPatch, AServerRestartedMidDownloadIsContinuedInTheSameRun) {
    // Stops the server once a third has arrived: well inside the transfer,
    // which lasts about three seconds.
    bool restarted = false;
    std::string error;
    std::thread restart([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code ignored;
            const auto size = std::filesystem::file_size(".quenautopatch/1.0.3.zip", ignored);
            if (!ignored && size >= archive_.size() / 3) {
                restarted = server_.Restart(error);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    RecordingWindow window;
    const WorkerContext context = window.context();
    const RunResult result = RunUpdate(context);
    restart.join();
    ASSERT_TRUE(restarted) << error;
    EXPECT_EQ(result, RunResult::kGameStarted);
    EXPECT_TRUE(window.callsStartingWith("box").empty());
    EXPECT_TRUE(dir_.read("data/big.bin") == data_) << "not byte-exact";

    // A second transfer of the archive started where the first broke off.
    long resumedFrom = 0;
    for (const auto& line : window.details()) {
        const auto from = line.find(" from ");
        if (line.starts_with("download 1.0.3.zip") && from != std::string::npos)
            resumedFrom = std::max(resumedFrom, std::atol(line.c_str() + from + 6));
    }
    ASSERT_GT(resumedFrom, 0) << "the second attempt did not continue";
    ASSERT_LT(resumedFrom, long(archive_.size()));
    // The restarted server agreed to REST: its only completed transfer of
    // the archive sent the rest, no more.
    const std::string log = server_.Log();
    EXPECT_EQ(CompletedTransfers(log, "1.0.3.zip"),
              std::vector<long>{long(archive_.size()) - resumedFrom})
        << log;
}

// A server on the IPv6 loopback: the address is an IPv6 literal, the data
// connection is made with EPSV (PASV cannot name an IPv6 address).
// A patch of many files, compressed and stored, arriving slowly enough that
// its first entries are staged while the rest is still on its way. The
// installation ends as an extraction of the complete file alone leaves it.
TEST(PipelinedUpdate, StagesWhileDownloadingAndEndsAsTheCompleteFileAlone) {
    // About three seconds' worth, sent in bursts of about a second's worth.
    FtpServer server(FtpServerKind::kPyftpdlib, kUser, kPassword, 1024 * 1024);
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    std::vector<testing::RawEntry> entries{testing::RawEntry::Folder("maps/")};
    for (int i = 0; i < 24; ++i) {
        const std::string name = "maps/m" + std::to_string(i);
        if (i % 3 == 0)
            entries.push_back(testing::RawEntry::Stored(name + ".bin", RandomBytes(150000 + i)));
        else
            entries.push_back(testing::RawEntry::Deflated(
                name + ".txt", std::string(150000, char('a' + i)) + RandomBytes(100000)));
    }
    const std::string archive = testing::BuildRawZip(entries);
    server.Put("QuenVerInfo.ver", "1.0.3\n");
    server.Put("1.0.3.zip", archive);

    // The reference: the complete file extracted, as after a download.
    testing::Tree expected;
    {
        TempInstallDir reference;
        reference.write("1.0.3.zip", archive);
        RecordingWindow window;
        ASSERT_EQ(DescribeOutcome(ExtractArchive("1.0.3.zip", window.context())), "done");
        expected = testing::Snapshot(reference.path(), {".quenautopatch", "1.0.3.zip"});
    }

    TempInstallDir dir;
    dir.write("QuenVerInfo.ver", kLocalVersion);
    dir.write("start.bat", "echo started > started.txt\n");
    WriteSettings(dir, "127.0.0.1", server.port(), kPassword);
    const std::size_t overlappedBefore = PipelinedStager::StagedDuringDownloads();
    RecordingWindow window;
    const WorkerContext context = window.context();
    EXPECT_EQ(RunUpdate(context), RunResult::kGameStarted);
    EXPECT_TRUE(window.callsStartingWith("box").empty());
    EXPECT_GT(PipelinedStager::StagedDuringDownloads(), overlappedBefore)
        << "nothing was staged while the archive arrived";
    EXPECT_EQ(testing::CompareTrees(
                  expected,
                  testing::Snapshot(dir.path(), {".quenautopatch", "QuenVerInfo.ver", "start.bat",
                                                 "started.txt", "QuenAutoPatch.ini"})),
              "");
    EXPECT_EQ(dir.read("QuenVerInfo.ver"), "1.0.3\n");
    EXPECT_FALSE(dir.exists(".quenautopatch/staging"));
}

TEST(Ipv6Server, PatchPathOverIpv6Loopback) {
    FtpServer server(FtpServerKind::kPyftpdlib, kUser, kPassword);
    server.SetListenHost("::1");
    std::string error;
    if (!server.Start(error)) GTEST_SKIP() << "no IPv6 loopback here: " << error;
    const std::string data = RandomBytes(300 * 1024 + 5);
    server.Put("QuenVerInfo.ver", "1.0.3\n");
    server.Put("1.0.3.zip", ArchiveOf(data));
    TempInstallDir dir;
    dir.write("QuenVerInfo.ver", kLocalVersion);
    dir.write("start.bat", "echo started > started.txt\n");
    WriteSettings(dir, "::1", server.port(), kPassword);
    RecordingWindow window;
    const WorkerContext context = window.context();
    EXPECT_EQ(RunUpdate(context), RunResult::kGameStarted);
    EXPECT_TRUE(window.callsStartingWith("box").empty());
    EXPECT_TRUE(dir.read("data/big.bin") == data);
    EXPECT_TRUE(WaitForFile(dir, "started.txt"));
}

TEST(NoServer, RefusedConnection) {
    TempInstallDir dir;
    dir.write("QuenVerInfo.ver", kLocalVersion);
    WriteSettings(dir, "127.0.0.1", testing::FreePort(), kPassword);
    RecordingWindow window;
    const WorkerContext context = window.context();
    UpdateThreadProc(&context);
    EXPECT_EQ(window.calls(),
              (std::vector<std::string>{"text 1004 正在連接服務器...", "box 提示 | 連接服務器失敗!",
                                        "enable 1000 1"}));
    EXPECT_FALSE(dir.exists("QuenVerInfoServ.ver"));
}

TEST(NoServer, UnknownHostName) {
    TempInstallDir dir;
    WriteSettings(dir, "no-such-host.invalid", 88, kPassword);
    RecordingWindow window;
    const WorkerContext context = window.context();
    UpdateThreadProc(&context);
    EXPECT_EQ(window.callsStartingWith("box"),
              std::vector<std::string>{"box 提示 | 連接服務器失敗!"});
}

}  // namespace
}  // namespace quen
