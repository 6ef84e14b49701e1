// Delta patches through real parts only: quenpatch-make --delta makes the
// server's files from three versions of a small game, pyftpdlib serves them
// (its log says which files were sent), and quenautopatch-cli updates an
// installation of each older version.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "ftp_server.h"
#include "loopback.h"
#include "minisign_tool.h"
#include "temp_install_dir.h"
#include "tree_fixtures.h"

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
const char* const kNew = "1.0.2";

// Changes `count` runs of bytes spread over `bytes`, as a game's pack
// changes between versions.
std::string Scatter(std::string bytes, unsigned seed, int count) {
    const std::string noise = RandomBytes(std::size_t(count) * 300, seed);
    for (int i = 0; i < count; ++i) {
        const std::size_t at = (bytes.size() / std::size_t(count + 1)) * std::size_t(i + 1);
        bytes.replace(at, 200 + std::size_t(i % 3) * 30, noise.substr(std::size_t(i) * 300, 260));
    }
    return bytes;
}

// The transfers of `file` that pyftpdlib's log records ("RETR <path>
// completed=1 bytes=...").
int Sent(const std::string& log, const std::string& file) {
    const std::string done = "/" + file + " completed=1 ";
    int count = 0;
    for (std::size_t at = log.find(done); at != std::string::npos; at = log.find(done, at + 1))
        ++count;
    return count;
}

class DeltaEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server_.Start(error)) << error;

        // A pack that changes in scattered places in each version, one that
        // grows by an insertion near its start, small files, and in the new
        // version a new file in a new folder and an executable bit.
        const std::string pack = RandomBytes(3 << 20, 1);
        const std::string music = RandomBytes(1 << 20, 2);
        const std::string packs[] = {pack, Scatter(pack, 3, 12),
                                     Scatter(Scatter(pack, 3, 12), 4, 9)};
        const std::string musics[] = {
            music, music, music.substr(0, 4096) + RandomBytes(200000, 5) + music.substr(4096)};
        const char* versions[] = {"1.0.0", "1.0.1", kNew};
        for (int v = 0; v < 3; ++v) {
            const fs::path t = tree(versions[v]);
            WriteTreeFile(t, "QuenVerInfo.ver", std::string(versions[v]) + "\r\n");
            WriteTreeFile(t, "start.bat", std::string("echo ") + versions[v] + " > started.txt\n",
                          0755);
            WriteTreeFile(t, "data/pack.bin", packs[v]);
            WriteTreeFile(t, "data/music.bin", musics[v]);
            WriteTreeFile(t, "readme.txt", TextBytes(5000 + std::size_t(v)));
            WriteTreeFile(t, "tools/run.sh", "#!/bin/sh\n", v == 2 ? 0755 : 0644);
        }
        WriteTreeFile(tree(kNew), "maps/new/town.map", RandomBytes(30000, 6));
    }

    fs::path tree(const std::string& version) const { return work_.path() / version; }

    void MakeServer(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv = {QUEN_PATCH_MAKE, "--delta",
                                         "--version",     kNew,
                                         "--new",         tree(kNew).string(),
                                         "--old",         tree("1.0.0").string(),
                                         "--old",         tree("1.0.1").string(),
                                         "--out",         server_.root().string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        const ProcessResult made = RunProcess(argv, work_.path(), work_.path());
        ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
    }
    void Install(const std::string& version, const std::string& settings = "") {
        ASSERT_EQ(std::system(("cp -a '" + tree(version).string() + "/.' '" +
                               install_.path().string() + "'")
                                  .c_str()),
                  0);
        install_.write("QuenAutoPatch.ini",
                       testing::LoopbackSettings(server_.port(), 10, server_.user()) + settings);
    }
    ProcessResult RunCli() const { return RunProcess({QUEN_CLI}, install_.path(), work_.path()); }
    void ExpectNewVersion(const ProcessResult& run) const {
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_EQ(TreeDifferences(install_.path(), tree(kNew), {"started.txt", "QuenVerInfo.ver"}),
                  std::vector<std::string>{});
        // The server's version file, delta lines and all, is the local one now.
        EXPECT_EQ(install_.read("QuenVerInfo.ver"), ReadBytes(server_.root() / "QuenVerInfo.ver"));
        EXPECT_FALSE(install_.exists("QuenVerInfoServ.ver"));
        // Nothing fetched stays behind; the run's lock does.
        for (const auto& item : fs::directory_iterator(install_.path() / ".quenautopatch"))
            if (item.path().filename() != "lock") ADD_FAILURE() << "left behind: " << item.path();
    }

    FtpServer server_{FtpServerKind::kPyftpdlib, kUser, kPassword};
    TempInstallDir work_;
    TempInstallDir install_;  // the current directory from here on
};

TEST_F(DeltaEndToEnd, EachOlderVersionFetchesOnlyItsDelta) {
    ASSERT_NO_FATAL_FAILURE(MakeServer());
    // Older launchers read the first line only: it is the word, as before.
    const std::string versionFile = ReadBytes(server_.root() / "QuenVerInfo.ver");
    EXPECT_EQ(versionFile.substr(0, 7), "1.0.2\r\n");
    EXPECT_NE(versionFile.find("\r\ndelta 1.0.0 1.0.0_to_1.0.2.qdelta "), std::string::npos);
    EXPECT_NE(versionFile.find("\r\ndelta 1.0.1 1.0.1_to_1.0.2.qdelta "), std::string::npos);
    // The deltas are a small part of what changed.
    for (const char* from : {"1.0.0", "1.0.1"})
        EXPECT_LT(fs::file_size(server_.root() / (std::string(from) + "_to_1.0.2.qdelta")),
                  fs::file_size(server_.root() / "1.0.2.zip") / 10);

    for (const char* from : {"1.0.0", "1.0.1"}) {
        SCOPED_TRACE(from);
        for (const auto& item : fs::directory_iterator(install_.path())) fs::remove_all(item);
        ASSERT_NO_FATAL_FAILURE(Install(from));
        const std::string logBefore = server_.Log();
        ExpectNewVersion(RunCli());
        const std::string log = server_.Log().substr(logBefore.size());
        EXPECT_EQ(Sent(log, std::string(from) + "_to_1.0.2.qdelta"), 1) << log;
        EXPECT_EQ(Sent(log, "1.0.2.zip"), 0) << log;
    }
}

