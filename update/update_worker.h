#pragma once

#include "worker_context.h"

namespace quen {

// What a run is asked to do.
enum class RunMode {
    kUpdateAndLaunch,  // the window's run: patch when needed, then start the game
    kCheckOnly,        // log in and compare the version words; change nothing
    kUpdateNoLaunch,   // patch when needed, but do not start the game
};

struct RunOptions {
    RunMode mode = RunMode::kUpdateAndLaunch;
};

// How a run ended, for front-ends that report it (the console's exit code).
enum class RunResult {
    kGameStarted,      // the game was started (the window is asked to close)
    kUpToDate,         // versions equal; with kCheckOnly or kUpdateNoLaunch
    kUpdated,          // a patch was installed; with kUpdateNoLaunch
    kUpdateAvailable,  // versions differ; with kCheckOnly
    kFailed,           // a failure, already shown in a message box
    kSettingsError,    // the settings file cannot be read; nothing connected
};

// One run in the current directory (the installation folder). Reports
// through `context` as the window's run does and says how it ended.
RunResult RunUpdate(const WorkerContext& context, const RunOptions& options = {});

// One update check in the current directory (the installation folder):
// log in, compare version words, patch if they differ, start the game.
// Reports only through `context`; returns 0 on every path.
int UpdateThreadProc(const WorkerContext* context);

// Runs start.bat detached from the launcher and asks the window to close.
void StartGame(const WorkerContext& context);

}  // namespace quen
