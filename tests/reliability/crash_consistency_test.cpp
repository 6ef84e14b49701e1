// The console front-end killed (SIGKILL) at random points of a real update:
// while it logs in, downloads the patch archive from a real FTP server,
// stages it, and inside the commit that puts the staged files in place (found
// by its journal appearing). After every kill, once the next run has begun
// (it first finishes an interrupted commit from its journal), the
// installation is the old tree or the new tree byte for byte, never a mix.
// Runs that are not killed must complete, after any number of earlier kills,
// and leave the new version byte for byte with no staged file left.
//
// The points are drawn from a seeded generator (QUEN_CRASH_SEED overrides
// the seed, to repeat a failing sequence).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ftp_server.h"
#include "game_patch.h"
#include "loopback.h"
#include "patch_stage.h"
#include "temp_install_dir.h"

extern char** environ;

namespace quen {
namespace {

using Clock = std::chrono::steady_clock;
using testing::FtpServer;
using testing::FtpServerKind;
using testing::GamePatch;
using testing::TempInstallDir;

constexpr int kKillsWanted = 56;
constexpr int kMaxAttempts = 160;
constexpr auto kRunDeadline = std::chrono::seconds(60);

const std::string kConnecting = "正在連接服務器...";
const std::string kExtracting = "正在解壓中...";
const std::string kExtracted = "解壓完畢正在啟動遊戲...";

enum class Phase { kLogin, kDownload, kExtraction, kFinish, kCommit };
const char* PhaseName(Phase phase) {
    static const char* const kNames[] = {"login", "download", "extraction", "after extraction",
                                         "commit"};
    return kNames[static_cast<int>(phase)];
}

// Where to kill: at a phase's first line, after a delay; or, in the
// download, once the percentage reaches `percent`.
struct KillPoint {
    Phase phase;
    int percent = 0;
    std::chrono::microseconds delay{0};
};

// One run of quenautopatch-cli in the current folder, its output read line
// by line as it comes.
class CliRun {
public:
    CliRun() {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        char* argv[] = {const_cast<char*>(QUEN_CLI_PATH), nullptr};
        if (posix_spawn(&pid_, QUEN_CLI_PATH, &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
    }
    ~CliRun() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            Reap();
        }
        if (out_ >= 0) ::close(out_);
    }
    CliRun(const CliRun&) = delete;
    CliRun& operator=(const CliRun&) = delete;

    bool started() const { return pid_ > 0; }

    // The next output line; false at the end of the output or the deadline.
    bool NextLine(std::string& line, Clock::time_point deadline) {
        for (;;) {
            const auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                lines_.push_back(line);
                return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            if (left <= 0 || out_ < 0) return false;
            pollfd entry{out_, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 200))) <= 0) continue;
            char chunk[4096];
            const ssize_t got = ::read(out_, chunk, sizeof chunk);
            if (got <= 0) return false;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // Kills the process if it still runs; true when it did run.
    bool Kill() {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exitStatus_ = status;
            pid_ = -1;
            return false;
        }
        ::kill(pid_, SIGKILL);
        Reap();
        return true;
    }

    // Reads the rest of the output and waits for the exit; the exit code, or
    // -1 when it did not end by the deadline (then it is killed).
    int Finish(Clock::time_point deadline) {
        std::string line;
        while (NextLine(line, deadline)) {
        }
        while (pid_ > 0 && Clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exitStatus_ = status;
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (pid_ > 0) return -1;
        return WIFEXITED(exitStatus_) ? WEXITSTATUS(exitStatus_) : 128;
    }

    // The lines read so far, and after a kill whatever else had been printed.
    const std::vector<std::string>& Lines() {
        std::string line;
        if (pid_ <= 0)
            while (NextLine(line, Clock::now() + std::chrono::milliseconds(500))) {
            }
        return lines_;
    }

private:
    void Reap() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        exitStatus_ = status;
        pid_ = -1;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int exitStatus_ = 0;
    std::string buffer_;
    std::vector<std::string> lines_;
};

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// The phase a run had reached, by the last status it printed.
Phase ReachedPhase(const std::vector<std::string>& lines, const std::string& archiveStatus) {
    Phase phase = Phase::kLogin;
    for (const auto& line : lines) {
        if (line.rfind(archiveStatus, 0) == 0) phase = Phase::kDownload;
        if (line == kExtracting) phase = Phase::kExtraction;
        if (line == kExtracted) phase = Phase::kFinish;
    }
    return phase;
}

class CrashConsistency : public ::testing::Test {
protected:
    void SetUp() override {
        testing::PatchShape shape;
        // Enough files that the extraction lasts a while, some large ones
        // that take many writes each.
        shape.keptFiles = 30;
        shape.replacedFiles = 260;
        shape.addedFiles = 120;
        shape.smallFileSize = 2500;
        shape.largeFiles = 4;
        shape.largeFileSize = 1536 * 1024;
        shape.seed = 7;
        patch_ = testing::MakeGamePatch(shape);

        std::string error;
        ASSERT_TRUE(server_.Start(error)) << error;
        server_.Put("QuenVerInfo.ver", patch_.newVersion + "\n");
        server_.Put(patch_.archiveName(), patch_.archive);
        dir_.write("QuenAutoPatch.ini", testing::LoopbackSettings(server_.port(), 10));
        dir_.write("start.bat", "exit 0\n");
        testing::WriteOldInstallation(dir_.path(), patch_);
        archiveStatus_ = "下更" + patch_.archiveName() + " ";
    }

