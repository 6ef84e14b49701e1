// Every step of an update check failing in each way a server can fail it:
// it closes the connection, stalls past the time-out, answers with garbage,
// or answers with an error code. The download steps fail during the patch
// archive's download, when the installation is at stake; a failure during
// the version file's download, and USER and PASS closing, stalling or
// refusing, are the StepFault table of tests/update/fake_peer_test.cpp.
//
// Each case must end with its message, Start enabled again, and the game
// files and the local version file as they were; a few faults are harmless
// by design (a garbage greeting or SIZE reply) and must let the run finish
// with the new version in place. A run that does not end is a hang: the
// test process stops at its deadline instead of blocking the suite.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "bounded_run.h"
#include "fake_ftp_peer.h"
#include "game_patch.h"
#include "loopback.h"
#include "message_boxes.h"
#include "recording_window.h"
#include "temp_install_dir.h"
#include "update_worker.h"

namespace quen {
namespace {

using testing::FakeFtpPeer;
using testing::FakeFtpSession;
using testing::GamePatch;
using testing::RecordingWindow;
using testing::TempInstallDir;
using namespace testing::boxes;

// Far above the longest case (a 1 s reply time-out, which data wait too).
constexpr auto kRunDeadline = std::chrono::seconds(30);

enum class Step {
    kConnect,
    kGreeting,
    kUser,
    kPass,
    kPasv,
    kDataConnect,
    kType,
    kSize,
    kRetr,
    kData,
    kEndReply,
};
enum class Kind { kCloses, kStalls, kGarbage, kErrorCode };

const char* StepName(Step step) {
    static const char* const kNames[] = {"Connect", "Greeting",    "User",    "Pass",
                                         "Pasv",    "DataConnect", "Type",    "Size",
                                         "Retr",    "Data",        "EndReply"};
    return kNames[static_cast<int>(step)];
}
const char* KindName(Kind kind) {
    static const char* const kNames[] = {"Closes", "Stalls", "Garbage", "ErrorCode"};
    return kNames[static_cast<int>(kind)];
}

// A reply no FTP server sends: bytes of another protocol, no reply code.
const std::string kGarbageLine = "\x16\x03\x01\x02\xff\xfe garbage \x7f\x80\r\n";

struct Cell {
    Step step;
    Kind kind;
    const char* box;  // nullptr: the fault is harmless and the run completes
};

void PrintTo(const Cell& cell, std::ostream* out) {
    *out << StepName(cell.step) << KindName(cell.kind);
}

// Cells without a fault of their own: the connect step and the data connect
// step carry no reply that could be garbage.
const Cell kCells[] = {
    {Step::kConnect, Kind::kCloses, kConnectBox},  // accepted, then closed before the greeting
    {Step::kConnect, Kind::kStalls, kConnectBox},
    {Step::kConnect, Kind::kErrorCode, kConnectBox},  // refused
    {Step::kGreeting, Kind::kCloses, kConnectBox},
    {Step::kGreeting, Kind::kStalls, kConnectBox},
    {Step::kGreeting, Kind::kGarbage, nullptr},        // the greeting is never examined
    {Step::kGreeting, Kind::kErrorCode, kConnectBox},  // 421, which is no answer about the account
    {Step::kPass, Kind::kGarbage, kPassBox},
    {Step::kPasv, Kind::kCloses, kConnectBox},
    {Step::kPasv, Kind::kStalls, kConnectBox},
    {Step::kPasv, Kind::kGarbage, kPasvBox},
    {Step::kPasv, Kind::kErrorCode, kPasvBox},
    {Step::kDataConnect, Kind::kCloses, kDownloadBox},  // accepted and closed: nothing arrives
    {Step::kDataConnect, Kind::kStalls, kDataConnectBox},
    {Step::kDataConnect, Kind::kErrorCode, kDataConnectBox},  // refused
    {Step::kType, Kind::kCloses, kTypeBox},
    {Step::kType, Kind::kStalls, kTypeBox},
    {Step::kType, Kind::kGarbage, kTypeBox},
    {Step::kType, Kind::kErrorCode, kTypeBox},
    {Step::kSize, Kind::kCloses, kSizeBox},
    {Step::kSize, Kind::kStalls, kSizeBox},
    {Step::kSize, Kind::kGarbage, nullptr},    // size unknown: the transfer proceeds
    {Step::kSize, Kind::kErrorCode, nullptr},  // likewise
    {Step::kRetr, Kind::kCloses, kDownloadBox},
    {Step::kRetr, Kind::kStalls, kDownloadBox},
    {Step::kRetr, Kind::kGarbage, kDownloadBox},
    {Step::kRetr, Kind::kErrorCode, kDownloadBox},
    {Step::kData, Kind::kCloses, kDownloadBox},     // half the archive, then the end
    {Step::kData, Kind::kStalls, kDownloadBox},     // half the archive, then silence
    {Step::kData, Kind::kGarbage, kExtractionBox},  // whole length, wrong bytes
    {Step::kData, Kind::kErrorCode, kDownloadBox},  // half, then 426
    {Step::kEndReply, Kind::kCloses, kDownloadBox},
    {Step::kEndReply, Kind::kStalls, kDownloadBox},
    {Step::kEndReply, Kind::kGarbage, kDownloadBox},
    {Step::kEndReply, Kind::kErrorCode, kDownloadBox},
};

// A listening socket on 127.0.0.1 whose queue of pending connections is
// full, so that a further connect gets no answer at all until it gives up.
class StalledListener {
public:
    StalledListener() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 0);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // With a backlog of 0 the queue holds one connection: once the first
        // filler is through the handshake, later SYNs are dropped.
        for (int i = 0; i < 2; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            fillers_.push_back(fd);
        }
        pollfd first{fillers_.front(), POLLOUT, 0};
        ::poll(&first, 1, 5000);
    }
    ~StalledListener() {
        for (int fd : fillers_) ::close(fd);
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> fillers_;
};

// A well-behaved server that serves the version file and the patch archive,
// except for one fault at one step. The script ends as soon as the client
// gives up (closes the control connection).
class FaultyServer {
public:
    FaultyServer(const Cell& cell, const GamePatch& patch) : cell_(cell), patch_(patch) {}

