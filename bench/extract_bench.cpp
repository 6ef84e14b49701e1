// ExtractPatchArchive over the current folder, as the update worker runs it.
//
//   extract_bench [--sync-staged] ARCHIVE
//
// --sync-staged syncs every staged file's data before the commit, to measure
// what that safety against power loss costs.
// Prints "extract_s=... entries=..." on stderr; exit 0 when every entry was
// extracted.
#include <chrono>
#include <cstdio>
#include <string_view>

#include "patch_extraction.h"
#include "worker_context.h"

namespace {

class CountingWindow : public quen::WindowOps {
public:
    void enable(int, bool) override {}
    void setText(int, std::string_view) override {}
    void setRange(int, std::uint16_t, std::uint16_t) override {}
    void setRange32(int, std::int32_t, std::int32_t) override {}
    void setPos(int, std::int32_t position) override { last = position; }
    void messageBox(int, std::string_view, std::string_view) override {}
    void requestClose(int) override {}
    std::int32_t last = 0;
};

}  // namespace

int main(int argc, char** argv) {
    quen::ExtractionOptions options;
    if (argc == 3 && std::string_view(argv[1]) == "--sync-staged") {
        options.syncStagedData = true;
        ++argv;
        --argc;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: extract_bench [--sync-staged] ARCHIVE\n");
        return 2;
    }
    CountingWindow window;
    const quen::WorkerContext context = quen::MakeWorkerContext(window);
    const auto start = std::chrono::steady_clock::now();
    const quen::ExtractionOutcome outcome = quen::ExtractArchive(argv[1], context, options);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "extract_s=%.4f entries=%d\n", seconds, window.last);
    if (outcome.result != 1) {
        std::fprintf(stderr, "%s\n", quen::DescribeOutcome(outcome).c_str());
        return 1;
    }
    return 0;
}
