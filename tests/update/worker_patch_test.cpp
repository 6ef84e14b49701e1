// The end of the patch path, with the extraction replaced at link time by a
// stand-in that records its call: what the worker does after the extraction
// succeeds or fails, whatever the real extraction does with an archive.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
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
