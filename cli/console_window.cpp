/*
 * Passes the engine's reports to a ConsoleOutput under one mutex, which Close shares. Once Close
 * has written the run's last event, every later report is dropped.
 */
#include "console_window.h"

#include <thread>

namespace quen::cli {

// Only the status and percentage labels reach the output; every other control id is ignored.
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

// last runs while the mutex is held, so no worker report can land between it and the silencing.
// Because closed_ is set under that same lock, a second Close never prints a second last event.
bool ConsoleWindow::Close(const std::function<void(ConsoleOutput&)>& last,
                          std::chrono::milliseconds patience) {
    // Polled rather than std::timed_mutex: its timed lock is invisible to
    // ThreadSanitizer, which then reports every unlock as a fault.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!mutex_.try_lock()) {
        // Past the deadline closed_ stays false, so a worker report that later gets the lock still
        // prints.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // adopt_lock hands the lock that try_lock already took to the guard, so it is released on
    // every return.
    std::lock_guard lock(mutex_, std::adopt_lock);
    if (!closed_) last(output_);
    closed_ = true;
    return true;
}

}  // namespace quen::cli
