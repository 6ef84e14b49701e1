// Staging while the archive arrives: the test plays the download, writing
// the archive in pieces and telling the stager how far it reached, then
// extracts with what was staged and compares with an extraction of the
// complete file alone.
#include "pipelined_stager.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "patch_extraction.h"
#include "recording_window.h"
#include "temp_install_dir.h"
#include "zip_fixtures.h"

namespace quen {
namespace {

using testing::BuildRawZip;
using testing::RawEntry;

constexpr const char* kArchive = ".quenautopatch/1.0.3.zip";

// The names in the staging folder.
std::vector<std::string> StagedNames(int folderFd) {
    std::vector<std::string> names;
    DIR* dir = ::fdopendir(::dup(folderFd));
    if (!dir) return names;
    ::rewinddir(dir);
    while (const dirent* item = ::readdir(dir)) {
        const std::string name = item->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

// An installation at 1.0.2, the same in every folder to the second.
void PlantInstallation(const testing::TempInstallDir& dir) {
    dir.write("QuenVerInfo.ver", "1.0.2\n");
    dir.write("game.dat", "old game");
    for (const char* name : {"QuenVerInfo.ver", "game.dat"})
        testing::SetMtime(dir.path() / name, testing::LocalTime(2024, 1, 2, 3, 4, 6));
}

// Waits (a minute at most) until the walk has staged `count` entries.
bool WaitUntilStaged(const PipelinedStager& stager, std::size_t count) {
    for (int i = 0; i < 60000 && stager.stagedDuringDownload() < count; ++i) ::usleep(1000);
    return stager.stagedDuringDownload() >= count;
}

// Plays the download: writes `bytes` to the archive's path up to `end`.
class FakeDownload {
public:
    FakeDownload(GrowingFile& arrival, std::string bytes) : arrival_(arrival), bytes_(bytes) {
        fd_ = ::open(kArchive, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        arrival_.started(0, bytes_.size());
    }
    ~FakeDownload() { ::close(fd_); }
    void writeUpTo(std::size_t end) {
        EXPECT_EQ(::pwrite(fd_, bytes_.data() + done_, end - done_, off_t(done_)),
                  ssize_t(end - done_));
        done_ = end;
        arrival_.written(end);
    }

private:
    GrowingFile& arrival_;
    std::string bytes_;
    int fd_ = -1;
    std::size_t done_ = 0;
};

class PipelinedStaging : public ::testing::Test {
protected:
    void SetUp() override {
        PlantInstallation(dir_);
        ASSERT_TRUE(stage_.open());
    }

    // Extracts the complete archive with what `stager` staged, and commits.
    ExtractionOutcome ExtractWith(PipelinedStager* stager) {
        ExtractionOptions options;
        options.archiveName = "1.0.3.zip";
        options.stage = &stage_;
        options.prestaged = stager;
        ExtractionOutcome outcome = ExtractArchive(kArchive, window_.context(), options);
        if (outcome.result == 1) {
            EXPECT_EQ(stage_.commit(), CommitError::kOk);
        }
        return outcome;
    }

    // The installation (less the launcher's folder) and the outcome of
    // extracting `archive` from the complete file alone.
    std::pair<testing::Tree, std::string> Reference(const std::string& archive) {
        testing::TempInstallDir other;
        PlantInstallation(other);
        other.write(kArchive, archive);
        PatchStage stage;
        EXPECT_TRUE(stage.open());
        ExtractionOptions options;
        options.archiveName = "1.0.3.zip";
        options.stage = &stage;
        testing::RecordingWindow window;
        const ExtractionOutcome outcome = ExtractArchive(kArchive, window.context(), options);
        if (outcome.result == 1) {
            EXPECT_EQ(stage.commit(), CommitError::kOk);
        }
        return {testing::Snapshot(other.path(), {".quenautopatch"}), DescribeOutcome(outcome)};
    }

    testing::TempInstallDir dir_;
    testing::RecordingWindow window_;
    PatchStage stage_;
};

std::vector<RawEntry> MixedEntries() {
    std::vector<RawEntry> entries;
    entries.push_back(RawEntry::Folder("data/"));
    entries.push_back(RawEntry::Deflated("data/a.txt", std::string(200000, 'a')));
    entries.push_back(RawEntry::Stored("data/b.bin", testing::PatternBytes(300000, 7)));
    entries.push_back(RawEntry::Deflated("game.dat", "new game"));
    entries.push_back(RawEntry::Stored("empty.txt", ""));
    return entries;
}

TEST_F(PipelinedStaging, EntriesAreStagedWhileTheArchiveArrivesAndTakenAsTheyAre) {
    const std::string archive = BuildRawZip(MixedEntries());
    const auto [expected, expectedOutcome] = Reference(archive);

    PipelinedStager stager(kArchive, stage_);
    ASSERT_TRUE(stager.start());
    FakeDownload download(stager.arrival(), archive);
    // Only the first entries have arrived: the first file entry is staged
    // now, before the rest of the archive exists.
    download.writeUpTo(archive.size() / 3);
    const std::uint64_t firstFile = archive.find("data/a.txt") - 30;
    const auto staged = stager.take(firstFile);
    ASSERT_TRUE(staged.has_value());
    EXPECT_EQ(staged->local.name, "data/a.txt");
    EXPECT_EQ(stager.stagedDuringDownload(), 1u);
    ::unlinkat(stage_.folderFd(), staged->stagedName.c_str(), 0);

    download.writeUpTo(archive.size());
    stager.arrival().ended(true);
    // The taken entry is no longer there to take: it is read again.
    const ExtractionOutcome outcome = ExtractWith(&stager);
    EXPECT_EQ(DescribeOutcome(outcome), expectedOutcome);
    EXPECT_EQ(testing::CompareTrees(expected, testing::Snapshot(dir_.path(), {".quenautopatch"})),
              "");
}

TEST_F(PipelinedStaging, AResultEqualToTheCompleteFilesAlone) {
    const std::string archive = BuildRawZip(MixedEntries());
    const auto [expected, expectedOutcome] = Reference(archive);
    PipelinedStager stager(kArchive, stage_);
    ASSERT_TRUE(stager.start());
    FakeDownload download(stager.arrival(), archive);
    for (std::size_t end = 4096; end < archive.size(); end += 4096) download.writeUpTo(end);
    download.writeUpTo(archive.size());
    stager.arrival().ended(true);
    EXPECT_EQ(DescribeOutcome(ExtractWith(&stager)), expectedOutcome);
    EXPECT_EQ(testing::CompareTrees(expected, testing::Snapshot(dir_.path(), {".quenautopatch"})),
              "");
}

// Local headers that tell another story than the central directory: what
// was staged from them is dropped, and the result is the one of the
// complete file alone (refused where that refuses the archive).
TEST_F(PipelinedStaging, LocalHeadersThatDisagreeWithTheCentralDirectory) {
    struct Case {
        const char* name;
        std::vector<RawEntry> entries;
        testing::RawZipOptions options;
        bool succeeds;
    };
    std::vector<Case> cases;
    {
        // The first entry says another name locally.
        auto entries = MixedEntries();
        entries[1].localName = "data/evil.txt";
        cases.push_back({"local name", entries, {}, false});
    }
    {
        // The local header of the stored file claims fewer bytes.
        auto entries = MixedEntries();
        RawEntry& lying = entries[2];
        lying.localCrc32 = testing::Crc32(lying.payload.substr(0, 1000));
        cases.push_back({"local crc", entries, {}, false});
    }
    {
        // The first file's local header alone says its name is UTF-8: the
        // complete file's reading takes the central record's word for it.
        auto entries = MixedEntries();
        entries[1].localFlags = 0x0800;
        cases.push_back({"local flags", entries, {}, true});
    }
    {
        // An archive that was added to: the old copy of game.dat is still
        // in the file, but the central directory names only the new one.
        auto entries = MixedEntries();
        entries.insert(entries.begin(), RawEntry::Deflated("game.dat", "stale copy"));
        testing::RawZipOptions newestOnly;
        newestOnly.centralOrder = {1, 2, 3, 4, 5};
        cases.push_back({"orphan entry", entries, newestOnly, true});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string archive = BuildRawZip(c.entries, c.options);
        const auto [expected, expectedOutcome] = Reference(archive);
        testing::TempInstallDir dir;
        PlantInstallation(dir);
        PatchStage stage;
        ASSERT_TRUE(stage.open());
        {
            PipelinedStager stager(kArchive, stage);
            ASSERT_TRUE(stager.start());
            FakeDownload download(stager.arrival(), archive);
            download.writeUpTo(archive.size());
            stager.arrival().ended(true);
            ExtractionOptions options;
            options.archiveName = "1.0.3.zip";
            options.stage = &stage;
            options.prestaged = &stager;
            testing::RecordingWindow window;
            const ExtractionOutcome outcome = ExtractArchive(kArchive, window.context(), options);
            EXPECT_EQ(outcome.result == 1, c.succeeds);
            EXPECT_EQ(DescribeOutcome(outcome), expectedOutcome);
            // Nothing staged from the local headers is left behind.
            if (outcome.result == 1) {
                EXPECT_EQ(StagedNames(stage.folderFd()).size(), 4u);  // the four files
                EXPECT_EQ(stage.commit(), CommitError::kOk);
            }
        }
        EXPECT_EQ(
            testing::CompareTrees(expected, testing::Snapshot(dir.path(), {".quenautopatch"})), "");
    }
}

TEST_F(PipelinedStaging, EntriesWithADataDescriptorWaitForTheDownload) {
    auto entries = MixedEntries();
    // The stored file says its sizes after its data only.
    entries[2].flags = 0x0008;
    const std::string archive = BuildRawZip(entries);
    const auto [expected, expectedOutcome] = Reference(archive);
    PipelinedStager stager(kArchive, stage_);
    ASSERT_TRUE(stager.start());
    FakeDownload download(stager.arrival(), archive);
    download.writeUpTo(archive.size());
    // The walk stopped at it: nothing of it or after it was staged.
    const auto bEntry = archive.find("data/b.bin") - 30;
    EXPECT_FALSE(stager.take(bEntry).has_value());
    EXPECT_EQ(stager.stagedDuringDownload(), 1u);  // data/a.txt alone
    stager.arrival().ended(true);
    EXPECT_EQ(DescribeOutcome(ExtractWith(&stager)), expectedOutcome);
    EXPECT_EQ(testing::CompareTrees(expected, testing::Snapshot(dir_.path(), {".quenautopatch"})),
              "");
}

TEST_F(PipelinedStaging, ADownloadThatFailsLeavesNoStagedFile) {
    const std::string archive = BuildRawZip(MixedEntries());
    {
        PipelinedStager stager(kArchive, stage_);
        ASSERT_TRUE(stager.start());
        FakeDownload download(stager.arrival(), archive);
        download.writeUpTo(archive.size() * 2 / 3);
        ASSERT_TRUE(WaitUntilStaged(stager, 1));
        stager.arrival().ended(false);
        stager.finish();
    }
    EXPECT_EQ(StagedNames(stage_.folderFd()), std::vector<std::string>{});
    EXPECT_EQ(dir_.read("game.dat"), "old game");
}

TEST_F(PipelinedStaging, AFreshAttemptOverWhatWasReadStopsTheWalk) {
    const std::string archive = BuildRawZip(MixedEntries());
    PipelinedStager stager(kArchive, stage_);
    ASSERT_TRUE(stager.start());
    FakeDownload download(stager.arrival(), archive);
    download.writeUpTo(archive.size() / 3);
    ASSERT_TRUE(WaitUntilStaged(stager, 1));
    // Another source sends the file again from its start, into a new file.
    FakeDownload again(stager.arrival(), archive);
    again.writeUpTo(archive.size());
    stager.arrival().ended(true);
    const auto [expected, expectedOutcome] = Reference(archive);
    EXPECT_EQ(DescribeOutcome(ExtractWith(&stager)), expectedOutcome);
    EXPECT_EQ(testing::CompareTrees(expected, testing::Snapshot(dir_.path(), {".quenautopatch"})),
              "");
}

}  // namespace
}  // namespace quen
