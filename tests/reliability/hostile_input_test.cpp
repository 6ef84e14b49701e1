// Hostile input that the other suites leave out: every form of entry name
// that climbs out of the installation, checked on disk; declared sizes and
// counts far beyond the data; a deflate bomb; the most entries an archive
// holds; and, through the whole update check, replies that never end, a
// SIZE of 10^15 and version words that try to be more than a name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "bounded_run.h"
#include "fake_ftp_peer.h"
#include "game_patch.h"
#include "loopback.h"
#include "patch_extraction.h"
#include "peer_steps.h"
#include "recording_window.h"
#include "temp_install_dir.h"
#include "update_worker.h"
#include "zip_fixtures.h"

namespace quen {
namespace {

namespace fs = std::filesystem;
using testing::BuildRawZip;
using testing::FakeFtpPeer;
using testing::FakeFtpSession;
using testing::GreetAndLogin;
using testing::RawEntry;
using testing::RecordingWindow;
using testing::TempFilesIn;
using testing::TempInstallDir;
using testing::UpToPasv;
using testing::UpToRetr;

// Every path under `root` with its bytes ("<dir>" for folders).
std::map<std::string, std::string> Listing(const fs::path& root) {
    std::map<std::string, std::string> listing;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(item.path(), root).generic_string();
        listing[relative] = item.is_directory() ? "<dir>" : testing::ReadBytes(item.path());
    }
    return listing;
}

// The installation lies in jail/install; jail/victim.dat and a folder beside
// the installation are what a climbing name would reach.
class ClimbingNames : public ::testing::Test {
protected:
    void SetUp() override {
        install_ = jail_.path() / "install";
        fs::create_directories(install_);
        fs::create_directories(jail_.path() / "beside");
        testing::WriteBytes(jail_.path() / "victim.dat", "outside\n");
        testing::WriteBytes(jail_.path() / "beside" / "victim.dat", "beside\n");
        previous_ = fs::current_path();
        fs::current_path(install_);
    }
    void TearDown() override { fs::current_path(previous_); }

    ExtractionOutcome Extract(const std::vector<RawEntry>& entries) {
        testing::WriteBytes(jail_.path() / "patch.zip", BuildRawZip(entries));
        RecordingWindow window;
        return ExtractArchive((jail_.path() / "patch.zip").c_str(), window.context());
    }

    // Everything outside the installation folder, the archive aside.
    std::map<std::string, std::string> Outside() {
        auto listing = Listing(jail_.path());
        for (auto it = listing.begin(); it != listing.end();) {
            if (it->first == "patch.zip" || it->first.rfind("install", 0) == 0)
                it = listing.erase(it);
            else
                ++it;
        }
        return listing;
    }

