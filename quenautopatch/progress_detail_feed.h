#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "progress_detail.h"

namespace quen {

// The latest progress detail, handed from the worker to the GUI thread. The
// engine reports on every move of the bar, so a report that only moves the
// count on is one relaxed store; the rest (a new transfer, a new phase) goes
// through a lock. The window reads the figures a few times a second, and
// sleeps while nothing is transferred until the next transfer wakes it.
//
// post() is called by one worker at a time (a run's worker ends before Start
// can begin the next one); take() and sleep() by the GUI thread.
class ProgressDetailFeed {
public:
    struct Snapshot {
        ProgressDetail::Phase phase = ProgressDetail::Phase::kIdle;
        std::int64_t done = 0;
        std::int64_t total = 0;
        std::int64_t resumedFrom = 0;
        // Changes whenever a new transfer begins, so that its speed starts over.
        std::uint64_t transfer = 0;
    };

    // True when the reader sleeps and must be woken.
    bool post(const ProgressDetail& detail) {
        if (detail.phase == posted_.phase && detail.total == posted_.total &&
            detail.resumedFrom == posted_.resumedFrom && detail.done >= posted_.done &&
            SameName(detail.name)) {
            posted_.done = detail.done;
            done_.store(detail.done, std::memory_order_relaxed);
            return false;
        }
        const bool newTransfer = detail.phase != posted_.phase || detail.total != posted_.total ||
                                 detail.resumedFrom != posted_.resumedFrom ||
                                 detail.done < posted_.done || !SameName(detail.name);
        if (newTransfer) {
            ++posted_.transfer;
            name_.assign(detail.name);
        }
        nameData_ = detail.name.data();
        posted_.phase = detail.phase;
        posted_.done = detail.done;
        posted_.total = detail.total;
        posted_.resumedFrom = detail.resumedFrom;

        std::lock_guard lock(mutex_);
        shared_ = posted_;
        done_.store(detail.done, std::memory_order_relaxed);
        if (awake_ || detail.phase == ProgressDetail::Phase::kIdle) return false;
        awake_ = true;
        return true;
    }

    // The latest figures. Once they say idle, the reader sleeps until the
    // next transfer wakes it.
    Snapshot take() {
        std::lock_guard lock(mutex_);
        Snapshot latest = shared_;
        // Only the count moves without the lock, and only within the
        // transfer that the lock last published.
        latest.done = done_.load(std::memory_order_relaxed);
        if (latest.phase == ProgressDetail::Phase::kIdle) awake_ = false;
        return latest;
    }

    // The reader has stopped on its own account (the run ended): the next
    // transfer wakes it again.
    void sleep() {
        std::lock_guard lock(mutex_);
        awake_ = false;
    }

private:
    // The engine names a transfer from one buffer for as long as it lasts,
    // so the address usually settles it without comparing the text.
    bool SameName(std::string_view name) const {
        return name.size() == name_.size() && (name.data() == nameData_ || name == name_);
    }

    // The worker's own copy of what it last posted; only it touches these.
    Snapshot posted_;
    std::string name_;
    const char* nameData_ = nullptr;

    std::mutex mutex_;
    Snapshot shared_;  // under mutex_, but for the count
    std::atomic<std::int64_t> done_{0};
    bool awake_ = false;  // under mutex_
};

}  // namespace quen
