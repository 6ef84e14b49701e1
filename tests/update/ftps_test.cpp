// FTP over explicit TLS against the four real servers, each started with a
// certificate from a test CA that the openssl tool makes at test time; and
// the refusals: a server without TLS, a foreign CA, a wrong name, an expired
// certificate, a wrong pin. A refusal never sends the account, never
// downloads a byte.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fake_ftp_peer.h"
#include "ftp_server.h"
#include "recording_window.h"
#include "temp_install_dir.h"
#include "update_worker.h"
#include "zip_fixtures.h"

namespace quen {
namespace {

using testing::FakeFtpPeer;
using testing::FakeFtpSession;
using testing::FtpServer;
using testing::FtpServerKind;
using testing::RecordingWindow;
using testing::TempInstallDir;
using testing::WaitForFile;

const char* const kUser = "quen1";
const char* const kPassword = "tls-secret-77";
const std::string kLocalVersion = "1.0.2\n";
const std::string kIdentityBox =
    "box 提示 | 無法驗證伺服器的身分（憑證未通過檢查），已停止連線，沒有下載任何檔案";

// The certificates of every test here, made once (see make_test_certs.sh).
class TestCertificates {
public:
    static const TestCertificates& Get() {
        static TestCertificates certificates;
        return certificates;
    }
    std::filesystem::path operator()(const std::string& name) const { return dir_ / name; }
    std::string pin() const {
        std::ifstream in(dir_ / "server.pin");
        std::string text;
        in >> text;
        return text;
    }
    bool ok() const { return ok_; }

private:
    TestCertificates() {
        char pattern[] = "/tmp/quen-certs-XXXXXX";
        if (!::mkdtemp(pattern)) return;
        dir_ = pattern;
        const std::string command = "/bin/sh " QUEN_TEST_SUPPORT_DIR "/make_test_certs.sh " +
                                    dir_.string() + " >/dev/null 2>&1";
        ok_ = std::system(command.c_str()) == 0 && std::filesystem::exists(dir_ / "server.pin");
        // Servers that drop their rights to nobody must read the files.
        std::filesystem::permissions(
            dir_, std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
            std::filesystem::perm_options::add);
    }
    ~TestCertificates() {
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    std::filesystem::path dir_;
    bool ok_ = false;
};

std::string RandomBytes(std::size_t size) {
    std::mt19937 generator(777);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(generator());
    return bytes;
}

struct Case {
    FtpServerKind kind;
    std::string certificate;  // the server's certificate (see make_test_certs.sh)
    std::string address = "127.0.0.1";
    bool pin = false;      // pin the test server's key
    std::string wrongPin;  // or this pin
};

class TlsRun {
public:
    void WriteSettings(std::uint16_t port, const std::string& user, const std::string& address,
                       const std::string& extra) const {
        dir_.write("QuenAutoPatch.ini",
                   "[server]\naddress=" + address + "\nport=" + std::to_string(port) +
                       "\nuser=" + user + "\npassword=" + kPassword +
                       "\ntimeout=10\nretries=0\ntls=required\nca_file=" +
                       TestCertificates::Get()("ca.pem").string() + "\n" + extra);
    }
    void RunWorker() {
        const WorkerContext context = window_.context();
        EXPECT_EQ(UpdateThreadProc(&context), 0);
    }
    std::vector<std::string> Boxes() const { return window_.callsStartingWith("box"); }
    void ExpectNothingDownloaded() const {
        EXPECT_FALSE(dir_.exists("QuenVerInfoServ.ver"));
        EXPECT_FALSE(dir_.exists(".quenautopatch/QuenVerInfoServ.ver"));
        EXPECT_FALSE(dir_.exists(".quenautopatch/1.0.3.zip"));
        EXPECT_EQ(dir_.read("QuenVerInfo.ver"), kLocalVersion);
        EXPECT_FALSE(dir_.exists("started.txt"));
    }

