/*
 * Runs a throttled FTP server for tests: the constructor makes a private temporary folder with a
 * `root` subfolder, `Put` fills that subfolder, and `Start` launches `/usr/bin/python3` on the
 * `QUEN_SLOW_FTP_SERVER` script with the root, account and rate. `Start` learns the port from the
 * first line the child writes to a pipe, while the child's stderr goes to `server.log` for error
 * reports. The destructor stops the child and deletes the folder, so files must be put before the
 * folder goes away.
 */
#include "slow_ftp_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <vector>

extern char** environ;

namespace quen::testing {

SlowFtpServer::SlowFtpServer(std::string user, std::string password, long bytesPerSecond)
    : user_(std::move(user)), password_(std::move(password)), bytesPerSecond_(bytesPerSecond) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quen-ftp-XXXXXX").string();
    // If `mkdtemp` fails, `work_` stays empty, so `Start` refuses to run and the destructor
    // deletes nothing.
    if (!::mkdtemp(pattern.data())) return;
    work_ = pattern;
    root_ = work_ / "root";
    std::filesystem::create_directory(root_);
}

SlowFtpServer::~SlowFtpServer() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    if (!work_.empty()) std::filesystem::remove_all(work_, ignored);
}

void SlowFtpServer::Put(const std::string& name, std::string_view bytes) const {
    std::ofstream(root_ / name, std::ios::binary)
        .write(bytes.data(), std::streamsize(bytes.size()));
}

bool SlowFtpServer::Start(std::string& error) {
    if (work_.empty()) {
        error = "no temporary folder";
        return false;
    }
    int out[2];
    // Close-on-exec keeps the pipe's ends out of the child; the `dup2` onto descriptor 1 clears
    // that flag for stdout only.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        error = "pipe failed";
        return false;
    }
    const std::string log = (work_ / "server.log").string();
    std::vector<std::string> args = {"/usr/bin/python3", QUEN_SLOW_FTP_SERVER,
                                     root_.string(),     user_,
                                     password_,          std::to_string(bytesPerSecond_)};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // A group of its own, so that the stop reaches whatever it started.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    // On failure `pid_` becomes -1, the read loop is skipped, and the port check reports the log's
    // contents.
    if (posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);

    // The server prints its port once it listens.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pid_ > 0 && line.find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd ready{out[0], POLLIN, 0};
        // The 100 ms poll lets the 30 s deadline be checked even when nothing arrives.
        if (::poll(&ready, 1, 100) <= 0) continue;
        char chunk[64];
        const ssize_t got = ::read(out[0], chunk, sizeof chunk);
        if (got <= 0) break;
        line.append(chunk, std::size_t(got));
    }
    ::close(out[0]);
    // `strtol` reads the leading digits, so "2121\n" gives 2121, and an empty line gives 0, which
    // fails the range check.
    const long port = std::strtol(line.c_str(), nullptr, 10);
    if (port <= 0 || port > 65535) {
        std::ifstream in(log);
        error = "the slow FTP server did not start: " +
                std::string(std::istreambuf_iterator<char>(in), {});
        return false;
    }
    port_ = static_cast<std::uint16_t>(port);
    return true;
}

}  // namespace quen::testing
