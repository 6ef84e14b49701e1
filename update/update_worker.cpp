#include "update_worker.h"

namespace quen {

int UpdateThreadProc(const WorkerContext* context) {
    if (context) context->startButton.enable(true);
    return 0;
}

void StartGame(const WorkerContext& context) { context.windowHandle.requestClose(); }

}  // namespace quen
