// Signed updates through the worker against real FTP servers, with keys and
// signatures made by the real minisign: the patch path and the up-to-date
// path with a key set, and a table of tampering that must each be refused
// with the installation left byte for byte as it was and nothing started.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "each_ftp_server.h"
#include "ftp_server.h"
#include "loopback.h"
#include "minisign_tool.h"
#include "recording_window.h"
#include "temp_install_dir.h"
#include "update_worker.h"
#include "zip_fixtures.h"

namespace quen {
namespace {

namespace fs = std::filesystem;
using testing::FtpServer;
using testing::FtpServerKind;
using testing::MinisignKey;
using testing::RawEntry;
using testing::RecordingWindow;
using testing::TempInstallDir;

const char* const kUser = "quen1";
const char* const kPassword = "secret12";
const char* const kUnverifiedBox = "box 提示 | 更新文件無法通過簽名驗證，已停止更新";
// The settings reader names the file, the line and the key.
const char* const kKeySettingBox = "box 提示 | 設定檔 QuenAutoPatch.ini 第 ";

std::string PatchArchive(const std::string& marker) {
    return testing::BuildRawZip({RawEntry::Stored("data/new.txt", "new in " + marker + "\n"),
                                 RawEntry::Stored("data/old.txt", "changed in " + marker + "\n")});
}

// The update server's folder, with what an operator publishes: version files
// and archives, each signed with `minisign -S`.
class Publisher {
public:
    Publisher(const FtpServer& server, const MinisignKey& key) : root_(server.root()), key_(key) {}

    // Puts `bytes` on the server under `name` and signs it there; `extra`
    // goes to minisign (-l, -t).
    void Publish(const std::string& name, const std::string& bytes,
                 const std::string& extra = "") const {
        testing::WriteFile(root_ / name, bytes);
        EXPECT_TRUE(testing::MinisignSign(key_, root_ / name, extra)) << name;
    }
    void PublishVersion(const std::string& word, const std::string& extra = "") const {
        Publish("QuenVerInfo.ver", word + "\r\n", extra);
    }
    fs::path operator/(const std::string& name) const { return root_ / name; }

private:
    fs::path root_;
    const MinisignKey& key_;
};

// Changes the byte at `at` (negative: from the end) of a file.
void ChangeByte(const fs::path& file, long at, char to) {
    std::string bytes = testing::ReadFile(file);
    ASSERT_FALSE(bytes.empty()) << file;
    const std::size_t index = at >= 0 ? std::size_t(at) : bytes.size() - std::size_t(-at);
    ASSERT_NE(bytes[index], to);
    bytes[index] = to;
    testing::WriteFile(file, bytes);
}

// Changes one byte in the middle of line `line` (1 to 4) of a .minisig.
// Line 1 is changed in its prefix: the rest of it is the untrusted comment,
// which minisign does not sign and nobody may rely on.
void ChangeSignatureLine(const fs::path& signature, int line) {
    const std::string bytes = testing::ReadFile(signature);
    std::size_t start = 0;
    for (int i = 1; i < line; ++i) start = bytes.find('\n', start) + 1;
    const std::size_t end = bytes.find('\n', start);
    const std::size_t at = line == 1 ? start : start + (end - start) / 2;
    ChangeByte(signature, long(at), bytes[at] == 'A' ? 'B' : 'A');
}

class SignedUpdateBase {
protected:
    // The installation of version 1.0.1 that every case starts from, with
    // the key in its settings.
    void Install(std::uint16_t port, const std::string& user) {
        key_ = testing::MakeMinisignKey(keys_.path(), "operator");
        otherKey_ = testing::MakeMinisignKey(keys_.path(), "stranger");
        ASSERT_FALSE(key_.publicLine.empty());
        ASSERT_FALSE(otherKey_.publicLine.empty());
        dir_.write("QuenVerInfo.ver", "1.0.1\r\n");
        dir_.write("start.bat", "echo started > started.txt\n");
        dir_.write("data/old.txt", "old\n");
        WriteSettings(port, user, key_.publicLine);
    }
    void WriteSettings(std::uint16_t port, const std::string& user, const std::string& key) {
        dir_.write("QuenAutoPatch.ini", testing::LoopbackSettings(port, 10, user) +
                                            "[trust]\npublic_key = " + key + "\n");
    }
    void RunWorker() {
        const WorkerContext context = window_.context();
        result_ = RunUpdate(context);
    }
    bool Started() const { return window_.calls().back() == "close 102"; }

