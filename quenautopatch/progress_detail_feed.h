#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "progress_detail.h"

namespace quen {

// The latest progress detail, handed from the worker to the GUI thread. The
// engine reports on every move of the bar, so posting only stores the figures;
// the window reads them a few times a second. The reader sleeps while nothing
// is transferred and is woken by the first report after that.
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

    // Any thread. True when the reader sleeps and must be woken.
    bool post(const ProgressDetail& detail) {
        std::lock_guard lock(mutex_);
        const bool newTransfer = detail.phase != latest_.phase || detail.total != latest_.total ||
                                 detail.resumedFrom != latest_.resumedFrom ||
                                 detail.done < latest_.done || detail.name != name_;
        if (newTransfer) {
            ++latest_.transfer;
            name_.assign(detail.name);
        }
        latest_.phase = detail.phase;
        latest_.done = detail.done;
        latest_.total = detail.total;
        latest_.resumedFrom = detail.resumedFrom;
        if (awake_ || detail.phase == ProgressDetail::Phase::kIdle) return false;
        awake_ = true;
        return true;
    }

    // The reader: the latest figures. Once they say idle, the reader sleeps
    // until the next post wakes it.
    Snapshot take() {
        std::lock_guard lock(mutex_);
        if (latest_.phase == ProgressDetail::Phase::kIdle) awake_ = false;
        return latest_;
    }

private:
    std::mutex mutex_;
    Snapshot latest_;
    std::string name_;
    bool awake_ = false;
};

}  // namespace quen
