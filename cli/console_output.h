#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string_view>

#include "progress_detail.h"
#include "transfer_rate.h"
#include "update_worker.h"

namespace quen::cli {

// Where a run's events go: the plain lines, the terminal's progress line or
// JSON. Called from one thread at a time (ConsoleWindow serialises them).
class ConsoleOutput {
public:
    virtual ~ConsoleOutput() = default;
    virtual void status(std::string_view text) = 0;   // the status label
    virtual void percent(std::string_view text) = 0;  // the percentage label
    virtual void detail(const ProgressDetail& detail) = 0;
    virtual void message(std::string_view title, std::string_view text) = 0;
    virtual void result(RunResult result, int exitCode) = 0;
    virtual void interrupted(int signalNumber, int exitCode) = 0;
};

struct OutputSettings {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    bool quiet = false;
    // Injected so that tests can drive speed and redraw pacing.
    std::function<TransferRate::Clock::time_point()> now = [] {
        return TransferRate::Clock::now();
    };
    // Width of the terminal in columns (terminal output only).
    std::function<int()> columns = [] { return 80; };
};

// Today's lines: every status and percentage text on a line of its own.
std::unique_ptr<ConsoleOutput> MakePlainOutput(OutputSettings settings);
// Status texts as lines, and below them one progress line redrawn in place.
std::unique_ptr<ConsoleOutput> MakeTerminalOutput(OutputSettings settings);
// One JSON object per line and event.
std::unique_ptr<ConsoleOutput> MakeJsonOutput(OutputSettings settings);

// The message box as a console line, on standard error.
void PrintMessage(std::FILE* err, std::string_view title, std::string_view text);

}  // namespace quen::cli
