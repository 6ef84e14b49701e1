#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "update_worker.h"
#include "worker_context.h"

namespace quen::testing {

// One update check on a thread of its own. A check that outlives `deadline`
// is a hang: the test process stops there (exit status 3) instead of
// blocking the suite.
inline void RunUpdateCheckWithin(const WorkerContext& context, std::chrono::seconds deadline) {
    std::packaged_task<int()> task([&] { return UpdateThreadProc(&context); });
    std::future<int> result = task.get_future();
    std::thread worker(std::move(task));
    if (result.wait_for(deadline) != std::future_status::ready) {
        std::fprintf(stderr, "HANG: the update check did not end within %lld s\n",
                     static_cast<long long>(deadline.count()));
        std::fflush(stderr);
        std::_Exit(3);
    }
    worker.join();
}

}  // namespace quen::testing
