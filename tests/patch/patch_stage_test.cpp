// The staged commit on its own: a file staged from outside the extraction
// (as the delta decoder adds its files) joins the same commit; a commit that
// stops half-way leaves its journal, and the next run's recovery finishes
// it, the version file last; staged files without a journal are dropped.
#include "patch_stage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "temp_install_dir.h"

namespace quen {
namespace {

constexpr const char* kJournal = ".quenautopatch/apply-journal";
constexpr const char* kStaging = ".quenautopatch/staging";

// Stages `bytes` under a new name of the stage, as a caller outside the
// extraction does; returns the name.
std::string StageBytes(PatchStage& stage, const std::string& bytes) {
    const std::string name = stage.nextName();
    const int fd = ::openat(stage.folderFd(), name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ::close(fd);
    return name;
}

class PatchStageTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.write("QuenVerInfo.ver", "1.0.2\n");
        dir_.write("QuenVerInfoServ.ver", "1.0.3\n");
        dir_.write("game.dat", "old game");
    }
    testing::TempInstallDir dir_;
};

TEST_F(PatchStageTest, AFileStagedFromOutsideJoinsTheCommit) {
    PatchStage stage;
    ASSERT_TRUE(stage.open());
    stage.addFile(StageBytes(stage, "decoded from a delta"), "data/decoded.dat");
    stage.addFile(StageBytes(stage, "new game"), "game.dat");
    stage.addFinalRename("QuenVerInfoServ.ver", "QuenVerInfo.ver");
    ASSERT_EQ(stage.commit(), CommitError::kOk);
    EXPECT_EQ(dir_.read("data/decoded.dat"), "decoded from a delta");
    EXPECT_EQ(dir_.read("game.dat"), "new game");
    EXPECT_EQ(dir_.read("QuenVerInfo.ver"), "1.0.3\n");
    EXPECT_FALSE(dir_.exists("QuenVerInfoServ.ver"));
    EXPECT_FALSE(dir_.exists(kJournal));
    EXPECT_FALSE(dir_.exists(kStaging));
}

TEST_F(PatchStageTest, AStoppedCommitIsFinishedFromItsJournal) {
    // "blocked" is a file when the commit runs, so the second rename fails
    // after the first one was done: the state a crash in the commit leaves.
    dir_.write("blocked", "in the way");
    {
        PatchStage stage;
        ASSERT_TRUE(stage.open());
        stage.addFile(StageBytes(stage, "new game"), "game.dat");
        stage.addFile(StageBytes(stage, "new b"), "blocked/b.txt");
        stage.addFolder("blocked", 0750);
        stage.addFinalRename("QuenVerInfoServ.ver", "QuenVerInfo.ver");
        EXPECT_EQ(stage.commit(), CommitError::kPlace);
        EXPECT_EQ(stage.installError(), InstallError::kNotAFolder);
    }
    EXPECT_TRUE(dir_.exists(kJournal));
    EXPECT_EQ(dir_.read("game.dat"), "new game");
    EXPECT_EQ(dir_.read("QuenVerInfo.ver"), "1.0.2\n");  // the version word comes last
    // The server's version file waits in the staging folder, where a
    // front-end's start-up clean-up of a stray one does not reach it.
    EXPECT_FALSE(dir_.exists("QuenVerInfoServ.ver"));

    // While the obstacle stays, the journal stays too.
    EXPECT_EQ(RecoverInterruptedApply(), RecoveryResult::kFailed);
    EXPECT_TRUE(dir_.exists(kJournal));

    ::unlink("blocked");
    EXPECT_EQ(RecoverInterruptedApply(), RecoveryResult::kFinished);
    EXPECT_EQ(dir_.read("blocked/b.txt"), "new b");
    EXPECT_EQ(dir_.read("QuenVerInfo.ver"), "1.0.3\n");
    EXPECT_FALSE(dir_.exists("QuenVerInfoServ.ver"));
    EXPECT_FALSE(dir_.exists(kJournal));
    EXPECT_FALSE(dir_.exists(kStaging));
    // Done once: a second recovery finds nothing.
    EXPECT_EQ(RecoverInterruptedApply(), RecoveryResult::kNothing);
}

TEST_F(PatchStageTest, StagedFilesWithoutAJournalAreDropped) {
    dir_.write(".quenautopatch/staging/1", "staged by a run that was killed");
    EXPECT_EQ(RecoverInterruptedApply(), RecoveryResult::kNothing);
    EXPECT_FALSE(dir_.exists(kStaging));
    EXPECT_EQ(dir_.read("game.dat"), "old game");
    EXPECT_EQ(dir_.read("QuenVerInfo.ver"), "1.0.2\n");
}

TEST_F(PatchStageTest, AJournalCutShortIsNotCarriedOut) {
    dir_.write(".quenautopatch/staging/1", "new game");
    dir_.write(kJournal, "quenautopatch-apply-journal 1\nF1:18:game.dat1:0\n");
    EXPECT_EQ(RecoverInterruptedApply(), RecoveryResult::kFailed);
    EXPECT_EQ(dir_.read("game.dat"), "old game");
}

}  // namespace
}  // namespace quen
