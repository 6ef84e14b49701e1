/*
 * Tests the patch extraction against archives built byte by byte with BuildRawZip, so that
 * headers, flags, attributes and even broken data can be set per entry. Most tests write the
 * archive into a fresh installation folder, run ExtractArchive or ExtractPatchArchive with a
 * RecordingWindow, then compare three things: the returned outcome (result, step, error, counts),
 * the exact log of window calls, and what lies on disk afterwards. ProgressCalls gives the
 * expected call log, and ModeOf and TempFilesIn check modes and leftover temporary files. The
 * failure tests show that a failed run leaves the installation as it was, since entries are only
 * staged until the end.
 */
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>

#include "entry_attributes.h"
#include "patch_extraction.h"
#include "recording_window.h"
#include "temp_install_dir.h"
#include "zip_fixtures.h"

namespace quen {
namespace {

namespace fs = std::filesystem;
using testing::BuildRawZip;
using testing::PatternBytes;
using testing::RawEntry;
using testing::RawZipOptions;

// Window calls as the recorder logs them: the status text goes to control 1004, while the progress
// bar is control 1001 and gets "range32" and "pos" calls.
constexpr const char* kExtracting = "text 1004 正在解壓中...";
constexpr const char* kFinished = "text 1004 解壓完畢正在啟動遊戲...";

// The window calls of an extraction of `count` entries that finished `done`.
std::vector<std::string> ProgressCalls(int count, int done) {
    // Example: ProgressCalls(4, 2) gives the extracting text, "range32 1001 0 4", "pos 1001 0",
    // "pos 1001 1", "pos 1001 2", then the finished text. So a run that stops early still ends
    // with the finished text.
    std::vector<std::string> calls = {kExtracting, "range32 1001 0 " + std::to_string(count)};
    // Positions start at 0, before any entry, so a run with `done` entries makes done + 1 "pos"
    // calls.
    for (int i = 0; i <= done; ++i) calls.push_back("pos 1001 " + std::to_string(i));
    calls.push_back(kFinished);
    return calls;
}

// Only the permission bits are kept, file type bits dropped. lstat reports a link's own mode
// rather than following it, and a failed call gives mode_t(-1), which never equals an expected
// mode.
mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
}

// Same prefix match as the crash test's helper, but with full paths, and without an error_code, so
// a failing walk throws and the test fails.
std::vector<std::string> TempFilesIn(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& item : fs::recursive_directory_iterator(root))
        if (item.path().filename().string().rfind(".quenpatch-", 0) == 0)
            found.push_back(item.path().string());
    return found;
}

// Fixture with one installation folder and one window shared by every extract() call in a test, so
// the window log collects the calls of all runs in that test.
class ExtractionTest : public ::testing::Test {
protected:
    // Each call overwrites 1.0.3.zip in the folder, so a test can extract several archives one
    // after another.
    ExtractionOutcome extract(const std::string& archiveBytes) {
        dir_.write("1.0.3.zip", archiveBytes);
        return ExtractArchive("1.0.3.zip", window_.context());
    }

    testing::TempInstallDir dir_;
    testing::RecordingWindow window_;
};

TEST_F(ExtractionTest, WritesEveryEntryAndReportsProgress) {
    const std::string big = PatternBytes(2 * 65536);
    RawEntry script = RawEntry::Deflated("bin/run.sh", "#!/bin/sh\necho run\n");
    // Host system 3 marks Unix attributes: the upper 16 bits of the external attributes then hold
    // a Unix mode, here a regular file with 0755.
    script.hostSystem = 3;
    script.externalAttributes = 0100755u << 16;
    // DOS time packs hours in bits 11 and up, minutes in bits 5 to 10 and seconds halved in the
    // low five bits: 15 * 2 = 30 seconds.
    script.dosTime = (10 << 11) | (20 << 5) | 15;  // 10:20:30
    const std::string archive = BuildRawZip({
        RawEntry::Folder("data/"),
        RawEntry::Deflated("data/maps/m1.map", big),
        RawEntry::Stored("readme.txt", "hello"),
        RawEntry::Stored("empty.txt", ""),
        script,
    });
    // The old readme is longer than the new one, so any leftover tail would show up if the file
    // were overwritten in place without truncation.
    dir_.write("readme.txt", "an older readme that is longer than the new one");

    const ExtractionOutcome outcome = extract(archive);
    EXPECT_EQ(outcome.result, 1) << DescribeOutcome(outcome);
    EXPECT_EQ(outcome.step, ExtractionStep::kDone);
    EXPECT_EQ(window_.calls(), ProgressCalls(5, 5));
    EXPECT_EQ(dir_.read("data/maps/m1.map"), big);
    EXPECT_EQ(dir_.read("readme.txt"), "hello");
    EXPECT_TRUE(dir_.exists("empty.txt"));
    EXPECT_EQ(dir_.read("empty.txt"), "");
    EXPECT_EQ(ModeOf(dir_.path() / "bin/run.sh"), mode_t(0755));
    // An entry without Unix attributes gets the default file mode after the umask.
    EXPECT_EQ(ModeOf(dir_.path() / "readme.txt"), 0666 & ~CurrentUmask());

    struct stat st {};
    ASSERT_EQ(::stat((dir_.path() / "bin/run.sh").c_str(), &st), 0);
    // The stored DOS time is read as local time. The date part comes from RawEntry's defaults,
    // which this test does not set.
    EXPECT_EQ(st.st_mtime, testing::LocalTime(2024, 3, 5, 10, 20, 30));
    EXPECT_GT(st.st_atime, st.st_mtime);  // access time: now
    EXPECT_TRUE(TempFilesIn(dir_.path()).empty());
    // Nothing is written into the archive.
    EXPECT_EQ(dir_.read("1.0.3.zip"), archive);
}

