#pragma once

#include <cstdint>
#include <string>

#include "worker_context.h"

namespace quen {

// Shows one download on the window: the name and size in the status label,
// the position in KB on the bar, the percentage, and the bytes behind them.
// Only changes are sent. A continued download starts where its partial copy
// ends.
class DownloadProgress {
public:
    DownloadProgress(const WorkerContext& context, std::string name, std::int64_t size,
                     std::int64_t resumedFrom);

    // `done` counts every byte of the file on disk, the resumed ones too.
    void Update(std::int64_t done);

private:
    void SendDetail(std::int64_t done) const;

    const WorkerContext& context_;
    std::string name_;
    std::int64_t size_;
    std::int64_t resumedFrom_;
    std::int32_t sizeKb_;
    std::int32_t lastPosition_ = 0;
    std::int64_t lastPercent_ = -1;
};

// Tells front-ends that show transfer details that nothing is moving now.
void ReportIdle(const WorkerContext& context);

}  // namespace quen
