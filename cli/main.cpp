#include "update_worker.h"

int main() {
    quen::WorkerContext context;
    return quen::UpdateThreadProc(&context);
}