TEST_F(ExtractionTest, AnEmptyArchiveSucceeds) {
    // Zero entries still produce the full call sequence: a range of 0, position 0 and the finished
    // text.
    const ExtractionOutcome outcome = extract(BuildRawZip({}));
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(window_.calls(), ProgressCalls(0, 0));
}

TEST_F(ExtractionTest, FolderEntriesOnlyMakeFoldersAndMoveTheProgress) {
    RawEntry unixFolder = RawEntry::Folder("unix/deep/er/");
    unixFolder.hostSystem = 3;
    // 040750 is a directory with mode 0750 in the Unix half, and 0x10 is the DOS folder bit in the
    // low byte.
    unixFolder.externalAttributes = (040750u << 16) | 0x10;
    // A trailing backslash with no attributes at all still makes a folder.
    RawEntry bare = RawEntry::Folder("bare\\");
    bare.externalAttributes = 0;
    const ExtractionOutcome outcome = extract(
        BuildRawZip({RawEntry::Folder("a/b/c/"), unixFolder, bare, RawEntry::Folder("./")}));
    EXPECT_EQ(outcome.result, 1) << DescribeOutcome(outcome);
    EXPECT_EQ(window_.calls(), ProgressCalls(4, 4));
    EXPECT_TRUE(fs::is_directory(dir_.path() / "a/b/c"));
    EXPECT_TRUE(fs::is_directory(dir_.path() / "bare"));
    EXPECT_EQ(ModeOf(dir_.path() / "unix/deep/er"), mode_t(0750));
    // Only the entry's own folder takes the stored mode. Folders made on the way to it get the
    // default 0777 less the umask.
    EXPECT_EQ(ModeOf(dir_.path() / "unix/deep"), 0777 & ~CurrentUmask());
}

TEST_F(ExtractionTest, PrefixedNamesLandInsideTheFolder) {
    // Absolute, drive, UNC and long-path prefixes are all stripped, and each name lands under the
    // installation folder.
    const ExtractionOutcome outcome = extract(BuildRawZip({
        RawEntry::Stored("/abs/a.txt", "a"),
        RawEntry::Stored("C:\\drive\\b.txt", "b"),
        RawEntry::Stored("\\\\server\\share\\c.txt", "c"),
        RawEntry::Stored("\\\\?\\D:\\long\\d.txt", "d"),
        RawEntry::Stored("\\\\?\\UNC\\srv\\e.txt", "e"),
        RawEntry::Stored("x/../f.txt", "f"),
    }));
    EXPECT_EQ(outcome.result, 1) << DescribeOutcome(outcome);
    EXPECT_EQ(dir_.read("abs/a.txt"), "a");
    EXPECT_EQ(dir_.read("drive/b.txt"), "b");
    EXPECT_EQ(dir_.read("server/share/c.txt"), "c");
    EXPECT_EQ(dir_.read("long/d.txt"), "d");
    EXPECT_EQ(dir_.read("srv/e.txt"), "e");
    EXPECT_EQ(dir_.read("f.txt"), "f");
    EXPECT_FALSE(fs::exists(dir_.path() / "x"));  // resolved before the disk is touched
}

TEST_F(ExtractionTest, ReplacesAReadOnlyFileAndKeepsTheStoredAttributes) {
    dir_.write("game.dll", "version 1");
    ::chmod((dir_.path() / "game.dll").c_str(), 0444);
    RawEntry readOnly = RawEntry::Stored("game.dll", "version 2");
    // 0x20 is the DOS archive bit and 0x01 the read-only bit. The read-only bit maps to 0444
    // before the umask.
    readOnly.externalAttributes = 0x21;  // archive, read-only
    EXPECT_EQ(extract(BuildRawZip({readOnly})).result, 1);
    EXPECT_EQ(dir_.read("game.dll"), "version 2");
    EXPECT_EQ(ModeOf(dir_.path() / "game.dll"), 0444 & ~CurrentUmask());

    // The next patch replaces it again, this time as a normal file.
    EXPECT_EQ(extract(BuildRawZip({RawEntry::Stored("game.dll", "version 3")})).result, 1);
    EXPECT_EQ(dir_.read("game.dll"), "version 3");
    EXPECT_EQ(ModeOf(dir_.path() / "game.dll"), 0666 & ~CurrentUmask());
}