    void operator()(FakeFtpSession& s) {
        if (cell_.step == Step::kConnect) {
            s.Close();
            return;
        }
        if (!Greet(s)) return;
        if (!Answer(s, Step::kUser, "331 Password required\r\n", "530 Not logged in\r\n")) return;
        if (!Answer(s, Step::kPass, "230 Logged in\r\n", "530 Login incorrect\r\n")) return;
        if (!Serve(s, patch_.newVersion + "\n", false)) return;
        if (!Serve(s, patch_.archive, true)) return;
        s.WaitForClientClose();
    }

private:
    bool At(Step step) const { return faultPhase_ && cell_.step == step; }

    bool Greet(FakeFtpSession& s) {
        if (cell_.step != Step::kGreeting) {
            s.Send("220 Ready\r\n");
            return true;
        }
        switch (cell_.kind) {
            case Kind::kCloses:
                s.Send("220 Rea");
                s.Close();
                return false;
            case Kind::kStalls:
                s.WaitForClientClose();
                return false;
            case Kind::kGarbage:
                s.Send(std::string(64 * 1024, '\x9c') + kGarbageLine);
                return true;
            case Kind::kErrorCode:
                s.Send("421 Service not available\r\n");
                while (!s.Expect().empty()) s.Send("421 Service not available\r\n");
                return false;
        }
        return false;
    }

    // Reads the next command; false when the client has closed instead.
    static bool Next(FakeFtpSession& s) { return !s.Expect().empty(); }

    // Answers the command of `step`, or fails it. False when the script ends.
    bool Answer(FakeFtpSession& s, Step step, const std::string& good, const std::string& error) {
        if (!Next(s)) return false;
        if (!(step <= Step::kPass ? cell_.step == step : At(step))) {
            s.Send(good);
            return true;
        }
        return Fail(s, error);
    }

    // Answers the command at hand with this cell's fault. False when the
    // script ends.
    bool Fail(FakeFtpSession& s, const std::string& error) {
        switch (cell_.kind) {
            case Kind::kCloses:
                s.Close();
                return false;
            case Kind::kStalls:
                s.WaitForClientClose();
                return false;
            case Kind::kGarbage:
                s.Send(kGarbageLine);
                return true;
            case Kind::kErrorCode:
                s.Send(error);
                return true;
        }
        return false;
    }

