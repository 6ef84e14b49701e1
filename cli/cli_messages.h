#pragma once

#include <string>
#include <string_view>

#include "update_worker.h"

namespace quen::cli {

// The console's own texts, beside the engine's (update/messages.cpp): one
// place that says what a run's end or a refused command line reads like.

// The line that closes a run on standard output; empty when the run's own
// lines already said it (the game started, or a failure's message).
std::string_view ResultText(RunResult result);

// Short machine name of a run's end, for --json.
std::string_view ResultName(RunResult result);

// Standard error when the run was cut short by `signalNumber`.
std::string InterruptedText(int signalNumber);

// Standard error when the installation folder of -C cannot be entered.
std::string DirectoryErrorText(std::string_view directory, int error);

// The hint that follows every usage error.
std::string_view UsageHint();

}  // namespace quen::cli