TEST_F(ExtractionTest, TheLaterDataWinForTheSameName) {
    RawZipOptions options;
    // The central directory lists the entries in reverse, so "second" comes first there but its
    // data lies last in the file. "second" winning shows the order of the data, not of the
    // directory, decides.
    options.centralOrder = {2, 1, 0};
    const ExtractionOutcome outcome =
        extract(BuildRawZip({RawEntry::Stored("dup.txt", "first"), RawEntry::Stored("mid.txt", "m"),
                             RawEntry::Deflated("dup.txt", "second")},
                            options));
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(dir_.read("dup.txt"), "second");
}

TEST_F(ExtractionTest, OpenFailuresLeaveTheWindowAlone) {
    const std::string good = BuildRawZip({RawEntry::Stored("a.txt", "a")});
    // Offset of the first central directory header, found by its signature.
    const std::size_t cdAt = good.find(std::string("PK\x01\x02", 4));
    struct Case {
        const char* defect;
        std::string bytes;
        ZipError expected;
    } cases[] = {
        {"not-a-zip", "<html>502 Bad Gateway</html>", ZipError::kNoEndRecord},
        {"truncated-download", good.substr(0, 20), ZipError::kNoEndRecord},
        {"truncated-central-directory", good.substr(0, cdAt + 10) + good.substr(good.size() - 22),
         ZipError::kCentralDirectoryOutsideFile},
    };
    for (const Case& c : cases) {
        const ExtractionOutcome outcome = extract(c.bytes);
        EXPECT_EQ(outcome.result, 0) << c.defect;
        EXPECT_EQ(outcome.step, ExtractionStep::kOpen) << c.defect;
        EXPECT_EQ(outcome.zipError, c.expected) << c.defect;
        EXPECT_FALSE(dir_.exists("a.txt")) << c.defect;
    }
    // A missing file fails at opening. The window log stays empty across every case, because no
    // failed open touches the window.
    const ExtractionOutcome missing = ExtractArchive("missing.zip", window_.context());
    EXPECT_EQ(missing.result, 0);
    EXPECT_EQ(missing.zipError, ZipError::kOpenFailed);
    EXPECT_EQ(ExtractPatchArchive("missing.zip", window_.context()), 0);
    EXPECT_TRUE(window_.calls().empty());
}

// A broken entry after two good ones: the two stay, the target of the broken
// one keeps its previous content, nothing after it is written, the progress
// stays at 2.
TEST_F(ExtractionTest, ABrokenEntryStopsTheExtractionAndKeepsTheTarget) {
    const std::string text = "new game data " + PatternBytes(5000);
    // Lambdas rebuild a fresh entry for each case, so one case's changes to crc, sizes or payload
    // never leak into the next.
    auto stored = [&] { return RawEntry::Stored("data/victim.dat", text); };
    auto deflated = [&] { return RawEntry::Deflated("data/victim.dat", text); };
    struct Case {
        const char* defect;
        std::function<RawEntry()> make;
        ExtractionStep step;
        ZipError zipError = ZipError::kOk;
    } cases[] = {
        {"stored-crc-error",
         [&] {
             auto e = stored();
             // Flipping a single bit of the stored CRC is enough for the check after the data is
             // read.
             e.crc32 ^= 4;
             return e;
         },
         ExtractionStep::kEntryData, ZipError::kCrcMismatch},
        {"short-stored-data",
         [&] {
             auto e = stored();
             // Declaring twice the real size makes the reader run past the entry's stored bytes.
             e.uncompressedSize = e.compressedSize = text.size() * 2;
             return e;
         },
         ExtractionStep::kEntryData, ZipError::kDataTruncated},
        {"damaged-deflate",
         [&] {
             auto e = deflated();
             // Corrupts every seventh byte from offset 10, so the deflate stream itself breaks
             // rather than only its checksum.
             for (std::size_t i = 10; i < e.payload.size(); i += 7) e.payload[i] ^= 0x5a;
             return e;
         },
         ExtractionStep::kEntryData, ZipError::kBadDeflateData},
        {"local-header-mismatch",
         [&] {
             auto e = deflated();
             // Only the local header's name differs from the central directory's.
             e.localName = "data/other.dat";
             return e;
         },
         ExtractionStep::kEntryData, ZipError::kLocalHeaderMismatch},
        {"encrypted-flag",
         [&] {
             auto e = stored();
             // Bit 0 of the general purpose flags marks an encrypted entry.
             e.flags = 0x0001;
             return e;
         },
         ExtractionStep::kEntryData, ZipError::kEncrypted},
        {"method-12",
         [&] {
             auto e = stored();
             e.method = 12;
             return e;
         },
         ExtractionStep::kEntryData, ZipError::kUnsupportedMethod},
        {"dotdot-climb", [&] { return RawEntry::Stored("data/../../victim.dat", text); },
         ExtractionStep::kEntryName},
        {"drive-dotdot-climb",
         [&] { return RawEntry::Stored("C:\\data\\..\\..\\victim.dat", text); },
         ExtractionStep::kEntryName},
    };
    for (const Case& c : cases) {
        // Each case gets its own folder and window, so the checks see only that case's run.
        testing::TempInstallDir dir;
        testing::RecordingWindow window;
        dir.write("data/victim.dat", "old game data");
        dir.write("first.txt", "old first");
        dir.write("1.0.3.zip", BuildRawZip({RawEntry::Stored("first.txt", "new first"),
                                            RawEntry::Deflated("data/second.txt", "new second"),
                                            c.make(), RawEntry::Stored("after.txt", "after")}));
        const ExtractionOutcome outcome = ExtractArchive("1.0.3.zip", window.context());
        EXPECT_EQ(outcome.result, 0) << c.defect;
        EXPECT_EQ(outcome.step, c.step) << c.defect << ": " << DescribeOutcome(outcome);
        EXPECT_EQ(outcome.zipError, c.zipError) << c.defect;
        EXPECT_EQ(outcome.entriesDone, 2u) << c.defect;
        // Four entries, and the bar stops at 2 because the broken entry never completes.
        EXPECT_EQ(window.calls(), ProgressCalls(4, 2)) << c.defect;
        // The entries before the broken one were only staged: nothing of
        // the installation changed, and nothing staged is left.
        EXPECT_EQ(dir.read("first.txt"), "old first") << c.defect;
        EXPECT_FALSE(dir.exists("data/second.txt")) << c.defect;
        EXPECT_FALSE(dir.exists(".quenautopatch")) << c.defect;
        EXPECT_EQ(dir.read("data/victim.dat"), "old game data") << c.defect;
        EXPECT_FALSE(dir.exists("after.txt")) << c.defect;
        // The climbing names would land one level above the installation folder, so that place is
        // checked too.
        EXPECT_FALSE(fs::exists(dir.path().parent_path() / "victim.dat")) << c.defect;
        EXPECT_TRUE(TempFilesIn(dir.path()).empty()) << c.defect;
    }
}

