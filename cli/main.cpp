// quenautopatch-cli: the update check of the launcher without a window, for
// operators' scripts and players on machines without a display. See
// HelpText() (options.cpp) and quenautopatch-cli.1 for how it is used.
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "cli_messages.h"
#include "console_output.h"
#include "console_window.h"
#include "exit_codes.h"
#include "launcher_files.h"
#include "options.h"
#include "signals.h"
#include "update_worker.h"

namespace {

using namespace quen;
using namespace quen::cli;

int TerminalColumns() {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

std::unique_ptr<ConsoleOutput> MakeOutput(const CliOptions& options) {
    OutputSettings settings;
    settings.quiet = options.quiet;
    settings.columns = TerminalColumns;
    if (options.json) return MakeJsonOutput(std::move(settings));
    if (::isatty(STDOUT_FILENO)) return MakeTerminalOutput(std::move(settings));
    return MakePlainOutput(std::move(settings));
}

void Print(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

int Run(const CliOptions& options) {
    // `-C ""` names no folder: chdir refuses it, as it should.
    if (options.directory && ::chdir(options.directory->c_str()) != 0) {
        Print(stderr, DirectoryErrorText(*options.directory, errno) + "\n");
        return kExitUsage;
    }
    // Before the worker exists, so that it inherits the blocked signals.
    InterruptWatch watch;
    if (!watch.ok()) {
        std::perror("quenautopatch-cli");
        return kExitFailed;
    }
    const std::unique_ptr<ConsoleOutput> output = MakeOutput(options);
    ConsoleWindow window(*output);
    const WorkerContext context = MakeWorkerContext(window);

    std::atomic<RunResult> result{RunResult::kFailed};
    std::thread worker([&] {
        result = RunUpdate(context, RunOptions{options.mode});
        watch.Finished();
    });

    if (const int signalNumber = watch.Wait(); signalNumber != 0) {
        const int exitCode = ExitCodeForSignal(signalNumber);
        window.Close([&](ConsoleOutput& out) { out.interrupted(signalNumber, exitCode); });
        // The server's version file of a run that did not finish must not
        // outlive it; removed last, so that the worker has as little time as
        // possible to make it again. A partial archive stays: a later run
        // resumes it.
        std::remove(kServerVersionFile);
        // The worker may be blocked on the network: leave without waiting
        // for it (the lock on the installation goes with the process).
        std::_Exit(exitCode);
    }
    worker.join();
    const int exitCode = ExitCodeFor(result);
    window.Close([&](ConsoleOutput& out) { out.result(result, exitCode); });
    return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
    const ParsedCommandLine parsed = ParseCommandLine(argc, argv);
    switch (parsed.action) {
        case ParsedCommandLine::Action::kHelp:
        case ParsedCommandLine::Action::kVersion:
            Print(stdout, parsed.text);
            return kExitOk;
        case ParsedCommandLine::Action::kUsageError:
            Print(stderr, parsed.text);
            return kExitUsage;
        case ParsedCommandLine::Action::kRun:
            break;
    }
    return Run(parsed.options);
}
