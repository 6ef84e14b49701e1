// The update worker and its downloads against a scripted FTP peer: replies
// split, joined and multi-line, and every step failing in each way a server
// can fail it. Each case checks the commands the peer received, the window
// calls, and the files left in the installation folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fake_ftp_peer.h"
#include "loopback.h"
#include "message_boxes.h"
#include "peer_steps.h"
#include "recording_window.h"
#include "temp_install_dir.h"
#include "update_worker.h"

namespace quen {
namespace {

using testing::FakeFtpPeer;
using testing::FakeFtpSession;
using testing::Greet;
using testing::GreetAndLogin;
using testing::Hangup;
using testing::RecordingWindow;
using testing::Stall;
using testing::TempInstallDir;
using testing::UpToPasv;
using testing::UpToRetr;
using testing::UpToSize;
using testing::UpToType;
using testing::WaitForFile;
using namespace testing::boxes;

// The same version as the server's file in the up-to-date cases. ExpectFailedRun checks that a
// failed run leaves it exactly like this.
const std::string kLocalVersion = "1.0.2\n";
// When started.txt appears, it shows the worker really launched this script, not just closed the
// window.
const char* const kStartGameScript = "echo started > started.txt\n";

// The commands for fetching the version file, in order. The trailing space after PASV is part of
// what the peer records, so the comparison needs it.
const std::vector<std::string> kVersionFileCommands = {
    "USER quen1", "PASS secret12",        "PASV ",
    "TYPE I",     "SIZE QuenVerInfo.ver", "RETR QuenVerInfo.ver"};

class WorkerAgainstPeer : public ::testing::Test {
protected:
    // Every test starts from an installation that holds the local version file and the start
    // script.
    void SetUp() override {
        dir_.write("QuenVerInfo.ver", kLocalVersion);
        dir_.write("start.bat", kStartGameScript);
    }

    // One run of the worker against `script`, with one-second reply time-outs
    // and no retries: each case is about what one step's failure shows.
    std::vector<std::string> Run(FakeFtpPeer::Script script) {
        // The peer plays `script` against the worker's connection, and its port goes into the
        // settings below.
        FakeFtpPeer peer(std::move(script));
        // The settings are rewritten on each run so that they carry this peer's port. With
        // retries=0, the one scripted session sees every command the worker sends.
        dir_.write("QuenAutoPatch.ini", testing::LoopbackSettings(peer.port(), 1) + "retries=0\n");
        const WorkerContext context = window_.context();
        // The worker returns 0 whether the run succeeds or fails. The outcome is read from the
        // window calls and the folder instead.
        EXPECT_EQ(UpdateThreadProc(&context), 0);
        return peer.Commands();
    }