    testing::ScratchDir keys_;  // the operator's keys, away from the game
    TempInstallDir dir_;        // the current directory from here on
    MinisignKey key_, otherKey_;
    RecordingWindow window_;
    RunResult result_ = RunResult::kFailed;
};

// The main paths, once for each real server.
class SignedUpdate : public testing::EachFtpServer, protected SignedUpdateBase {
protected:
    void SetUp() override {
        StartServer(kUser, kPassword);
        if (!ServerReady()) return;
        ASSERT_NO_FATAL_FAILURE(Install(server_->port(), server_->user()));
    }
};

TEST_P(SignedUpdate, PatchPathInstallsAndKeepsTheVersionSignature) {
    const Publisher server(*server_, key_);
    server.PublishVersion("1.0.2");
    // Older minisign signed files whole (-l); the launcher takes both kinds.
    server.Publish("1.0.2.zip", PatchArchive("1.0.2"), "-l");
    RunWorker();
    EXPECT_EQ(window_.callsStartingWith("box"), std::vector<std::string>{});
    EXPECT_TRUE(Started());
    EXPECT_TRUE(testing::WaitForFile(dir_, "started.txt"));
    EXPECT_EQ(dir_.read("data/new.txt"), "new in 1.0.2\n");
    EXPECT_EQ(dir_.read("QuenVerInfo.ver"), "1.0.2\r\n");
    EXPECT_EQ(dir_.read("QuenVerInfo.ver.minisig"),
              testing::ReadFile(server / "QuenVerInfo.ver.minisig"));
    for (const char* gone :
         {"1.0.2.zip", "1.0.2.zip.minisig", "QuenVerInfoServ.ver", "QuenVerInfoServ.ver.minisig"})
        EXPECT_FALSE(dir_.exists(gone)) << gone;

    // The next run finds the same version, signed no earlier than the kept
    // signature: up to date.
    fs::remove(dir_.path() / "started.txt");
    RecordingWindow second;
    const WorkerContext context = second.context();
    EXPECT_EQ(RunUpdate(context), RunResult::kGameStarted);
    EXPECT_EQ(second.callsStartingWith("box"), std::vector<std::string>{});
    EXPECT_TRUE(testing::WaitForFile(dir_, "started.txt"));
}

TEST_P(SignedUpdate, UpToDatePathStartsTheGame) {
    const Publisher server(*server_, key_);
    server.PublishVersion("1.0.1");
    const testing::Tree before = testing::Snapshot(dir_.path());
    RunWorker();
    EXPECT_EQ(window_.callsStartingWith("box"), std::vector<std::string>{});
    EXPECT_TRUE(Started());
    EXPECT_TRUE(testing::WaitForFile(dir_, "started.txt"));
    EXPECT_EQ(testing::CompareTrees(
                  before, testing::Snapshot(dir_.path(), {"started.txt", ".quenautopatch"})),
              "");
}

INSTANTIATE_TEST_SUITE_P(Servers, SignedUpdate,
                         ::testing::Values(FtpServerKind::kPyftpdlib, FtpServerKind::kProftpd,
                                           FtpServerKind::kVsftpd, FtpServerKind::kPureFtpd),
                         [](const auto& info) { return testing::FtpServerName(info.param); });

// One way of tampering with what the server offers (or with the settings).
struct Tampering {
    const char* name;
    // Publishes the tampered server; may change the installation before the
    // run (the rollback case installs a newer version first).
    std::function<void(const Publisher& server, SignedUpdateBase& test)> prepare;
    const char* box = kUnverifiedBox;
};
void PrintTo(const Tampering& c, std::ostream* out) { *out << c.name; }

class Tampered : public ::testing::TestWithParam<Tampering>, public SignedUpdateBase {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server_.Start(error)) << error;
        ASSERT_NO_FATAL_FAILURE(Install(server_.port(), server_.user()));
    }
    FtpServer server_{FtpServerKind::kPyftpdlib, kUser, kPassword};

public:
    // For the cases that change the installation or the settings.
    TempInstallDir& install() { return dir_; }
    const MinisignKey& key() const { return key_; }
    const MinisignKey& otherKey() const { return otherKey_; }
    void SetKey(const std::string& line) { WriteSettings(server_.port(), server_.user(), line); }
};