TEST_F(ExtractionTest, ASymlinkEntryBecomesAPlainFile) {
    RawEntry link = RawEntry::Stored("config", "/etc/passwd");
    link.hostSystem = 3;
    // 0120777 in the Unix half is a symbolic link. The entry is written as a regular file holding
    // the link text, with the default mode.
    link.externalAttributes = 0120777u << 16;
    const ExtractionOutcome outcome = extract(BuildRawZip({link}));
    EXPECT_EQ(outcome.result, 1) << DescribeOutcome(outcome);
    EXPECT_FALSE(fs::is_symlink(dir_.path() / "config"));
    EXPECT_TRUE(fs::is_regular_file(dir_.path() / "config"));
    EXPECT_EQ(dir_.read("config"), "/etc/passwd");
    EXPECT_EQ(ModeOf(dir_.path() / "config"), 0666 & ~CurrentUmask());
}

TEST_F(ExtractionTest, NeverWritesThroughASymlinkInTheInstallation) {
    testing::ScratchDir outside;
    testing::WriteFile(outside / "secret.txt", "outside");
    // One link to a folder outside, and one link standing where a patched file will go.
    fs::create_directory_symlink(outside.path(), dir_.path() / "linked");
    fs::create_symlink(outside / "secret.txt", dir_.path() / "shortcut.txt");

    // A file through a linked folder fails, and nothing appears outside.
    const ExtractionOutcome through = extract(BuildRawZip(
        {RawEntry::Stored("ok.txt", "ok"), RawEntry::Stored("linked/secret.txt", "overwritten")}));
    EXPECT_EQ(through.result, 0);
    EXPECT_EQ(through.step, ExtractionStep::kInstall);
    EXPECT_EQ(through.installError, InstallError::kSymlinkInPath);
    EXPECT_EQ(testing::ReadFile(outside / "secret.txt"), "outside");

    // Deeper, and as a folder entry: the folder entry counts as extracted but
    // makes nothing outside; the file inside it fails.
    const ExtractionOutcome deeper = extract(BuildRawZip(
        {RawEntry::Folder("linked/sub/"), RawEntry::Stored("linked/sub/new.txt", "new")}));
    EXPECT_EQ(deeper.result, 0);
    // The folder entry counts as done; the file inside the linked folder then fails.
    EXPECT_EQ(deeper.entriesDone, 1u);
    EXPECT_EQ(deeper.installError, InstallError::kSymlinkInPath);
    EXPECT_FALSE(fs::exists(outside / "sub"));

    // A link in the place of the target file is replaced, not followed.
    const ExtractionOutcome replaced =
        extract(BuildRawZip({RawEntry::Stored("shortcut.txt", "patched")}));
    EXPECT_EQ(replaced.result, 1) << DescribeOutcome(replaced);
    EXPECT_FALSE(fs::is_symlink(dir_.path() / "shortcut.txt"));
    EXPECT_EQ(dir_.read("shortcut.txt"), "patched");
    EXPECT_EQ(testing::ReadFile(outside / "secret.txt"), "outside");
    // Exactly one item outside shows the replaced link's target was neither written nor joined by
    // anything new.
    const auto outsideItems = std::distance(fs::directory_iterator(outside.path()), {});
    EXPECT_EQ(outsideItems, 1);  // secret.txt alone
}