    // One download: PASV, data connection, TYPE, SIZE, RETR, data, end reply.
    bool Serve(FakeFtpSession& s, const std::string& bytes, bool faultPhase) {
        faultPhase_ = faultPhase;
        std::optional<StalledListener> stalled;
        bool closeDataAtOnce = false;
        if (At(Step::kDataConnect)) {
            if (!Next(s)) return false;
            switch (cell_.kind) {
                case Kind::kCloses:
                    s.Send(s.PassiveReply("127,0,0,1"));
                    closeDataAtOnce = true;
                    break;
                case Kind::kStalls:
                    stalled.emplace();
                    s.Send("227 Entering Passive Mode (127,0,0,1," +
                           std::to_string(stalled->port() / 256) + "," +
                           std::to_string(stalled->port() % 256) + ")\r\n");
                    break;
                default: {
                    const std::string reply = s.PassiveReply("127,0,0,1");
                    s.ClosePassive();
                    s.Send(reply);
                    break;
                }
            }
        } else {
            // The PASV reply is made only when it is sent: it opens the listener.
            if (!Next(s)) return false;
            if (At(Step::kPasv)) {
                if (!Fail(s, "500 PASV not understood\r\n")) return false;
            } else {
                s.Send(s.PassiveReply());
            }
        }
        if (closeDataAtOnce) s.ServeData("");

        if (!Answer(s, Step::kType, "200 Type set to I\r\n", "504 Not for that type\r\n"))
            return false;
        if (!Answer(s, Step::kSize, "213 " + std::to_string(bytes.size()) + "\r\n",
                    "550 Could not get file size\r\n"))
            return false;
        // The archive's download asks for its time too (to continue it later).
        if (faultPhase) {
            if (!Next(s)) return false;
            s.Send("213 20260101000000\r\n");
        }
        if (!Answer(s, Step::kRetr, "150 Opening BINARY mode data connection\r\n",
                    "550 No such file or directory\r\n"))
            return false;

        const std::string half = bytes.substr(0, bytes.size() / 2);
        std::string endReply = "226 Transfer complete\r\n";
        if (closeDataAtOnce) {
            // The data connection is already gone: nothing to send.
        } else if (At(Step::kData)) {
            switch (cell_.kind) {
                case Kind::kCloses:
                    s.ServeData(half);
                    break;
                case Kind::kStalls:
                    s.ServeDataAndStall(half);
                    break;
                case Kind::kGarbage: {
                    std::string wrong(bytes.size(), '\0');
                    for (std::size_t i = 0; i < wrong.size(); ++i)
                        wrong[i] = static_cast<char>(bytes[i] ^ (0x5a + i % 7));
                    s.ServeData(wrong);
                    break;
                }
                case Kind::kErrorCode:
                    s.ServeData(half);
                    endReply = "426 Connection closed; transfer aborted\r\n";
                    break;
            }
        } else {
            s.ServeData(bytes);
        }

        if (At(Step::kEndReply)) {
            switch (cell_.kind) {
                case Kind::kCloses:
                    s.Close();
                    return false;
                case Kind::kStalls:
                    s.WaitForClientClose();
                    return false;
                case Kind::kGarbage:
                    endReply = kGarbageLine;
                    break;
                case Kind::kErrorCode:
                    endReply = "451 Local error in processing\r\n";
                    break;
            }
        }
        s.Send(endReply);
        return true;
    }

    const Cell& cell_;
    const GamePatch& patch_;
    bool faultPhase_ = false;
};

class FaultMatrix : public ::testing::TestWithParam<Cell> {
protected:
    void SetUp() override {
        patch_ = testing::MakeGamePatch({});
        dir_.write("start.bat", "exit 0\n");
        testing::WriteOldInstallation(dir_.path(), patch_);
    }

    // No retries: each cell is about what one fault at one step shows.
    void WriteSettings(std::uint16_t port) {
        dir_.write("QuenAutoPatch.ini", testing::LoopbackSettings(port, 1) + "retries=0\n");
    }

    // One run of the worker, stopped hard when it outlives the deadline.
    void RunWorker() { testing::RunUpdateCheckWithin(window_.context(), kRunDeadline); }

    TempInstallDir dir_;
    RecordingWindow window_;
    GamePatch patch_;
};

TEST_P(FaultMatrix, EndsWithItsMessageAndTheInstallationIntact) {
    const Cell& cell = GetParam();
    if (cell.step == Step::kConnect && cell.kind == Kind::kStalls) {
        StalledListener listener;
        WriteSettings(listener.port());
        RunWorker();
    } else if (cell.step == Step::kConnect && cell.kind == Kind::kErrorCode) {
        WriteSettings(testing::FreePort());
        RunWorker();
    } else {
        FakeFtpPeer peer(FaultyServer(cell, patch_));
        WriteSettings(peer.port());
        RunWorker();
        peer.Commands();  // the script has ended too
    }

    const auto calls = window_.calls();
    ASSERT_FALSE(calls.empty());
    if (cell.box == nullptr) {
        EXPECT_TRUE(window_.callsStartingWith("box").empty());
        EXPECT_EQ(calls.back(), "close 102");
        EXPECT_EQ(testing::CheckInstallation(dir_.path(), patch_.newFiles, patch_.newVersion), "");
        EXPECT_FALSE(dir_.exists(patch_.archiveName()));
        return;
    }
    EXPECT_EQ(window_.callsStartingWith("box"), std::vector<std::string>{cell.box});
    EXPECT_EQ(calls.back(), "enable 1000 1") << "Start is not enabled again";
    EXPECT_EQ(window_.callsStartingWith("close").size(), 0u);
    EXPECT_EQ(testing::CheckInstallation(dir_.path(), patch_.oldFiles, patch_.oldVersion), "");
    if (cell.step <= Step::kPass) {
        EXPECT_FALSE(dir_.exists("QuenVerInfoServ.ver"));
    } else if (cell.box == kExtractionBox) {
        // Whole but not unpacked: dropped, so the next run fetches it afresh.
        EXPECT_FALSE(dir_.exists(".quenautopatch/" + patch_.archiveName()));
    } else {
        EXPECT_FALSE(dir_.exists(patch_.archiveName())) << "a partial archive was left";
    }
}

INSTANTIATE_TEST_SUITE_P(EachStepAndFault, FaultMatrix, ::testing::ValuesIn(kCells),
                         [](const auto& info) {
                             return std::string(StepName(info.param.step)) +
                                    KindName(info.param.kind);
                         });

}  // namespace
}  // namespace quen