Tampered& Test(SignedUpdateBase& base) { return static_cast<Tampered&>(base); }

// A valid 1.0.2 on the server, then `change`.
template <typename Change>
auto Valid102Then(Change change) {
    return [change](const Publisher& server, SignedUpdateBase& test) {
        server.PublishVersion("1.0.2");
        server.Publish("1.0.2.zip", PatchArchive("1.0.2"));
        change(server, Test(test));
    };
}

const Tampering kTamperings[] = {
    {"ArchiveByteChanged",
     Valid102Then([](const Publisher& s, Tampered&) { ChangeByte(s / "1.0.2.zip", 40, 'X'); })},
    {"VersionFileByteChanged", Valid102Then([](const Publisher& s, Tampered&) {
         ChangeByte(s / "QuenVerInfo.ver", 4, '3');  // 1.0.2 becomes 1.0.3
     })},
    {"SignatureLine1Changed", Valid102Then([](const Publisher& s, Tampered&) {
         ChangeSignatureLine(s / "1.0.2.zip.minisig", 1);
     })},
    {"SignatureLine2Changed", Valid102Then([](const Publisher& s, Tampered&) {
         ChangeSignatureLine(s / "1.0.2.zip.minisig", 2);
     })},
    {"SignatureLine3Changed", Valid102Then([](const Publisher& s, Tampered&) {
         ChangeSignatureLine(s / "1.0.2.zip.minisig", 3);
     })},
    {"SignatureLine4Changed", Valid102Then([](const Publisher& s, Tampered&) {
         ChangeSignatureLine(s / "1.0.2.zip.minisig", 4);
     })},
    {"VersionSignatureLine2Changed", Valid102Then([](const Publisher& s, Tampered&) {
         ChangeSignatureLine(s / "QuenVerInfo.ver.minisig", 2);
     })},
    {"ArchiveSignedByAnotherKey", Valid102Then([](const Publisher& s, Tampered& t) {
         EXPECT_TRUE(testing::MinisignSign(t.otherKey(), s / "1.0.2.zip"));
     })},
    {"VersionFileSignedByAnotherKey", Valid102Then([](const Publisher& s, Tampered& t) {
         EXPECT_TRUE(testing::MinisignSign(t.otherKey(), s / "QuenVerInfo.ver"));
     })},
    {"ArchiveSignatureMissing",
     Valid102Then([](const Publisher& s, Tampered&) { fs::remove(s / "1.0.2.zip.minisig"); })},
    {"VersionSignatureMissing", Valid102Then([](const Publisher& s, Tampered&) {
         fs::remove(s / "QuenVerInfo.ver.minisig");
     })},
    {"TrustedCommentEdited", Valid102Then([](const Publisher& s, Tampered&) {
         // A later time, as someone who wants past the rollback check would.
         const fs::path signature = s / "QuenVerInfo.ver.minisig";
         std::string bytes = testing::ReadFile(signature);
         const std::size_t at = bytes.find("timestamp:") + 10;
         bytes.replace(at, 1, "9");
         testing::WriteFile(signature, bytes);
     })},
    {"ArchiveOfAnotherVersionUnderThisName",
     [](const Publisher& server, SignedUpdateBase&) {
         // A validly signed 1.0.2.zip served as 1.0.3.zip.
         server.PublishVersion("1.0.3");
         server.Publish("1.0.2.zip", PatchArchive("1.0.2"));
         fs::rename(server / "1.0.2.zip", server / "1.0.3.zip");
         fs::rename(server / "1.0.2.zip.minisig", server / "1.0.3.zip.minisig");
     }},
    {"OlderSignedVersionFile",
     [](const Publisher& server, SignedUpdateBase& test) {
         Tampered& t = Test(test);
         // Installed: 1.0.2, signed at 2000. Offered: 1.0.1, signed at 1000,
         // with its archive, all validly signed.
         t.install().write("QuenVerInfo.ver", "1.0.2\r\n");
         EXPECT_TRUE(testing::MinisignSign(t.key(), t.install().path() / "QuenVerInfo.ver",
                                           "-t 'timestamp:2000\tfile:QuenVerInfo.ver\thashed'"));
         server.PublishVersion("1.0.1", "-t 'timestamp:1000\tfile:QuenVerInfo.ver\thashed'");
         server.Publish("1.0.1.zip", PatchArchive("1.0.1"));
     }},
    {"KeySettingIsNotAKey", Valid102Then([](const Publisher&, Tampered& t) {
         // The public key file's comment line instead of its key.
         t.SetKey("untrusted comment: minisign public key 1BD6835531ACCF2F");
     }),
     kKeySettingBox},
    {"KeySettingCutShort", Valid102Then([](const Publisher&, Tampered& t) {
         t.SetKey(t.key().publicLine.substr(0, 52));
     }),
     kKeySettingBox},
};

