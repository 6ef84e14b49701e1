// --json: one object per line and event on standard output, for launchers
// and scripts that wrap the console. Message boxes also go to standard
// error as lines, like every error of the console.
#include <csignal>
#include <string>

#include "cli_messages.h"
#include "console_output.h"
#include "json_events.h"
#include "progress_line.h"

namespace quen::cli {
namespace {

// Idle, and any value outside the listed phases, both map to idle.
std::string_view PhaseName(ProgressDetail::Phase phase) {
    switch (phase) {
        case ProgressDetail::Phase::kDownload:
            return "download";
        case ProgressDetail::Phase::kExtract:
            return "extract";
        case ProgressDetail::Phase::kIdle:
            break;
    }
    return "idle";
}

class JsonOutput : public ConsoleOutput {
public:
    explicit JsonOutput(OutputSettings settings) : settings_(std::move(settings)) {}

    void status(std::string_view text) override {
        if (!settings_.quiet) Emit(JsonObject("status").add("text", text));
    }
    void percent(std::string_view text) override {
        if (!settings_.quiet) Emit(JsonObject("progress").add("text", text));
    }
    void detail(const ProgressDetail& detail) override {
        if (settings_.quiet) return;
        // phase_ and name_ change even when the pacer then skips the event, so a skipped detail
        // still counts as seen at the next comparison.
        const bool fresh = detail.phase != phase_ || detail.name != name_;
        phase_ = detail.phase;
        name_ = detail.name;
        // With a total of 0 a detail never counts as finished; for example, done 500 of total 0 is
        // not forced through.
        const bool finished = detail.total > 0 && detail.done >= detail.total;
        // A new phase or name, or done reaching a positive total, forces an event. Otherwise the
        // pacer decides from the injected clock's reading whether one is due.
        if (!pacer_.due(settings_.now(), fresh || finished)) return;
        JsonObject event("progress");
        event.add("phase", PhaseName(detail.phase));
        // An idle detail carries only its phase, and only a download adds resumedFrom.
        if (detail.phase != ProgressDetail::Phase::kIdle) {
            event.add("name", detail.name).add("done", detail.done).add("total", detail.total);
            if (detail.phase == ProgressDetail::Phase::kDownload)
                event.add("resumedFrom", detail.resumedFrom);
        }
        Emit(event);
    }
    // Messages ignore quiet and appear twice: as an event on out, and as a line on err through
    // PrintMessage.
    void message(std::string_view title, std::string_view text) override {
        Emit(JsonObject("message").add("title", title).add("text", text));
        PrintMessage(settings_.err, title, text);
    }
    // result and interrupted both emit a result event and ignore quiet, so a wrapper that reads
    // this line gets the run's end even in quiet mode.
    void result(RunResult result, int exitCode) override {
        Emit(JsonObject("result").add("result", ResultName(result)).add("exitCode", exitCode));
    }
    void interrupted(int signalNumber, int exitCode) override {
        JsonObject event("result");
        event.add("result", "interrupted");
        // Any other signal gets no signal field, only the exit code.
        if (signalNumber == SIGINT) event.add("signal", "SIGINT");
        if (signalNumber == SIGTERM) event.add("signal", "SIGTERM");
        Emit(event.add("exitCode", exitCode));
        const std::string text = InterruptedText(signalNumber);
        std::fprintf(settings_.err, "%s\n", text.c_str());
        std::fflush(settings_.err);
    }

private:
    // Each line is built whole, written with one fwrite and flushed, so a reader gets every event
    // as a complete line as soon as it is emitted.
    void Emit(const JsonObject& event) {
        const std::string line = event.str() + "\n";
        std::fwrite(line.data(), 1, line.size(), settings_.out);
        std::fflush(settings_.out);
    }

    OutputSettings settings_;
    // These start as idle with an empty name, so the first non-idle detail is always fresh.
    ProgressDetail::Phase phase_ = ProgressDetail::Phase::kIdle;
    std::string name_;
    RedrawPacer pacer_;
};

}  // namespace

std::unique_ptr<ConsoleOutput> MakeJsonOutput(OutputSettings settings) {
    return std::make_unique<JsonOutput>(std::move(settings));
}

}  // namespace quen::cli
