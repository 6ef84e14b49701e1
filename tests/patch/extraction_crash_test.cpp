// An extraction killed with SIGKILL in the middle of an entry: no temporary
// file outlives it where the file system has unnamed files, and where it has
// not, the next extraction sweeps the dead run's files away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "patch_extraction.h"
#include "recording_window.h"
#include "temp_install_dir.h"
#include "zip_fixtures.h"

extern char** environ;

namespace quen {
namespace {

namespace fs = std::filesystem;
using testing::BuildRawZip;
using testing::RawEntry;

// The bytes of a file, read in large blocks (the stream iterators of the
// shared helpers take a byte at a time, which sanitizer builds make slow for
// files of many MiB).
std::string ReadLarge(const fs::path& path) {
    std::string bytes;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        std::vector<char> block(1 << 16);
        for (std::size_t got; (got = std::fread(block.data(), 1, block.size(), file)) > 0;)
            bytes.append(block.data(), got);
        std::fclose(file);
    }
    return bytes;
}

std::vector<std::string> TempFilesIn(const fs::path& root) {
    std::vector<std::string> found;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(root, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored))
        if (it->path().filename().string().rfind(".quenpatch-", 0) == 0)
            found.push_back(fs::relative(it->path(), root).string());
    return found;
}

class ExtractionCrash : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.write("data/big.dat", "old game data");
        dir_.write("1.0.3.zip", BuildRawZip({RawEntry::Deflated("data/big.dat", bigData()),
                                             RawEntry::Stored("after.txt", "after")}));
    }

    static const std::string& bigData() {
        // Large enough that the bar moves inside it, and that a named
        // temporary file stays long enough in view to be seen.
        static const std::string data(16 << 20, '\x33');
        return data;
    }

    // Starts the extraction in a child process and kills it once it is inside
    // the large entry: when it says so, or when a temporary file of it shows.
    void extractAndKill(const char* tempFiles) {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        const char* program = QUEN_EXTRACT_CHILD;
        char* argv[] = {const_cast<char*>(program), const_cast<char*>("1.0.3.zip"),
                        const_cast<char*>(tempFiles), nullptr};
        pid_t pid = -1;
        const int spawned = ::posix_spawn(&pid, program, &actions, nullptr, argv, environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        ASSERT_EQ(spawned, 0);

        bool inside = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!inside && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 2) > 0) {
                char byte = 0;
                inside = ::read(fds[0], &byte, 1) == 1;
                if (!inside) break;  // the child ended without stopping
            }
            if (!TempFilesIn(dir_.path()).empty()) inside = true;
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(fds[0]);
        ASSERT_TRUE(inside) << "the child never reached the large entry";
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        // Killed before its file took the target's place.
        EXPECT_EQ(dir_.read("data/big.dat"), "old game data");
        EXPECT_FALSE(dir_.exists("after.txt"));
    }

    void extractToTheEnd() {
        testing::RecordingWindow window;
        const ExtractionOutcome outcome = ExtractArchive("1.0.3.zip", window.context());
        ASSERT_EQ(outcome.result, 1) << DescribeOutcome(outcome);
        EXPECT_TRUE(ReadLarge(dir_.path() / "data/big.dat") == bigData());
        EXPECT_EQ(dir_.read("after.txt"), "after");
    }

    testing::TempInstallDir dir_;
};

TEST_F(ExtractionCrash, AKilledRunLeavesNoTemporaryFile) {
    extractAndKill("unnamed");
    EXPECT_EQ(TempFilesIn(dir_.path()), std::vector<std::string>{});
    extractToTheEnd();
    EXPECT_EQ(TempFilesIn(dir_.path()), std::vector<std::string>{});
}

TEST_F(ExtractionCrash, TheNextRunSweepsNamedFilesOfDeadRuns) {
    extractAndKill("named");
    ASSERT_EQ(TempFilesIn(dir_.path()).size(), 1u);
    // A file of a process that is alive (pid 1 always is) stays: it may still
    // be writing it.
    dir_.write("data/.quenpatch-1-9.tmp", "busy");
    // A game file that merely looks similar stays too.
    dir_.write("data/.quenpatch-x-1.tmp", "game");
    extractToTheEnd();
    std::vector<std::string> left = TempFilesIn(dir_.path());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left,
              (std::vector<std::string>{"data/.quenpatch-1-9.tmp", "data/.quenpatch-x-1.tmp"}));
}

}  // namespace
}  // namespace quen
