#pragma once

#include <chrono>
#include <functional>
#include <mutex>

#include "console_output.h"
#include "worker_context.h"

namespace quen::cli {

// The window the engine reports to, as console output. The worker calls it
// from its thread; the main thread ends the output with Close() (the
// result, or the interruption) after which the worker's calls print
// nothing, so no line of the run lands after the last one.
class ConsoleWindow : public WindowOps {
public:
    explicit ConsoleWindow(ConsoleOutput& output) : output_(output) {}

    void enable(int, bool) override {}
    void setText(int controlId, std::string_view text) override;
    void setRange(int, std::uint16_t, std::uint16_t) override {}
    void setRange32(int, std::int32_t, std::int32_t) override {}
    // The percentage text (or the detail) already shows the position.
    void setPos(int, std::int32_t) override {}
    // A console has nobody to dismiss a box: printed, it is done.
    void messageBox(int, std::string_view text, std::string_view title) override;
    void requestClose(int) override {}
    void progressDetail(const ProgressDetail& detail) override;

    // Runs `last` on the output and silences the window. Waits at most
    // `patience` for a call of the worker to finish (one stuck writing to a
    // pipe nobody reads); past it, `last` is skipped and false returned.
    bool Close(const std::function<void(ConsoleOutput&)>& last,
               std::chrono::milliseconds patience = std::chrono::seconds(1));

private:
    template <typename Call>
    void Report(Call call) {
        std::lock_guard lock(mutex_);
        if (!closed_) call(output_);
    }

    ConsoleOutput& output_;
    std::mutex mutex_;
    bool closed_ = false;
};

}  // namespace quen::cli
