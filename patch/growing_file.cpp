/*
 * Progress shared between a download thread and a reader: started, written and ended update the
 * state under mutex_ and wake every waiter through changed_, while waitFor blocks until enough
 * bytes are on disk. broken_ is set when a restart rewrites bytes the reader already took, or when
 * the reader abandons.
 */
#include "growing_file.h"

namespace quen {

void GrowingFile::started(std::uint64_t offset, std::uint64_t size) {
    {
        std::lock_guard lock(mutex_);
        size_ = size;
        // A new file replaces the one the reader may have opened.
        if (offset == 0 ? taken_ > 0 : offset < taken_) broken_ = true;
        onDisk_ = offset;
    }
    changed_.notify_all();
}

void GrowingFile::written(std::uint64_t end) {
    {
        std::lock_guard lock(mutex_);
        if (end > onDisk_) onDisk_ = end;
    }
    changed_.notify_all();
}

void GrowingFile::ended(bool complete) {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        complete_ = complete && !broken_;
    }
    changed_.notify_all();
}

void GrowingFile::abandon() {
    {
        std::lock_guard lock(mutex_);
        broken_ = true;
    }
    changed_.notify_all();
}

bool GrowingFile::waitFor(std::uint64_t end) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return broken_ || onDisk_ >= end || ended_; });
    // A wake from ended_ may still fall short, e.g. ended at 500 while waiting for 800.
    if (broken_ || onDisk_ < end) return false;
    if (end > taken_) taken_ = end;
    return true;
}

std::uint64_t GrowingFile::stillToCome() const {
    std::lock_guard lock(mutex_);
    if (ended_) return 0;
    // A size_ of 0 means the server gave no size.
    if (size_ == 0) return UINT64_MAX;
    return size_ > onDisk_ ? size_ - onDisk_ : 0;
}

bool GrowingFile::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

bool GrowingFile::complete() const {
    std::lock_guard lock(mutex_);
    return complete_;
}

}  // namespace quen
