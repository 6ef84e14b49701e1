#pragma once

#include "update_worker.h"

namespace quen::cli {

// The console's exit statuses. Scripts test them, so they never change
// meaning; --help, the manual page and the README list them.
enum ExitCode : int {
    kExitOk = 0,                // game started, or up to date (--check, --no-launch)
    kExitFailed = 1,            // the update failed (message on standard error)
    kExitUsage = 2,             // bad command line, missing folder or unreadable settings
    kExitUpdateAvailable = 10,  // --check: the server has another version
};

// 128 plus the signal's number, as shells report a process a signal ended,
// so 130 for SIGINT and 143 for SIGTERM.
inline int ExitCodeForSignal(int signalNumber) { return 128 + signalNumber; }

inline int ExitCodeFor(RunResult result) {
    switch (result) {
        case RunResult::kGameStarted:
        case RunResult::kUpToDate:
        case RunResult::kUpdated:
            return kExitOk;
        case RunResult::kUpdateAvailable:
            return kExitUpdateAvailable;
        case RunResult::kSettingsError:
            return kExitUsage;
        case RunResult::kFailed:
            break;
    }
    return kExitFailed;
}

}  // namespace quen::cli
