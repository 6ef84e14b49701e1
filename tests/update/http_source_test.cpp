// HTTP(S) sources against a real nginx (plain and TLS with a test CA) and,
// for a reply cut short, a small Python server; the worker runs end to end
// with the settings an operator would write.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ftp_server.h"
#include "loopback.h"
#include "recording_window.h"
#include "settings.h"
#include "source_address.h"
#include "temp_install_dir.h"
#include "update_worker.h"
#include "web_server.h"
#include "zip_fixtures.h"

namespace quen {
namespace {

using testing::NginxServer;
using testing::RecordingWindow;
using testing::TempInstallDir;

// The installation's own version, newline included; every failed run is checked to leave the file
// byte-for-byte as this.
const std::string kLocalVersion = "1.0.2\n";

// Redirects and refusals that the cases below rely on.
const char* const kLocations =
    "  location ^~ /old/ { rewrite ^/old/(.*)$ /patches/$1 permanent; }\n"
    "  location ^~ /private/ { return 403; }\n"
    "  location ^~ /members/ { return 401; }\n"
    "  location ^~ /downgrade/ { return 301 http://127.0.0.1:@PLAIN_PORT@/patches/; }\n";

// The parameter is true for TLS: each TEST_P runs once against nginx's plain port and once against
// its TLS port, chosen in Url. The server is shared by the whole suite, while the install dir and
// the recording window are new for each test.
class HttpUpdate : public ::testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() {
        // One nginx for the whole suite: its locations never change, and
        // making the CA and starting it is the slow part.
        // A proxy of the machine running the tests must not stand between
        // the engine and the loopback servers.
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        // Files Put by one test stay on this shared server for later tests, so cases keep to their
        // own folders (same/, patches/, empty/, noarchive/) or put identical content.
        server_ = new NginxServer(kLocations);
    }
    static void TearDownTestSuite() {
        delete server_;
        // With the pointer cleared, a later SetUp fails its assertion with a message instead of
        // touching a deleted server.
        server_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(server_ && server_->ready()) << "nginx did not start";
        // Every run starts at 1.0.2. start.bat only writes started.txt, which is how the tests see
        // that the game was launched.
        dir_.write("QuenVerInfo.ver", kLocalVersion);
        dir_.write("start.bat", "echo started > started.txt\n");
    }

    std::string Url(const std::string& path) const {
        return GetParam() ? server_->httpsUrl(path) : server_->httpUrl(path);
    }
    // ca_file always names the test CA so the TLS cases trust nginx. retries=1 allows one more
    // attempt. extra is appended after the fixed keys, for lines such as port or mirrors.
    void WriteSettings(const std::string& address, const std::string& extra = {}) const {
        dir_.write("QuenAutoPatch.ini", "[server]\naddress=" + address +
                                            "\nca_file=" + server_->caFile() +
                                            "\ntimeout=10\nretries=1\n" + extra);
    }
    void RunWorker() { RunWorker(window_); }
    // The static overload takes a window so a case can give each sub-case its own recording. The
    // worker runs on the calling thread and returns 0 for failed runs as well as good ones.
    static void RunWorker(RecordingWindow& window) {
        const WorkerContext context = window.context();
        EXPECT_EQ(UpdateThreadProc(&context), 0);
    }
    std::vector<std::string> Boxes() const { return window_.callsStartingWith("box"); }
    void ExpectFailedRun(const std::string& box) const { ExpectFailedRun(window_, box); }
    // A failed run shows exactly one message box, the expected one, and leaves the local version
    // untouched.
    void ExpectFailedRun(const RecordingWindow& window, const std::string& box) const {
        EXPECT_EQ(window.callsStartingWith("box"), std::vector<std::string>{box});
        EXPECT_EQ(dir_.read("QuenVerInfo.ver"), kLocalVersion);
    }
    // The server announces 1.0.3 and offers 1.0.3.zip with one stored (uncompressed) entry, so the
    // extracted data/big.bin must equal the bytes sent.
    void PutPatch(const std::string& folder, const std::string& data) const {
        server_->Put(folder + "QuenVerInfo.ver", "1.0.3\n");
        server_->Put(folder + "1.0.3.zip",
                     testing::BuildRawZip({testing::RawEntry::Stored("data/big.bin", data)}));
    }
    void ExpectPatched(const std::string& data) const {
        // The streamed front() is evaluated only when the check fails, that is when Boxes() is not
        // empty.
        EXPECT_TRUE(Boxes().empty()) << Boxes().front();
        EXPECT_EQ(dir_.read("data/big.bin"), data);
        EXPECT_EQ(dir_.read("QuenVerInfo.ver"), "1.0.3\n");
        EXPECT_TRUE(testing::WaitForFile(dir_, "started.txt"));
    }