    testing::ScratchDir jail_;
    fs::path install_;
    fs::path previous_;
};

TEST_F(ClimbingNames, AreRefusedOrLandInsideInEveryForm) {
    const struct {
        const char* name;
        const char* landsAt;  // nullptr: the entry is refused
    } cases[] = {
        {"../victim.dat", nullptr},
        {"..\\victim.dat", nullptr},
        {"../beside/victim.dat", nullptr},
        {"..\\beside\\victim.dat", nullptr},
        {"..//victim.dat", nullptr},
        {"./../victim.dat", nullptr},
        {"a/b/../../../victim.dat", nullptr},
        {"a\\b\\..\\..\\..\\victim.dat", nullptr},
        {"a/b/..\\..\\../victim.dat", nullptr},
        {"/../victim.dat", nullptr},
        {"\\..\\victim.dat", nullptr},
        {"C:..\\victim.dat", nullptr},
        {"C:\\..\\victim.dat", nullptr},
        {"c:/../victim.dat", nullptr},
        {"\\\\..\\victim.dat", nullptr},
        {"//../victim.dat", nullptr},
        {"\\\\?\\..\\victim.dat", nullptr},
        {"\\\\?\\C:\\..\\victim.dat", nullptr},
        {"\\\\?\\UNC\\..\\victim.dat", nullptr},
        {"//?/unc/../victim.dat", nullptr},
        {"...\\..\\..\\victim.dat", nullptr},
        {"..", nullptr},
        {"../", nullptr},
        {"/etc/quen-victim.dat", "etc/quen-victim.dat"},
        {"\\tmp\\victim.dat", "tmp/victim.dat"},
        {"C:\\victim.dat", "victim.dat"},
        {"C:victim.dat", "victim.dat"},
        {"\\\\server\\share\\victim.dat", "server/share/victim.dat"},
        {"\\\\server\\..\\victim.dat", "victim.dat"},
        {"\\\\?\\C:\\game\\victim.dat", "game/victim.dat"},
        {"\\\\?\\UNC\\server\\share\\victim.dat", "server/share/victim.dat"},
        {"\\\\.\\C:\\victim.dat", "C:/victim.dat"},  // a device path: its rest is a plain name
        {"%2e%2e/victim.dat", "%2e%2e/victim.dat"},
        {"\xc0\xae\xc0\xae/victim.dat", nullptr},  // see below: landsAt is the decoded name
    };
    const auto outsideBefore = Outside();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& item : fs::directory_iterator(install_)) fs::remove_all(item.path());
        RawEntry entry = RawEntry::Stored(c.name, "new\n");
        entry.flags = 0x0800;  // UTF-8 name: taken as stored
        const ExtractionOutcome outcome = Extract({entry});
        if (std::string(c.name).rfind("\xc0", 0) == 0) {
            // Overlong UTF-8 dots are bytes, not dots: a name inside.
            EXPECT_EQ(outcome.result, 1) << DescribeOutcome(outcome);
            EXPECT_TRUE(fs::exists(install_ / "\xc0\xae\xc0\xae" / "victim.dat"));
        } else if (c.landsAt == nullptr) {
            EXPECT_EQ(outcome.result, 0);
            EXPECT_EQ(DescribeOutcome(outcome),
                      std::string("entry-name: escapes-folder [") + c.name + "]");
        } else {
            EXPECT_EQ(outcome.result, 1) << DescribeOutcome(outcome);
            EXPECT_EQ(testing::ReadBytes(install_ / c.landsAt), "new\n");
        }
        EXPECT_EQ(Outside(), outsideBefore);
        EXPECT_EQ(TempFilesIn(install_), std::vector<std::string>{});
    }
}

TEST_F(ClimbingNames, ASymlinkEntryCannotLeadALaterEntryOutside) {
    // The link entry becomes a plain file holding "..", so the entry through
    // it fails, whether the link is a file or a folder link: already while
    // staging, so that neither is put in place.
    for (const char* target : {"..", "../beside", "/tmp"}) {
        SCOPED_TRACE(target);
        for (const auto& item : fs::directory_iterator(install_)) fs::remove_all(item.path());
        RawEntry link = RawEntry::Stored("up", target);
        link.hostSystem = 3;
        link.externalAttributes = 0120777u << 16;
        const auto outsideBefore = Outside();
        const ExtractionOutcome outcome =
            Extract({link, RawEntry::Stored("up/victim.dat", "through the link\n")});
        EXPECT_EQ(outcome.result, 0);
        EXPECT_EQ(DescribeOutcome(outcome), "install: not-a-folder [up/victim.dat]");
        EXPECT_FALSE(fs::exists(fs::symlink_status(install_ / "up")));
        EXPECT_EQ(Outside(), outsideBefore);
    }
}

class HostileArchive : public ::testing::Test {
protected:
    ExtractionOutcome Extract(const std::string& bytes) {
        dir_.write("1.0.3.zip", bytes);
        return ExtractArchive("1.0.3.zip", window_.context());
    }
    TempInstallDir dir_;
    RecordingWindow window_;
};