TEST_P(Tampered, IsRefusedAndChangesNothing) {
    const Publisher server(server_, key_);
    ASSERT_NO_FATAL_FAILURE(GetParam().prepare(server, *this));
    // The launcher's own folder as an earlier run left it: the lock stays
    // between runs, nothing else may.
    fs::create_directory(dir_.path() / ".quenautopatch");
    const testing::Tree before = testing::Snapshot(dir_.path());

    RunWorker();
    const std::vector<std::string> boxes = window_.callsStartingWith("box");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_THAT(boxes[0], ::testing::StartsWith(GetParam().box));
    EXPECT_EQ(window_.calls().back(), "enable 1000 1");
    EXPECT_NE(result_, RunResult::kGameStarted);
    EXPECT_EQ(
        testing::CompareTrees(before, testing::Snapshot(dir_.path(), {".quenautopatch/lock"})), "");
    EXPECT_FALSE(dir_.exists("started.txt"));
}

INSTANTIATE_TEST_SUITE_P(Pyftpdlib, Tampered, ::testing::ValuesIn(kTamperings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SignedUpdateSettings, AKeyThatIsNotAKeyStopsBeforeConnecting) {
    TempInstallDir dir;
    dir.write("QuenAutoPatch.ini", testing::LoopbackSettings(testing::FreePort(), 10) +
                                       "[trust]\npublic_key = RWQ not a key\n");
    RecordingWindow window;
    const WorkerContext context = window.context();
    EXPECT_EQ(RunUpdate(context), RunResult::kSettingsError);
    ASSERT_EQ(window.calls().size(), 2u);
    EXPECT_THAT(window.calls()[0], ::testing::StartsWith(kKeySettingBox));
    EXPECT_THAT(window.calls()[0], ::testing::HasSubstr("[trust] public_key 不是有效的公鑰"));
    EXPECT_EQ(window.calls()[1], "enable 1000 1");
}

}  // namespace
}  // namespace quen
