// The whole road of a new version, through real parts only: quenpatch-make
// makes the server's files, a real FTP server (pyftpdlib, proftpd, vsftpd,
// pure-ftpd) serves
// them, and one run of quenautopatch-cli in an installation of the old
// version downloads, extracts, cleans up and starts the game.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "each_ftp_server.h"
#include "ftp_server.h"
#include "loopback.h"
#include "temp_install_dir.h"
#include "tree_fixtures.h"
#include "zip_reader.h"

namespace quen {
namespace {

using testing::FtpServer;
using testing::FtpServerKind;
using testing::ProcessResult;
using testing::RandomBytes;
using testing::ReadBytes;
using testing::RunProcess;
using testing::TempInstallDir;
using testing::TextBytes;
using testing::TreeDifferences;
using testing::WriteTreeFile;
namespace fs = std::filesystem;

const char* const kUser = "quen1";
const char* const kPassword = "secret12";
const char* const kGameMarker = "game-started.txt";

bool WaitForMarker(const fs::path& marker, const std::string& bytes) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ReadBytes(marker) == bytes) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Damages the data of one entry of an archive in place.
void DamageEntry(const fs::path& archive, const std::string& name) {
    ZipReader reader;
    ASSERT_EQ(reader.open(archive.c_str()), ZipError::kOk);
    for (std::size_t i = 0; i < reader.entryCount(); ++i) {
        const ZipEntry& entry = reader.entry(i);
        if (entry.name != name) continue;
        ASSERT_GT(entry.compressedSize, 200u);
        const std::uint64_t at =
            entry.localHeaderOffset + 30 + entry.name.size() + entry.compressedSize / 2;
        std::fstream file(archive, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(std::streamoff(at));
        file.write(std::string(64, '\x5a').data(), 64);
        return;
    }
    FAIL() << name << " is not in the archive";
}

class EndToEnd : public testing::EachFtpServer {
protected:
    void SetUp() override {
        StartServer(kUser, kPassword);
        if (!ServerReady()) return;

        // Two versions of a small game; start.bat tells which one ran.
        for (const char* version : {"1.0.1", "1.0.2"}) {
            const fs::path v = tree(version);
            WriteTreeFile(v, "start.bat",
                          std::string("echo ") + version + " > " + kGameMarker + "\n", 0755);
            WriteTreeFile(v, "QuenVerInfo.ver", std::string(version) + "\r\n");
            WriteTreeFile(v, "maps/town.map", RandomBytes(40000, 7));
        }
        WriteTreeFile(tree("1.0.1"), "a-first.txt", "first, old\n");
        WriteTreeFile(tree("1.0.2"), "a-first.txt", "first, new\n");
        WriteTreeFile(tree("1.0.1"), "data/story.txt", TextBytes(200000));
        WriteTreeFile(tree("1.0.2"), "data/story.txt", TextBytes(300000));
        WriteTreeFile(tree("1.0.1"), "z-last.txt", "last, old\n");
        WriteTreeFile(tree("1.0.2"), "z-last.txt", "last, new\n");
        WriteTreeFile(tree("1.0.2"), "sounds/new.ogg", RandomBytes(120000, 8));

        ASSERT_EQ(std::system(("cp -a '" + tree("1.0.1").string() + "/.' '" +
                               install_.path().string() + "'")
                                  .c_str()),
                  0);
        install_.write("QuenAutoPatch.ini",
                       testing::LoopbackSettings(server_->port(), 10, server_->user()));
    }

    fs::path tree(const std::string& name) const { return work_.path() / name; }

    void MakeServer() {
        const ProcessResult made =
            RunProcess({QUEN_PATCH_MAKE, "--version", "1.0.2", "--new", tree("1.0.2").string(),
                        "--old", tree("1.0.1").string(), "--out", server_->root().string()},
                       work_.path(), work_.path());
        ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
    }
    ProcessResult RunCli() const { return RunProcess({QUEN_CLI}, install_.path(), work_.path()); }
    void ExpectPatchedAndStarted(const ProcessResult& run) const {
        EXPECT_EQ(run.exitCode, 0) << run.out;
        EXPECT_NE(run.out.find("正在解壓中...\n"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("解壓完畢正在啟動遊戲...\n"), std::string::npos) << run.out;
        // The new start.bat ran: the patch was in place before the game started.
        EXPECT_TRUE(WaitForMarker(install_.path() / kGameMarker, "1.0.2\n"));
        EXPECT_EQ(TreeDifferences(install_.path(), tree("1.0.2"), {"QuenVerInfo.ver"}),
                  std::vector<std::string>{});
        EXPECT_EQ(install_.read("QuenVerInfo.ver"), "1.0.2\r\n");
        EXPECT_FALSE(install_.exists("1.0.2.zip"));
        EXPECT_FALSE(install_.exists("QuenVerInfoServ.ver"));
    }

    TempInstallDir work_;
    TempInstallDir install_;  // the current directory from here on
};

TEST_P(EndToEnd, OneRunPatchesTheInstallationAndStartsTheGame) {
    ASSERT_NO_FATAL_FAILURE(MakeServer());
    ExpectPatchedAndStarted(RunCli());
}

TEST_P(EndToEnd, ABrokenArchiveCorruptsNothingAndAFixedServerCompletes) {
    ASSERT_NO_FATAL_FAILURE(MakeServer());
    DamageEntry(server_->root() / "1.0.2.zip", "data/story.txt");

    const ProcessResult broken = RunCli();
    EXPECT_EQ(broken.exitCode, 1) << broken.out;
    // The console prints message boxes on standard error.
    EXPECT_EQ(broken.err, "提示！: 解壓縮更新文件發生異常\n") << broken.out;
    // Every game file holds its old or its new bytes, the damaged one its old.
    for (const char* name : {"a-first.txt", "data/story.txt", "z-last.txt", "maps/town.map",
                             "start.bat", "sounds/new.ogg"}) {
        const std::string now = install_.read(name);
        const bool old = now == ReadBytes(tree("1.0.1") / name);
        const bool fresh = now == ReadBytes(tree("1.0.2") / name);
        EXPECT_TRUE(old || fresh) << name << " is neither version's";
    }
    EXPECT_EQ(install_.read("data/story.txt"), ReadBytes(tree("1.0.1") / "data/story.txt"));
    EXPECT_EQ(install_.read("QuenVerInfo.ver"), "1.0.1\r\n");
    EXPECT_FALSE(install_.exists(kGameMarker));
    // Nothing left half-written beside the game's files.
    // The archive that did not unpack is dropped; the launcher's folder and
    // its lock stay.
    std::set<std::string> expected = {"QuenAutoPatch.ini", "QuenVerInfoServ.ver", ".quenautopatch",
                                      ".quenautopatch/lock"};
    for (const char* v : {"1.0.1", "1.0.2"})
        for (const auto& e : fs::recursive_directory_iterator(tree(v)))
            expected.insert(fs::relative(e.path(), tree(v)).string());
    for (const auto& e : fs::recursive_directory_iterator(install_.path()))
        EXPECT_EQ(expected.count(fs::relative(e.path(), install_.path()).string()), 1u) << e.path();

    ASSERT_NO_FATAL_FAILURE(MakeServer());  // the operator makes the archive again
    ExpectPatchedAndStarted(RunCli());
}

INSTANTIATE_TEST_SUITE_P(Servers, EndToEnd,
                         ::testing::Values(FtpServerKind::kPyftpdlib, FtpServerKind::kProftpd,
                                           FtpServerKind::kVsftpd, FtpServerKind::kPureFtpd),
                         [](const auto& info) { return testing::FtpServerName(info.param); });

}  // namespace
}  // namespace quen
