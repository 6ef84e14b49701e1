// Console front-end: one update check in the current folder, every status
// and percentage text and every message box printed as a line.
#include <cstdio>
#include <string_view>

#include "update_worker.h"
#include "worker_context.h"

namespace {

class ConsoleWindow : public quen::WindowOps {
public:
    void enable(int, bool) override {}
    void setText(int, std::string_view text) override { PrintLine(text); }
    void setRange(int, std::uint16_t, std::uint16_t) override {}
    void setRange32(int, std::int32_t, std::int32_t) override {}
    // Positions are not printed: the percentage line already shows progress.
    void setPos(int, std::int32_t) override {}
    void messageBox(int, std::string_view text, std::string_view title) override {
        std::printf("%.*s: %.*s\n", int(title.size()), title.data(), int(text.size()), text.data());
        std::fflush(stdout);
    }
    void requestClose(int) override { closeRequested = true; }

    bool closeRequested = false;

private:
    static void PrintLine(std::string_view text) {
        std::printf("%.*s\n", int(text.size()), text.data());
        std::fflush(stdout);
    }
};

}  // namespace

int main() {
    ConsoleWindow window;
    const quen::WorkerContext context = quen::MakeWorkerContext(window);
    quen::UpdateThreadProc(&context);
    // The game is started exactly when the run asks the window to close.
    return window.closeRequested ? 0 : 1;
}