    // A run that nobody stops: it must complete and leave the new version.
    void CompleteRun(const char* when) {
        CliRun run;
        ASSERT_TRUE(run.started());
        const int code = run.Finish(Clock::now() + kRunDeadline);
        if (code == -1) ++hangs_;
        ASSERT_EQ(code, 0) << when << ": the run did not complete\n" << Joined(run.Lines());
        ASSERT_EQ(testing::CheckInstallation(dir_.path(), patch_.newFiles, patch_.newVersion), "")
            << when;
        EXPECT_FALSE(dir_.exists(patch_.archiveName()));
        EXPECT_FALSE(dir_.exists("QuenVerInfoServ.ver"));
        EXPECT_FALSE(dir_.exists(".quenautopatch/staging")) << when;
        EXPECT_FALSE(dir_.exists(kJournal)) << when;
        // Nothing of the killed runs outlives a run that completes: no
        // temporary file anywhere, nothing of the launcher's but its lock.
        EXPECT_EQ(testing::TempFilesIn(dir_.path()), std::vector<std::string>{}) << when;
        std::vector<std::string> own;
        for (const auto& entry :
             std::filesystem::directory_iterator(dir_.path() / ".quenautopatch"))
            own.push_back(entry.path().filename().string());
        EXPECT_EQ(own, std::vector<std::string>{"lock"}) << when;
    }

    // What the next run finds once it has begun: the old tree or the new one,
    // whole.
    std::string OldOrNew() {
        if (RecoverInterruptedApply() == RecoveryResult::kFailed) return "the journal failed\n";
        const std::string asOld =
            testing::CheckInstallation(dir_.path(), patch_.oldFiles, patch_.oldVersion);
        if (asOld.empty()) return "";
        const std::string asNew =
            testing::CheckInstallation(dir_.path(), patch_.newFiles, patch_.newVersion);
        if (asNew.empty()) return "";
        return "neither old:\n" + asOld + "nor new:\n" + asNew;
    }

    // How long the extraction takes here, from one undisturbed run.
    std::chrono::microseconds MeasureExtraction() {
        CliRun run;
        std::string line;
        const auto deadline = Clock::now() + kRunDeadline;
        Clock::time_point started{}, ended{};
        while (run.NextLine(line, deadline)) {
            if (line == kExtracting) started = Clock::now();
            if (line == kExtracted) ended = Clock::now();
        }
        EXPECT_EQ(run.Finish(deadline), 0) << Joined(run.Lines());
        testing::WriteOldInstallation(dir_.path(), patch_);
        return std::chrono::duration_cast<std::chrono::microseconds>(ended - started);
    }

    // One run killed at `point`; true when the kill found it running.
    bool KilledRun(const KillPoint& point, Phase& reached) {
        CliRun run;
        EXPECT_TRUE(run.started());
        const auto deadline = Clock::now() + kRunDeadline;
        std::string line;
        bool armed = false;
        bool inArchive = false;
        while (!armed && run.NextLine(line, deadline)) {
            if (line.rfind(archiveStatus_, 0) == 0) inArchive = true;
            switch (point.phase) {
                case Phase::kLogin:
                    armed = line == kConnecting;
                    break;
                case Phase::kDownload:
                    armed = inArchive && line.rfind("完成%", 0) == 0 &&
                            std::atoi(line.c_str() + std::string("完成%").size()) >= point.percent;
                    break;
                case Phase::kExtraction:
                    armed = line == kExtracting;
                    break;
                case Phase::kFinish:
                case Phase::kCommit:
                    armed = line == kExtracted;
                    break;
            }
        }
        bool inCommit = false;
        if (armed && point.phase == Phase::kCommit) {
            // The journal exists from the commit's first rename to its end.
            const auto until = Clock::now() + std::chrono::seconds(10);
            while (!(inCommit = dir_.exists(kJournal)) && Clock::now() < until) {
            }
        }
        if (point.delay.count() > 0) std::this_thread::sleep_for(point.delay);
        const bool killed = run.Kill();
        reached = ReachedPhase(run.Lines(), archiveStatus_);
        if (killed && (inCommit || dir_.exists(kJournal))) reached = Phase::kCommit;
        return killed;
    }

