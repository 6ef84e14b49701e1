#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "progress_detail.h"
#include "transfer_rate.h"

namespace quen::cli {

// "512 B", "1.5 KiB", "12.0 MiB", "3.20 GiB".
std::string FormatBytes(std::int64_t bytes);

// "0:07", "12:34", "1:02:03"; "--:--" when unknown.
std::string FormatDuration(std::optional<double> seconds);

// The text of the terminal's progress line for one detail:
//   download: "1.0.3.zip  12.0 MiB / 40.0 MiB  30%  1.2 MiB/s  剩餘 0:23"
//   extract:  "1.0.3.zip  解壓 120 / 2007 個檔案  5%"
// `speed` is bytes per second, when known.
std::string ProgressLineText(const ProgressDetail& detail, std::optional<double> speed,
                             std::optional<double> secondsLeft);

// Columns `text` takes on a terminal: East Asian wide characters take two.
int DisplayWidth(std::string_view text);

// `text` cut to at most `columns` columns, on a character boundary.
std::string FitToColumns(std::string_view text, int columns);

// Lets a redraw through at most every `interval`, and always when forced
// (a new file, the last byte): a gigabyte must not become a million writes.
class RedrawPacer {
public:
    explicit RedrawPacer(std::chrono::milliseconds interval = std::chrono::milliseconds(100))
        : interval_(interval) {}
    bool due(TransferRate::Clock::time_point now, bool force) {
        if (!force && drawn_ && now - last_ < interval_) return false;
        drawn_ = true;
        last_ = now;
        return true;
    }
    void reset() { drawn_ = false; }

private:
    std::chrono::milliseconds interval_;
    bool drawn_ = false;
    TransferRate::Clock::time_point last_{};
};

}  // namespace quen::cli