    static NginxServer* server_;
    TempInstallDir dir_;
    RecordingWindow window_;
};

NginxServer* HttpUpdate::server_ = nullptr;

TEST_P(HttpUpdate, UpToDateStartsTheGame) {
    // The server's copy ends in CRLF while the local one ends in LF: the versions are compared as
    // words, not bytes, so this counts as up to date.
    server_->Put("same/QuenVerInfo.ver", "1.0.2\r\n");
    WriteSettings(Url("/same/"));
    RunWorker();
    EXPECT_TRUE(Boxes().empty());
    // The window is closed with 102 as the last thing the worker does on this path.
    EXPECT_EQ(window_.calls().back(), "close 102");
    EXPECT_TRUE(testing::WaitForFile(dir_, "started.txt"));
    // An up-to-date run leaves no file of this name in the installation.
    EXPECT_FALSE(dir_.exists("QuenVerInfoServ.ver"));
}

TEST_P(HttpUpdate, PatchPathDownloadsByteExactWithTheSizeInTheStatus) {
    // The data is 2,097,229 bytes, that is 2048 KB and 77 bytes. It is deliberately not a multiple
    // of 1024, so the KB figure below is the archive size truncated by integer division.
    const std::string data = testing::PatternBytes(2 * 1024 * 1024 + 77, 7);
    PutPatch("patches/", data);
    WriteSettings(Url("/patches/"));
    RunWorker();
    ExpectPatched(data);
    // The size came from Content-Length: the status names it and the
    // percentage runs to the whole file.
    const std::string archive =
        testing::BuildRawZip({testing::RawEntry::Stored("data/big.bin", data)});
    // Only statuses naming the archive are kept, which skips the earlier one for the version file.
    const auto statuses = window_.callsStartingWith("text 1004 下更1.0.3.zip");
    ASSERT_FALSE(statuses.empty());
    // The first status for the archive already carries its size, so the size was known before the
    // body arrived.
    EXPECT_EQ(statuses.front(),
              "text 1004 下更1.0.3.zip 大小:" + std::to_string(archive.size() / 1024) + "KB");
    const auto percents = window_.callsStartingWith("text 1005 完成%");
    // Some percentage update must read exactly 100; any order of the earlier ones is accepted.
    EXPECT_NE(std::find(percents.begin(), percents.end(), "text 1005 完成%100"), percents.end());
}

TEST_P(HttpUpdate, FollowsARedirectToAnotherPath) {
    const std::string data = testing::PatternBytes(64 * 1024, 3);
    PutPatch("patches/", data);
    // nginx answers /old/ with a permanent rewrite to /patches/, so the patch arrives only if the
    // worker follows the redirect.
    WriteSettings(Url("/old/"));
    RunWorker();
    ExpectPatched(data);
}

// name labels the trace, folder becomes the address path, and box is the only message box
// expected.
struct StatusCase {
    const char* name;
    const char* folder;
    bool withVersionFile;
    const char* box;
};

TEST_P(HttpUpdate, StatusCodesShowTheExistingMessages) {
    // 404s: not transient, so no retry pause is waited for.
    const StatusCase cases[] = {
        {"version_file_404", "/empty/", false, "box 提示 | 版本文件不存在，請重新啟動登入器"},
        {"archive_404", "/noarchive/", true, "box 提示 | 下載文件發生異常!"},
        {"forbidden", "/private/", false, "box 提示 | 連接服務器失敗，管理員賬號密碼錯誤"},
        {"unauthorized", "/members/", false, "box 提示 | 連接服務器失敗，管理員賬號密碼錯誤"},
    };
    // Only noarchive/ has a version file, and 1.0.9 is newer than 1.0.2, so the 404 there comes
    // from the archive. empty/ has nothing, so its 404 is for the version file. private/ and
    // members/ answer 403 and 401 through kLocations, and both show the account message.
    server_->Put("noarchive/QuenVerInfo.ver", "1.0.9\n");
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh window so its calls are its own. dir_ is shared, so the version
        // check also shows that no earlier case changed the file.
        RecordingWindow window;
        WriteSettings(Url(c.folder));
        RunWorker(window);
        ExpectFailedRun(window, c.box);
        EXPECT_FALSE(dir_.exists(".quenautopatch/1.0.9.zip"));
    }
}

