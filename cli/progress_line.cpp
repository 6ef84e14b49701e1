/*
 * Turns a progress detail into the one line a terminal shows: byte counts and durations become
 * short text, and ProgressLineText joins them after the file name, by phase. DisplayWidth and
 * FitToColumns measure and cut UTF-8 text in terminal columns; both walk it with NextCharacter,
 * which decodes one sequence, and IsWide, which gives East Asian wide characters two columns. No
 * state is kept between calls.
 */
#include "progress_line.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quen::cli {
namespace {

struct Character {
    std::size_t bytes;
    char32_t codePoint;
};

// One character at the start of `text`; a byte that starts no valid
// sequence counts as one character of its own.
Character NextCharacter(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    // From the lead byte: below 0x80 one byte, 0xC0–0xDF two, 0xE0–0xEF three, 0xF0 and up four;
    // 0x80–0xBF is a continuation byte and starts nothing.
    std::size_t length = lead < 0x80    ? 1
                         : lead >= 0xF0 ? 4
                         : lead >= 0xE0 ? 3
                         : lead >= 0xC0 ? 2
                                        : 0;
    // A cut-off sequence or stray byte advances by exactly one byte, so the callers' loops always
    // make progress. `text` must not be empty; both callers check first.
    if (length == 0 || length > text.size()) return {1, lead};
    // Keeps the lead byte's payload bits. For "中" (E4 B8 AD): 0x4, then 0x138, then 0x4E2D.
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80) return {1, lead};
        code = (code << 6) | (next & 0x3F);
    }
    return {length, code};
}

// The wide ranges of Unicode's East Asian Width that file names and our own
// texts use: Hangul, CJK, full-width forms.
bool IsWide(char32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
           (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

int Percent(std::int64_t done, std::int64_t total) {
    if (total <= 0) return 0;
    // Clamping keeps the result in 0..100 when `done` overshoots `total`; division truncates, so
    // 199 of 200 shows 99.
    return int(std::clamp<std::int64_t>(done, 0, total) * 100 / total);
}

}  // namespace

std::string FormatBytes(std::int64_t bytes) {
    char text[32];
    const double value = double(bytes);
    // Binary units: 1536 becomes 1.5 KiB. A negative count falls into this branch.
    if (bytes < 1024)
        std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(bytes));
    else if (bytes < 1024 * 1024)
        std::snprintf(text, sizeof text, "%.1f KiB", value / 1024);
    else if (bytes < std::int64_t(1024) * 1024 * 1024)
        std::snprintf(text, sizeof text, "%.1f MiB", value / (1024 * 1024));
    else
        std::snprintf(text, sizeof text, "%.2f GiB", value / (1024.0 * 1024 * 1024));
    return text;
}

std::string FormatDuration(std::optional<double> seconds) {
    // Beyond 100 hours the figure means nothing to anyone.
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0 || *seconds >= 360000) return "--:--";
    // Rounds up so a remaining fraction never shows as zero: 6.2 s prints "0:07", 3723 s prints
    // "1:02:03".
    const long long total = std::llround(std::ceil(*seconds));
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                      total % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    return text;
}

std::string ProgressLineText(const ProgressDetail& detail, std::optional<double> speed,
                             std::optional<double> secondsLeft) {
    std::string line(detail.name);
    switch (detail.phase) {
        case ProgressDetail::Phase::kIdle:
            return {};
        case ProgressDetail::Phase::kDownload:
            line += "  " + FormatBytes(detail.done);
            if (detail.total > 0) {
                line += " / " + FormatBytes(detail.total) + "  " +
                        std::to_string(Percent(detail.done, detail.total)) + "%";
            }
            // A negative averaged speed prints as 0 B/s; an unknown one prints "--".
            line += "  " + (speed ? FormatBytes(std::int64_t(std::max(0.0, *speed))) + "/s" : "--");
            if (detail.total > 0) line += "  剩餘 " + FormatDuration(secondsLeft);
            return line;
        case ProgressDetail::Phase::kExtract:
            line += "  解壓 " + std::to_string(detail.done);
            if (detail.total > 0) {
                line += " / " + std::to_string(detail.total) + " 個檔案  " +
                        std::to_string(Percent(detail.done, detail.total)) + "%";
            } else {
                line += " 個檔案";
            }
            return line;
    }
    return line;
}

int DisplayWidth(std::string_view text) {
    int width = 0;
    while (!text.empty()) {
        const Character c = NextCharacter(text);
        width += IsWide(c.codePoint) ? 2 : 1;
        text.remove_prefix(c.bytes);
    }
    return width;
}

std::string FitToColumns(std::string_view text, int columns) {
    std::string out;
    int width = 0;
    while (!text.empty()) {
        const Character c = NextCharacter(text);
        const int w = IsWide(c.codePoint) ? 2 : 1;
        // Stops before a character that would pass `columns`, so a wide one is never split: "ab中中"
        // in 5 columns gives "ab中", 4 columns.
        if (width + w > columns) break;
        out.append(text.substr(0, c.bytes));
        width += w;
        text.remove_prefix(c.bytes);
    }
    return out;
}

}  // namespace quen::cli
