// Downloads that survive bad networks, against a scripted peer: a transfer
// cut short and continued in the same run (REST), a continuation refused, a
// partial copy of another file, 421 and 426 in mid-transfer, EPSV where PASV
// is refused, retries running out, mirrors that are dead or refuse us, and
// the data connection's time-out.
#include "delivery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fake_ftp_peer.h"
#include "ftp_source.h"
#include "loopback.h"
#include "message_boxes.h"
#include "peer_steps.h"
#include "recording_window.h"
#include "resume_record.h"
#include "temp_install_dir.h"
#include "update_worker.h"

namespace quen {
namespace {

using testing::FakeFtpPeer;
using testing::FakeFtpSession;
using testing::RecordingWindow;
using testing::TempInstallDir;
using namespace testing::boxes;

// kPartial is where the download lands while it is incomplete; kTime is the MDTM answer in
// YYYYMMDDhhmmss form, which resume records are compared with.
const std::string kName = "1.0.3.zip";
const std::string kPartial = ".quenautopatch/1.0.3.zip";
const std::string kTime = "20260101000000";

// 20000 bytes of letters, the same on every call, so a partial copy can be checked byte for byte
// against a prefix.
std::string FileBytes() {
    std::string bytes(20000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char('a' + (i * 7 + i / 251) % 26);
    return bytes;
}

// The server's side of one file up to its RETR: PASV, TYPE, SIZE, MDTM, and
// REST when the client sends it (answered with `restReply`). Returns the
// offset the client asked for (0 without REST).
std::size_t AnswerUpToRetr(FakeFtpSession& s, const std::string& file,
                           const std::string& restReply = "350 Restarting\r\n",
                           const std::string& time = kTime) {
    // The four replies answer, in order, PASV, TYPE, SIZE (with the file's length) and MDTM.
    s.Expect();
    s.Send(s.PassiveReply());
    s.Expect();
    s.Send("200 Type set to I\r\n");
    s.Expect();
    s.Send("213 " + std::to_string(file.size()) + "\r\n");
    s.Expect();
    s.Send("213 " + time + "\r\n");
    // The next command is either REST or already RETR. The function returns having read RETR but
    // before replying to it, so the caller sends 150 and the data.
    std::string command = s.Expect();
    std::size_t offset = 0;
    if (command.starts_with("REST ")) {
        offset = std::stoul(command.substr(5));
        s.Send(restReply);
        if (restReply.starts_with("350")) {
            command = s.Expect();
        } else {
            // A refused REST means the client will take the file from its start, so the offset
            // reported back is 0.
            offset = 0;
            command = s.Expect();
        }
    }
    return offset;
}

// The transfer that ends a session: answers up to RETR, sends the file from
// where the client asked to continue, confirms, and waits for the client to
// leave. Returns the offset the client asked for.
std::size_t ServeRestAndEnd(FakeFtpSession& s, const std::string& file,
                            const std::string& restReply = "350 Restarting\r\n",
                            const std::string& time = kTime) {
    const std::size_t offset = AnswerUpToRetr(s, file, restReply, time);
    s.Send("150 Opening\r\n");
    // The data starts at the offset the client asked for; with a stored partial of 15000 bytes,
    // for example, the last 5000 bytes are sent.
    s.ServeData(file.substr(offset));
    s.Send("226 Done\r\n");
    s.WaitForClientClose();
    return offset;
}

class DeliveryAgainstPeer : public ::testing::Test {
protected:
    // Creates the folder that holds the partial file, relative to the current directory.
    void SetUp() override { ::mkdir(".quenautopatch", 0755); }

    // 2000 is the reply time-out in milliseconds, as the later test with 10000 for 10 s shows.
    std::unique_ptr<DownloadSource> Source(std::uint16_t port) {
        return std::make_unique<FtpSource>(ServerEndpoint{"127.0.0.1", port}, "quen1", "secret12",
                                           2000);
    }

    // Fetches the archive from the peer with `retries`, recording each pause.
    std::optional<Failure> Fetch(FakeFtpPeer& peer, int retries) {
        std::vector<std::unique_ptr<DownloadSource>> sources;
        sources.push_back(Source(peer.port()));
        // The pause callback only records the seconds instead of sleeping, so the tests run
        // quickly and can check the back-off sequence.
        Delivery delivery(std::move(sources), retries, context_,
                          [this](int seconds) { pauses_.push_back(seconds); });
        // A failed Connect is returned as it is, and then no fetch is tried.
        if (auto failed = delivery.Connect()) return failed;
        return delivery.Fetch(kPartial, kName, true);
    }

    // Plants the first `length` bytes of the real file together with a resume record, as an
    // earlier run would leave them.
    void PlantPartial(std::size_t length, ResumeRecord record) const {
        dir_.write(kPartial, file_.substr(0, length));
        ASSERT_TRUE(SaveResumeRecord(kPartial, record));
    }
    std::vector<std::string> Details() const { return window_.details(); }
    bool HasDetail(const std::string& line) const {
        const auto details = Details();
        return std::find(details.begin(), details.end(), line) != details.end();
    }

    TempInstallDir dir_;
    RecordingWindow window_;
    // Built from window_, so window_ must stay declared before context_; members are initialised
    // in declaration order.
    WorkerContext context_ = window_.context();
    std::vector<int> pauses_;
    const std::string file_ = FileBytes();
};

TEST_F(DeliveryAgainstPeer, ResetAtAChosenByteIsContinuedInTheSameRun) {
    std::size_t restartedAt = 0;
    FakeFtpPeer peer(1, [&](FakeFtpSession& s, int) {
        testing::GreetAndLogin(s);
        AnswerUpToRetr(s, file_);
        s.Send("150 Opening\r\n");
        // The data connection is reset after 7000 bytes; the client must then send REST 7000 in
        // the same control session, after one pause of 1 s.
        s.ServeDataAndReset(file_.substr(0, 7000));
        s.Send("426 Connection reset; transfer aborted\r\n");
        restartedAt = ServeRestAndEnd(s, file_);
    });
    EXPECT_EQ(Fetch(peer, 3), std::nullopt);
    const auto commands = peer.Commands();
    EXPECT_EQ(restartedAt, 7000u);
    EXPECT_NE(std::find(commands.begin(), commands.end(), "REST 7000"), commands.end());
    EXPECT_EQ(dir_.read(kPartial), file_);
    EXPECT_EQ(pauses_, std::vector<int>{1});
    EXPECT_EQ(window_.callsStartingWith("text 1004 下載中斷"),
              std::vector<std::string>{"text 1004 下載中斷，1秒後重試（第1次，共3次）..."});
    // The second transfer's progress starts where the first one ended.
    EXPECT_TRUE(HasDetail("download 1.0.3.zip 7000/20000 from 7000"));
    EXPECT_EQ(Details().back(), "idle");
}

// A patch of 100 MiB whose data connection is reset at 40 %: the same run
// continues where the stored part ends, and the server sends less than one
// and a half times the file in all.
TEST_F(DeliveryAgainstPeer, LargeArchiveCutAtFortyPercentCostsLessThanHalfAgain) {
    // 100 MiB of bytes that depend on their position, so a continuation at the wrong offset would
    // not match.
    std::string big(100 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = char((i * 2654435761u) >> 13);
    // cut is 41943040 bytes. If the client restarts exactly there, the server sends cut + (size -
    // cut) = size in all, well under the bound of 1.5 times the size.
    const std::size_t cut = big.size() * 2 / 5;
    std::size_t restartedAt = 0;
    FakeFtpPeer peer(1, [&](FakeFtpSession& s, int) {
        testing::GreetAndLogin(s);
        AnswerUpToRetr(s, big);
        s.Send("150 Opening\r\n");
        s.ServeDataAndReset(std::string_view(big).substr(0, cut));
        s.Send("426 Connection reset; transfer aborted\r\n");
        restartedAt = ServeRestAndEnd(s, big);
    });
    EXPECT_EQ(Fetch(peer, 3), std::nullopt);
    peer.Commands();
    EXPECT_GT(restartedAt, 0u);
    EXPECT_LT(cut + (big.size() - restartedAt), big.size() * 3 / 2);
    // EXPECT_TRUE keeps a failure from printing both 100 MiB strings, as EXPECT_EQ would.
    EXPECT_TRUE(dir_.read(kPartial) == big) << "not byte-exact";
}

TEST_F(DeliveryAgainstPeer, ClosedControlConnectionMidTransferConnectsAgainAndContinues) {
    std::size_t restartedAt = 0;
    // Two sessions: the first ends with 421 and a closed control connection after 12000 bytes, and
    // the second must log in again and continue from 12000.
    FakeFtpPeer peer(2, [&](FakeFtpSession& s, int index) {
        testing::GreetAndLogin(s);
        if (index == 0) {
            AnswerUpToRetr(s, file_);
            s.Send("150 Opening\r\n");
            s.ServeData(file_.substr(0, 12000));
            s.Send("421 Server shutting down\r\n");
            s.Close();
            return;
        }
        restartedAt = ServeRestAndEnd(s, file_);
    });
    EXPECT_EQ(Fetch(peer, 3), std::nullopt);
    peer.Commands();
    EXPECT_EQ(restartedAt, 12000u);
    EXPECT_EQ(dir_.read(kPartial), file_);
}

TEST_F(DeliveryAgainstPeer, PartialFromAnEarlierRunIsContinuedWithItsProgress) {
    // The record's size and time match the server's SIZE and MDTM, which lets the client send REST
    // 15000.
    PlantPartial(15000, {20000, kTime});
    std::size_t restartedAt = 0;
    FakeFtpPeer peer(1, [&](FakeFtpSession& s, int) {
        testing::GreetAndLogin(s);
        restartedAt = ServeRestAndEnd(s, file_);
    });
    EXPECT_EQ(Fetch(peer, 0), std::nullopt);
    peer.Commands();
    EXPECT_EQ(restartedAt, 15000u);
    EXPECT_EQ(dir_.read(kPartial), file_);
    // The bar starts at the partial file's end: 14 of 19 KB, 73 %.
    const auto calls = window_.calls();
    const auto range = std::find(calls.begin(), calls.end(), "range32 1001 0 19");
    ASSERT_NE(range, calls.end());
    // The bar works in whole KB: 15000 / 1024 = 14 of 20000 / 1024 = 19, and 14 * 100 / 19 gives
    // 73, not the 75 that the bytes alone would give.
    EXPECT_EQ(*(range + 1), "pos 1001 14");
    EXPECT_EQ(*(range + 2), "text 1004 下更1.0.3.zip 大小:19KB");
    EXPECT_EQ(*(range + 3), "text 1005 完成%73");
    EXPECT_EQ(Details().front(), "download 1.0.3.zip 15000/20000 from 15000");
}

// What makes a partial copy unusable: the next transfer starts from zero and
// the file ends whole all the same.
struct StartOver {
    const char* name;
    ResumeRecord record;
    // In SizeDiffers and TimeDiffers the client sends no REST, so this reply is never used there.
    std::string restReply;  // the server's answer to REST, when one is sent
    std::string serverTime;
    bool restSent;
};

// Lets gtest name a failing case by its name rather than printing its raw bytes.
void PrintTo(const StartOver& c, std::ostream* out) { *out << c.name; }

class PartialNotContinued : public DeliveryAgainstPeer,
                            public ::testing::WithParamInterface<StartOver> {};

TEST_P(PartialNotContinued, StartsFromZero) {
    PlantPartial(15000, GetParam().record);
    FakeFtpPeer peer(1, [&](FakeFtpSession& s, int) {
        testing::GreetAndLogin(s);
        ServeRestAndEnd(s, file_, GetParam().restReply, GetParam().serverTime);
    });
    EXPECT_EQ(Fetch(peer, 0), std::nullopt);
    const auto commands = peer.Commands();
    const bool restSent = std::any_of(commands.begin(), commands.end(),
                                      [](const auto& c) { return c.starts_with("REST "); });
    EXPECT_EQ(restSent, GetParam().restSent);
    EXPECT_EQ(dir_.read(kPartial), file_);
    EXPECT_EQ(Details().front(), "download 1.0.3.zip 0/20000 from 0");
    // The record now describes the file the server has.
    EXPECT_EQ(LoadResumeRecord(kPartial), (ResumeRecord{20000, GetParam().serverTime}));
}

// RestRefused: REST is sent and refused with 502. SizeDiffers: the record says 25000 against SIZE
// 20000. TimeDiffers: the record's time differs from MDTM. The last two are decided before any
// REST.
INSTANTIATE_TEST_SUITE_P(
    Cases, PartialNotContinued,
    ::testing::Values(
        StartOver{"RestRefused", {20000, kTime}, "502 REST not implemented\r\n", kTime, true},
        StartOver{"SizeDiffers", {25000, kTime}, "350 ok\r\n", kTime, false},
        StartOver{"TimeDiffers", {20000, "20251231235959"}, "350 ok\r\n", kTime, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeliveryAgainstPeer, PartialWithoutARecordIsNotContinued) {
    // The 'x' bytes match nothing in the real file, so the check below shows they were overwritten
    // from zero.
    dir_.write(kPartial, std::string(15000, 'x'));
    FakeFtpPeer peer(1, [&](FakeFtpSession& s, int) {
        testing::GreetAndLogin(s);
        ServeRestAndEnd(s, file_);
    });
    EXPECT_EQ(Fetch(peer, 0), std::nullopt);
    peer.Commands();
    EXPECT_EQ(dir_.read(kPartial), file_);
}

TEST_F(DeliveryAgainstPeer, RetriesRunOutAndThePartialIsKeptForTheNextRun) {
    FakeFtpPeer peer(1, [&](FakeFtpSession& s, int) {
        testing::GreetAndLogin(s);
        std::size_t offset = 0;
        // Three attempts, one first try and two retries, each yielding 1000 bytes from where the
        // last ended: offsets 0, 1000 and 2000, so 3000 bytes remain.
        for (int attempt = 0; attempt < 3; ++attempt) {
            offset = AnswerUpToRetr(s, file_);
            s.Send("150 Opening\r\n");
            s.ServeData(file_.substr(offset, 1000));
            s.Send("426 Transfer aborted\r\n");
        }
        s.WaitForClientClose();
    });
    EXPECT_EQ(Fetch(peer, 2), Failure::kShortTransfer);
    peer.Commands();
    // The pause grows with each retry: 1 s, then 2 s.
    EXPECT_EQ(pauses_, (std::vector<int>{1, 2}));
    EXPECT_EQ(window_.callsStartingWith("text 1004 下載中斷"),
              (std::vector<std::string>{"text 1004 下載中斷，1秒後重試（第1次，共2次）...",
                                        "text 1004 下載中斷，2秒後重試（第2次，共2次）..."}));
    EXPECT_EQ(dir_.read(kPartial), file_.substr(0, 3000));
    // The partial and its record are kept, so the next run can continue from 3000.
    EXPECT_EQ(LoadResumeRecord(kPartial), (ResumeRecord{20000, kTime}));
}

TEST_F(DeliveryAgainstPeer, MissingFileIsNotRetried) {
    FakeFtpPeer peer(1, [&](FakeFtpSession& s, int) {
        testing::GreetAndLogin(s);
        AnswerUpToRetr(s, file_);
        // 550 answers RETR; the test checks that this failure ends the fetch with one RETR and no
        // pause even with three retries allowed.
        s.Send("550 No such file\r\n");
        s.WaitForClientClose();
    });
    EXPECT_EQ(Fetch(peer, 3), Failure::kRetrieveRefused);
    const auto commands = peer.Commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "RETR 1.0.3.zip"), 1);
    EXPECT_TRUE(pauses_.empty());
}

TEST_F(DeliveryAgainstPeer, ExtendedPassiveWherePassiveIsRefused) {
    FakeFtpPeer peer(1, [&](FakeFtpSession& s, int) {
        testing::GreetAndLogin(s);
        s.Expect();  // PASV
        s.Send("502 PASV not implemented\r\n");
        s.Expect();  // EPSV
        s.Send(s.ExtendedPassiveReply());
        s.Expect();
        s.Send("200 ok\r\n");
        s.Expect();
        s.Send("213 20000\r\n");
        s.Expect();
        // The MDTM refusal must not stop the download; with no partial, no REST follows and the
        // next command is RETR.
        s.Send("550 no time\r\n");
        s.Expect();
        s.Send("150 Opening\r\n");
        s.ServeData(file_);
        s.Send("226 Done\r\n");
        s.WaitForClientClose();
    });
    EXPECT_EQ(Fetch(peer, 0), std::nullopt);
    const auto commands = peer.Commands();
    ASSERT_GE(commands.size(), 4u);
    // The recorded PASV command ends in a space; EPSV follows straight after the refusal.
    EXPECT_EQ(commands[2], "PASV ");
    EXPECT_EQ(commands[3], "EPSV");
    EXPECT_EQ(dir_.read(kPartial), file_);
}

TEST_F(DeliveryAgainstPeer, MalformedExtendedPassiveReplyFailsThePassiveStep) {
    FakeFtpPeer peer(1, [&](FakeFtpSession& s, int) {
        testing::GreetAndLogin(s);
        s.Expect();
        s.Send("500 no\r\n");
        s.Expect();
        // The test takes this EPSV reply as malformed, so the passive step fails; with three
        // retries allowed, no pause is recorded, so this failure is not retried.
        s.Send("229 Entering Extended Passive Mode (|1|127.0.0.1|6446|)\r\n");
        s.WaitForClientClose();
    });
    EXPECT_EQ(Fetch(peer, 3), Failure::kPassiveExchange);
    peer.Commands();
    EXPECT_TRUE(pauses_.empty());
}

TEST_F(DeliveryAgainstPeer, DataPausingLongerThanThreeSecondsIsWaitedFor) {
    FakeFtpPeer peer(1, [&](FakeFtpSession& s, int) {
        testing::GreetAndLogin(s);
        AnswerUpToRetr(s, file_);
        s.Send("150 Opening\r\n");
        // The data stalls for 3500 ms after 5000 bytes, longer than three seconds but within the
        // 10 s time-out given below.
        s.ServeDataWithPause(file_.substr(0, 5000), 3500, file_.substr(5000));
        s.Send("226 Done\r\n");
        s.WaitForClientClose();
    });
    std::vector<std::unique_ptr<DownloadSource>> sources;
    // The reply time-out of the settings (here 10 s) holds for data too.
    sources.push_back(std::make_unique<FtpSource>(ServerEndpoint{"127.0.0.1", peer.port()}, "quen1",
                                                  "secret12", 10000));
    {
        // The block ends the Delivery's life before the peer's commands and the file are checked.
        Delivery delivery(std::move(sources), 0, context_, [](int) {});
        ASSERT_EQ(delivery.Connect(), std::nullopt);
        EXPECT_EQ(delivery.Fetch(kPartial, kName, true), std::nullopt);
    }
    peer.Commands();
    EXPECT_EQ(dir_.read(kPartial), file_);
}

// The worker with a list of mirrors whose first entries are dead or refuse
// the account: the run goes on with the next one and starts the game.
TEST(Mirrors, DeadAndRefusingMirrorsAreSkipped) {
    TempInstallDir dir;
    dir.write("QuenVerInfo.ver", "1.0.2\n");
    dir.write("start.bat", "echo started > started.txt\n");
    // This mirror accepts the connection but never greets; the refusing one answers the password
    // with 530.
    FakeFtpPeer silent(1, [](FakeFtpSession& s, int) { s.WaitForClientClose(); });
    FakeFtpPeer refusing(1, [](FakeFtpSession& s, int) {
        testing::Greet(s);
        s.Expect();
        s.Send("331 pw\r\n");
        s.Expect();
        s.Send("530 Login incorrect\r\n");
        s.WaitForClientClose();
    });
    FakeFtpPeer good(1, [](FakeFtpSession& s, int) {
        testing::GreetAndLogin(s);
        // The good mirror reports version 1.0.2, equal to the installed one, so no patch is needed
        // and the game is started.
        s.ServeFile("1.0.2\n");
        s.WaitForClientClose();
    });
    // The primary server's port comes from FreePort with nobody listening; the mirrors line mixes
    // a bracketed host and spaces around commas.
    dir.write("QuenAutoPatch.ini", testing::LoopbackSettings(testing::FreePort(), 1) +
                                       "mirrors = 127.0.0.1:" + std::to_string(silent.port()) +
                                       ", [127.0.0.1]:" + std::to_string(refusing.port()) +
                                       " , 127.0.0.1:" + std::to_string(good.port()) + "\n");
    RecordingWindow window;
    const WorkerContext context = window.context();
    EXPECT_EQ(RunUpdate(context), RunResult::kGameStarted);
    EXPECT_TRUE(window.callsStartingWith("box").empty());
    // start.bat writes started.txt, so its appearance shows the game was launched.
    EXPECT_TRUE(testing::WaitForFile(dir, "started.txt"));
}

TEST(Mirrors, AllFailingShowsTheLastFailure) {
    TempInstallDir dir;
    dir.write("QuenVerInfo.ver", "1.0.2\n");
    FakeFtpPeer refusing(1, [](FakeFtpSession& s, int) {
        testing::Greet(s);
        s.Expect();
        s.Send("331 pw\r\n");
        s.Expect();
        s.Send("530 Login incorrect\r\n");
        s.WaitForClientClose();
    });
    // The primary refuses the login and the only mirror has no listener; its connect failure comes
    // last, so the connection box is the one shown.
    dir.write("QuenAutoPatch.ini",
              testing::LoopbackSettings(refusing.port(), 1) +
                  "mirrors = 127.0.0.1:" + std::to_string(testing::FreePort()) + "\n");
    RecordingWindow window;
    const WorkerContext context = window.context();
    EXPECT_EQ(RunUpdate(context), RunResult::kFailed);
    EXPECT_EQ(window.callsStartingWith("box"), std::vector<std::string>{kConnectBox});
}

}  // namespace
}  // namespace quen
