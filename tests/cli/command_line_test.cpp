// quenautopatch-cli's command lines, as a table: exit status, what goes to
// standard output and standard error, whether anything connected to the
// update server and whether the game was started.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cli_process.h"
#include "ftp_server.h"
#include "loopback.h"
#include "temp_install_dir.h"
#include "zip_fixtures.h"

namespace quen {
namespace {

using testing::CliProcess;
using testing::FtpServer;
using testing::FtpServerKind;
using testing::TempInstallDir;

// The FTP fixture in CommandLineRun is created with these credentials; the settings file repeats
// the user by hand and swaps in another password when a case sets wrongPassword.
const char* const kUser = "quen1";
const char* const kPassword = "secret12";
// The script writes started.txt into the folder it runs in, so that file's presence in the install
// folder is the test's only sign that the game was launched.
const char* const kStartScript = "echo started > started.txt\n";

// A server port that listens but never answers: any connection the console
// makes waits in its queue, where the test sees it.
class ListeningPort {
public:
    // The zeroed address asks for port 0 on loopback, so the kernel picks a free port and
    // getsockname reads it back. If socket, bind, listen or getsockname fails, port_ stays 0,
    // which the test asserts against before running anything.
    ListeningPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd_, 8) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~ListeningPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }
    // A zero-timeout poll reports a queued, never-accepted connection as readable without blocking
    // or accepting it. Nothing ever accepts, so once any client has connected this keeps returning
    // true, even after that client has exited.
    bool connected() const {
        pollfd entry{fd_, POLLIN, 0};
        return ::poll(&entry, 1, 0) > 0;
    }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// Command lines that must end before anything runs.
struct UsageCase {
    const char* name;
    std::vector<std::string> arguments;  // "{missing}" stands for a folder that does not exist
    int exitCode;
    std::string outStarts;  // standard output begins with this ("" : is empty)
    std::string errHas;     // standard error holds this ("" : is empty)
};

// gtest prints a parameter through this overload in failure messages, so a failing case shows up
// by its name instead of as a byte dump of the struct.
void PrintTo(const UsageCase& c, std::ostream* out) { *out << c.name; }

class CommandLineBeforeAnyRun : public ::testing::TestWithParam<UsageCase> {};

// Each case gets a complete install folder: settings aimed at a live port, a local version and a
// start script. That leaves only the command line itself to stop the run.
TEST_P(CommandLineBeforeAnyRun, NothingConnectsNothingStarts) {
    const UsageCase& c = GetParam();
    TempInstallDir dir;
    ListeningPort server;
    ASSERT_NE(server.port(), 0);
    dir.write("QuenAutoPatch.ini", testing::LoopbackSettings(server.port(), 5));
    dir.write("QuenVerInfo.ver", "1.0.2\n");
    dir.write("start.bat", kStartScript);
    // The arguments are copied because GetParam gives a const reference. "{missing}" becomes an
    // absolute path inside the temporary folder, so it is certain not to exist; the expected error
    // only looks for its last part, "no-such-folder".
    std::vector<std::string> arguments = c.arguments;
    for (auto& a : arguments)
        if (a == "{missing}") a = (dir.path() / "no-such-folder").string();

    // The working directory is the install folder, so a command line that got through parsing
    // would find the settings and connect.
    CliProcess cli(arguments, dir.path());
    ASSERT_TRUE(cli.started());
    EXPECT_EQ(cli.Finish(), c.exitCode) << cli.err;
    // An empty expectation demands empty output. Otherwise rfind(prefix, 0) can only match at
    // position 0, so comparing its result with 0 is a starts-with test.
    if (c.outStarts.empty())
        EXPECT_EQ(cli.out, "");
    else
        EXPECT_EQ(cli.out.rfind(c.outStarts, 0), 0u) << cli.out;
    if (c.errHas.empty())
        EXPECT_EQ(cli.err, "");
    else
        EXPECT_NE(cli.err.find(c.errHas), std::string::npos) << cli.err;
    // These checks run after Finish, when the process has exited; a connection made at any moment
    // of the run would still be waiting in the backlog.
    EXPECT_FALSE(server.connected());
    EXPECT_FALSE(dir.exists("started.txt"));
}

// The lambda names each instance after its case, so gtest test names end in, for example, /Help.
// gtest accepts only letters, digits and underscores there, which is why the names have no spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineBeforeAnyRun,
    ::testing::Values(
        UsageCase{"Help", {"--help"}, 0, "用法: quenautopatch-cli [選項]", ""},
        UsageCase{"ShortHelp", {"-h"}, 0, "用法: quenautopatch-cli [選項]", ""},
        UsageCase{"Version", {"--version"}, 0, "quenautopatch-cli 1.", ""},
        UsageCase{"ShortVersion", {"-V"}, 0, "quenautopatch-cli 1.", ""},
        UsageCase{"UnknownOption", {"--bogus"}, 2, "", "無法識別的參數：--bogus"},
        UsageCase{"UnknownShortOption", {"-x"}, 2, "", "無法識別的參數：-x"},
        UsageCase{"StrayArgument", {"now"}, 2, "", "無法識別的參數：now"},
        UsageCase{"StrayArgumentAfterAFlag", {"--check", "now"}, 2, "", "無法識別的參數：now"},
        UsageCase{"DirectoryWithoutValue", {"-C"}, 2, "", "-C"},
        UsageCase{"CheckAndNoLaunch", {"--check", "--no-launch"}, 2, "", "--check 與 --no-launch"},
        UsageCase{"MissingFolder", {"-C", "{missing}"}, 2, "", "no-such-folder"},
        UsageCase{"EmptyFolderName", {"--directory="}, 2, "", "選項缺少它的值"},
        UsageCase{"HelpWinsOverARun", {"--check", "--help"}, 0, "用法:", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// This runs in an empty folder with no settings file, so -V must succeed without any. Each library
// line must start after a newline with two spaces of indent.
TEST(CommandLine, VersionNamesTheLibrariesItWasBuiltWith) {
    TempInstallDir dir;
    CliProcess cli({"-V"}, dir.path());
    ASSERT_EQ(cli.Finish(), 0);
    EXPECT_NE(cli.out.find("\n  zlib "), std::string::npos) << cli.out;
    EXPECT_NE(cli.out.find("\n  CLI11 "), std::string::npos) << cli.out;
}

// Runs against pyftpdlib: local 1.0.2, the server's word as the case says.
struct RunCase {
    const char* name;
    std::vector<std::string> arguments;  // "{install}": the installation folder
    std::string serverVersion;
    // When set, the settings file gets a password other than the server's, so the login fails.
    bool wrongPassword = false;
    bool runElsewhere = false;  // the process starts in another folder (for -C)
    int exitCode = 0;
    std::string outEnds;  // standard output ends with this; "" : is empty
    std::string err;      // standard error, exactly
    bool started = false;
    // The trailing fields have defaults, so the table's aggregate initializers may leave them out;
    // only cases that install the patch set this to "1.0.3\n".
    std::string localVersionAfter = "1.0.2\n";
};

void PrintTo(const RunCase& c, std::ostream* out) { *out << c.name; }

// Every plain, non-quiet run prints these lines while it fetches the server's version file, before
// the cases part ways; each case appends its own ending.
const std::string kVersionLines = "正在連接服務器...\n下更QuenVerInfo.ver 大小:0KB\n完成%0\n";

class CommandLineRun : public ::testing::TestWithParam<RunCase> {
protected:
    // Each case gets a fresh server. If it cannot start, the ASSERT ends the test with the
    // server's error. The 1.0.3 archive is put for every case, but a case only downloads it when
    // the server's version is 1.0.3 and --check is not given.
    void SetUp() override {
        server_ = std::make_unique<FtpServer>(FtpServerKind::kPyftpdlib, kUser, kPassword);
        std::string error;
        ASSERT_TRUE(server_->Start(error)) << error;
        // The patch of 1.0.3: one new file.
        server_->Put("1.0.3.zip", testing::BuildRawZip(
                                      {testing::RawEntry::Stored("data/new.txt", "new file\n")}));
    }
    std::unique_ptr<FtpServer> server_;
};

TEST_P(CommandLineRun, ExitStatusOutputAndGameStart) {
    const RunCase& c = GetParam();
    // An empty second folder. runElsewhere cases start the process here, so they can only find the
    // settings through -C or --directory.
    TempInstallDir elsewhere;
    TempInstallDir dir;
    server_->Put("QuenVerInfo.ver", c.serverVersion);
    dir.write("QuenVerInfo.ver", "1.0.2\n");
    dir.write("start.bat", kStartScript);
    // The settings use the port the server actually bound, so the file can only be written after
    // Start.
    dir.write("QuenAutoPatch.ini",
              "[server]\naddress=127.0.0.1\nport=" + std::to_string(server_->port()) +
                  "\nuser=quen1\npassword=" + (c.wrongPassword ? "wrong123" : kPassword) +
                  "\ntimeout=10\n");
    std::vector<std::string> arguments = c.arguments;
    // Only the first "{install}" in each argument is replaced; 9 is its length. This covers the
    // token standing alone after -C and the token inside "--directory={install}".
    for (auto& a : arguments)
        if (const auto at = a.find("{install}"); at != std::string::npos)
            a.replace(at, 9, dir.path().string());

    CliProcess cli(arguments, c.runElsewhere ? elsewhere.path() : dir.path());
    ASSERT_TRUE(cli.started());
    EXPECT_EQ(cli.Finish(), c.exitCode) << cli.out << cli.err;
    // Progress details (bytes, entries) come where the engine reports them;
    // the table is about the events every run has.
    std::string out;
    // Each line keeps its own "\n", since the substring runs through end. Lines holding
    // "\"phase\":" are JSON progress details, whose count depends on how the engine reports, so
    // they are dropped before comparing.
    for (std::size_t at = 0, end; at < cli.out.size(); at = end + 1) {
        end = cli.out.find('\n', at);
        if (end == std::string::npos) end = cli.out.size();
        const std::string line = cli.out.substr(at, end - at + 1);
        if (line.find("\"phase\":") == std::string::npos) out += line;
    }
    // Only the tail is compared, so earlier output whose amount varies (such as download
    // percentages while installing) cannot fail a case. The ASSERT keeps substr from throwing when
    // the output is shorter than expected.
    if (c.outEnds.empty()) {
        EXPECT_EQ(out, "");
    } else {
        ASSERT_GE(out.size(), c.outEnds.size()) << out;
        EXPECT_EQ(out.substr(out.size() - c.outEnds.size()), c.outEnds) << out;
    }
    EXPECT_EQ(cli.err, c.err);
    // A started case waits for the file through WaitForFile; a case that must not start checks at
    // once.
    if (c.started)
        EXPECT_TRUE(testing::WaitForFile(dir, "started.txt"));
    else
        EXPECT_FALSE(dir.exists("started.txt"));
    EXPECT_EQ(dir.read("QuenVerInfo.ver"), c.localVersionAfter);
    // QuenVerInfoServ.ver must not be left behind in any case, whether the run succeeded, failed
    // or only checked.
    EXPECT_FALSE(dir.exists("QuenVerInfoServ.ver"));
    // --check downloads nothing but the version file; an applied patch is removed.
    EXPECT_FALSE(dir.exists("1.0.3.zip"));
    // The patch's file exists exactly when the version file was raised to 1.0.3, which ties the
    // recorded version to what was extracted.
    EXPECT_EQ(dir.exists("data/new.txt"), c.localVersionAfter == "1.0.3\n");
    // The wrong password must not show up on either stream, not even in the cases that fail on it.
    EXPECT_EQ(cli.out.find("wrong123"), std::string::npos);
    EXPECT_EQ(cli.err.find("wrong123"), std::string::npos);
}

// Exit status 10 means --check found a newer server version; such cases leave 1.0.2 and no patch
// file. With a failed login, quiet runs keep standard output empty but still print the message on
// standard error. The JSON failure reports it both ways.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineRun,
    ::testing::Values(
        RunCase{"UpToDateStartsTheGame",
                {},
                "1.0.2\n",
                false,
                false,
                0,
                kVersionLines + "檢查完畢，正在啟動遊戲！\n完成%100\n",
                "",
                true},
        RunCase{"CheckUpToDate",
                {"--check"},
                "1.0.2\n",
                false,
                false,
                0,
                kVersionLines + "已是最新版本。\n",
                ""},
        RunCase{"CheckFindsAnUpdate",
                {"--check"},
                "1.0.3\n",
                false,
                false,
                10,
                kVersionLines + "伺服器上有新版本可以更新。\n",
                ""},
        RunCase{"NoLaunchUpToDate",
                {"--no-launch"},
                "1.0.2\n",
                false,
                false,
                0,
                kVersionLines + "已是最新版本。\n",
                ""},
        RunCase{"NoLaunchInstalls",
                {"--no-launch"},
                "1.0.3\n",
                false,
                false,
                0,
                "解壓完畢正在啟動遊戲...\n更新完成，未啟動遊戲。\n",
                "",
                false,
                "1.0.3\n"},
        RunCase{"DirectoryElsewhere",
                {"-C", "{install}"},
                "1.0.2\n",
                false,
                true,
                0,
                "完成%100\n",
                "",
                true},
        RunCase{"DirectoryLongForm",
                {"--directory={install}", "--check"},
                "1.0.3\n",
                false,
                true,
                10,
                "伺服器上有新版本可以更新。\n",
                ""},
        RunCase{"QuietPrintsNothing", {"-q"}, "1.0.2\n", false, false, 0, "", "", true},
        RunCase{"QuietShowsTheError",
                {"--quiet"},
                "1.0.2\n",
                true,
                false,
                1,
                "",
                "提示: 連接服務器失敗，管理員賬號密碼錯誤\n"},
        RunCase{"FailureOnStandardError",
                {},
                "1.0.2\n",
                true,
                false,
                1,
                "正在連接服務器...\n",
                "提示: 連接服務器失敗，管理員賬號密碼錯誤\n"},
        RunCase{"JsonCheck",
                {"--json", "--check"},
                "1.0.3\n",
                false,
                false,
                10,
                "{\"event\":\"status\",\"text\":\"正在連接服務器...\"}\n"
                "{\"event\":\"status\",\"text\":\"下更QuenVerInfo.ver 大小:0KB\"}\n"
                "{\"event\":\"progress\",\"text\":\"完成%0\"}\n"
                "{\"event\":\"result\",\"result\":\"update_available\",\"exitCode\":10}\n",
                ""},
        RunCase{"JsonFailure",
                {"--json"},
                "1.0.2\n",
                true,
                false,
                1,
                "{\"event\":\"message\",\"title\":\"提示\",\"text\":\"連接服務器失敗，"
                "管理員賬號密碼錯誤\"}\n"
                "{\"event\":\"result\",\"result\":\"failed\",\"exitCode\":1}\n",
                "提示: 連接服務器失敗，管理員賬號密碼錯誤\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quen
