#include "mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <utility>

#include "unique_fd.h"

namespace quen::delta {

MappedFile::~MappedFile() { reset(); }

MappedFile::MappedFile(MappedFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::move(other.fd_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void MappedFile::reset() {
    if (data_ && size_ > 0) ::munmap(const_cast<unsigned char*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
    fd_.reset();
}

void MappedFile::releaseAndForget() {
    if (data_ && size_ > 0) ::munmap(const_cast<unsigned char*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
    // Pages still mapped elsewhere, or dirty, stay: this only hints.
    if (fd_) ::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_DONTNEED);
    fd_.reset();
}

bool MappedFile::open(const char* path, bool noFollow) {
    reset();
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0)));
    if (!fd) return false;
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    if (status.st_size == 0) {
        // mmap refuses an empty length; an empty file has no bytes to refer to.
        static const unsigned char kNothing = 0;
        data_ = &kNothing;
        return true;
    }
    // Populated at once: one call maps every page that the page cache holds,
    // where touching them one by one would fault thousands of times.
    void* mapped = ::mmap(nullptr, std::size_t(status.st_size), PROT_READ,
                          MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
    if (mapped == MAP_FAILED) return false;
    data_ = static_cast<const unsigned char*>(mapped);
    size_ = std::uint64_t(status.st_size);
    // Only a large file keeps its descriptor, for releaseAndForget(): a delta
    // may refer to thousands of small ones, more than a process may hold open.
    constexpr std::uint64_t kKeptOpenFrom = std::uint64_t(8) << 20;
    if (size_ >= kKeptOpenFrom) fd_ = std::move(fd);
    return true;
}

}  // namespace quen::delta