// The names give each case an http or https suffix in the test list.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, HttpUpdate, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "https" : "http"; });

// Reuses the fixture with only the TLS value; the cases call httpsUrl directly.
class HttpsOnly : public HttpUpdate {};

TEST_P(HttpsOnly, ARedirectFromHttpsToHttpIsRefused) {
    PutPatch("patches/", "x");
    // The patch is in place, so only refusing the 301 from https to plain http explains the
    // failure box.
    WriteSettings(server_->httpsUrl("/downgrade/"));
    RunWorker();
    ExpectFailedRun("box 提示 | 連接服務器失敗!");
}

TEST_P(HttpsOnly, AServerOutsideTheTrustedCaIsRefused) {
    // The version matches, so a connection that trusted the server would simply start the game;
    // the box shows the certificate was refused.
    server_->Put("same/QuenVerInfo.ver", "1.0.2\n");
    // No ca_file: the system's store does not know the test CA.
    dir_.write("QuenAutoPatch.ini",
               "[server]\naddress=" + server_->httpsUrl("/same/") + "\ntimeout=10\nretries=0\n");
    RunWorker();
    ExpectFailedRun(
        "box 提示 | 無法驗證伺服器的身分（憑證未通過檢查），已停止連線，沒有下載任何檔案");
}

TEST_P(HttpsOnly, ADeadFtpServerFallsBackToAnHttpsMirror) {
    const std::string data = testing::PatternBytes(300 * 1024, 5);
    PutPatch("patches/", data);
    // The primary host and the first mirror use ports from FreePort where this test starts no
    // server, so both fail before the HTTPS mirror in the comma-separated list is tried.
    WriteSettings("127.0.0.1",
                  "port=" + std::to_string(testing::FreePort()) +
                      "\nmirrors=ftp://127.0.0.1:" + std::to_string(testing::FreePort()) +
                      "/files/, " + server_->httpsUrl("/patches/") + "\n");
    RunWorker();
    ExpectPatched(data);
}

TEST_P(HttpsOnly, ConsoleFrontEndUpdatesOverHttpsWithTheTestCa) {
    const std::string data = testing::PatternBytes(200 * 1024, 11);
    PutPatch("patches/", data);
    WriteSettings(server_->httpsUrl("/patches/"));
    // The console program's output goes to cli.txt, which is shown only when the exit code is not
    // 0.
    const int exitCode = testing::RunShell(testing::ShellQuote(QUEN_CLI_PATH) + " > cli.txt 2>&1");
    EXPECT_EQ(exitCode, 0) << dir_.read("cli.txt");
    EXPECT_EQ(dir_.read("data/big.bin"), data);
    EXPECT_EQ(dir_.read("QuenVerInfo.ver"), "1.0.3\n");
    EXPECT_TRUE(testing::WaitForFile(dir_, "started.txt"));
}

// A single TLS instance, named https.
INSTANTIATE_TEST_SUITE_P(Tls, HttpsOnly, ::testing::Values(true),
                         [](const auto&) { return "https"; });

