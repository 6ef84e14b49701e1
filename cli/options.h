#pragma once

#include <optional>
#include <string>

#include "update_worker.h"

namespace quen::cli {

// What the command line asks of one run.
struct CliOptions {
    std::optional<std::string> directory;  // -C: the installation folder; none: the current one
    RunMode mode = RunMode::kUpdateAndLaunch;
    bool quiet = false;  // -q: only errors
    bool json = false;   // --json: one JSON object per event on standard output
};

struct ParsedCommandLine {
    enum class Action {
        kRun,
        kHelp,        // print `text` (the help) on standard output, exit 0
        kVersion,     // print `text` (version and libraries) on standard output, exit 0
        kUsageError,  // print `text` on standard error, exit 2; nothing runs
    };
    Action action = Action::kRun;
    CliOptions options;
    std::string text;
};

// Reads the command line. Any option it does not know and any argument that
// is not an option's value is a usage error.
ParsedCommandLine ParseCommandLine(int argc, const char* const* argv);

// The text of --help: usage, options, exit statuses and the settings file.
std::string HelpText();

}  // namespace quen::cli
