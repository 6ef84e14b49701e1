#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>

namespace quen {

// Writes a downloaded file through a buffer, so that many small chunks from
// the network cost one write(2) per buffer, not one per chunk. The descriptor
// is closed when the object goes away.
class FileWriter {
public:
    // Sixteen 4 KiB chunks per write. A larger buffer made a 1 GiB download
    // slower, not faster (256 KiB: about twice the system time): the data
    // have left the CPU's caches by the time the write copies them out.
    static constexpr std::size_t kBufferSize = 64 * 1024;

    FileWriter() = default;
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Creates the file afresh: whatever lies at `path` (an old file, a planted
    // link) is removed, and the new file is made with O_EXCL | O_NOFOLLOW, so
    // no link is ever written through. False when it cannot be created.
    bool Open(const std::filesystem::path& path);

    // Opens an existing regular file (never through a link) to go on writing
    // at `offset`; whatever lies beyond it is cut off. False when the file is
    // missing, not a plain file, or shorter than `offset`.
    bool OpenAt(const std::filesystem::path& path, std::int64_t offset);

    // Free room at the end of the buffer, at most `limit` bytes; flushes first
    // when the buffer is full. Empty after a failed write.
    std::span<char> Space(std::size_t limit);
    // Marks `count` bytes of the last Space() as filled.
    void Commit(std::size_t count) { used_ += count; }

    // Told where the file's data end after every write, so that a reader can
    // follow the file while it is written; `from` is where the writes start.
    void Watch(std::function<void(std::int64_t end)> written, std::int64_t from) {
        written_ = std::move(written);
        end_ = from;
    }

    // Writes out what is buffered and closes the file; false if any write failed.
    bool Close();
    bool failed() const { return failed_; }

private:
    bool Start();
    bool Flush();

    int fd_ = -1;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
    bool failed_ = false;
    std::function<void(std::int64_t)> written_;
    std::int64_t end_ = 0;
};

}  // namespace quen