    std::vector<std::string> Boxes() const { return window_.callsStartingWith("box"); }
    // An exact match against one recorded call, not a prefix match.
    bool Has(const std::string& call) const {
        const auto calls = window_.calls();
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
    // The game counts as started only when "close 102" is the very last window call.
    bool GameStarted() const { return window_.calls().back() == "close 102"; }
    // A failed run ends by enabling Start, after its one message box.
    void ExpectFailedRun(const std::string& box) const {
        // Exactly one box, so a failure must not be reported twice.
        EXPECT_EQ(Boxes(), std::vector<std::string>{box});
        EXPECT_EQ(window_.calls().back(), "enable 1000 1");
        EXPECT_FALSE(Has("close 102"));
        EXPECT_EQ(dir_.read("QuenVerInfo.ver"), kLocalVersion);
    }

    TempInstallDir dir_;
    RecordingWindow window_;
};

TEST_F(WorkerAgainstPeer, UpToDateThroughSplitJoinedAndMultiLineReplies) {
    std::atomic<bool> closedAtEnd = false;
    const auto commands = Run([&](FakeFtpSession& s) {
        // The first continuation line is split across two sends, inside the word "update".
        s.SendSplit({"220-Welcome to the\r\n220-upd", "ate server\r\n", "220 Ready\r\n"});
        s.Expect();
        // The reply code 331 itself arrives in two pieces.
        s.SendSplit({"33", "1 Password required\r\n"});
        s.Expect();
        s.SendSplit({"230-Welcome\r\n230-Quota: none\r\n", "230 Logged in\r\n"});
        s.Expect();
        const std::string pasv = s.PassiveReply();
        // The passive reply is split at byte 10, which is inside its text.
        s.SendSplit({pasv.substr(0, 10), pasv.substr(10)});
        s.Expect();
        s.Send("200 Type set to I\r\n");
        s.Expect();
        // 6 is the size of "1.0.2\n", the file served below.
        s.Send("213 6\r\n");
        s.Expect();
        // The completion reply arrives with the preliminary one.
        s.Send("150 Opening BINARY mode data connection\r\n226 Transfer complete\r\n");
        s.ServeData("1.0.2\n");
        // Records whether the worker closed the control connection at the end, which is checked
        // last.
        closedAtEnd = s.WaitForClientClose();
    });
    EXPECT_EQ(commands, kVersionFileCommands);
    EXPECT_TRUE(Boxes().empty());
    EXPECT_TRUE(Has("text 1004 檢查完畢，正在啟動遊戲！"));
    EXPECT_TRUE(Has("range 1001 0 100"));
    EXPECT_TRUE(Has("pos 1001 100"));
    EXPECT_TRUE(Has("text 1005 完成%100"));
    EXPECT_TRUE(Has("enable 1000 1"));
    EXPECT_TRUE(GameStarted());
    // On the up-to-date path, no server version file is left behind.
    EXPECT_FALSE(dir_.exists("QuenVerInfoServ.ver"));
    EXPECT_EQ(dir_.read("QuenVerInfo.ver"), kLocalVersion);
    // Waits for the file that start.bat writes, as proof the game was launched.
    EXPECT_TRUE(WaitForFile(dir_, "started.txt"));
    EXPECT_TRUE(closedAtEnd) << "the run's control connection stayed open";
}

// Here RETR gets no 150 before the data, only 226 after it, and the worker must still take this as
// a complete download.
TEST_F(WorkerAgainstPeer, RetrAnsweredAtOnceWithItsCompletionReply) {
    const auto commands = Run([](FakeFtpSession& s) {
        UpToRetr(s);
        s.ServeData("1.0.2\n");
        s.Send("226 Transfer complete\r\n");
        s.WaitForClientClose();
    });
    EXPECT_EQ(commands, kVersionFileCommands);
    EXPECT_TRUE(Boxes().empty());
    EXPECT_TRUE(GameStarted());
    EXPECT_TRUE(WaitForFile(dir_, "started.txt"));
}

// The server has 1.0.3 and the local file has 1.0.2, so the worker goes on to fetch 1.0.3.zip.
// MDTM is refused with 502 and the run continues to RETR. The archive is not a zip, so the run
// fails only at extraction.
TEST_F(WorkerAgainstPeer, PatchPathDownloadsTheArchiveOfTheServerVersion) {
    const std::string archive = "not a zip archive, whatever the extraction does";
    const auto commands = Run([&](FakeFtpSession& s) {
        GreetAndLogin(s);
        s.ServeFile("1.0.3\n");
        s.Expect();
        s.Send(s.PassiveReply());
        s.Expect();
        s.Send("200 ok\r\n");
        s.Expect();
        // The size matches the archive's bytes, so the download itself is complete.
        s.Send("213 " + std::to_string(archive.size()) + "\r\n");
        s.Expect();
        s.Send("502 MDTM not implemented\r\n");
        s.Expect();
        s.Send("125 Data connection already open\r\n226 Transfer complete\r\n");
        s.ServeData(archive);
        s.WaitForClientClose();
    });
    auto expected = kVersionFileCommands;
    // After the version file, the archive takes a second passive exchange.
    for (const char* c : {"PASV ", "TYPE I", "SIZE 1.0.3.zip", "MDTM 1.0.3.zip", "RETR 1.0.3.zip"})
        expected.push_back(c);
    EXPECT_EQ(commands, expected);
    ExpectFailedRun("box 提示！ | 解壓縮更新文件發生異常");
    // Even after a full download, a failed extraction leaves no 1.0.3.zip at the top of the
    // folder.
    EXPECT_FALSE(dir_.exists("1.0.3.zip"));
    // Unlike a step failure, a failed extraction leaves the server version file in place.
    EXPECT_EQ(dir_.read("QuenVerInfoServ.ver"), "1.0.3\n");
}

class UnsafeVersionWord : public WorkerAgainstPeer,
                          public ::testing::WithParamInterface<std::string> {};

// A version word that could name a file outside the folder, or a hidden file, ends the run right
// after the version file arrives. The commands stop at the version file's RETR.
TEST_P(UnsafeVersionWord, IsRefusedBeforeAnyArchiveIsDownloaded) {
    const auto commands = Run([&](FakeFtpSession& s) {
        GreetAndLogin(s);
        s.ServeFile(GetParam() + "\n");
        s.WaitForClientClose();
    });
    EXPECT_EQ(commands, kVersionFileCommands);
    ExpectFailedRun("box 提示 | 版本文件不存在，請重新啟動登入器");
}

INSTANTIATE_TEST_SUITE_P(Words, UnsafeVersionWord,
                         ::testing::Values("../../evil", ".profile", "a\\b", "..", "x/y"));

TEST_F(WorkerAgainstPeer, MissingLocalVersionFileFailsAfterTheDownload) {
    ::unlink("QuenVerInfo.ver");
    Run([](FakeFtpSession& s) {
        GreetAndLogin(s);
        s.ServeFile("1.0.3\n");
        s.WaitForClientClose();
    });
    // The same message as for an unsafe version word, but here the server file stays after the
    // download.
    EXPECT_EQ(Boxes(), std::vector<std::string>{"box 提示 | 版本文件不存在，請重新啟動登入器"});
    EXPECT_EQ(window_.calls().back(), "enable 1000 1");
    EXPECT_EQ(dir_.read("QuenVerInfoServ.ver"), "1.0.3\n");
}

// 10240 bytes is 10 KB, so the bar's range is 0 to 10 and the size text reads 10KB. Every position
// but the last must rise strictly from 0 to 10, and no two neighbouring percentage texts may
// repeat.
TEST_F(WorkerAgainstPeer, ProgressIsReportedInKilobytesOnlyWhenItChanges) {
    // A version file of 10240 bytes: the word, then padding.
    const std::string file = "1.0.2" + std::string(10240 - 5, ' ');
    Run([&](FakeFtpSession& s) {
        UpToRetr(s, "213 10240\r\n");
        s.Send("150 Opening\r\n");
        s.ServeData(file);
        s.Send("226 Done\r\n");
        s.WaitForClientClose();
    });
    EXPECT_TRUE(Has("range32 1001 0 10"));
    EXPECT_TRUE(Has("text 1004 下更QuenVerInfo.ver 大小:10KB"));
    std::vector<int> positions;
    for (const auto& call : window_.callsStartingWith("pos 1001"))
        positions.push_back(std::stoi(call.substr(9)));
    ASSERT_GE(positions.size(), 2u);
    EXPECT_EQ(positions.front(), 0);
    // Up-to-date path: the transfer ends at 10, the worker fills the bar.
    EXPECT_EQ(positions[positions.size() - 2], 10);
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end() - 1));
    // No equal neighbours among the positions checked; together with the sort check, this means
    // they rise strictly.
    EXPECT_EQ(std::adjacent_find(positions.begin(), positions.end() - 1), positions.end() - 1);
    const auto percents = window_.callsStartingWith("text 1005");
    // The last one is the worker's own 完成%100 of the up-to-date path.
    EXPECT_EQ(std::adjacent_find(percents.begin(), percents.end() - 1), percents.end() - 1);
    EXPECT_EQ(percents[percents.size() - 2], "text 1005 完成%100");
    EXPECT_TRUE(GameStarted());
    EXPECT_TRUE(WaitForFile(dir_, "started.txt"));
}

// SIZE is refused, so the bar's range is 0 to 0 and only 完成%0 is shown, yet all 3006 bytes are
// stored. PASV and EPSV for the archive are then both refused.
TEST_F(WorkerAgainstPeer, UnknownSizeStillStoresTheWholeFile) {
    const std::string file = "1.0.3\n" + std::string(3000, '#');
    Run([&](FakeFtpSession& s) {
        // The 550 stands in for the default SIZE reply.
        UpToRetr(s, "550 SIZE not allowed in ASCII mode\r\n");
        s.Send("150 Opening\r\n");
        s.ServeData(file);
        s.Send("226 Done\r\n");
        s.Expect();  // PASV for the archive: refuse it, and EPSV as well
        s.Send("500 no\r\n");
        s.Expect();
        s.Send("500 no\r\n");
        s.WaitForClientClose();
    });
    EXPECT_TRUE(Has("range32 1001 0 0"));
    EXPECT_EQ(window_.callsStartingWith("text 1005"), std::vector<std::string>{"text 1005 完成%0"});
    EXPECT_EQ(dir_.read("QuenVerInfoServ.ver"), file);
    ExpectFailedRun("box 提示 | 服務器模式不支持PASV，請重新設置主動模式");
}

TEST_F(WorkerAgainstPeer, PlantedLinksAreReplacedNotWrittenThrough) {
    // Links planted under the server version file's name, the launcher's
    // folder and the archive's name inside it, and a game file that bears the
    // archive's name at the top of the folder.
    dir_.write("outside/target", "precious");
    dir_.write("1.0.3.zip", "a game file");
    // Three links: the server file's name points at outside/target, .quenautopatch points at
    // outside, and outside/1.0.3.zip points to target beside it. All three routes lead to the
    // precious file.
    ASSERT_EQ(::symlink("outside/target", "QuenVerInfoServ.ver"), 0);
    ASSERT_EQ(::symlink("outside", ".quenautopatch"), 0);
    ASSERT_EQ(::symlink("target", "outside/1.0.3.zip"), 0);
    const std::string archive = "not a zip archive";
    Run([&](FakeFtpSession& s) {
        GreetAndLogin(s);
        s.ServeFile("1.0.3\n");
        // The first ServeFile answers the version file's fetch, the second the archive's.
        s.ServeFile(archive);
        s.WaitForClientClose();
    });
    ExpectFailedRun("box 提示！ | 解壓縮更新文件發生異常");
    EXPECT_EQ(dir_.read("outside/target"), "precious");
    // The archive is fetched into .quenautopatch, so a game file with the same name at the top of
    // the folder stays as it was.
    EXPECT_EQ(dir_.read("1.0.3.zip"), "a game file");
    EXPECT_FALSE(std::filesystem::is_symlink(dir_.path() / "QuenVerInfoServ.ver"));
    EXPECT_EQ(dir_.read("QuenVerInfoServ.ver"), "1.0.3\n");
    EXPECT_FALSE(std::filesystem::is_symlink(dir_.path() / ".quenautopatch"));
    // The linked launcher folder is replaced by a real directory.
    EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / ".quenautopatch"));
    // An archive that does not unpack is dropped, not kept for resuming.
    EXPECT_FALSE(dir_.exists(".quenautopatch/1.0.3.zip"));
}

