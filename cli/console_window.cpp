#include "console_window.h"

namespace quen::cli {

void ConsoleWindow::setText(int controlId, std::string_view text) {
    if (controlId == kStatusLabelId)
        Report([&](ConsoleOutput& out) { out.status(text); });
    else if (controlId == kPercentLabelId)
        Report([&](ConsoleOutput& out) { out.percent(text); });
}

void ConsoleWindow::messageBox(int, std::string_view text, std::string_view title) {
    Report([&](ConsoleOutput& out) { out.message(title, text); });
}

void ConsoleWindow::progressDetail(const ProgressDetail& detail) {
    Report([&](ConsoleOutput& out) { out.detail(detail); });
}

bool ConsoleWindow::Close(const std::function<void(ConsoleOutput&)>& last,
                          std::chrono::milliseconds patience) {
    if (!mutex_.try_lock_for(patience)) return false;
    std::lock_guard lock(mutex_, std::adopt_lock);
    if (!closed_) last(output_);
    closed_ = true;
    return true;
}

}  // namespace quen::cli
