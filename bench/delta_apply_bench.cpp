// Applies a delta archive over the current folder, as the launcher does once
// the archive has arrived: its SHA-256 checked against the version file's
// figure, then every old file checked, the new ones made and checked in the
// staging folder and put in place by the same commit as a full patch's.
//
//   delta_apply_bench ARCHIVE FROM TO SHA256
//
// Prints "apply_s=..." on stderr; exit 0 when the delta was applied.
#include <chrono>
#include <cstdio>
#include <string_view>

#include "delta_apply.h"
#include "sha256.h"
#include "worker_context.h"

namespace {

class QuietWindow : public quen::WindowOps {
public:
    void enable(int, bool) override {}
    void setText(int, std::string_view) override {}
    void setRange(int, std::uint16_t, std::uint16_t) override {}
    void setRange32(int, std::int32_t, std::int32_t) override {}
    void setPos(int, std::int32_t) override {}
    void messageBox(int, std::string_view, std::string_view) override {}
    void requestClose(int) override {}
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: delta_apply_bench ARCHIVE FROM TO SHA256\n");
        return 2;
    }
    QuietWindow window;
    const quen::WorkerContext context = quen::MakeWorkerContext(window);
    const auto start = std::chrono::steady_clock::now();
    const auto digest = quen::delta::DigestFile(argv[1]);
    const auto expected = quen::delta::Sha256FromHex(argv[4]);
    if (!digest || !expected || digest->sha256 != *expected) {
        std::fprintf(stderr, "the archive's SHA-256 differs\n");
        return 1;
    }
    const quen::delta::DeltaApplyOutcome outcome =
        quen::delta::ApplyDeltaArchive(argv[1], argv[2], argv[3], context);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "apply_s=%.4f\n", seconds);
    if (!outcome.ok()) {
        std::fprintf(stderr, "%s\n", quen::delta::DescribeDeltaOutcome(outcome).c_str());
        return 1;
    }
    return 0;
}