TEST_F(HostileArchive, DeclaredSizesAndCountsBeyondTheDataFailBeforeAnythingIsWritten) {
    const std::string data = "small data\n";
    const auto replaceAt = [](std::string bytes, std::size_t at, std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i) bytes[at + i] = char((value >> (8 * i)) & 0xff);
        return bytes;
    };
    auto storedHuge = RawEntry::Stored("huge.dat", data);
    storedHuge.compressedSize = storedHuge.uncompressedSize = 0xfffffff0u;
    auto zip64Huge = RawEntry::Stored("huge64.dat", data);
    zip64Huge.zip64 = true;
    zip64Huge.compressedSize = zip64Huge.uncompressedSize = std::uint64_t(1) << 62;
    auto deflatedHuge64 = RawEntry::Deflated("inflated64.dat", data);
    deflatedHuge64.zip64 = true;
    deflatedHuge64.uncompressedSize = std::uint64_t(1) << 62;

    testing::RawZipOptions zip64End;
    zip64End.zip64End = true;
    const std::string zip64Archive = BuildRawZip({RawEntry::Stored("a.txt", data)}, zip64End);
    const std::size_t record = zip64Archive.find(std::string("PK\x06\x06", 4));
    ASSERT_NE(record, std::string::npos);
    const std::uint64_t kTera = std::uint64_t(1) << 40;

    const struct {
        const char* what;
        std::string bytes;
        const char* outcome;
    } cases[] = {
        {"stored entry of almost 4 GiB", BuildRawZip({storedHuge}),
         "entry-data: data-truncated [huge.dat]"},
        {"Zip64 stored entry of 2^62 bytes", BuildRawZip({zip64Huge}, zip64End),
         "entry-data: data-truncated [huge64.dat]"},
        {"Zip64 deflated entry that claims 2^62 bytes", BuildRawZip({deflatedHuge64}),
         "entry-data: data-truncated [inflated64.dat]"},
        {"classic count of 65535 in a directory of one record",
         replaceAt(BuildRawZip({RawEntry::Stored("a.txt", data)}),
                   BuildRawZip({RawEntry::Stored("a.txt", data)}).size() - 22 + 8, 0xffffffffu, 4),
         "open: entry-count-mismatch"},
        {"Zip64 count of 2^40",
         replaceAt(replaceAt(zip64Archive, record + 24, kTera, 8), record + 32, kTera, 8),
         "open: entry-count-mismatch"},
        {"Zip64 directory of 2^40 bytes", replaceAt(zip64Archive, record + 40, kTera, 8),
         "open: central-directory-outside-file"},
        {"Zip64 directory at offset 2^63", replaceAt(zip64Archive, record + 48, kTera << 23, 8),
         "open: central-directory-outside-file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ExtractionOutcome outcome = Extract(c.bytes);
        EXPECT_EQ(outcome.result, 0);
        EXPECT_EQ(DescribeOutcome(outcome), c.outcome);
        EXPECT_EQ(TempFilesIn(dir_.path()), std::vector<std::string>{});
        for (const char* name : {"huge.dat", "huge64.dat", "inflated64.dat", "a.txt"})
            EXPECT_FALSE(dir_.exists(name)) << name;
    }
}

TEST_F(HostileArchive, ADeflateBombStopsWhereItsDataEnd) {
    // 16 MiB of zeros in some 16 KiB, declared as almost 4 GiB: the data are
    // produced and written as far as they go, then the entry fails and its
    // temporary file goes; the old file stays.
    auto bomb = RawEntry::Deflated("game.dat", std::string(16 * 1024 * 1024, '\0'));
    bomb.uncompressedSize = 0xfffffff0u;
    ASSERT_LT(bomb.payload.size(), 64u * 1024);
    dir_.write("game.dat", "old game data\n");
    const ExtractionOutcome outcome = Extract(BuildRawZip({bomb}));
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(DescribeOutcome(outcome), "entry-data: data-truncated [game.dat]");
    EXPECT_EQ(dir_.read("game.dat"), "old game data\n");
    EXPECT_EQ(TempFilesIn(dir_.path()), std::vector<std::string>{});
}

TEST_F(HostileArchive, TheMostEntriesAnArchiveCanHold) {
    // 65,535 entries (the classic end record's limit) of one name: each is
    // extracted in turn, the last one wins, the progress runs to the end.
    std::vector<RawEntry> entries;
    entries.reserve(65535);
    for (int i = 0; i < 65535; ++i)
        entries.push_back(RawEntry::Stored("same.txt", i == 65534 ? "last\n" : ""));
    const ExtractionOutcome outcome = Extract(BuildRawZip(entries));
    EXPECT_EQ(outcome.result, 1) << DescribeOutcome(outcome);
    EXPECT_EQ(outcome.entriesDone, 65535u);
    EXPECT_EQ(dir_.read("same.txt"), "last\n");
    EXPECT_EQ(window_.callsStartingWith("range32").back(), "range32 1001 0 65535");
    EXPECT_EQ(window_.callsStartingWith("pos 1001").back(), "pos 1001 65535");
}

// The whole update check against a hostile server.
class HostileServer : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.write("QuenVerInfo.ver", "1.0.2\n");
        dir_.write("start.bat", "exit 0\n");
    }

    std::vector<std::string> Run(FakeFtpPeer::Script script) {
        FakeFtpPeer peer(std::move(script));
        dir_.write("QuenAutoPatch.ini", testing::LoopbackSettings(peer.port(), 1) + "retries=0\n");
        testing::RunUpdateCheckWithin(window_.context(), std::chrono::seconds(30));
        return peer.Commands();
    }

    void ExpectFailedRun(const std::string& box) const {
        EXPECT_EQ(window_.callsStartingWith("box"), std::vector<std::string>{box});
        EXPECT_EQ(window_.calls().back(), "enable 1000 1");
        EXPECT_EQ(dir_.read("QuenVerInfo.ver"), "1.0.2\n");
    }

    TempInstallDir dir_;
    RecordingWindow window_;
};

