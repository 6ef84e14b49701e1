// A real update whose archive has a damaged entry near its end: every entry
// before it is staged, the damaged one fails its check, and the run ends with
// the extraction message while no game file has changed and no staged file
// is left. The next run, with a sound archive on the server, completes.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ftp_server.h"
#include "game_patch.h"
#include "loopback.h"
#include "message_boxes.h"
#include "recording_window.h"
#include "temp_install_dir.h"
#include "update_worker.h"

namespace quen {
namespace {

namespace fs = std::filesystem;
using namespace testing::boxes;

// The archive with the last byte of its last entry's data changed: that data
// end where the central directory begins (the archive has no comment).
std::string DamageLastEntry(std::string archive) {
    const std::size_t end = archive.size() - 22;
    const auto byte = [&](std::size_t at) { return std::uint32_t(std::uint8_t(archive[at])); };
    const std::uint32_t directory =
        byte(end + 16) | byte(end + 17) << 8 | byte(end + 18) << 16 | byte(end + 19) << 24;
    archive[directory - 1] = char(archive[directory - 1] ^ 0x55);
    return archive;
}

std::vector<std::string> RunOnce() {
    testing::RecordingWindow window;
    const WorkerContext context = window.context();
    UpdateThreadProc(&context);
    return window.calls();
}

TEST(DamagedPatch, AnEntryNearTheEndChangesNoGameFile) {
    testing::PatchShape shape;
    shape.replacedFiles = 40;
    shape.addedFiles = 20;
    shape.seed = 11;
    const testing::GamePatch patch = testing::MakeGamePatch(shape);
    testing::TempInstallDir dir;
    testing::FtpServer server{testing::FtpServerKind::kPyftpdlib, "quen1", "secret12"};
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    server.Put("QuenVerInfo.ver", patch.newVersion + "\n");
    server.Put(patch.archiveName(), DamageLastEntry(patch.archive));
    dir.write("QuenAutoPatch.ini", testing::LoopbackSettings(server.port(), 10));
    dir.write("start.bat", "exit 0\n");
    testing::WriteOldInstallation(dir.path(), patch);

    const auto calls = RunOnce();
    std::vector<std::string> boxes;
    for (const auto& call : calls)
        if (call.rfind("box", 0) == 0) boxes.push_back(call);
    EXPECT_EQ(boxes, std::vector<std::string>{kExtractionBox});
    EXPECT_EQ(testing::CheckInstallation(dir.path(), patch.oldFiles, patch.oldVersion), "");
    EXPECT_FALSE(dir.exists(".quenautopatch/staging"));
    EXPECT_FALSE(dir.exists(".quenautopatch/apply-journal"));
    EXPECT_EQ(testing::TempFilesIn(dir.path()), std::vector<std::string>{});

    server.Put(patch.archiveName(), patch.archive);
    const auto later = RunOnce();
    ASSERT_FALSE(later.empty());
    EXPECT_EQ(later.back(), "close 102");
    EXPECT_EQ(testing::CheckInstallation(dir.path(), patch.newFiles, patch.newVersion), "");
}

}  // namespace
}  // namespace quen
