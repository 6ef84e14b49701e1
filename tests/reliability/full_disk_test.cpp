// The installation folder on a small filesystem (a tmpfs the test mounts)
// that fills up while the patch archive downloads, and separately while its
// files are staged: the run ends with its message, the installation is
// unchanged, and no partial or staged file stays; once there is
// room, the next run completes. Needs root for the mount, and skips without.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ftp_server.h"
#include "game_patch.h"
#include "loopback.h"
#include "message_boxes.h"
#include "patch_extraction.h"
#include "recording_window.h"
#include "small_disk.h"
#include "update_worker.h"
#include "zip_fixtures.h"

namespace quen {
namespace {

namespace fs = std::filesystem;
using testing::FtpServer;
using testing::FtpServerKind;
using testing::GamePatch;
using testing::RecordingWindow;
using testing::SmallDisk;
using testing::TempFilesIn;
using namespace testing::boxes;

constexpr std::size_t kMiB = 1024 * 1024;

class FullDisk : public ::testing::Test {
protected:
    // Mounts a disk of `bytes`, serves `patch` and writes its old version.
    bool Prepare(std::size_t bytes, const GamePatch& patch) {
        disk_ = std::make_unique<SmallDisk>(bytes);
        if (!disk_->mounted()) return false;
        std::string error;
        EXPECT_TRUE(server_.Start(error)) << error;
        server_.Put("QuenVerInfo.ver", patch.newVersion + "\n");
        server_.Put(patch.archiveName(), patch.archive);
        testing::WriteBytes("QuenAutoPatch.ini", testing::LoopbackSettings(server_.port(), 10));
        testing::WriteBytes("start.bat", "exit 0\n");
        testing::WriteOldInstallation(disk_->path(), patch);
        return true;
    }

    std::vector<std::string> Run() {
        RecordingWindow window;
        const WorkerContext context = window.context();
        UpdateThreadProc(&context);
        return window.calls();
    }

    // After the failed run: its message, Start enabled, the old version in
    // place; then with room, a run that completes.
    void ExpectFailureThenRecovery(const std::vector<std::string>& calls, const char* box,
                                   const GamePatch& patch) {
        std::vector<std::string> boxes;
        for (const auto& call : calls)
            if (call.rfind("box", 0) == 0) boxes.push_back(call);
        EXPECT_EQ(boxes, std::vector<std::string>{box});
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), "enable 1000 1");
        EXPECT_EQ(testing::CheckConsistent(disk_->path(), patch), "");
        EXPECT_EQ(testing::ReadBytes("QuenVerInfo.ver"), patch.oldVersion + "\n");
        // Neither a failed download nor a staging that ran out of room
        // changes a game file, and no staged file stays.
        EXPECT_EQ(testing::CheckInstallation(disk_->path(), patch.oldFiles, patch.oldVersion), "")
            << "a failed run changed the installation";
        EXPECT_EQ(TempFilesIn(disk_->path()), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(".quenautopatch/staging"));

        ASSERT_TRUE(disk_->Resize(64 * kMiB));
        ASSERT_EQ(testing::CheckInstallation(disk_->path(), patch.oldFiles, patch.oldVersion), "");
        const auto later = Run();
        ASSERT_FALSE(later.empty());
        EXPECT_EQ(later.back(), "close 102");
        EXPECT_EQ(testing::CheckInstallation(disk_->path(), patch.newFiles, patch.newVersion), "");
        EXPECT_FALSE(fs::exists(patch.archiveName()));
        EXPECT_FALSE(fs::exists(".quenautopatch/" + patch.archiveName()));
    }

    FtpServer server_{FtpServerKind::kPyftpdlib, "quen1", "secret12"};
    std::unique_ptr<SmallDisk> disk_;
};

