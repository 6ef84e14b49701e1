// The ceiling of a download on this machine: FILE sent over a loopback TCP
// connection (sendfile, on a thread of its own) and received into TARGET in
// pieces of 64 KiB, each written as it comes; no FTP, no progress.
//
//   tcp_ceiling_bench FILE TARGET
//
// Prints "receive_s=... receive_cpu_s=..." on stderr: the time from the
// connection to the last write, and the receiving thread's CPU time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

double ThreadCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void SendFile(int listener, const char* path) {
    const int peer = ::accept(listener, nullptr, nullptr);
    const int file = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (peer >= 0 && file >= 0 && ::fstat(file, &info) == 0) {
        off_t offset = 0;
        while (offset<info.st_size&& ::sendfile(peer, file, &offset,
                                                std::size_t(info.st_size - offset))> 0) {
        }
    }
    if (file >= 0) ::close(file);
    if (peer >= 0) ::close(peer);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: tcp_ceiling_bench FILE TARGET\n");
        return 2;
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("tcp_ceiling_bench: listen");
        return 1;
    }
    std::thread sender(SendFile, listener, argv[1]);

    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = ThreadCpuSeconds();
    const int data = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int target = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = data >= 0 && target >= 0 &&
              ::connect(data, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    constexpr std::size_t kPiece = 64 * 1024;
    const auto buffer = std::make_unique<char[]>(kPiece);
    while (ok) {
        const ssize_t got = ::recv(data, buffer.get(), kPiece, 0);
        if (got <= 0) break;
        ok = ::write(target, buffer.get(), std::size_t(got)) == got;
    }
    if (target >= 0) ::close(target);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpuSeconds = ThreadCpuSeconds() - cpuStart;
    if (data >= 0) ::close(data);
    sender.join();
    ::close(listener);
    std::fprintf(stderr, "receive_s=%.4f receive_cpu_s=%.4f\n", seconds, cpuSeconds);
    return ok ? 0 : 1;
}