TEST_F(WorkerAgainstPeer, LocalFileThatCannotBeCreated) {
    // A directory already holds the server file's name, so the file cannot be created.
    std::filesystem::create_directory(dir_.path() / "QuenVerInfoServ.ver");
    Run([](FakeFtpSession& s) {
        GreetAndLogin(s);
        s.ServeFile("1.0.3\n");
        s.WaitForClientClose();
    });
    ExpectFailedRun("box 提示 | 创建本地文件失败,请尝试使用管理员权限运行!");
}

// Each step of the exchange failing: the step's message, Start enabled, the
// local version file unchanged, no server version file left behind.
struct Fault {
    const char* name;
    // What the peer does after accepting the connection.
    std::function<void(FakeFtpSession&)> script;
    // The one message box expected from the run.
    const char* box;
};

// Names the case in test listings (the script itself cannot be printed).
void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

// A hangup or stall before login ends with the connection box, while a wrong reply to USER or PASS
// gets that step's own box. Any 421 counts as a connection failure. From TYPE onward, even a
// hangup or stall gets the step's own box.
std::vector<Fault> Faults() {
    return {
        {"Greeting421AndClose",
         [](auto& s) {
             s.Send("421 Too many users\r\n");
             s.Close();
         },
         kConnectBox},
        {"UserClosed",
         [](auto& s) {
             Greet(s);
             s.Expect();
             Hangup(s);
         },
         kConnectBox},
        {"UserStalls",
         [](auto& s) {
             Greet(s);
             s.Expect();
             Stall(s);
         },
         kConnectBox},
        {"UserGarbage",
         [](auto& s) {
             Greet(s);
             s.Expect();
             s.Send("hello\r\n");
             Stall(s);
         },
         kUserBox},
        {"UserAcceptedWithoutPassword",
         [](auto& s) {
             Greet(s);
             s.Expect();
             // A 230 straight after USER, with no password asked for, still fails the user step.
             s.Send("230 ok\r\n");
             Stall(s);
         },
         kUserBox},
        {"UserRefused",
         [](auto& s) {
             Greet(s);
             s.Expect();
             s.Send("530 no\r\n");
             Stall(s);
         },
         kUserBox},
        {"PassClosed",
         [](auto& s) {
             Greet(s);
             s.Expect();
             s.Send("331 pw\r\n");
             s.Expect();
             Hangup(s);
         },
         kConnectBox},
        {"PassStalls",
         [](auto& s) {
             Greet(s);
             s.Expect();
             s.Send("331 pw\r\n");
             s.Expect();
             Stall(s);
         },
         kConnectBox},
        {"PassRefused",
         [](auto& s) {
             Greet(s);
             s.Expect();
             s.Send("331 pw\r\n");
             s.Expect();
             s.Send("530 Login incorrect\r\n");
             Stall(s);
         },
         kPassBox},
        {"PasvClosed",
         [](auto& s) {
             UpToPasv(s);
             Hangup(s);
         },
         kConnectBox},
        {"PasvStalls",
         [](auto& s) {
             UpToPasv(s);
             Stall(s);
         },
         kConnectBox},
        {"PasvRefused",
         [](auto& s) {
             UpToPasv(s);
             s.Send("500 no\r\n");
             s.Expect();  // EPSV, where PASV is refused
             s.Send("500 no\r\n");
             Stall(s);
         },
         kPasvBox},
        {"User421",
         [](auto& s) {
             Greet(s);
             s.Expect();
             s.Send("421 Service not available\r\n");
             Hangup(s);
         },
         kConnectBox},
        {"Pass421",
         [](auto& s) {
             Greet(s);
             s.Expect();
             s.Send("331 pw\r\n");
             s.Expect();
             s.Send("421 Service not available\r\n");
             Hangup(s);
         },
         kConnectBox},
        {"Pasv421",
         [](auto& s) {
             UpToPasv(s);
             s.Send("421 Service not available\r\n");
             Hangup(s);
         },
         kConnectBox},
        {"PasvNumbersMissing",
         [](auto& s) {
             UpToPasv(s);
             // Only three numbers instead of six.
             s.Send("227 Entering Passive Mode (1,2,3)\r\n");
             Stall(s);
         },
         kPasvBox},
        {"PasvPortZero",
         [](auto& s) {
             UpToPasv(s);
             // The port is 0*256+0, which is 0.
             s.Send("227 Entering Passive Mode (127,0,0,1,0,0)\r\n");
             Stall(s);
         },
         kPasvBox},
        {"PasvNumberOutOfRange",
         [](auto& s) {
             UpToPasv(s);
             // 300 does not fit in a byte.
             s.Send("227 Entering Passive Mode (127,0,0,1,300,1)\r\n");
             Stall(s);
         },
         kPasvBox},
        {"DataConnectionRefused",
         [](auto& s) {
             UpToPasv(s);
             // The reply is taken before the listener is closed, so it names a port that now
             // refuses connections.
             const std::string reply = s.PassiveReply();
             s.ClosePassive();
             s.Send(reply);
             Stall(s);
         },
         kDataConnectBox},
        {"TypeClosed",
         [](auto& s) {
             UpToType(s);
             Hangup(s);
         },
         kTypeBox},
        {"TypeStalls",
         [](auto& s) {
             UpToType(s);
             Stall(s);
         },
         kTypeBox},
        {"TypeRefused",
         [](auto& s) {
             UpToType(s);
             s.Send("504 no\r\n");
             Stall(s);
         },
         kTypeBox},
        {"SizeClosed",
         [](auto& s) {
             UpToSize(s);
             Hangup(s);
         },
         kSizeBox},
        {"SizeStalls",
         [](auto& s) {
             UpToSize(s);
             Stall(s);
         },
         kSizeBox},
        {"RetrFileMissing",
         [](auto& s) {
             UpToRetr(s);
             s.Send("550 No such file\r\n");
             Stall(s);
         },
         kDownloadBox},
        {"RetrClosed",
         [](auto& s) {
             UpToRetr(s);
             Hangup(s);
         },
         kDownloadBox},
        {"RetrStalls",
         [](auto& s) {
             UpToRetr(s);
             Stall(s);
         },
         kDownloadBox},
        {"RetrGarbage",
         [](auto& s) {
             UpToRetr(s);
             s.Send("what\r\n");
             Stall(s);
         },
         kDownloadBox},
        {"ShortTransfer",
         [](auto& s) {
             // SIZE promises 100 bytes, but only 6 arrive before 226, and that is a failed
             // download.
             UpToRetr(s, "213 100\r\n");
             s.Send("150 Opening\r\n");
             s.ServeData("1.0.3\n");
             s.Send("226 Done\r\n");
             Stall(s);
         },
         kDownloadBox},
        {"TransferAborted426",
         [](auto& s) {
             UpToRetr(s);
             s.Send("150 Opening\r\n");
             s.ServeData("1.0.3\n");
             s.Send("426 Connection closed; transfer aborted\r\n");
             Stall(s);
         },
         kDownloadBox},
        {"TransferReplyStalls",
         [](auto& s) {
             UpToRetr(s);
             s.Send("150 Opening\r\n");
             s.ServeData("1.0.3\n");
             Stall(s);
         },
         kDownloadBox},
        {"TransferReplyClosed",
         [](auto& s) {
             UpToRetr(s);
             s.Send("150 Opening\r\n");
             s.ServeData("1.0.3\n");
             Hangup(s);
         },
         kDownloadBox},
        {"DataStallsMidFile",
         [](auto& s) {
             UpToRetr(s, "213 5000\r\n");
             s.Send("150 Opening\r\n");
             // Only part of the announced 5000 bytes is sent, and then the data stops.
             s.ServeDataAndStall("1.0.3\n");
             Stall(s);
         },
         kDownloadBox},
    };
}

class StepFault : public WorkerAgainstPeer, public ::testing::WithParamInterface<Fault> {};

TEST_P(StepFault, EndsWithItsMessage) {
    Run(GetParam().script);
    ExpectFailedRun(GetParam().box);
    // After a step failure, unlike a failed extraction, no server version file is left behind.
    EXPECT_FALSE(dir_.exists("QuenVerInfoServ.ver"));
}

// Each instance is named after its Fault.
INSTANTIATE_TEST_SUITE_P(EachStep, StepFault, ::testing::ValuesIn(Faults()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quen