TEST_F(ExtractionTest, ATargetThatCannotBeReplacedFailsCleanly) {
    // A folder where the file should go, and a file where a folder should go.
    dir_.write("taken/inside.txt", "x");
    dir_.write("plain", "a file");
    // A non-empty folder stands where the file should go, so replacing it fails and the folder's
    // content is kept.
    const ExtractionOutcome folder = extract(BuildRawZip({RawEntry::Stored("taken", "data")}));
    EXPECT_EQ(folder.result, 0);
    EXPECT_EQ(folder.installError, InstallError::kReplaceFailed);
    EXPECT_EQ(dir_.read("taken/inside.txt"), "x");
    EXPECT_TRUE(TempFilesIn(dir_.path()).empty());

    const ExtractionOutcome file = extract(BuildRawZip({RawEntry::Stored("plain/x.txt", "data")}));
    EXPECT_EQ(file.result, 0);
    EXPECT_EQ(file.installError, InstallError::kNotAFolder);
    EXPECT_EQ(dir_.read("plain"), "a file");

    // "x/.." resolves to an empty path, which has no file name to write.
    const ExtractionOutcome noName = extract(BuildRawZip({RawEntry::Stored("x/..", "data")}));
    EXPECT_EQ(noName.result, 0);
    EXPECT_EQ(noName.installError, InstallError::kNoFileName);
}

TEST_F(ExtractionTest, ExtractsAnArchiveGivenByAbsolutePathAndLeavesItUnchanged) {
    testing::ScratchDir downloads;
    const std::string archive = BuildRawZip({RawEntry::Deflated("x/y.txt", "y")});
    testing::WriteFile(downloads / "p.zip", archive);
    // The archive lies outside the installation folder. Its entry still lands in the installation
    // folder, and the archive's bytes are unchanged.
    EXPECT_EQ(ExtractPatchArchive((downloads / "p.zip").c_str(), window_.context()), 1);
    EXPECT_EQ(dir_.read("x/y.txt"), "y");
    EXPECT_EQ(testing::ReadFile(downloads / "p.zip"), archive);
}

// The bytes of a file, read in large blocks (the stream iterators of the
// shared helpers take a byte at a time, which sanitizer builds make slow for
// files of many MiB).
std::string ReadLarge(const fs::path& path) {
    // An empty string if the file cannot be opened, which never equals the expected data.
    std::string bytes;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        std::vector<char> block(1 << 16);
        for (std::size_t got; (got = std::fread(block.data(), 1, block.size(), file)) > 0;)
            bytes.append(block.data(), got);
        std::fclose(file);
    }
    return bytes;
}

// The progress bar's positions and the details behind them.
class DetailWindow : public testing::RecordingWindow {
public:
    // The name is copied into a std::string, so the stored detail outlives the call that passed
    // it.
    void progressDetail(const ProgressDetail& detail) override {
        details.push_back({detail.phase, std::string(detail.name), detail.done, detail.total});
    }
    struct Detail {
        ProgressDetail::Phase phase;
        std::string name;
        std::int64_t done;
        std::int64_t total;
    };
    std::vector<Detail> details;
};

std::vector<std::int32_t> Positions(const testing::RecordingWindow& window) {
    std::vector<std::int32_t> positions;
    for (const auto& call : window.callsStartingWith("pos 1001 "))
        positions.push_back(std::stoi(call.substr(9)));
    return positions;
}

// One entry written for a long time: the bar moves inside it by its share of
// bytes, about once per MiB, and still stands at a whole number of entries
// (times the steps per entry) between entries.
TEST(ExtractionProgress, MovesInsideALargeEntryAndReportsEntries) {
    testing::TempInstallDir dir;
    DetailWindow window;
    constexpr int kMiB = 1 << 20;
    // 12 MiB in one entry gives 12 steps per entry. With 3 entries the range is 36.
    const std::string big(12 * kMiB, '\x5a');
    dir.write(".quenautopatch/1.0.3.zip",
              BuildRawZip({RawEntry::Stored("a.txt", "a"), RawEntry::Deflated("data/big.dat", big),
                           RawEntry::Stored("z.txt", "z")}));
    const ExtractionOutcome outcome = ExtractArchive(".quenautopatch/1.0.3.zip", window.context());
    ASSERT_EQ(outcome.result, 1) << DescribeOutcome(outcome);
    EXPECT_TRUE(ReadLarge(dir.path() / "data/big.dat") == big);

    // 12 steps per entry: one per MiB of the largest.
    EXPECT_EQ(window.callsStartingWith("range32"), std::vector<std::string>{"range32 1001 0 36"});
    // Position 0 at the start and 12 after a.txt. Then 13 through 24 are the 12 steps inside the
    // large entry, ending where that entry is done, and 36 after z.txt.
    std::vector<std::int32_t> expected = {0, 12};
    for (int p = 13; p <= 24; ++p) expected.push_back(p);
    expected.push_back(36);
    EXPECT_EQ(Positions(window), expected);

    // One detail per position, in entries, then idle at the end.
    ASSERT_EQ(window.details.size(), expected.size() + 1);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& d = window.details[i];
        EXPECT_EQ(d.phase, ProgressDetail::Phase::kExtract);
        EXPECT_EQ(d.name, "1.0.3.zip");  // the file name, not where it lies
        // Integer division turns a position into finished entries. For example positions 13 to 23
        // give 1, while 24 gives 2.
        EXPECT_EQ(d.done, expected[i] / 12) << i;
        EXPECT_EQ(d.total, 3);
    }
    EXPECT_EQ(window.details.back().phase, ProgressDetail::Phase::kIdle);
    EXPECT_EQ(window.calls().back(), kFinished);
}