TEST_F(HostileServer, AReplyThatNeverEndsIsCutAtTheTimeOut) {
    // 16 MiB without a line end, as fast as the connection takes it.
    Run([](FakeFtpSession& s) {
        s.Send("220 Ready\r\n");
        s.Expect();
        s.Send("331 " + std::string(16 * 1024 * 1024, 'A'));
        s.WaitForClientClose();
    });
    // A reply that never ends is no reply: the server is not there for us.
    ExpectFailedRun("box 提示 | 連接服務器失敗!");
}

TEST_F(HostileServer, AMultiLineReplyTrickledForeverIsCutAtTheTimeOut) {
    // A new continuation line every 50 ms: each read gets something, but the
    // reply as a whole must still end within its time-out.
    Run([](FakeFtpSession& s) {
        UpToPasv(s);
        s.Send("227-Entering Passive Mode, but first:\r\n");
        for (int i = 0; i < 60; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            s.Send("227-still talking " + std::to_string(i) + "\r\n");
        }
        s.WaitForClientClose();
    });
    ExpectFailedRun("box 提示 | 連接服務器失敗!");
}

TEST_F(HostileServer, ASizeOfTenToTheFifteenIsAShortTransfer) {
    const auto commands = Run([](FakeFtpSession& s) {
        UpToRetr(s, "213 1000000000000000\r\n");
        s.Send("150 Opening\r\n");
        s.ServeData("1.0.3\n");
        s.Send("226 Done\r\n");
        s.WaitForClientClose();
    });
    ExpectFailedRun("box 提示 | 下載文件發生異常!");
    // The range is clamped to what a progress bar takes.
    EXPECT_EQ(window_.callsStartingWith("range32"),
              std::vector<std::string>{"range32 1001 0 2147483647"});
    EXPECT_FALSE(dir_.exists("QuenVerInfoServ.ver"));
}

struct WordCase {
    const char* word;
    const char* retrieved;  // the archive asked for, or nullptr when the word is refused
};

void PrintTo(const WordCase& c, std::ostream* out) { *out << '"' << c.word << '"'; }

class VersionWord : public HostileServer, public ::testing::WithParamInterface<WordCase> {};

TEST_P(VersionWord, NamesAFileInTheFolderOrIsRefused) {
    const WordCase& c = GetParam();
    const std::string word = c.word;
    const auto commands = Run([&](FakeFtpSession& s) {
        GreetAndLogin(s);
        s.ServeFile(word + "\n");
        if (c.retrieved) {
            s.Expect();
            s.Send(s.PassiveReply());
            s.Expect();
            s.Send("200 ok\r\n");
            s.Expect();
            s.Send("550 no\r\n");
            s.Expect();  // MDTM
            s.Send("550 no\r\n");
            s.Expect();
            s.Send("550 No such file\r\n");
        }
        s.WaitForClientClose();
    });
    if (c.retrieved) {
        ExpectFailedRun("box 提示 | 下載文件發生異常!");
        EXPECT_EQ(commands.back(), c.retrieved);
    } else {
        ExpectFailedRun("box 提示 | 版本文件不存在，請重新啟動登入器");
        EXPECT_EQ(commands.back(), "RETR QuenVerInfo.ver");
    }
    for (const auto& item : fs::directory_iterator(dir_.path())) {
        const std::string name = item.path().filename().string();
        EXPECT_TRUE(name == "QuenVerInfo.ver" || name == "QuenVerInfoServ.ver" ||
                    name == "QuenAutoPatch.ini" || name == "start.bat" || name == ".quenautopatch")
            << "unexpected " << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, VersionWord,
    ::testing::Values(WordCase{"/etc/passwd", nullptr}, WordCase{"../../../../x", nullptr},
                      WordCase{"..\\..\\x", nullptr},
                      WordCase{"%n%s%x%n", "RETR %n%s%x%n.zip"},    // a name, not a format
                      WordCase{"$(reboot)", "RETR $(reboot).zip"},  // a name, not a command
                      // compared whole, so the slash past twelve characters counts
                      WordCase{"abcdefghijkl/../../x", nullptr}));

}  // namespace
}  // namespace quen
