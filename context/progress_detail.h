#pragma once

#include <cstdint>
#include <string_view>

namespace quen {

// What the progress bar stands for at one moment, in the units people read.
struct ProgressDetail {
    enum class Phase {
        kIdle,      // nothing is being transferred: front-ends hide the detail
        kDownload,  // `done`/`total` are bytes of the file `name`
        kExtract,   // `done`/`total` are entries of the archive `name`
    };
    Phase phase = Phase::kIdle;
    std::string_view name;  // valid only during the call
    std::int64_t done = 0;
    std::int64_t total = 0;  // 0 when unknown
    // Bytes that were already on disk when this run's transfer began (a
    // resumed download): they count towards `done` but not towards speed.
    std::int64_t resumedFrom = 0;
};

}  // namespace quen
