#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "download_progress.h"
#include "file_writer.h"
#include "ftp_control.h"
#include "ftp_download.h"
#include "ftp_source.h"
#include "sockets.h"
#include "worker_context.h"

namespace quen::bench {

// Where a benchmark download comes from and goes to.
struct DownloadJob {
    std::uint16_t port = 0;
    std::string user;
    std::string password;
    std::string remote;
    std::string local;
};

// Reads "PORT USER PASSWORD REMOTE LOCAL" from argv[first..].
inline bool ParseJob(int argc, char** argv, int first, DownloadJob& job) {
    if (argc < first + 5) return false;
    job.port = static_cast<std::uint16_t>(std::atoi(argv[first]));
    job.user = argv[first + 1];
    job.password = argv[first + 2];
    job.remote = argv[first + 3];
    job.local = argv[first + 4];
    return job.port != 0;
}

// User and system time of the whole process (every thread) so far.
inline double ProcessCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Logs in on 127.0.0.1 as the update worker does and runs one DownloadFile.
// `seconds` is the time from the connection to the return of DownloadFile,
// `cpuSeconds` the process's CPU time in that span (all threads: under the
// window, its repaints too).
inline bool RunDownload(const DownloadJob& job, const WorkerContext& context, double& seconds,
                        double& cpuSeconds) {
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = ProcessCpuSeconds();
    Connection connection = ConnectTcp("127.0.0.1", job.port, 30000);
    if (connection.result != IoResult::kOk) return false;
    ControlConnection control(std::move(connection.socket), 30000);
    std::string greeting;
    control.ReadReply(greeting);
    if (GetReplyCode(control, "USER " + job.user + "\r\n") != 331) return false;
    if (GetReplyCode(control, "PASS " + job.password + "\r\n") != 230) return false;
    const int result = DownloadFile(job.local.c_str(), job.remote.c_str(), context, control);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpuSeconds = ProcessCpuSeconds() - cpuStart;
    return result == 1;
}

// The same download over FTP with TLS required (AUTH TLS, PROT P), the
// server's certificate checked against `caFile`, through the download source
// the worker's delivery uses.
inline bool RunTlsDownload(const DownloadJob& job, const std::string& caFile,
                           const WorkerContext& context, double& seconds, double& cpuSeconds) {
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = ProcessCpuSeconds();
    FtpSource source(ServerEndpoint{"127.0.0.1", job.port}, job.user, job.password, 30000,
                     TlsOptions{caFile, ""});
    RemoteFile file;
    std::int64_t offset = 0;
    bool ok = !source.Open({job.remote, false, {}}, file, offset);
    if (ok) {
        FileWriter sink;
        ok = sink.Open(job.local);
        if (ok) {
            DownloadProgress progress(context, job.remote, file.size, 0);
            ok = !source.Receive(sink, [&](std::int64_t done) { progress.Update(done); });
        }
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpuSeconds = ProcessCpuSeconds() - cpuStart;
    return ok;
}

}  // namespace quen::bench