TEST_F(DeltaEndToEnd, AHandChangedPackFallsBackToTheFullPatch) {
    ASSERT_NO_FATAL_FAILURE(MakeServer());
    ASSERT_NO_FATAL_FAILURE(Install("1.0.1"));
    std::string pack = install_.read("data/pack.bin");
    pack[12345] = char(pack[12345] ^ 1);
    install_.write("data/pack.bin", pack);

    const ProcessResult run = RunCli();
    ExpectNewVersion(run);
    const std::string log = server_.Log();
    EXPECT_EQ(Sent(log, "1.0.1_to_1.0.2.qdelta"), 1) << log;
    EXPECT_EQ(Sent(log, "1.0.2.zip"), 1) << log;
}

TEST_F(DeltaEndToEnd, AListedDeltaMissingOnTheServerGivesWayToTheFullPatchSilently) {
    ASSERT_NO_FATAL_FAILURE(MakeServer());
    ASSERT_NO_FATAL_FAILURE(Install("1.0.0"));
    fs::remove(server_.root() / "1.0.0_to_1.0.2.qdelta");
    const ProcessResult run = RunCli();
    ExpectNewVersion(run);
    EXPECT_EQ(run.err.find("提示"), std::string::npos) << run.err;  // no message box
    EXPECT_EQ(Sent(server_.Log(), "1.0.2.zip"), 1);
}

TEST_F(DeltaEndToEnd, ADamagedDeltaIsRefusedBeforeAnyFileChanges) {
    ASSERT_NO_FATAL_FAILURE(MakeServer());
    ASSERT_NO_FATAL_FAILURE(Install("1.0.1"));
    const fs::path delta = server_.root() / "1.0.1_to_1.0.2.qdelta";
    std::string bytes = ReadBytes(delta);
    bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x40);
    fs::permissions(delta, fs::perms::owner_write, fs::perm_options::add);
    std::ofstream(delta, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), std::streamsize(bytes.size()));

    // Without the full patch on the server the run fails with the
    // installation exactly as it was.
    const fs::path full = server_.root() / "1.0.2.zip";
    fs::rename(full, work_.path() / "1.0.2.zip.aside");
    const ProcessResult failed = RunCli();
    EXPECT_NE(failed.exitCode, 0) << failed.out;
    EXPECT_EQ(TreeDifferences(install_.path(), tree("1.0.1"), {"started.txt"}),
              std::vector<std::string>{});
    EXPECT_FALSE(install_.exists("started.txt"));
    EXPECT_EQ(Sent(server_.Log(), "1.0.1_to_1.0.2.qdelta"), 1);

    // With it, the same run falls back to it and ends on the new version.
    fs::rename(work_.path() / "1.0.2.zip.aside", full);
    ExpectNewVersion(RunCli());
    EXPECT_EQ(Sent(server_.Log(), "1.0.2.zip"), 1);
}

TEST_F(DeltaEndToEnd, SignedDeltasAreVerifiedAndATamperedOneStopsTheRun) {
    const testing::MinisignKey key = testing::MakeMinisignKey(work_.path(), "operator");
    ASSERT_FALSE(key.publicLine.empty());
    ASSERT_NO_FATAL_FAILURE(MakeServer({"--sign", key.secretFile.string()}));
    const fs::path signature = server_.root() / "1.0.1_to_1.0.2.qdelta.minisig";
    ASSERT_TRUE(fs::exists(signature));
    EXPECT_TRUE(testing::MinisignVerifies(key, server_.root() / "1.0.1_to_1.0.2.qdelta"));
    ASSERT_NO_FATAL_FAILURE(Install("1.0.1", "[trust]\npublic_key = " + key.publicLine + "\n"));

    // One byte changed: the signature fails, the run stops, nothing changed.
    const fs::path delta = server_.root() / "1.0.1_to_1.0.2.qdelta";
    const std::string good = ReadBytes(delta);
    std::string bad = good;
    bad[bad.size() / 3] = char(bad[bad.size() / 3] ^ 1);
    fs::permissions(delta, fs::perms::owner_write, fs::perm_options::add);
    std::ofstream(delta, std::ios::binary | std::ios::trunc)
        .write(bad.data(), std::streamsize(bad.size()));
    const ProcessResult refused = RunCli();
    EXPECT_NE(refused.exitCode, 0) << refused.out;
    EXPECT_NE(refused.err.find("更新文件無法通過簽名驗證"), std::string::npos) << refused.err;
    EXPECT_EQ(TreeDifferences(install_.path(), tree("1.0.1"), {"started.txt"}),
              std::vector<std::string>{});
    EXPECT_EQ(Sent(server_.Log(), "1.0.2.zip"), 0);

    std::ofstream(delta, std::ios::binary | std::ios::trunc)
        .write(good.data(), std::streamsize(good.size()));
    ExpectNewVersion(RunCli());
    EXPECT_EQ(Sent(server_.Log(), "1.0.1_to_1.0.2.qdelta"), 2);
    EXPECT_EQ(Sent(server_.Log(), "1.0.2.zip"), 0);
}

}  // namespace
}  // namespace quen
