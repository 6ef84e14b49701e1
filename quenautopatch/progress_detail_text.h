#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "progress_detail.h"

namespace quen {

// What the detail beside the progress bar says, as UTF-8 lines separated by
// '\n'. Sizes are in MB of 1024 x 1024 bytes, as the engine's KB are 1024
// bytes. `bytesPerSecond` is empty until a speed can be told.
struct DetailFigures {
    ProgressDetail::Phase phase = ProgressDetail::Phase::kIdle;
    std::int64_t done = 0;
    std::int64_t total = 0;  // 0 when unknown
    std::optional<double> bytesPerSecond;
};

// Empty when idle. A download gives two lines (MB done of the total; speed
// and time left), an extraction one (entries done of the count).
std::string FormatProgressDetail(const DetailFigures& figures);

// "m:ss", or "h:mm:ss" from an hour on; whole seconds, rounded up.
std::string FormatTimeLeft(double seconds);

}  // namespace quen
