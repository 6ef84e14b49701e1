#pragma once

#include <cstddef>
#include <cstdint>

#include "unique_fd.h"

namespace quen::delta {

// A regular file mapped read-only, unmapped when this goes away. Old files
// are read through it: zstd refers to them in place, without a copy.
class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Maps `path` (relative to the current directory). With `noFollow`, a
    // symbolic link in the last component is refused. False when it is not a
    // regular file or cannot be read.
    bool open(const char* path, bool noFollow);

    const unsigned char* data() const { return data_; }
    std::uint64_t size() const { return size_; }

    // Unmaps the file and, for a large one, lets the kernel drop the pages
    // it keeps of it: for an old file that is about to be replaced, whose
    // pages would otherwise be freed when the new file takes its name.
    void releaseAndForget();

private:
    void reset();

    UniqueFd fd_;
    const unsigned char* data_ = nullptr;
    std::uint64_t size_ = 0;
};

}  // namespace quen::delta
