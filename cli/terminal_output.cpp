// On a terminal: the status texts as lines, and under them one line that is
// redrawn in place (carriage return, then erase to the end of the line)
// with the file, its bytes, the speed and the time left.
#include <string>

#include "cli_messages.h"
#include "console_output.h"
#include "progress_line.h"

namespace quen::cli {
namespace {

constexpr const char* kEraseToEndOfLine = "\x1b[K";

class TerminalOutput : public ConsoleOutput {
public:
    explicit TerminalOutput(OutputSettings settings) : settings_(std::move(settings)) {}

    void status(std::string_view text) override {
        if (settings_.quiet) return;
        EndLine();
        haveDetail_ = false;
        std::fwrite(text.data(), 1, text.size(), settings_.out);
        std::fputc('\n', settings_.out);
        std::fflush(settings_.out);
    }

    // Without bytes from the engine the percentage is the progress line.
    void percent(std::string_view text) override {
        if (settings_.quiet || haveDetail_) return;
        Draw(text);
    }

    void detail(const ProgressDetail& detail) override {
        if (settings_.quiet) return;
        if (detail.phase == ProgressDetail::Phase::kIdle) {
            EndLine();
            haveDetail_ = false;
            return;
        }
        const auto now = settings_.now();
        // A new file, or one that started over: its speed starts from nothing,
        // and bytes that were already there (a resumed download) add none.
        const bool fresh = !haveDetail_ || detail.phase != phase_ || detail.name != name_ ||
                           detail.done < lastDone_;
        if (fresh) {
            phase_ = detail.phase;
            name_ = detail.name;
            haveDetail_ = true;
            rate_.reset(now, detail.done);
        } else {
            rate_.add(now, detail.done);
        }
        lastDone_ = detail.done;
        const bool finished = detail.total > 0 && detail.done >= detail.total;
        if (!pacer_.due(now, fresh || finished)) return;
        std::optional<double> speed, left;
        if (detail.phase == ProgressDetail::Phase::kDownload) {
            speed = rate_.bytesPerSecond();
            if (detail.total > 0) left = rate_.secondsLeft(detail.total - detail.done);
        }
        Draw(ProgressLineText(detail, speed, left));
    }

    void message(std::string_view title, std::string_view text) override {
        EndLine();  // the message must not land behind the progress line
        PrintMessage(settings_.err, title, text);
    }

    void result(RunResult result, int) override {
        EndLine();
        const std::string_view text = ResultText(result);
        if (settings_.quiet || text.empty()) return;
        std::fwrite(text.data(), 1, text.size(), settings_.out);
        std::fputc('\n', settings_.out);
        std::fflush(settings_.out);
    }

    void interrupted(int signalNumber, int) override {
        EndLine();
        const std::string text = InterruptedText(signalNumber);
        std::fprintf(settings_.err, "%s\n", text.c_str());
        std::fflush(settings_.err);
    }

private:
    void Draw(std::string_view text) {
        int columns = settings_.columns();
        if (columns <= 1) columns = 80;
        // One column short of the width: a line that fills it exactly makes
        // some terminals wrap, and the carriage return then redraws the
        // wrong row.
        const std::string line = FitToColumns(text, columns - 1);
        std::fputc('\r', settings_.out);
        std::fwrite(line.data(), 1, line.size(), settings_.out);
        std::fputs(kEraseToEndOfLine, settings_.out);
        std::fflush(settings_.out);
        lineShown_ = true;
    }

    // Leaves the progress line as it last stood and goes below it.
    void EndLine() {
        pacer_.reset();
        if (!lineShown_) return;
        std::fputc('\n', settings_.out);
        std::fflush(settings_.out);
        lineShown_ = false;
    }

    OutputSettings settings_;
    bool lineShown_ = false;
    bool haveDetail_ = false;
    ProgressDetail::Phase phase_ = ProgressDetail::Phase::kIdle;
    std::string name_;
    std::int64_t lastDone_ = 0;
    TransferRate rate_;
    RedrawPacer pacer_;
};

}  // namespace

std::unique_ptr<ConsoleOutput> MakeTerminalOutput(OutputSettings settings) {
    return std::make_unique<TerminalOutput>(std::move(settings));
}

}  // namespace quen::cli
