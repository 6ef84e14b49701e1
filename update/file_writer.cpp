/*
 * Writes a file through a 64 KiB buffer that callers reach through Space and fill with Commit.
 * Flush writes the buffer out in full, moves end_ forward and tells the watcher. Open and OpenAt
 * set up the descriptor, then Start resets the buffer state. After a failed write, Space returns
 * nothing and Close reports false.
 */
#include "file_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace quen {

FileWriter::~FileWriter() {
    if (fd_ >= 0) ::close(fd_);
}

bool FileWriter::Open(const std::filesystem::path& path) {
    Close();
    // unlink removes a link itself, never what it points to; a folder of
    // that name stays and makes the create below fail.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM)
        return false;
    // O_EXCL fails if anything appears at the path again between the unlink and this call.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    return Start();
}

bool FileWriter::OpenAt(const std::filesystem::path& path, std::int64_t offset) {
    Close();
    fd_ = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) return false;
    struct stat info {};
    // The size check comes before ftruncate, so OpenAt only ever shortens a file. A 100-byte file
    // opened at 60 is cut to 60 and written from there.
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < offset ||
        ::ftruncate(fd_, offset) != 0 || ::lseek(fd_, offset, SEEK_SET) != offset) {
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    return Start();
}

bool FileWriter::Start() {
    if (fd_ < 0) return false;
    // The buffer is allocated once and kept when the same writer opens another file.
    if (!buffer_) buffer_ = std::make_unique<char[]>(kBufferSize);
    used_ = 0;
    failed_ = false;
    return true;
}

std::span<char> FileWriter::Space(std::size_t limit) {
    if (failed_ || fd_ < 0) return {};
    // A partly full buffer hands out only its remaining room. With used_ at 65000, Space(1024)
    // returns 536 bytes.
    if (used_ == kBufferSize && !Flush()) return {};
    return {buffer_.get() + used_, std::min(limit, kBufferSize - used_)};
}

bool FileWriter::Flush() {
    const char* data = buffer_.get();
    std::size_t left = used_;
    while (left > 0) {
        // Short writes are looped over, and EINTR retries the same write.
        const ssize_t written = ::write(fd_, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            failed_ = true;
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    // end_ counts only bytes that reached the descriptor, starting from Watch's `from`.
    end_ += std::int64_t(used_);
    used_ = 0;
    if (written_) written_(end_);
    return true;
}

bool FileWriter::Close() {
    // Calling it again after the file is closed reports the earlier outcome.
    if (fd_ < 0) return !failed_;
    // A failed final flush or a failed close both turn the result false.
    if (!failed_) Flush();
    if (::close(fd_) != 0) failed_ = true;
    fd_ = -1;
    return !failed_;
}

}  // namespace quen