// A cut reply is asked for again from where it stopped. A server that
// answers the Range request with the whole file (200) is read from the start,
// never appended to the part already kept.
TEST(HttpResume, ACutReplyIsContinuedWithARangeRequestOrReadAgainWhole) {
    // 1,048,589 bytes, so the archive is longer than the 409,600-byte cut (400 * 1024).
    const std::string data = testing::PatternBytes(1024 * 1024 + 13, 9);
    const std::string archive =
        testing::BuildRawZip({testing::RawEntry::Stored("data/big.bin", data)});
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    for (const bool honourRanges : {true, false}) {
        SCOPED_TRACE(honourRanges ? "206 for the rest" : "200 for the whole file");
        // The server holds both files, cuts its reply for 1.0.3.zip after 409,600 bytes, and
        // answers a Range either with 206 and the rest or with 200 and the whole file.
        testing::CuttingServer server({{"QuenVerInfo.ver", "1.0.3\n"}, {"1.0.3.zip", archive}},
                                      "1.0.3.zip", 400 * 1024, honourRanges);
        ASSERT_TRUE(server.ready());
        TempInstallDir dir;
        RecordingWindow window;
        dir.write("QuenVerInfo.ver", kLocalVersion);
        dir.write("start.bat", "echo started > started.txt\n");
        dir.write("QuenAutoPatch.ini",
                  "[server]\naddress=" + server.url() + "\ntimeout=10\nretries=2\n");
        const WorkerContext context = window.context();
        EXPECT_EQ(UpdateThreadProc(&context), 0);
        EXPECT_TRUE(window.callsStartingWith("box").empty());
        EXPECT_EQ(dir.read("data/big.bin"), data);
        EXPECT_EQ(dir.read("QuenVerInfo.ver"), "1.0.3\n");
        // One continuation, from where the cut left off, naming the copy it continues.
        EXPECT_EQ(server.RangesLog(), "bytes=" + std::to_string(400 * 1024) + "- \"fixed\"\n");
    }
}

// An ftp:// URL with a folder: the files are named with it on a real server.
TEST(FtpUrl, AFolderInAnFtpUrlNamesTheFiles) {
    testing::FtpServer server(testing::FtpServerKind::kPyftpdlib, "quen1", "secret12");
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    // Folders are made before Put writes files into them.
    std::filesystem::create_directories(server.root() / "game" / "patches");
    const std::string data = testing::PatternBytes(100 * 1024, 13);
    server.Put("game/patches/QuenVerInfo.ver", "1.0.3\n");
    server.Put("game/patches/1.0.3.zip",
               testing::BuildRawZip({testing::RawEntry::Stored("data/big.bin", data)}));
    // Decoys at the top: a source that ignored the folder would take these.
    server.Put("QuenVerInfo.ver", "9.9.9\n");
    TempInstallDir dir;
    RecordingWindow window;
    dir.write("QuenVerInfo.ver", kLocalVersion);
    dir.write("start.bat", "echo started > started.txt\n");
    // The folder /game/patches/ is part of the address; the account matches the one the server was
    // started with.
    dir.write("QuenAutoPatch.ini",
              "[server]\naddress=ftp://127.0.0.1:" + std::to_string(server.port()) +
                  "/game/patches/\nuser=quen1\npassword=secret12\n"
                  "timeout=10\nretries=0\n");
    const WorkerContext context = window.context();
    EXPECT_EQ(UpdateThreadProc(&context), 0);
    EXPECT_TRUE(window.callsStartingWith("box").empty());
    EXPECT_EQ(dir.read("data/big.bin"), data);
    EXPECT_EQ(dir.read("QuenVerInfo.ver"), "1.0.3\n");
}

