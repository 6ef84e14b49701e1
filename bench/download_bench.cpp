// The engine's download of one file, as the update worker runs it, with the
// window operations of the console front-end (every status and percentage
// text printed as a line) or only counted.
//
//   download_bench console|count PORT USER PASSWORD REMOTE LOCAL
//   download_bench tls CAFILE PORT USER PASSWORD REMOTE LOCAL   (FTP over TLS, console texts)
//   download_bench console|count URL CA_FILE REMOTE LOCAL
//
// The second form fetches `<URL><REMOTE>` from a web server through the
// worker's delivery and HTTP source (CA_FILE verifies the server).
//
// Prints "download_s=... cpu_s=... pos_calls=... text_calls=..." on stderr; exit 0 when
// the file arrived whole.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include "bench_download.h"
#include "delivery.h"
#include "http/http_source.h"

namespace {

class BenchWindow : public quen::WindowOps {
public:
    explicit BenchWindow(bool print) : print_(print) {}
    void enable(int, bool) override {}
    void setText(int, std::string_view text) override {
        ++textCalls;
        if (print_) {
            std::printf("%.*s\n", int(text.size()), text.data());
            std::fflush(stdout);
        }
    }
    void setRange(int, std::uint16_t, std::uint16_t) override {}
    void setRange32(int, std::int32_t, std::int32_t) override {}
    void setPos(int, std::int32_t) override { ++posCalls; }
    void messageBox(int, std::string_view text, std::string_view title) override {
        std::fprintf(stderr, "%.*s: %.*s\n", int(title.size()), title.data(), int(text.size()),
                     text.data());
    }
    void requestClose(int) override {}

    long posCalls = 0;
    long textCalls = 0;

private:
    bool print_;
};

// One file from a web server, as the worker fetches it.
bool RunHttpDownload(char** argv, const quen::WorkerContext& context, double& seconds,
                     double& cpuSeconds) {
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = quen::bench::ProcessCpuSeconds();
    std::vector<std::unique_ptr<quen::DownloadSource>> sources;
    sources.push_back(
        std::make_unique<quen::HttpSource>(argv[2], quen::HttpOptions{argv[3], 30000}));
    quen::Delivery delivery(std::move(sources), 0, context);
    const bool ok = !delivery.Fetch(argv[5], argv[4], false);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpuSeconds = quen::bench::ProcessCpuSeconds() - cpuStart;
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && (std::string_view(argv[2]).starts_with("http://") ||
                      std::string_view(argv[2]).starts_with("https://"))) {
        BenchWindow window(std::string_view(argv[1]) == "console");
        const quen::WorkerContext context = quen::MakeWorkerContext(window);
        double seconds = 0, cpuSeconds = 0;
        const bool ok = RunHttpDownload(argv, context, seconds, cpuSeconds);
        std::fprintf(stderr, "download_s=%.4f cpu_s=%.4f pos_calls=%ld text_calls=%ld\n", seconds,
                     cpuSeconds, window.posCalls, window.textCalls);
        return ok ? 0 : 1;
    }
    quen::bench::DownloadJob job;
    const bool tls = argc > 2 && std::string_view(argv[1]) == "tls";
    if (argc < 2 || !quen::bench::ParseJob(argc, argv, tls ? 3 : 2, job)) {
        std::fprintf(stderr,
                     "usage: download_bench console|count PORT USER PASSWORD REMOTE LOCAL\n"
                     "       download_bench tls CAFILE PORT USER PASSWORD REMOTE LOCAL\n");
        return 2;
    }
    BenchWindow window(std::string_view(argv[1]) != "count");
    const quen::WorkerContext context = quen::MakeWorkerContext(window);
    double seconds = 0, cpuSeconds = 0;
    const bool ok = tls ? quen::bench::RunTlsDownload(job, argv[2], context, seconds, cpuSeconds)
                        : quen::bench::RunDownload(job, context, seconds, cpuSeconds);
    std::fprintf(stderr, "download_s=%.4f cpu_s=%.4f pos_calls=%ld text_calls=%ld\n", seconds,
                 cpuSeconds, window.posCalls, window.textCalls);
    return ok ? 0 : 1;
}
