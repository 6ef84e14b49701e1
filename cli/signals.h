#pragma once

#include "unique_fd.h"

namespace quen::cli {

// Waits, on the main thread, for either the end of the run or SIGINT or
// SIGTERM. The constructor blocks those two signals in the calling thread,
// and so in every thread it starts afterwards (construct it before the
// worker): they are then only ever taken by Wait(), never by the default
// action in the middle of a write. It also ignores SIGPIPE, so a reader
// that goes away (`quenautopatch-cli | head`) costs the run its output, not
// the update.
class InterruptWatch {
public:
    InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // False when the signal or wake-up descriptors could not be made.
    bool ok() const { return bool(signals_) && bool(finished_); }

    // Called by the worker when the run is over; safe from any thread.
    void Finished();

    // The signal that arrived (SIGINT or SIGTERM), or 0 once Finished().
    int Wait();

private:
    UniqueFd signals_;
    UniqueFd finished_;
};

}  // namespace quen::cli