TEST(ExtractionProgress, SmallEntriesKeepOnePositionPerEntry) {
    testing::TempInstallDir dir;
    DetailWindow window;
    dir.write("1.0.3.zip", BuildRawZip({RawEntry::Stored("a.txt", "a"),
                                        RawEntry::Deflated("b.dat", PatternBytes(3 << 20))}));
    ASSERT_EQ(ExtractPatchArchive("1.0.3.zip", window.context()), 1);
    EXPECT_EQ(window.calls(), ProgressCalls(2, 2));
    ASSERT_EQ(window.details.size(), 4u);
    EXPECT_EQ(window.details[2].done, 2);
    EXPECT_EQ(window.details[3].phase, ProgressDetail::Phase::kIdle);
}

// Files that only the launcher writes, at the top of the folder and in any
// case: a patch that holds them (an operator zipped the whole new folder) is
// applied without them.
TEST_F(ExtractionTest, SkipsTheLaunchersOwnNames) {
    dir_.write("QuenVerInfo.ver", "1.0.2\n");
    // The launcher's own folder already holds a lock file; it must keep only that file afterwards.
    dir_.write(".quenautopatch/lock", "");
    const std::vector<std::string> owned = {
        "QuenVerInfo.ver",
        "quenverinfoserv.VER",
        "QuenVerInfo.ver.minisig",
        "QUENVERINFOSERV.ver.minisig",
        "./QuenVerInfo.ver",
        "sub/../QuenVerInfo.ver",
        "\\QuenVerInfo.ver",
        "C:\\QuenVerInfo.ver",
        "QuenVerInfo.ver/inside.txt",
        ".quenautopatch/lock",
        ".QuenAutoPatch/x/y.txt",
        "1.0.3.zip",
        "1.0.3.ZIP",
    };
    std::vector<RawEntry> entries = {RawEntry::Stored("game.dat", "game")};
    for (const std::string& name : owned)
        entries.push_back(RawEntry::Stored(name, "from the patch"));
    // The launcher's own folder as a folder entry is skipped too. That, with the 13 owned names,
    // makes the skipped count owned.size() + 1.
    entries.push_back(RawEntry::Folder(".quenautopatch/"));
    // The same name below the top level is an ordinary game file and is written.
    entries.push_back(RawEntry::Stored("sub/QuenVerInfo.ver", "a game file of that name"));
    const std::string archive = BuildRawZip(entries);

    const ExtractionOutcome outcome = extract(archive);
    EXPECT_EQ(outcome.result, 1) << DescribeOutcome(outcome);
    // Skipped entries still count as done and move the bar, so the run reaches the full entry
    // count.
    EXPECT_EQ(outcome.entriesDone, entries.size());
    EXPECT_EQ(outcome.entriesSkipped, owned.size() + 1);
    EXPECT_EQ(window_.calls(), ProgressCalls(int(entries.size()), int(entries.size())));
    EXPECT_EQ(dir_.read("QuenVerInfo.ver"), "1.0.2\n");
    EXPECT_EQ(dir_.read("1.0.3.zip"), archive);
    for (const char* absent : {"QuenVerInfoServ.ver", "QuenVerInfo.ver.minisig",
                               "QuenVerInfoServ.ver.minisig", ".QuenAutoPatch", "1.0.3.ZIP"})
        EXPECT_FALSE(dir_.exists(absent)) << absent;
    EXPECT_EQ(dir_.read(".quenautopatch/lock"), "");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path() / ".quenautopatch"), {}), 1);
    EXPECT_EQ(dir_.read("game.dat"), "game");
    EXPECT_EQ(dir_.read("sub/QuenVerInfo.ver"), "a game file of that name");
}

TEST_F(ExtractionTest, TheArchiveIsOwnedWhereItLies) {
    // Kept in the launcher's folder, the archive's file name at the top is a
    // game file like any other; the name it is known by is owned.
    dir_.write(".quenautopatch/1.0.3.zip", BuildRawZip({RawEntry::Stored("1.0.3.zip", "game file"),
                                                        RawEntry::Stored("p.zip", "owned")}));
    ExtractionOptions options;
    // Overrides the name of the archive. Matching is case-insensitive, so the entry "p.zip" is
    // skipped.
    options.archiveName = "P.ZIP";
    const ExtractionOutcome outcome =
        ExtractArchive(".quenautopatch/1.0.3.zip", window_.context(), options);
    EXPECT_EQ(outcome.result, 1) << DescribeOutcome(outcome);
    EXPECT_EQ(outcome.entriesSkipped, 1u);
    // The archive lies in ".quenautopatch", so a top-level "1.0.3.zip" entry is not the archive
    // and gets written.
    EXPECT_EQ(dir_.read("1.0.3.zip"), "game file");
    EXPECT_FALSE(dir_.exists("p.zip"));
}

