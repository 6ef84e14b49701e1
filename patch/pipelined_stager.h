#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "growing_file.h"
#include "patch_stage.h"
#include "zip_reader.h"

namespace quen {

// Stages the entries of an archive while it is still downloading. A thread
// follows the file as the download writes it (through a GrowingFile), walks
// its local headers in order and inflates every file entry into a file of
// the staging folder, checking its size and CRC-32 against the local header.
// Nothing is decided about these files here: names, owned names, modes and
// targets wait for the central directory, which the extraction reads once
// the archive is complete and compares with each staged entry (take()).
//
// The walk stops at the first entry whose header leaves its sizes to a data
// descriptor, at the central directory, at an entry that would leave the
// disk without room for the rest of the download (or when that is not
// known), and at anything it cannot read or write (dropping what it staged);
// the entries it did not stage are read from the complete file as usual.
class PipelinedStager {
public:
    // An entry staged from its local header alone.
    struct Staged {
        ZipEntry local;  // as the local header describes it
        std::uint64_t dataEnd = 0;
        std::string stagedName;  // in the staging folder
    };

    // `stage` must be open and outlive this.
    PipelinedStager(std::string archivePath, PatchStage& stage, bool unnamedTempFiles = true);
    ~PipelinedStager();
    PipelinedStager(const PipelinedStager&) = delete;
    PipelinedStager& operator=(const PipelinedStager&) = delete;

    // What the download tells about the file.
    GrowingFile& arrival() { return arrival_; }

    // Starts the thread. False when it cannot be started (the archive is
    // then extracted after the download, as without this).
    bool start();

    // The entry whose local header starts at `offset`, once staged; empty
    // when it was not and will not be. Waits while the walk may still reach
    // it, so call it only once the download has ended. A taken entry's file
    // is the caller's.
    std::optional<Staged> take(std::uint64_t offset);

    // Stops the walk and removes the staged files nobody took. Called when
    // the download fails, when the central directory disagrees with what
    // was staged, and when the extraction ends.
    void finish();

    // How many entries were staged while the download was still running;
    // for tests, which must know the work overlapped.
    std::size_t stagedDuringDownload() const { return stagedDuringDownload_; }
    // The same, summed over every stager of the process.
    static std::size_t StagedDuringDownloads();

private:
    void walk();
    // Whether the disk keeps room for the rest of the download after a file
    // of `size` bytes is staged: the download must never fail for room the
    // staging took.
    bool hasRoomFor(std::uint64_t size) const;
    void dropStaged();
    bool stageEntry(ZipReader& reader, std::size_t index, InstallFolder& folder,
                    std::uint64_t next);

    std::string path_;
    int stagingFd_;
    bool unnamedTempFiles_;
    GrowingFile arrival_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> stagedDuringDownload_{0};
    unsigned long counter_ = 0;  // the walk's own names, apart from the stage's

    std::mutex mutex_;
    std::condition_variable changed_;
    bool running_ = false;
    std::uint64_t position_ = 0;  // the local header being walked
    std::map<std::uint64_t, Staged> staged_;
};

}  // namespace quen