// Each case gives the text, whether it parses, and the expected scheme, host, port, path and
// rebuilt url; failing cases leave the rest empty.
TEST(SourceAddressParsing, ReadsPlainHostsAndUrls) {
    struct Case {
        const char* text;
        bool ok;
        SourceScheme scheme;
        const char* host;
        int port;
        const char* path;
        const char* url;
    };
    // 88 is the default passed below. A plain host becomes FTP with path "/" and an empty url. An
    // ftp URL without a port also gets 88, while https gets 443 and http on [::1] keeps 8080. The
    // scheme is matched without regard to case, the IPv6 host is stored without brackets, and the
    // rebuilt url is lowercase, names the port and keeps the brackets.
    const Case cases[] = {
        {"10.0.0.1", true, SourceScheme::kFtp, "10.0.0.1", 88, "/", ""},
        {"ftp://files.example.net/game/", true, SourceScheme::kFtp, "files.example.net", 88,
         "/game/", "ftp://files.example.net:88/game/"},
        {"https://cdn.example.net/q/", true, SourceScheme::kHttps, "cdn.example.net", 443, "/q/",
         "https://cdn.example.net:443/q/"},
        {"HTTP://[::1]:8080/", true, SourceScheme::kHttp, "::1", 8080, "/", "http://[::1]:8080/"},
        {"https://cdn.example.net", true, SourceScheme::kHttps, "cdn.example.net", 443, "/",
         "https://cdn.example.net:443/"},
        {"https://cdn.example.net/q", false, SourceScheme::kFtp, "", 0, "",
         ""},  // the file name would join the folder
        {"https://user:pw@cdn.example.net/", false, SourceScheme::kFtp, "", 0, "",
         ""},  // credentials in a URL
        {"https://cdn.example.net/q/?x=1/", false, SourceScheme::kFtp, "", 0, "", ""},  // a query
        {"gopher://cdn.example.net/", false, SourceScheme::kFtp, "", 0, "",
         ""},  // a scheme not spoken
        {"https://cdn.example.net:99999/", false, SourceScheme::kFtp, "", 0, "",
         ""},                                                          // a port out of range
        {"https:///q/", false, SourceScheme::kFtp, "", 0, "", ""},     // no host
        {"https://::1/q/", false, SourceScheme::kFtp, "", 0, "", ""},  // IPv6 without brackets
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto address = ParseSourceAddress(c.text, 88);
        // ASSERT ends the case on a mismatch, so a refused address is never dereferenced.
        ASSERT_EQ(address.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(address->scheme, c.scheme);
        EXPECT_EQ(address->endpoint.host, c.host);
        EXPECT_EQ(address->endpoint.port, c.port);
        EXPECT_EQ(address->path, c.path);
        EXPECT_EQ(address->url, c.url);
    }
}

TEST(SourceAddressSettings, AnUnreadableUrlIsRefusedWithItsLineAndKey) {
    TempInstallDir dir;
    const std::pair<const char*, SettingsProblem> cases[] = {
        {"address = https://cdn.example.net/q\n", SettingsProblem::kBadAddress},
        {"mirrors = 10.0.0.2, sftp://x/\n", SettingsProblem::kBadMirror},
    };
    for (const auto& [line, problem] : cases) {
        SCOPED_TRACE(line);
        dir.write("QuenAutoPatch.ini", std::string("[server]\nport = 21\n") + line);
        const LoadedSettings loaded = LoadSettings();
        ASSERT_TRUE(loaded.error.has_value());
        EXPECT_EQ(loaded.error->line, 3);
        EXPECT_EQ(loaded.error->problem, problem);
    }
    dir.write("ca.pem", "");  // must be readable; what it holds matters only when connecting
    dir.write("QuenAutoPatch.ini",
              "[server]\naddress = https://cdn.example.net/q/\nmirrors = ftp://a/b/, http://c/\n"
              "ca_file = ca.pem\n");
    const LoadedSettings loaded = LoadSettings();
    ASSERT_FALSE(loaded.error.has_value());
    // The comma-separated list with spaces gives two mirrors, one ftp and one http.
    EXPECT_EQ(loaded.settings.mirrors.size(), 2u);
    EXPECT_EQ(loaded.settings.caFile, "ca.pem");
}

}  // namespace
}  // namespace quen
