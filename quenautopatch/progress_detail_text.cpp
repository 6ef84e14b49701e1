/*
 * Turns progress figures into the text beside the bar. A download shows MB done and total on one
 * line, then speed and time left. An extraction shows a count of entries. All text goes through
 * one 64-byte snprintf buffer, which cuts anything longer.
 */
#include "progress_detail_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quen {
namespace {

constexpr double kMegabyte = 1024.0 * 1024.0;
// Shown as 99:59:59 at most: beyond that the figure says nothing anyway.
constexpr double kLongestTimeLeft = 99 * 3600 + 59 * 60 + 59;

std::string Format(const char* format, auto... values) {
    char text[64];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

// From 1,048,576 bytes a second on, speed is shown in MB/s: 1,572,864 gives "1.5 MB/s" and 512,000
// gives "500 KB/s".
std::string Speed(double bytesPerSecond) {
    if (bytesPerSecond >= kMegabyte) return Format("%.1f MB/s", bytesPerSecond / kMegabyte);
    return Format("%.0f KB/s", bytesPerSecond / 1024.0);
}

}  // namespace

std::string FormatTimeLeft(double seconds) {
    // A hair below a whole second counts as that second, not as one more.
    const auto whole =
        static_cast<long>(std::ceil(std::clamp(seconds, 0.0, kLongestTimeLeft) - 1e-6));
    // Example: 3725.2 s less 1e-6 rounds up to 3726, which prints "1:02:06". A value a hair under
    // 60 becomes 60, "1:00".
    if (whole < 3600) return Format("%ld:%02ld", whole / 60, whole % 60);
    return Format("%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
}

std::string FormatProgressDetail(const DetailFigures& figures) {
    using Phase = ProgressDetail::Phase;
    switch (figures.phase) {
        case Phase::kIdle:
            return {};
        case Phase::kExtract:
            if (figures.total > 0)
                return Format("已解壓 %lld / %lld 項", static_cast<long long>(figures.done),
                              static_cast<long long>(figures.total));
            return Format("已解壓 %lld 項", static_cast<long long>(figures.done));
        case Phase::kDownload:
            break;
    }
    std::string text = figures.total > 0 ? Format("%.1f / %.1f MB", figures.done / kMegabyte,
                                                  figures.total / kMegabyte)
                                         : Format("%.1f MB", figures.done / kMegabyte);
    text += '\n';
    if (!figures.bytesPerSecond) return text + "計算速度中";
    text += Speed(*figures.bytesPerSecond);
    // Time left needs a known total and a speed above zero. If done has passed total, zero time is
    // left.
    if (figures.total > 0 && *figures.bytesPerSecond > 0) {
        const auto remaining = std::max<std::int64_t>(0, figures.total - figures.done);
        text += " 剩餘 " + FormatTimeLeft(double(remaining) / *figures.bytesPerSecond);
    }
    return text;
}

}  // namespace quen
