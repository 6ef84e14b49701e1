#include "signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <cstdint>

namespace quen::cli {
namespace {

sigset_t InterruptSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

InterruptWatch::InterruptWatch() {
    // Writes to a reader that went away then fail with EPIPE, which the
    // output shrugs off. The game's script gets the default disposition and
    // an empty mask back: the engine resets both when it starts it.
    ::signal(SIGPIPE, SIG_IGN);
    const sigset_t set = InterruptSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC));
    finished_.reset(::eventfd(0, EFD_CLOEXEC));
}

void InterruptWatch::Finished() {
    const std::uint64_t one = 1;
    while (::write(finished_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

int InterruptWatch::Wait() {
    for (;;) {
        pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {finished_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        // A signal that arrives together with the end still counts: the
        // person asked to stop, and the exit status says so.
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signals_.get(), &info, sizeof info) == ssize_t(sizeof info))
                return int(info.ssi_signo);
        }
        if (fds[1].revents & POLLIN) return 0;
    }
}

}  // namespace quen::cli