    FtpServer server_{FtpServerKind::kPyftpdlib, "quen1", "secret12"};
    TempInstallDir dir_;
    GamePatch patch_;
    std::string archiveStatus_;
    int hangs_ = 0;
    static constexpr const char* kJournal = ".quenautopatch/apply-journal";
};

TEST_F(CrashConsistency, KilledAnywhereTheInstallationStaysConsistent) {
    std::uint32_t seed = 20261215;
    if (const char* text = std::getenv("QUEN_CRASH_SEED")) seed = std::strtoul(text, nullptr, 10);
    std::mt19937 random(seed);
    std::printf("seed %u, archive of %zu bytes, %zu files\n", seed, patch_.archive.size(),
                patch_.newFiles.size());

    const auto extraction = MeasureExtraction();
    std::printf("one extraction takes about %lld us\n", static_cast<long long>(extraction.count()));

    std::map<Phase, int> killsByPhase;
    int kills = 0, completions = 0, chain = 0, attempts = 0;
    while (kills < kKillsWanted && attempts++ < kMaxAttempts) {
        KillPoint point;
        const int draw = static_cast<int>(random() % 100);
        point.phase = draw < 10   ? Phase::kLogin
                      : draw < 40 ? Phase::kDownload
                      : draw < 70 ? Phase::kExtraction
                      : draw < 80 ? Phase::kFinish
                                  : Phase::kCommit;
        point.percent = static_cast<int>(random() % 100);
        if (point.phase == Phase::kLogin)
            point.delay = std::chrono::microseconds(random() % 20000);
        else if (point.phase == Phase::kExtraction)
            point.delay = std::chrono::microseconds(random() % (extraction.count() + 1));
        else if (point.phase == Phase::kFinish)
            point.delay = std::chrono::microseconds(random() % 2000);
        else if (point.phase == Phase::kCommit)
            point.delay = std::chrono::microseconds(random() % 3000);

        Phase reached = Phase::kLogin;
        if (KilledRun(point, reached)) {
            ++kills;
            ++killsByPhase[reached];
            ++chain;
            const std::string problems = OldOrNew();
            ASSERT_EQ(problems, "")
                << "after kill " << kills << " (aimed at " << PhaseName(point.phase) << ", reached "
                << PhaseName(reached) << ", seed " << seed << ")";
            if (testing::CheckInstallation(dir_.path(), patch_.newFiles, patch_.newVersion)
                    .empty()) {
                // The journal finished the patch: start again from the old version.
                testing::WriteOldInstallation(dir_.path(), patch_);
                chain = 0;
                continue;
            }
        } else {
            // The kill came too late: the run completed on its own.
            ASSERT_EQ(testing::CheckInstallation(dir_.path(), patch_.newFiles, patch_.newVersion),
                      "");
            ++completions;
            testing::WriteOldInstallation(dir_.path(), patch_);
            chain = 0;
            continue;
        }
        // Now and then a run is left to finish on what the kills left behind.
        if (chain >= 3 || random() % 2 == 0) {
            CompleteRun("after a kill");
            ++completions;
            testing::WriteOldInstallation(dir_.path(), patch_);
            chain = 0;
        }
    }
    std::printf(
        "%d kills (login %d, download %d, extraction %d, after extraction %d, commit %d), "
        "%d completed runs, %d hangs\n",
        kills, killsByPhase[Phase::kLogin], killsByPhase[Phase::kDownload],
        killsByPhase[Phase::kExtraction], killsByPhase[Phase::kFinish],
        killsByPhase[Phase::kCommit], completions, hangs_);
    EXPECT_GE(kills, kKillsWanted);
    EXPECT_GE(killsByPhase[Phase::kDownload], 5);
    EXPECT_GE(killsByPhase[Phase::kExtraction], 5);
    EXPECT_GE(killsByPhase[Phase::kCommit], 3);

    // Kill once more mid-extraction, then the last run must mend everything.
    Phase reached = Phase::kLogin;
    KilledRun({Phase::kExtraction, 0, extraction / 2}, reached);
    ASSERT_EQ(OldOrNew(), "");
    CompleteRun("final run");
    EXPECT_EQ(hangs_, 0);
}

}  // namespace
}  // namespace quen