TEST_F(FullDisk, DuringTheDownload) {
    // Incompressible files: the archive is larger than the room left.
    testing::PatchShape shape;
    shape.replacedFiles = 4;
    shape.largeFiles = 4;
    shape.largeFileSize = 700 * 1024;
    shape.seed = 3;
    shape.fill = testing::PatchShape::Fill::kNoise;
    const GamePatch patch = testing::MakeGamePatch(shape);
    if (!Prepare(patch.archive.size() * 2, patch)) GTEST_SKIP() << disk_->error();
    ASSERT_LT(disk_->FreeBytes(), patch.archive.size());
    const std::size_t freeBefore = disk_->FreeBytes();

    const auto calls = Run();
    EXPECT_FALSE(fs::exists(patch.archiveName())) << "an archive outside the launcher's folder";
    // The part that fitted waits in the launcher's folder, with the record
    // that lets the next run continue it rather than start again.
    const std::string partial = ".quenautopatch/" + patch.archiveName();
    EXPECT_GT(fs::file_size(partial), 0u);
    EXPECT_LT(fs::file_size(partial), patch.archive.size());
    EXPECT_TRUE(fs::exists(partial + ".resume"));
    EXPECT_LT(disk_->FreeBytes(), freeBefore);
    ExpectFailureThenRecovery(calls, kDownloadBox, patch);
}

TEST_F(FullDisk, DuringTheStaging) {
    // Text that deflate shrinks a hundredfold: the archive fits easily, its
    // contents do not.
    // The new files need 3.6 MiB more than the old ones; 2 MiB are free.
    testing::PatchShape shape;
    shape.replacedFiles = 2;
    shape.largeFiles = 2;
    shape.largeFileSize = 900 * 1024;
    shape.addedFiles = 6;
    shape.smallFileSize = 600 * 1024;
    shape.seed = 4;
    shape.fill = testing::PatchShape::Fill::kText;
    const GamePatch patch = testing::MakeGamePatch(shape);
    std::size_t oldBytes = 0;
    for (const auto& [name, bytes] : patch.oldFiles) oldBytes += bytes.size();
    if (!Prepare(oldBytes + 2 * kMiB, patch)) GTEST_SKIP() << disk_->error();
    ASSERT_LT(patch.archive.size(), disk_->FreeBytes() / 4);

    const auto calls = Run();
    // Whole but not unpacked: dropped with its record, so the next run
    // fetches it afresh.
    EXPECT_FALSE(fs::exists(".quenautopatch/" + patch.archiveName()));
    ExpectFailureThenRecovery(calls, kExtractionBox, patch);
}

TEST_F(FullDisk, AHugeDeclaredSizeIsWrittenOnlyAsFarAsTheDiskAllows) {
    // One entry that claims almost 4 GiB and inflates to 64 MiB of zeros,
    // on a disk of 8 MiB.
    disk_ = std::make_unique<SmallDisk>(8 * kMiB);
    if (!disk_->mounted()) GTEST_SKIP() << disk_->error();
    auto bomb = testing::RawEntry::Deflated("bomb.dat", std::string(64 * kMiB, '\0'));
    bomb.uncompressedSize = 0xfffffff0u;
    testing::WriteBytes("bomb.zip", testing::BuildRawZip({bomb}));
    testing::WriteBytes("game.dat", "old game data\n");
    const std::size_t freeBefore = disk_->FreeBytes();

    RecordingWindow window;
    const ExtractionOutcome outcome = ExtractArchive("bomb.zip", window.context());
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(DescribeOutcome(outcome),
              "install: write-failed (No space left on device) [bomb.dat]");
    EXPECT_FALSE(fs::exists("bomb.dat"));
    EXPECT_EQ(TempFilesIn(disk_->path()), std::vector<std::string>{});
    EXPECT_EQ(testing::ReadBytes("game.dat"), "old game data\n");
    EXPECT_GE(disk_->FreeBytes() + 64 * 1024, freeBefore) << "the space was not given back";
}

}  // namespace
}  // namespace quen
