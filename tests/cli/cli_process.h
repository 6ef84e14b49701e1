#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace quen::testing {

// quenautopatch-cli run by a test: in a folder, with its standard output on
// a pipe (or a pseudo-terminal, or a pipe whose reader is gone) and its
// standard error on a pipe of its own.
class CliProcess {
public:
    enum class Output { kPipe, kTerminal, kClosedPipe };

    CliProcess(const std::vector<std::string>& arguments, const std::filesystem::path& folder,
               Output output = Output::kPipe) {
        std::vector<std::string> argvText{QUEN_CLI_PATH};
        argvText.insert(argvText.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& a : argvText) argv.push_back(a.data());
        argv.push_back(nullptr);

        int err[2];
        if (::pipe2(err, O_CLOEXEC) != 0) return;
        err_ = err[0];
        if (output == Output::kTerminal) {
            // forkpty: the child's standard streams are the terminal's; its
            // standard error then goes back to our pipe.
            winsize size{};
            size.ws_col = 100;
            size.ws_row = 24;
            pid_ = ::forkpty(&out_, nullptr, nullptr, &size);
            if (pid_ == 0) {
                ::dup2(err[1], 2);
                if (::chdir(folder.c_str()) != 0) ::_exit(127);
                ::execv(argv[0], argv.data());
                ::_exit(127);
            }
            ::close(err[1]);
            return;
        }
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        if (output == Output::kClosedPipe)
            ::close(out[0]);  // the reader is gone before the first line
        else
            out_ = out[0];
    }
    ~CliProcess() {
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
    }
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    bool started() const { return pid_ > 0; }

    // Reads both streams until `done` holds for the standard output or both
    // streams ended; false when the deadline passed first.
    bool ReadUntil(const std::function<bool(const std::string&)>& done,
                   std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done(out)) {
            pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            if (out_ < 0 && err_ < 0) return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            if (::poll(fds, 2, int(std::min<long long>(left.count(), 200))) <= 0) continue;
            Drain(fds[0], out_, out);
            Drain(fds[1], err_, err);
        }
        return true;
    }

    // Reads everything, then waits for the exit. The exit status, or -1 when
    // a signal ended the process (`signal` says which) or time ran out.
    int Finish(std::chrono::seconds limit = std::chrono::seconds(60)) {
        ReadUntil([](const std::string&) { return false; }, limit);
        if (out_ >= 0 || err_ >= 0) ::kill(pid_, SIGKILL);  // still running: stuck
        int status = 0;
        ::waitpid(pid_, &status, 0);
        waited_ = true;
        if (WIFSIGNALED(status)) signal = WTERMSIG(status);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void Kill(int signalNumber) const { ::kill(pid_, signalNumber); }

    std::string out;
    std::string err;
    int signal = 0;

private:
    static void Drain(const pollfd& entry, int& fd, std::string& into) {
        if (fd < 0 || !(entry.revents & (POLLIN | POLLHUP | POLLERR))) return;
        char chunk[4096];
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got > 0) {
            into.append(chunk, std::size_t(got));
            return;
        }
        // End of a pipe, or EIO once the terminal's last writer is gone.
        ::close(fd);
        fd = -1;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool waited_ = false;
};

}  // namespace quen::testing
