#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quen {

// How much of a file being downloaded is on disk, shared between the
// download, which says where each attempt starts and how far its writes
// reach, and a reader that follows it. Thread-safe.
//
// An attempt that starts over below what the reader has already waited for
// may change bytes the reader has taken (a fresh attempt even makes a new
// file): the file is then broken for the reader, which must give up.
class GrowingFile {
public:
    // An attempt writes from `offset` on (0: a new file) up to `size`, the
    // whole file's (0 when the server does not say).
    void started(std::uint64_t offset, std::uint64_t size);
    // The file's data reach `end`.
    void written(std::uint64_t end);
    // No more bytes come; `complete` says whether the download succeeded.
    void ended(bool complete);
    // The reader gives up: every wait returns false from now on.
    void abandon();

    // Blocks until the first `end` bytes are on disk; false when they never
    // will be (the download ended short of them, broke the file, or the
    // reader gave up).
    bool waitFor(std::uint64_t end);
    // The bytes the download is still to write; UINT64_MAX when unknown.
    std::uint64_t stillToCome() const;
    // Whether the download has ended, whatever its outcome.
    bool ended() const;
    // Whether the download ended with the whole file on disk.
    bool complete() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t onDisk_ = 0;
    std::uint64_t size_ = 0;
    std::uint64_t taken_ = 0;  // the furthest end a wait returned true for
    bool ended_ = false;
    bool complete_ = false;
    bool broken_ = false;
};

}  // namespace quen
