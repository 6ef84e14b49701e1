// The end of the patch path, with the extraction replaced at link time by a
// stand-in that records its call: what the worker does after the extraction
// succeeds or fails, whatever the real extraction does with an archive.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fake_ftp_peer.h"
#include "patch_extraction.h"
#include "recording_window.h"
#include "temp_install_dir.h"
#include "update_worker.h"

namespace quen {
namespace {

struct ExtractionCall {
    int result = 1;
    int calls = 0;
    std::string archive;
    std::string archiveBytes;  // the archive as it lay on disk when called
    ino_t serverVersionInode = 0;
};
ExtractionCall extraction;

std::string ReadAll(const char* path) {
    std::FILE* file = std::fopen(path, "rb");
    if (!file) return {};
    std::string bytes;
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
        bytes.append(chunk, got);
    std::fclose(file);
    return bytes;
}

}  // namespace

int ExtractPatchArchive(const char* archiveName, const WorkerContext&, const ExtractionOptions&) {
    ++extraction.calls;
    extraction.archive = archiveName;
    extraction.archiveBytes = ReadAll(archiveName);
    struct stat info {};
    if (::stat("QuenVerInfoServ.ver", &info) == 0) extraction.serverVersionInode = info.st_ino;
    return extraction.result;
}

namespace {

using testing::FakeFtpPeer;
using testing::FakeFtpSession;
using testing::RecordingWindow;
using testing::TempInstallDir;

const std::string kArchive = "PK\x03\x04 pretend archive bytes";

class PatchEnd : public ::testing::Test {
protected:
    void SetUp() override {
        extraction = {};
        dir_.write("QuenVerInfo.ver", "1.0.2\n");
        dir_.write("start.bat", "echo started > started.txt\n");
    }
    void Run() {
        FakeFtpPeer peer([](FakeFtpSession& s) {
            s.Send("220 Ready\r\n");
            s.Login();
            s.ServeFile("1.0.3\n");
            s.ServeFile(kArchive);
            s.WaitForClientClose();
        });
        dir_.write("QuenAutoPatch.ini",
                   "[server]\naddress=127.0.0.1\nport=" + std::to_string(peer.port()) +
                       "\nuser=quen1\npassword=secret12\ntimeout=5\n");
        const WorkerContext context = window_.context();
        UpdateThreadProc(&context);
    }

    TempInstallDir dir_;
    RecordingWindow window_;
};

TEST_F(PatchEnd, ExtractedArchiveIsDeletedAndTheVersionFileRenamedOverTheOld) {
    Run();
    EXPECT_EQ(extraction.calls, 1);
    EXPECT_EQ(extraction.archive, ".quenautopatch/1.0.3.zip");
    EXPECT_EQ(extraction.archiveBytes, kArchive);
    EXPECT_TRUE(window_.callsStartingWith("box").empty());
    EXPECT_EQ(window_.calls().back(), "close 102");
    EXPECT_FALSE(dir_.exists(".quenautopatch/1.0.3.zip"));
    EXPECT_FALSE(dir_.exists(".quenautopatch/1.0.3.zip.resume"));
    EXPECT_FALSE(dir_.exists("QuenVerInfoServ.ver"));
    EXPECT_EQ(dir_.read("QuenVerInfo.ver"), "1.0.3\n");
    // The downloaded file itself, moved by rename rather than copied.
    struct stat info {};
    ASSERT_EQ(::stat("QuenVerInfo.ver", &info), 0);
    EXPECT_EQ(info.st_ino, extraction.serverVersionInode);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!dir_.exists("started.txt") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(dir_.exists("started.txt"));
}

// Downloads that no run will continue (a version the server no longer
// offers, a delta of a killed run) and a killed run's version signature must
// not stay for good: a finished run leaves only its lock.
TEST_F(PatchEnd, LeftoversOfOtherVersionsAndOfKilledRunsAreDropped) {
    const std::vector<std::string> leftovers = {
        ".quenautopatch/1.0.1.zip", ".quenautopatch/1.0.1.zip.resume",
        ".quenautopatch/1.0.1.zip.minisig", ".quenautopatch/1.0.1_to_1.0.2.qdelta",
        "QuenVerInfoServ.ver.minisig"};
    for (const std::string& name : leftovers) dir_.write(name, "left behind");
    Run();
    EXPECT_EQ(extraction.calls, 1);
    for (const std::string& name : leftovers) EXPECT_FALSE(dir_.exists(name)) << name;
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / ".quenautopatch"))
        kept.push_back(entry.path().filename().string());
    EXPECT_EQ(kept, std::vector<std::string>{"lock"});
}

TEST_F(PatchEnd, FailedExtractionDropsTheArchiveAndKeepsTheOldVersion) {
    extraction.result = 0;
    Run();
    EXPECT_EQ(extraction.calls, 1);
    EXPECT_EQ(window_.callsStartingWith("box"),
              std::vector<std::string>{"box 提示！ | 解壓縮更新文件發生異常"});
    EXPECT_EQ(window_.calls().back(), "enable 1000 1");
    // Not continued next time: the next run fetches it afresh.
    EXPECT_FALSE(dir_.exists(".quenautopatch/1.0.3.zip"));
    EXPECT_FALSE(dir_.exists(".quenautopatch/1.0.3.zip.resume"));
    EXPECT_EQ(dir_.read("QuenVerInfo.ver"), "1.0.2\n");
    EXPECT_EQ(dir_.read("QuenVerInfoServ.ver"), "1.0.3\n");
}

// The patch is installed, but a game that cannot be started is not reported
// as started: the run fails with its message and Start is enabled again.
TEST_F(PatchEnd, MissingGameScriptAfterThePatchFailsTheRun) {
    std::remove("start.bat");
    Run();
    EXPECT_EQ(extraction.calls, 1);
    EXPECT_EQ(
        window_.callsStartingWith("box"),
        std::vector<std::string>{"box 提示 | 找不到遊戲啟動檔 start.bat 或無法讀取，遊戲未啟動"});
    EXPECT_EQ(window_.calls().back(), "enable 1000 1");
    EXPECT_EQ(dir_.read("QuenVerInfo.ver"), "1.0.3\n");
    EXPECT_FALSE(dir_.exists("1.0.3.zip"));
}

}  // namespace
}  // namespace quen
