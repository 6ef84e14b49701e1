// The lines of a log: what the console printed before it had options, so
// scripts and logs that read them keep working.
#include "cli_messages.h"
#include "console_output.h"

namespace quen::cli {
namespace {

void PrintLine(std::FILE* out, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
}

class PlainOutput : public ConsoleOutput {
public:
    explicit PlainOutput(OutputSettings settings) : settings_(std::move(settings)) {}

    void status(std::string_view text) override {
        if (!settings_.quiet) PrintLine(settings_.out, text);
    }
    void percent(std::string_view text) override {
        if (!settings_.quiet) PrintLine(settings_.out, text);
    }
    // Sizes and speed belong to the terminal's line; a log has the percentages.
    void detail(const ProgressDetail&) override {}
    void message(std::string_view title, std::string_view text) override {
        PrintMessage(settings_.err, title, text);
    }
    void result(RunResult result, int) override {
        const std::string_view text = ResultText(result);
        if (!settings_.quiet && !text.empty()) PrintLine(settings_.out, text);
    }
    void interrupted(int signalNumber, int) override {
        PrintLine(settings_.err, InterruptedText(signalNumber));
    }

private:
    OutputSettings settings_;
};

}  // namespace

void PrintMessage(std::FILE* err, std::string_view title, std::string_view text) {
    std::fprintf(err, "%.*s: %.*s\n", int(title.size()), title.data(), int(text.size()),
                 text.data());
    std::fflush(err);
}

std::unique_ptr<ConsoleOutput> MakePlainOutput(OutputSettings settings) {
    return std::make_unique<PlainOutput>(std::move(settings));
}

}  // namespace quen::cli