// A name ending in '/' is a folder whatever its attributes: made a file, it
// would stop every later entry inside it.
TEST_F(ExtractionTest, ANameEndingInASlashIsAFolder) {
    // Default attributes and a Unix regular-file mode are both overridden by the trailing '/'.
    RawEntry dosArchiveBit = RawEntry::Stored("newdir/", "");  // attributes 0x20
    RawEntry unixFile = RawEntry::Stored("unixdir/", "");
    unixFile.hostSystem = 3;
    unixFile.externalAttributes = 0100644u << 16;
    const ExtractionOutcome outcome =
        extract(BuildRawZip({dosArchiveBit, unixFile, RawEntry::Stored("newdir/a.txt", "a"),
                             RawEntry::Stored("unixdir/b.txt", "b")}));
    EXPECT_EQ(outcome.result, 1) << DescribeOutcome(outcome);
    EXPECT_TRUE(fs::is_directory(dir_.path() / "newdir"));
    EXPECT_TRUE(fs::is_directory(dir_.path() / "unixdir"));
    EXPECT_EQ(dir_.read("newdir/a.txt"), "a");
    EXPECT_EQ(dir_.read("unixdir/b.txt"), "b");
    // The regular-file mode 0644 is not applied to the folder. It gets the default folder mode.
    EXPECT_EQ(ModeOf(dir_.path() / "unixdir"), 0777 & ~CurrentUmask());
}

std::string UnicodePathField(std::string_view stored, std::string_view utf8, std::uint32_t crc) {
    // Extra field with header id bytes 'u','p', then a little-endian size covering the version
    // byte and the 4-byte CRC plus the name. Example: "新/中文.txt" is 14 UTF-8 bytes, so the size is
    // 19. Version 1 follows.
    std::string field = {'\x75', '\x70', char((utf8.size() + 5) & 0xff),
                         char((utf8.size() + 5) >> 8), 1};
    // CRC-32 of the stored name, little-endian. A UTF-8 name is used only when this CRC matches
    // the stored name.
    for (int shift = 0; shift < 32; shift += 8) field.push_back(char(crc >> shift));
    (void)stored;
    return field + std::string(utf8);
}

// Names from Traditional Chinese Windows: Big5 bytes, decoded before they are
// split, so a character whose second byte is that of '\\' stays whole.
TEST_F(ExtractionTest, DecodesChineseNamesBeforeSplittingThem) {
    const std::string stored = "\xb3\x5c\xa5\x69\\\xa7\xf3\xb7\x73.txt";  // 許可\更新.txt
    RawEntry unicode = RawEntry::Stored("\xa4\xa4.txt", "unicode");       // 中.txt in Big5
    unicode.centralExtra =
        UnicodePathField(unicode.name, "新/中文.txt", testing::Crc32(unicode.name));
    RawEntry stale = RawEntry::Stored("\xa4\xe5.txt", "stale");  // 文.txt
    // CRC of some other name, so the UTF-8 name is ignored and the stored bytes are decoded
    // instead.
    stale.centralExtra = UnicodePathField(stale.name, "elsewhere.txt", testing::Crc32("old name"));
    const ExtractionOutcome outcome =
        extract(BuildRawZip({RawEntry::Stored(stored, "big5"), unicode, stale}));
    EXPECT_EQ(outcome.result, 1) << DescribeOutcome(outcome);
    EXPECT_EQ(dir_.read("許可/更新.txt"), "big5");
    EXPECT_EQ(dir_.read("新/中文.txt"), "unicode");
    EXPECT_EQ(dir_.read("文.txt"), "stale");
    EXPECT_FALSE(dir_.exists("elsewhere.txt"));

    // The same bytes under another setting.
    ExtractionOptions gbk;
    // Choosing another code page decodes the same kind of multi-byte names with that page.
    gbk.nameEncoding = "gbk";
    dir_.write("1.0.3.zip", BuildRawZip({RawEntry::Stored("\xb8\xfc\xd0\xc2.txt", "gbk")}));
    EXPECT_EQ(ExtractPatchArchive("1.0.3.zip", window_.context(), gbk), 1);
    EXPECT_EQ(dir_.read("更新.txt"), "gbk");
}

TEST_F(ExtractionTest, ANameThatIsNoTextInTheCodePageFailsItsEntry) {
    const ExtractionOutcome outcome = extract(
        BuildRawZip({RawEntry::Stored("first.txt", "1"), RawEntry::Stored("bad\xff\xff.txt", "2"),
                     RawEntry::Stored("after.txt", "3")}));
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(DescribeOutcome(outcome), "entry-name: undecodable-name [bad\xff\xff.txt]");
    // Of 3 entries only first.txt finished; the bar stands at 1.
    EXPECT_EQ(window_.calls(), ProgressCalls(3, 1));
    EXPECT_FALSE(dir_.exists("first.txt"));  // staged only
    EXPECT_FALSE(dir_.exists("after.txt"));

    // A setting nothing can decode with fails before the window is touched.
    testing::RecordingWindow untouched;
    ExtractionOptions latin;
    // This encoding name is refused before any archive work, at step kNameEncoding, with the
    // window untouched.
    latin.nameEncoding = "latin1";
    const ExtractionOutcome refused = ExtractArchive("1.0.3.zip", untouched.context(), latin);
    EXPECT_EQ(refused.result, 0);
    EXPECT_EQ(refused.step, ExtractionStep::kNameEncoding);
    EXPECT_TRUE(untouched.calls().empty());
}

