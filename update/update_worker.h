#pragma once

#include "worker_context.h"

namespace quen {

// One update check in the current directory (the installation folder):
// log in, compare version words, patch if they differ, start the game.
// Reports only through `context`; returns 0 on every path.
int UpdateThreadProc(const WorkerContext* context);

// Runs start.bat detached from the launcher and asks the window to close.
void StartGame(const WorkerContext& context);

}  // namespace quen