    TempInstallDir dir_;
    RecordingWindow window_;
};

class TlsServer : public ::testing::TestWithParam<FtpServerKind>, protected TlsRun {
protected:
    void Start(const std::string& certificate) {
        const std::string unavailable = testing::FtpServerUnavailable(GetParam());
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        ASSERT_TRUE(TestCertificates::Get().ok()) << "openssl could not make the certificates";
        server_ = std::make_unique<FtpServer>(GetParam(), kUser, kPassword);
        server_->RequireTls(TestCertificates::Get()(certificate));
        std::string error;
        ASSERT_TRUE(server_->Start(error)) << error;
        dir_.write("QuenVerInfo.ver", kLocalVersion);
        dir_.write("start.bat", "echo started > started.txt\n");
    }
    void Settings(const std::string& address = "127.0.0.1", const std::string& extra = "") {
        WriteSettings(server_->port(), server_->user(), address, extra);
    }
    std::unique_ptr<FtpServer> server_;
};

TEST_P(TlsServer, UpToDateStartsTheGame) {
    Start("server.pem");
    if (IsSkipped() || HasFatalFailure()) return;
    server_->Put("QuenVerInfo.ver", "1.0.2\r\n");
    // By name (localhost is in the certificate), with the key pinned.
    Settings("localhost", "tls_pin_sha256=" + TestCertificates::Get().pin() + "\n");
    RunWorker();
    EXPECT_TRUE(Boxes().empty()) << (Boxes().empty() ? "" : Boxes()[0]);
    EXPECT_EQ(window_.calls().back(), "close 102");
    EXPECT_TRUE(WaitForFile(dir_, "started.txt"));
}

TEST_P(TlsServer, PatchPathDownloadsTheArchiveByteExact) {
    Start("server.pem");
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string data = RandomBytes(2 * 1024 * 1024 + 333);
    server_->Put("QuenVerInfo.ver", "1.0.3\n");
    server_->Put("1.0.3.zip",
                 testing::BuildRawZip({testing::RawEntry::Stored("data/big.bin", data)}));
    Settings();
    RunWorker();
    EXPECT_TRUE(Boxes().empty()) << (Boxes().empty() ? "" : Boxes()[0]);
    EXPECT_TRUE(dir_.read("data/big.bin") == data) << "archive not byte-exact";
    EXPECT_EQ(dir_.read("QuenVerInfo.ver"), "1.0.3\n");
}

// A certificate that fails a check ends the run before the login.
class TlsRefusal : public TlsServer {
protected:
    void TearDown() override {
        // pyftpdlib logs each login ("USER 'quen1' logged in."): none came.
        if (server_) {
            EXPECT_EQ(server_->Log().find("logged in"), std::string::npos);
        }
    }

    // A server whose certificate `pem` fails the check: the identity box,
    // nothing downloaded, no login.
    void ExpectRefusedWith(const char* pem) {
        Start(pem);
        if (IsSkipped() || HasFatalFailure()) return;
        server_->Put("QuenVerInfo.ver", "1.0.3\n");
        Settings();
        RunWorker();
        EXPECT_EQ(Boxes(), std::vector<std::string>{kIdentityBox});
        ExpectNothingDownloaded();
    }
};

TEST_P(TlsRefusal, CertificateFromAnotherCa) { ExpectRefusedWith("stranger.pem"); }

TEST_P(TlsRefusal, NameThatDoesNotMatch) { ExpectRefusedWith("wrong-name.pem"); }

TEST_P(TlsRefusal, ExpiredCertificate) { ExpectRefusedWith("expired.pem"); }

TEST_P(TlsRefusal, WrongPin) {
    Start("server.pem");
    if (IsSkipped() || HasFatalFailure()) return;
    server_->Put("QuenVerInfo.ver", "1.0.3\n");
    std::string pin = TestCertificates::Get().pin();
    pin[0] = pin[0] == '0' ? '1' : '0';
    Settings("127.0.0.1", "tls_pin_sha256=" + pin + "\n");
    RunWorker();
    EXPECT_EQ(Boxes(), std::vector<std::string>{kIdentityBox});
    ExpectNothingDownloaded();
}

const auto kServerName = [](const auto& info) { return testing::FtpServerName(info.param); };

INSTANTIATE_TEST_SUITE_P(Servers, TlsServer,
                         ::testing::Values(FtpServerKind::kPyftpdlib, FtpServerKind::kProftpd,
                                           FtpServerKind::kVsftpd, FtpServerKind::kPureFtpd),
                         kServerName);
// The checks are the client's own; one server shows them.
INSTANTIATE_TEST_SUITE_P(Servers, TlsRefusal, ::testing::Values(FtpServerKind::kPyftpdlib),
                         kServerName);

// A server that does not speak TLS: the run ends with the connection
// message, and the account never goes out in clear.
TEST(TlsRequired, ServerWithoutTlsNeverSeesThePassword) {
    TlsRun run;
    run.dir_.write("QuenVerInfo.ver", kLocalVersion);
    run.dir_.write("start.bat", "echo started > started.txt\n");
    FakeFtpPeer peer([](FakeFtpSession& s) {
        s.Send("220 plain only\r\n");
        s.Expect();
        s.Send("500 AUTH not understood\r\n");
        s.WaitForClientClose();
    });
    run.WriteSettings(peer.port(), kUser, "127.0.0.1", "");
    run.RunWorker();
    EXPECT_EQ(run.Boxes(), std::vector<std::string>{"box 提示 | 連接服務器失敗!"});
    const std::vector<std::string> commands = peer.Commands();
    EXPECT_EQ(commands, std::vector<std::string>{"AUTH TLS"});
    run.ExpectNothingDownloaded();
}

}  // namespace
}  // namespace quen