// Root passes every permission check, so a folder without write access stops
// only other players. For the length of a scope, a root test process gives up
// the capabilities that let it pass them, and meets the modes as the owner of
// the files it made.
class AsPlainOwner {
public:
    AsPlainOwner() {
        // Only a root test process lowers anything; for other users the object does nothing.
        if (::geteuid() != 0) return;
        // Version 3 capability sets span two data structs. On failure nothing is saved, and
        // nothing is restored later.
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        // All three capabilities are below 32, so they sit in the first struct. Only the effective
        // set is lowered, which the destructor can raise again from the saved values.
        lowered[0].effective &=
            ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
        lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~AsPlainOwner() {
        // Restores only when lowering succeeded. Copying is deleted, so this happens at most once
        // per scope.
        if (lowered_) ::syscall(SYS_capset, &header_, saved_);
    }
    AsPlainOwner(const AsPlainOwner&) = delete;
    AsPlainOwner& operator=(const AsPlainOwner&) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool lowered_ = false;
};

RawEntry UnixFolder(std::string name, mode_t mode) {
    RawEntry e = RawEntry::Folder(std::move(name));
    e.hostSystem = 3;
    // Directory type 040000 joined with the mode, shifted into the Unix half, plus the DOS folder
    // bit 0x10. Example: 0555 gives (040555 << 16) | 0x10.
    e.externalAttributes = ((040000u | mode) << 16) | 0x10;
    return e;
}

// A read-only folder of a patch (as quenpatch-make stores them) takes its
// files first and its mode last; the next patch opens it again for the run.
TEST_F(ExtractionTest, FolderModesComeAfterTheFilesInside) {
    const std::string archive = BuildRawZip({
        UnixFolder("ro/", 0555),
        UnixFolder("ro/sealed/", 0),
        RawEntry::Stored("ro/a.txt", "a"),
        RawEntry::Stored("ro/sealed/b.txt", "b"),
        RawEntry::Stored("locked/c.txt", "c"),
    });
    dir_.write("locked/old.txt", "old");
    ::chmod((dir_.path() / "locked").c_str(), 0500);
    // The second run finds ro at 0555 and sealed at 0 and must write into them again.
    for (int run = 1; run <= 2; ++run) {
        ExtractionOutcome outcome;
        {
            // The capabilities are lowered only around the extraction. The checks after the scope
            // run with them restored, so reading ro/sealed/b.txt under mode 0 still works as root.
            AsPlainOwner plain;
            outcome = extract(archive);
        }
        EXPECT_EQ(outcome.result, 1) << "run " << run << ": " << DescribeOutcome(outcome);
        EXPECT_EQ(dir_.read("ro/a.txt"), "a") << run;
        EXPECT_EQ(dir_.read("ro/sealed/b.txt"), "b") << run;
        EXPECT_EQ(dir_.read("locked/c.txt"), "c") << run;
        EXPECT_EQ(ModeOf(dir_.path() / "ro"), mode_t(0555)) << run;
        EXPECT_EQ(ModeOf(dir_.path() / "ro/sealed"), mode_t(0)) << run;
        EXPECT_EQ(ModeOf(dir_.path() / "locked"), mode_t(0500)) << run;  // given back
    }
}

TEST_F(ExtractionTest, AFailedRunLeavesFoldersAndTheirModesAlone) {
    dir_.write("locked/old.txt", "old");
    ::chmod((dir_.path() / "locked").c_str(), 0500);
    RawEntry broken = RawEntry::Stored("locked/broken.txt", "data");
    // The broken entry comes last, after a folder and a file that would otherwise be installed.
    broken.crc32 ^= 1;
    ExtractionOutcome outcome;
    {
        AsPlainOwner plain;
        outcome = extract(BuildRawZip(
            {UnixFolder("made/", 0500), RawEntry::Stored("locked/c.txt", "c"), broken}));
    }
    EXPECT_EQ(outcome.result, 0);
    // A failed run changes nothing: no file, no folder, no mode.
    EXPECT_FALSE(dir_.exists("locked/c.txt"));
    EXPECT_EQ(ModeOf(dir_.path() / "locked"), mode_t(0500));
    EXPECT_FALSE(dir_.exists("made"));
}

TEST_F(ExtractionTest, FolderModesFromTheArchivePassThroughTheUmask) {
    // Umask 027 is set for the extraction and given back right after it, before the checks.
    const mode_t previous = ::umask(027);
    dir_.write("shared/x.txt", "x");
    ::chmod((dir_.path() / "shared").c_str(), 0750);
    const ExtractionOutcome outcome =
        extract(BuildRawZip({UnixFolder("shared/", 0777), UnixFolder("fresh/", 0777)}));
    ::umask(previous);
    EXPECT_EQ(outcome.result, 1) << DescribeOutcome(outcome);
    EXPECT_EQ(ModeOf(dir_.path() / "shared"), mode_t(0750));
    // 0777 from the archive less umask 027 gives 0750. The existing folder also ends at 0750.
    EXPECT_EQ(ModeOf(dir_.path() / "fresh"), mode_t(0750));
}

}  // namespace
}  // namespace quen
